// Helpers of the user-interface tests: pixels of a window and screenshots.
#pragma once

#include "afx/afx.h"

#include <string>

// The colour of one pixel of what the window shows now (a pending WM_PAINT runs first).
COLORREF PixelOf(CWnd& wnd, int x, int y);
// Saves what the window shows as screenshots/<name>.png below the test's build folder.
void SaveScreenshot(CWnd& wnd, const std::string& name);

// Counts the WM_PAINT messages a window of class T gets.
template <class T>
class CPaintCounter : public T
{
public:
    using T::T;
    int m_paints = 0;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_PAINT)
            ++m_paints;
        return T::WindowProc(message, wParam, lParam);
    }
};
