/*
 * Paints a static control from three stored integers: style, number of positions and selected
 * position. SetStyle only stores, SetPosition asks for a repaint, and OnPaint turns the fields
 * into a tick row or hands over to DrawBoxes. Ticks count from 0, while for boxes the selected
 * value is the number drawn.
 */
#include "ui/connection.h"

BEGIN_MESSAGE_MAP(CConnection, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CConnection::SetStyle(int style, int positions)
{
    m_style = style;
    m_positions = positions;
}

void CConnection::SetPosition(int position)
{
    if (position == m_selected)
        return;
    m_selected = position;
    Invalidate(FALSE);
}

void CConnection::OnPaint()
{
    CPaintDC dc(this);
    if (m_style == 2) {
        DrawBoxes(&dc);
        return;
    }
    // With fewer than two positions there is no tick distance; only the middle line shows.
    CRect rc;
    GetClientRect(&rc);
    const int w = rc.Width();
    const int h = rc.Height();
    CPen red(PS_SOLID, 2, RGB(255, 0, 0));
    CPen grey(PS_SOLID, 2, RGB(127, 127, 127));
    CPen* oldPen = dc.SelectObject(&grey);
    // Style 0 puts the ticks above the middle line and the red stub below it; the other tick style
    // is the mirror image.
    const int top = m_style == 0 ? 0 : h / 2;
    const int bottom = m_style == 0 ? h / 2 : h;
    if (m_positions >= 2) {
        // Integer division: width 100 with 4 positions gives 33, so the ticks stand at 0, 33, 66
        // and 99 and the line ends at the last tick.
        const int dx = w / (m_positions - 1);
        dc.MoveTo(0, h / 2);
        dc.LineTo((m_positions - 1) * dx, h / 2);
        for (int i = 0; i < m_positions; ++i) {
            const int x = i * dx;
            dc.SelectObject(i == m_selected ? &red : &grey);
            dc.MoveTo(x, top);
            dc.LineTo(x, bottom);
            if (i == m_selected) {
                dc.MoveTo(x, h / 2);
                dc.LineTo(w / 2, h / 2);
            }
        }
    }
    dc.SelectObject(&red);
    if (m_style == 0) {
        dc.MoveTo(w / 2, h / 2);
        dc.LineTo(w / 2, h);
    } else {
        dc.MoveTo(w / 2, 0);
        dc.LineTo(w / 2, h / 2);
    }
    dc.SelectObject(oldPen);
}

void CConnection::DrawBoxes(CDC* pDC)
{
    const int n = m_selected;
    if (n <= 0)
        return;
    CRect rc;
    GetClientRect(&rc);
    // Room for three boxes and four gaps of 8: width 332 gives boxes of 100, and a selection of 2
    // puts them at 8 and 116 inside an outline 224 wide.
    const int w = (rc.Width() - 32) / 3;
    const int h = rc.Height();
    CPen black(PS_SOLID, 1, RGB(0, 0, 0));
    CPen* oldPen = pDC->SelectObject(&black);
    const int outer = n * (w + 8) + 8;
    pDC->MoveTo(0, h - 1);
    pDC->LineTo(0, 0);
    pDC->LineTo(outer, 0);
    pDC->LineTo(outer, h);
    for (int i = 0; i < n; ++i) {
        const int x = 8 + i * (w + 8);
        pDC->MoveTo(x, h - 1);
        pDC->LineTo(x, 8);
        pDC->LineTo(x + w, 8);
        pDC->LineTo(x + w, h);
    }
    pDC->SelectObject(oldPen);
}
