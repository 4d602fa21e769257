// Points, sizes, rectangles and colours as the framework's callers use them.
#pragma once

#include "win/types.h"

// The zero defaults make a plain declaration start at the origin, and the struct can still be
// filled from a brace list.
struct POINT
{
    LONG x = 0;
    LONG y = 0;
};
struct SIZE
{
    LONG cx = 0;
    LONG cy = 0;
};
// Right and bottom are outside the rectangle.
struct RECT
{
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
using LPPOINT = POINT*;

class CPoint : public POINT
{
public:
    CPoint() = default;
    CPoint(int x_, int y_) { x = x_, y = y_; }
};

class CSize : public SIZE
{
public:
    CSize() = default;
    CSize(int cx_, int cy_) { cx = cx_, cy = cy_; }
};

class CRect : public RECT
{
public:
    CRect() = default;
    CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    // Deliberately not explicit, so a plain RECT can be given where a CRect is expected.
    CRect(const RECT& r) : RECT(r) {}

    [[nodiscard]] int Width() const { return right - left; }
    [[nodiscard]] int Height() const { return bottom - top; }
    [[nodiscard]] CPoint TopLeft() const { return CPoint(left, top); }
    [[nodiscard]] CPoint BottomRight() const { return CPoint(right, bottom); }
    // Integer division drops the fraction toward zero: edges 0 and 5 give 2, edges -5 and 0 give
    // -2.
    [[nodiscard]] CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    // A rectangle with crossed edges counts as empty too.
    [[nodiscard]] BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
    [[nodiscard]] BOOL PtInRect(POINT p) const
    {
        // With 0, 0, 10, 10 the point 9, 9 is inside and 10, 10 is not.
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
    // Deflating by more than half the size crosses the edges: 0 to 10 by 6 becomes 6 to 4, a width
    // of -2.
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
    friend bool operator==(const CRect& a, const CRect& b)
    {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

using COLORREF = DWORD;
inline constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b)
{
    // Red is the lowest byte: RGB(1, 2, 3) is 0x030201.
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
inline constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
inline constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
inline constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

// a * b / c rounded to the nearest integer (halves away from zero); -1 for c 0.
inline int MulDiv(int a, int b, int c)
{
    if (c == 0)
        return -1;
    // The product is formed in 64 bits, since two ints can overflow an int before the division.
    long long p = static_cast<long long>(a) * b;
    long long d = c;
    if (d < 0)
        p = -p, d = -d;
    // Rounds on the magnitude and puts the sign back: 5 * 3 / 2 gives (15 + 1) / 2 = 8, and -5 * 3
    // / 2 gives -8.
    return static_cast<int>(p >= 0 ? (p + d / 2) / d : -((-p + d / 2) / d));
}
