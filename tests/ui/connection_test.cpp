// The data-flow switch drawing: ticks, red selection lines and boxes.
#include "ui/connection.h"
#include "ui_test_util.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kGrey = RGB(127, 127, 127);
constexpr COLORREF kBlack = RGB(0, 0, 0);

// A page with a static control that the picture takes over, as the pages do.
class ConnectionTest : public testing::Test
{
protected:
    void Make(int width, int height, int style, int positions, int position)
    {
        ASSERT_TRUE(m_page.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, width + 20, height + 20), nullptr, 0));
        ASSERT_TRUE(m_static.Create("", WS_CHILD | WS_VISIBLE, CRect(10, 10, 10 + width, 10 + height), &m_page, 1059));
        ASSERT_TRUE(m_pic.SubclassDlgItem(1059, &m_page));
        m_pic.SetStyle(style, positions);
        m_pic.SetPosition(position);
        m_pic.UpdateWindow();
        m_bg = PixelOf(m_page, 2, 2);
    }

    COLORREF At(int x, int y) { return PixelOf(m_pic, x, y); }

    CWnd m_page;
    CStatic m_static;
    CPaintCounter<CConnection> m_pic;
    COLORREF m_bg = 0;
};

TEST_F(ConnectionTest, Style0ThreePositionsFirstSelected)
{
    Make(90, 20, 0, 3, 0);
    EXPECT_EQ(m_pic.GetDlgCtrlID(), 1059);
    EXPECT_EQ(m_page.GetDlgItem(1059), &m_pic);
    // Ticks at x 0, 45 and 90 in the upper half; the first one red.
    EXPECT_EQ(At(0, 3), kRed);
    EXPECT_EQ(At(45, 3), kGrey);
    EXPECT_EQ(At(89, 3), kGrey);
    EXPECT_EQ(At(20, 3), m_bg);
    EXPECT_EQ(At(45, 15), kRed); // red vertical from the middle down
    EXPECT_EQ(At(0, 15), m_bg);  // ticks only in the upper half
    EXPECT_EQ(At(20, 10), kRed); // red line from the tick to the middle
    EXPECT_EQ(At(70, 10), kGrey);
    SaveScreenshot(m_pic, "connection_style0_pos0");
}

TEST_F(ConnectionTest, Style1FourPositionsLastSelected)
{
    Make(90, 20, 1, 4, 3);
    // dx 30: ticks at 0, 30, 60, 90 in the lower half.
    EXPECT_EQ(At(0, 15), kGrey);
    EXPECT_EQ(At(30, 15), kGrey);
    EXPECT_EQ(At(60, 15), kGrey);
    EXPECT_EQ(At(89, 15), kRed);
    EXPECT_EQ(At(30, 3), m_bg);
    EXPECT_EQ(At(70, 10), kRed);  // from (90, H/2) to (45, H/2)
    EXPECT_EQ(At(20, 10), kGrey);
    EXPECT_EQ(At(45, 3), kRed);   // red vertical from the top to the middle
    EXPECT_EQ(At(45, 16), m_bg);
    SaveScreenshot(m_pic, "connection_style1_pos3");
}

TEST_F(ConnectionTest, SelectionOutsideLeavesEveryTickGrey)
{
    Make(90, 20, 0, 3, 5);
    EXPECT_EQ(At(0, 3), kGrey);
    EXPECT_EQ(At(45, 3), kGrey);
    EXPECT_EQ(At(45, 15), kRed);
}

TEST_F(ConnectionTest, SamePositionDoesNotRepaintNewOneDoes)
{
    Make(90, 20, 0, 3, 0);
    m_pic.m_paints = 0;
    m_pic.SetPosition(0);
    m_pic.UpdateWindow();
    EXPECT_EQ(m_pic.m_paints, 0);
    m_pic.SetPosition(2);
    m_pic.UpdateWindow();
    EXPECT_EQ(m_pic.m_paints, 1);
    EXPECT_EQ(At(89, 3), kRed);
    EXPECT_EQ(At(70, 10), kRed);
    EXPECT_EQ(At(0, 3), kGrey); // the old red tick is drawn over in grey
}

TEST_F(ConnectionTest, Style2TwoBoxes)
{
    Make(92, 20, 2, 3, 2);
    // w = 20: boxes at x 8..28 and 36..56, open at the bottom; outer line up to x 64.
    for (int x : {8, 28, 36, 56})
        EXPECT_EQ(At(x, 14), kBlack) << x;
    EXPECT_EQ(At(18, 8), kBlack);
    EXPECT_EQ(At(46, 8), kBlack);
    EXPECT_EQ(At(18, 14), m_bg);
    EXPECT_EQ(At(0, 10), kBlack);
    EXPECT_EQ(At(30, 0), kBlack);
    EXPECT_EQ(At(64, 10), kBlack);
    EXPECT_EQ(At(66, 10), m_bg);
    EXPECT_EQ(At(80, 0), m_bg);
    SaveScreenshot(m_pic, "connection_style2_two_boxes");
}

TEST_F(ConnectionTest, Style2WithoutBoxesStaysBlank)
{
    Make(92, 20, 2, 3, 0);
    const QImage img = m_pic.GetWidget()->grab().toImage();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            ASSERT_EQ(img.pixel(x, y), img.pixel(0, 0)) << x << "," << y;
}

} // namespace
