// The standard controls: static, button, edit, up-down control, image list, tab control.
#pragma once

#include "afx/wnd.h"

#include <memory>
#include <vector>

class QPixmap;
class QImage;
class QTabBar;
struct CDialogItem;

// Static styles (the ones the program creates by hand).
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_RIGHT = 0x0002;
inline constexpr DWORD SS_ICON = 0x0003;
inline constexpr DWORD SS_BLACKRECT = 0x0004;
inline constexpr DWORD SS_BLACKFRAME = 0x0007;

class CStatic : public CWnd
{
public:
    BOOL Create(LPCTSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID = 0xffff);
    // The icon an icon static (SS_ICON) shows, scaled into its rectangle; the previous one.
    HICON SetIcon(HICON hIcon);
    [[nodiscard]] HICON GetIcon() const;
};

class CButton : public CWnd
{
public:
    [[nodiscard]] int GetCheck() const;
    void SetCheck(int nCheck);
};

class CEdit : public CWnd
{
public:
    void SetSel(int nStartChar, int nEndChar);
};

struct UDACCEL
{
    UINT nSec = 0; // from this many seconds of holding on
    UINT nInc = 1; // the position moves by this much per step
};

// The up-down control: a range, acceleration steps and a buddy edit that shows the position
// as decimal digits.
class CSpinButtonCtrl : public CWnd
{
public:
    void SetRange32(int nLower, int nUpper);
    void GetRange32(int& nLower, int& nUpper) const;
    BOOL SetAccel(int nAccel, const UDACCEL* pAccel);
    [[nodiscard]] int GetAccelCount() const { return static_cast<int>(m_accel.size()); }
    int SetPos32(int nPos);
    // The position; with a buddy, the number its text shows.
    [[nodiscard]] int GetPos32() const;
    CWnd* SetBuddy(CWnd* pWndBuddy);
    [[nodiscard]] CWnd* GetBuddy() const;

    // One step up (direction 1) or down (-1), as a click on an arrow does; heldMs is how
    // long the arrow has been held, which picks the acceleration entry.
    void Step(int direction, DWORD heldMs = 0);

    // Framework internals: template style words (dlgtemplate.h DLGF_*).
    UINT m_udFlags = 0;

private:
    void ShowPosInBuddy();

    int m_lower = 0;
    int m_upper = 100;
    int m_pos = 0;
    HWND m_hBuddy = nullptr;
    std::vector<UDACCEL> m_accel;
};

// Image list flags.
inline constexpr UINT ILC_MASK = 0x0001;
inline constexpr UINT ILC_COLOR4 = 0x0004;
inline constexpr UINT ILC_COLOR24 = 0x0018;

class CImageList
{
public:
    CImageList();
    ~CImageList();
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    BOOL Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow);
    // Cuts bitmap resource nBitmapID into images cx pixels wide; crMask becomes transparent.
    BOOL Create(UINT nBitmapID, int cx, int nGrow, COLORREF crMask);
    // Appends the images of a strip (cut by the list's width); crMask becomes transparent.
    int Add(const QImage& strip, COLORREF crMask);
    [[nodiscard]] int GetImageCount() const;
    [[nodiscard]] CSize GetImageSize() const { return CSize(m_cx, m_cy); }
    [[nodiscard]] const QPixmap* GetImage(int index) const;
    // Deletes every image; the list can be made again with Create. TRUE when it held a list.
    BOOL DeleteImageList();

private:
    int m_cx = 0;
    int m_cy = 0;
    std::vector<std::unique_ptr<QPixmap>> m_images;
};

// Bitmap resources: the images of res/, by id. Registered by the program (e.g. from XPM data).
void AfxRegisterBitmap(UINT nBitmapID, const char* const* xpm);
[[nodiscard]] bool AfxLoadBitmap(UINT nBitmapID, QImage* image);

// Icon resources, by id, registered by the program from XPM data (the xpm must outlive the
// process's use of it). An icon's handle is shared: every load of an id gives the same one,
// which lives as long as the process. The first registration of an id stands.
void AfxRegisterIcon(UINT nIconID, const char* const* xpm);
// The icon of an id; null when none is registered or its data is no image.
[[nodiscard]] HICON AfxLoadIcon(UINT nIconID);
// The picture of an icon; null for a null handle.
[[nodiscard]] const QImage* AfxGetIconImage(HICON hIcon);

inline constexpr UINT TCIF_TEXT = 0x0001;
inline constexpr UINT TCIF_IMAGE = 0x0002;

struct TCITEM
{
    UINT mask = 0;
    const char* pszText = nullptr;
    int iImage = -1;
};

// The tab row of a property sheet.
class CTabCtrl : public CWnd
{
public:
    CImageList* SetImageList(CImageList* pImageList);
    [[nodiscard]] CImageList* GetImageList() const { return m_pImageList; }
    BOOL SetItem(int nItem, TCITEM* pTabCtrlItem);
    [[nodiscard]] int GetItemCount() const;
    [[nodiscard]] int GetCurSel() const;
    [[nodiscard]] int GetItemImage(int nItem) const;

private:
    QTabBar* Bar() const;
    CImageList* m_pImageList = nullptr;
    std::vector<int> m_images;
};

struct CDialogTemplate;
// Makes every control of a template as a child of pParent, in template order, with its
// radio groups; base holds the template font's dialog base units.
void AfxCreateTemplateControls(const CDialogTemplate& t, CSize base, CWnd* pParent,
                               std::vector<std::unique_ptr<CWnd>>* controls);

// Makes the control of a template item as a child of pParent (position in pixels already
// mapped). The returned object belongs to the caller.
std::unique_ptr<CWnd> AfxCreateTemplateControl(const CDialogItem& item, const RECT& rect, CWnd* pParent,
                                               int groupLeader);
