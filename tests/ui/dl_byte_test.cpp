// The LED byte control: geometry, colours, immediate column drawing, enabling.
#include "ui/dl_byte.h"
#include "ui_test_util.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

constexpr COLORREF kInOn = RGB(0, 255, 0);
constexpr COLORREF kInOff = RGB(0, 127, 0);
constexpr COLORREF kOutOn = RGB(255, 255, 0);
constexpr COLORREF kOutOff = RGB(127, 127, 0);
constexpr COLORREF kPanel = RGB(239, 239, 239);

class DLByteTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_page.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 120, 140), nullptr, 0));
        RECT r;
        CDLByte::DefaultRect(&r);
        EXPECT_EQ(CRect(r), CRect(0, 0, 50, 110));
        CRect at(r);
        at.OffsetRect(10, 10);
        ASSERT_TRUE(m_byte.Create(nullptr, "", WS_CHILD | WS_VISIBLE, at, &m_page, 1000));
        m_byte.UpdateWindow();
        m_byte.m_paints = 0;
    }

    // Centre and corner of LED n of a column.
    static int LedX(int column) { return column == 0 ? 14 : 36; }
    static int LedY(int bit) { return 26 + 10 * bit; }

    CWnd m_page;
    CPaintCounter<CDLByte> m_byte;
};

TEST_F(DLByteTest, InputsLightBitsZeroAndSevenFor0x81)
{
    m_byte.SetInputs(0x81);
    EXPECT_EQ(m_byte.m_paints, 0); // drawn at once, not through WM_PAINT
    EXPECT_FALSE(m_byte.GetHost() == nullptr);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(PixelOf(m_byte, LedX(0), LedY(bit)), (bit == 0 || bit == 7) ? kInOn : kInOff) << bit;
    // The LED's outline is the default pen; the rectangle ends before x 18 and y 30.
    EXPECT_EQ(PixelOf(m_byte, 10, 22), RGB(0, 0, 0));
    EXPECT_EQ(PixelOf(m_byte, 17, 29), RGB(0, 0, 0));
    EXPECT_EQ(PixelOf(m_byte, 18, 26), kPanel);
    EXPECT_EQ(m_byte.m_paints, 0);
    SaveScreenshot(m_byte, "dlbyte_inputs_0x81");
}

TEST_F(DLByteTest, OutputsUseOnlyTheLowByte)
{
    m_byte.SetOutputs(0x100);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(PixelOf(m_byte, LedX(1), LedY(bit)), kOutOff) << bit;
    m_byte.SetOutputs(0x5A);
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(PixelOf(m_byte, LedX(1), LedY(bit)), ((0x5A >> bit) & 1) ? kOutOn : kOutOff) << bit;
    EXPECT_EQ(PixelOf(m_byte, 32, 22), RGB(0, 0, 0)); // output column from right - 18
    EXPECT_EQ(m_byte.GetOutputs(), 0x5Au);
}

TEST_F(DLByteTest, DisabledShowsThePanelOnlyAndKeepsItsBytes)
{
    m_byte.SetInputs(0xFF);
    m_byte.SetEnabled(FALSE);
    m_byte.UpdateWindow();
    EXPECT_EQ(m_byte.m_paints, 1);
    EXPECT_EQ(PixelOf(m_byte, LedX(0), LedY(0)), kPanel);
    m_byte.SetOutputs(0x01); // stored, not drawn
    EXPECT_EQ(PixelOf(m_byte, LedX(1), LedY(0)), kPanel);
    SaveScreenshot(m_byte, "dlbyte_disabled");

    m_byte.SetEnabled(TRUE);
    m_byte.UpdateWindow();
    EXPECT_EQ(PixelOf(m_byte, LedX(0), LedY(3)), kInOn);
    EXPECT_EQ(PixelOf(m_byte, LedX(1), LedY(0)), kOutOn);
    EXPECT_EQ(PixelOf(m_byte, LedX(1), LedY(1)), kOutOff);
}

TEST_F(DLByteTest, SameFlagTwiceCausesNoRepaint)
{
    m_byte.SetEnabled(TRUE);
    m_byte.UpdateWindow();
    EXPECT_EQ(m_byte.m_paints, 0);
    m_byte.SetEnabled(FALSE);
    m_byte.SetEnabled(FALSE);
    m_byte.UpdateWindow();
    EXPECT_EQ(m_byte.m_paints, 1);
}

TEST_F(DLByteTest, PanelAndHeadersAreDrawn)
{
    m_byte.SetInputs(0x0F);
    m_byte.SetOutputs(0xF0);
    // Rounded panel: the corner pixel stays the parent's, the middle is the panel colour.
    EXPECT_EQ(PixelOf(m_byte, 25, 100), kPanel);
    EXPECT_EQ(PixelOf(m_byte, 25, 0), RGB(0, 0, 0));
    // Some dark header pixels around x 14 and x 36 in rows 5 to 18.
    const QImage img = m_byte.GetWidget()->grab().toImage();
    auto darkIn = [&](int x0, int x1) {
        int n = 0;
        for (int y = 5; y < 20; ++y)
            for (int x = x0; x < x1; ++x)
                n += img.pixelColor(x, y).lightness() < 100;
        return n;
    };
    EXPECT_GT(darkIn(8, 21), 3);
    EXPECT_GT(darkIn(30, 43), 3);
    SaveScreenshot(m_byte, "dlbyte_0x0F_0xF0");
}

} // namespace
