// CDLByte: the LED control of one digital address: eight green input LEDs under "E" on the
// left, eight yellow output LEDs under "A" on the right, bit 0 at the top.
#pragma once

#include "afx/dc.h"
#include "afx/wnd.h"

class CDLByte : public CWnd
{
public:
    CDLByte() = default;

    // The size in which pages create the control: 0, 0, 50, 110.
    static void DefaultRect(RECT* rect);

    // Store the byte and, while enabled, draw its column at once (no WM_PAINT).
    void SetInputs(UINT value);
    void SetOutputs(UINT value);
    void SetInputBit(int bit, bool on);
    void SetOutputBit(int bit, bool on);
    // A changed flag repaints the whole control; the same flag again changes nothing.
    void SetEnabled(int flag);

    [[nodiscard]] int IsEnabledFlag() const { return m_enabled; }
    [[nodiscard]] UINT GetInputs() const { return m_inputs; }
    [[nodiscard]] UINT GetOutputs() const { return m_outputs; }

    // Column 0 inputs, 1 outputs.
    void DrawLed(CDC* pDC, int column, int bit, bool on);

protected:
    void OnPaint();

    int m_enabled = 1;
    UINT m_inputs = 0;
    UINT m_outputs = 0;

    DECLARE_MESSAGE_MAP()

private:
    void DrawColumn(int column, UINT value);
};
