// GDI-style drawing: rectangles, lines and their end points, pens and brushes.
#include "afx/afx.h"

#include <QImage>
#include <QWidget>

#include <functional>

#include <gtest/gtest.h>

namespace {

// Checks drawing by painting on a window and reading single pixels back. OnPaint opens a CPaintDC
// and passes it to the m_draw callback, which a test sets to its own drawing code; Pixel then
// grabs the widget as an image and returns one colour. The text test paints nothing and measures
// through a CClientDC.
class CCanvas : public CWnd
{
public:
    std::function<void(CDC&)> m_draw;
    void OnPaint()
    {
        CPaintDC dc(this);
        if (m_draw)
            m_draw(dc);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CCanvas, CWnd)
    ON_WM_PAINT()
END_MESSAGE_MAP()

COLORREF Pixel(CWnd& w, int x, int y)
{
    // Grabbing must not run m_draw again while nothing is invalid: the repaint test still expects
    // a count of 1 after a Pixel call.
    const QImage img = w.GetWidget()->grab().toImage();
    const QColor c = img.pixelColor(x, y);
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

TEST(AfxDC, RectangleOutlinesInsideRightAndBottomEdges)
{
    CCanvas c;
    ASSERT_TRUE(c.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 40, 40), nullptr, 0));
    c.m_draw = [](CDC& dc) {
        dc.FillSolidRect(CRect(0, 0, 40, 40), RGB(255, 255, 255));
        CBrush red(RGB(255, 0, 0));
        dc.SelectObject(&red);
        // Right and bottom are exclusive: the outline lies on 10 and 17, and 18 stays white. No
        // pen is selected yet, so the default black one draws it.
        dc.Rectangle(10, 10, 18, 18);
        dc.SelectStockObject(WHITE_BRUSH);
        CPen blue(PS_SOLID, 1, RGB(0, 0, 255));
        dc.SelectObject(&blue);
        dc.MoveTo(20, 30);
        dc.LineTo(30, 30);
    };
    c.Invalidate();
    EXPECT_EQ(Pixel(c, 10, 10), RGB(0, 0, 0));
    EXPECT_EQ(Pixel(c, 17, 17), RGB(0, 0, 0));
    EXPECT_EQ(Pixel(c, 18, 14), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(c, 14, 14), RGB(255, 0, 0));
    EXPECT_EQ(Pixel(c, 20, 30), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(c, 29, 30), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(c, 30, 30), RGB(255, 255, 255)); // LineTo leaves out its end point
}

TEST(AfxDC, ClientDrawingShowsWithoutPaintAndInvalidateRepaints)
{
    CCanvas c;
    int paints = 0;
    c.m_draw = [&](CDC& dc) {
        ++paints;
        dc.FillSolidRect(CRect(0, 0, 20, 20), RGB(255, 255, 255));
    };
    ASSERT_TRUE(c.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 20, 20), nullptr, 0));
    c.UpdateWindow();
    EXPECT_EQ(paints, 1);
    {
        CClientDC dc(&c);
        dc.FillSolidRect(CRect(2, 2, 4, 4), RGB(0, 255, 0));
    }
    EXPECT_EQ(Pixel(c, 3, 3), RGB(0, 255, 0));
    EXPECT_EQ(paints, 1);
    // FALSE skips erasing the background; the white at (3, 3) comes from m_draw filling the whole
    // canvas again.
    c.Invalidate(FALSE);
    c.UpdateWindow();
    EXPECT_EQ(paints, 2);
    EXPECT_EQ(Pixel(c, 3, 3), RGB(255, 255, 255));
}

TEST(AfxDC, TextExtentAndMetricsComeFromTheSelectedFont)
{
    CCanvas c;
    ASSERT_TRUE(c.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 20, 20), nullptr, 0));
    CClientDC dc(&c);
    CFont font;
    font.CreatePointFont(80, "MS Sans Serif", &dc);
    dc.SelectObject(&font);
    TEXTMETRIC tm;
    ASSERT_TRUE(dc.GetTextMetrics(&tm));
    EXPECT_EQ(dc.GetTextExtent("E").cy, tm.tmHeight);
    EXPECT_GT(dc.GetTextExtent("EEEE").cx, dc.GetTextExtent("E").cx);
    // The size is in tenths of a point: 80 is 8 pt, and at 96 dpi 8 * 96 / 72 = 10.67, rounded to
    // 11 pixels.
    EXPECT_GE(tm.tmHeight, 11);
}

} // namespace
