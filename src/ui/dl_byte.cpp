/*
 * Keeps one input and one output value and draws them as two LED columns. The setters store first
 * and then draw straight into the client area, while OnPaint rebuilds the panel, letters and LEDs
 * from the same fields. A disabled control shows the bare panel but goes on storing values, so
 * they appear once it is enabled.
 */
#include "ui/dl_byte.h"

namespace {

constexpr COLORREF kPanel = RGB(239, 239, 239);
// [column][on]
constexpr COLORREF kLed[2][2] = {{RGB(0, 127, 0), RGB(0, 255, 0)}, {RGB(127, 127, 0), RGB(255, 255, 0)}};

} // namespace

BEGIN_MESSAGE_MAP(CDLByte, CWnd)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CDLByte::DefaultRect(RECT* rect)
{
    if (rect)
        *rect = RECT{0, 0, 50, 110};
}

void CDLByte::DrawLed(CDC* pDC, int column, int bit, bool on)
{
    CRect rc;
    GetClientRect(&rc);
    // In a control 50 wide the columns cover 10 to 18 and 32 to 40, the same distance from both
    // edges.
    const int left = column == 0 ? rc.left + 10 : rc.right - 18;
    // Ten pixels per bit: bit 0 starts at 22 and bit 7 at 92, which ends at 100 within the default
    // height of 110.
    const int top = rc.top + 22 + 10 * bit;
    CBrush brush(kLed[column == 0 ? 0 : 1][on ? 1 : 0]);
    CBrush* old = pDC->SelectObject(&brush);
    pDC->Rectangle(left, top, left + 8, top + 8);
    pDC->SelectObject(old);
}

void CDLByte::DrawColumn(int column, UINT value)
{
    if (!m_enabled || !m_hWnd)
        return;
    CClientDC dc(this);
    // Only the low eight bits are drawn; higher ones stay stored without effect on the display.
    for (int bit = 0; bit < 8; ++bit)
        DrawLed(&dc, column, bit, (value >> bit) & 1u);
}

void CDLByte::SetInputs(UINT value)
{
    m_inputs = value;
    DrawColumn(0, m_inputs);
}

void CDLByte::SetOutputs(UINT value)
{
    m_outputs = value;
    DrawColumn(1, m_outputs);
}

void CDLByte::SetInputBit(int bit, bool on)
{
    if (bit < 0 || bit > 7)
        return;
    // Changes one bit and keeps the rest: bit 3 set on 0x01 gives 0x09.
    m_inputs = on ? (m_inputs | (1u << bit)) : (m_inputs & ~(1u << bit));
    if (m_enabled && m_hWnd) {
        CClientDC dc(this);
        DrawLed(&dc, 0, bit, on);
    }
}

void CDLByte::SetOutputBit(int bit, bool on)
{
    if (bit < 0 || bit > 7)
        return;
    m_outputs = on ? (m_outputs | (1u << bit)) : (m_outputs & ~(1u << bit));
    if (m_enabled && m_hWnd) {
        CClientDC dc(this);
        DrawLed(&dc, 1, bit, on);
    }
}

void CDLByte::SetEnabled(int flag)
{
    if (flag == m_enabled)
        return;
    m_enabled = flag;
    Invalidate(TRUE);
}

void CDLByte::OnPaint()
{
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CBrush panel(kPanel);
    CBrush* oldBrush = dc.SelectObject(&panel);
    dc.RoundRect(&rc, CPoint(5, 5));
    dc.SelectObject(oldBrush);
    if (m_enabled) {
        CFont font;
        font.CreatePointFont(80, "MS Sans Serif", &dc);
        CFont* oldFont = dc.SelectObject(&font);
        dc.SetBkMode(TRANSPARENT);
        const CSize e = dc.GetTextExtent("E");
        // Centres the letter over its column, whose middle is 10 + 4 = 14 pixels from the edge.
        dc.TextOut(rc.left - e.cx / 2 + 14, rc.top + 5, "E");
        const CSize a = dc.GetTextExtent("A");
        dc.TextOut(rc.right - a.cx / 2 - 14, rc.top + 5, "A");
        for (int bit = 0; bit < 8; ++bit) {
            DrawLed(&dc, 0, bit, (m_inputs >> bit) & 1u);
            DrawLed(&dc, 1, bit, (m_outputs >> bit) & 1u);
        }
        dc.SelectObject(oldFont);
    }
}
