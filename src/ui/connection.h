// CConnection: a static control that draws the data-flow switch (styles 0 and 1: a row of
// ticks with the chosen one in red, joined to the middle) or a row of boxes (style 2).
#pragma once

#include "afx/ctrls.h"
#include "afx/dc.h"

class CConnection : public CStatic
{
public:
    CConnection() = default;

    // Stores both; nothing is redrawn.
    void SetStyle(int style, int positions);
    // A new position repaints the whole control (background kept); the same one changes nothing.
    void SetPosition(int position);

    [[nodiscard]] int GetStyleValue() const { return m_style; }
    [[nodiscard]] int GetPositions() const { return m_positions; }
    [[nodiscard]] int GetSelected() const { return m_selected; }

protected:
    void OnPaint();
    void DrawBoxes(CDC* pDC);

    int m_positions = 0;
    int m_selected = 0;
    int m_style = 0;

    DECLARE_MESSAGE_MAP()
};
