// Framework internals: the Qt widgets that show the framework's windows.
//
// Every window is a widget that also holds the window's handle (CAfxHost); the handle's
// messages go to the CWnd that currently owns the widget, so subclassing a control only
// changes the owner. A window whose map handles WM_PAINT keeps its pixels in a surface image,
// as a Windows window keeps its pixels: Invalidate asks for a WM_PAINT, a client device
// context draws into the surface at once, and Qt's paint only shows the surface.
#pragma once

#include "afx/wnd.h"

#include <QImage>
#include <QWidget>

#include <string>
#include <utility>

class QPaintEvent;

class CAfxHost : public CMessageTarget
{
public:
    explicit CAfxHost(QWidget* self);
    ~CAfxHost() override;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    [[nodiscard]] QWidget* Widget() const { return m_self; }
    [[nodiscard]] HWND Handle() const { return m_hWnd; }
    [[nodiscard]] CWnd* Owner() const { return m_owner; }
    void SetOwner(CWnd* owner) { m_owner = owner; }
    // The host of a widget, or null.
    static CAfxHost* Of(QWidget* widget);
    // The nearest host among the widget's parents.
    static CAfxHost* ParentOf(QWidget* widget);

    void SetText(const std::string& text);
    [[nodiscard]] std::string Text() const;

    // Painting through the owner's WM_PAINT (see above).
    void Invalidate(bool erase);
    [[nodiscard]] bool NeedsPaint() const { return m_dirty; }
    void Validate() { m_dirty = false; }
    // The surface, made (and marked for a full paint) when missing or resized.
    QImage& Surface();
    [[nodiscard]] bool InPaint() const { return m_inPaint; }
    // Sends the command of a control to its parent window.
    void NotifyParent(UINT code);
    // WM_DESTROY to the owner (then to the children), the handle released. Runs once; the
    // widget's destructor calls it too.
    void Teardown();

    UINT m_id = 0;
    DWORD m_style = 0;
    DWORD m_exStyle = 0;
    UINT m_flags = 0;       // template style words (dlgtemplate.h)
    int m_kind = -1;        // template control kind, -1 for a plain window
    unsigned m_serial = 0;  // creation order, so GetDlgItem finds the first of an id
    int m_groupLeader = 0;  // serial of the control that starts this radio group
    HICON m_icons[2] = {};  // the window's small and big icon (WM_SETICON)
    HICON m_staticIcon = nullptr; // what an icon static shows (STM_SETICON)

protected:
    // Paints through the owner when its map handles WM_PAINT; false: the widget paints.
    bool PaintThroughOwner(QPaintEvent* event);

private:
    QWidget* m_self;
    HWND m_hWnd = nullptr;
    CWnd* m_owner = nullptr;
    std::string m_text;
    QImage m_surface;
    bool m_dirty = true;
    bool m_erase = true;
    bool m_inPaint = false;
    bool m_tornDown = false;
};

template <class Base>
class AfxHost : public Base, public CAfxHost
{
public:
    template <class... A>
    explicit AfxHost(A&&... args) : Base(std::forward<A>(args)...), CAfxHost(this)
    {
    }
    ~AfxHost() override { Teardown(); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (!PaintThroughOwner(event))
            Base::paintEvent(event);
    }
};

// Font of a template or a CFont: Windows face names map to the machine's sans font; points
// become pixels at 96 dots per inch.
QFont AfxMakeFont(const std::string& face, int pointSize, int weight = 400);
// Dialog base units of a font: average character width and character height.
CSize AfxGetDialogBaseUnits(const QFont& font);
// The parent widget for a new window of pParentWnd (null: a top-level window).
QWidget* AfxParentWidget(CWnd* pParentWnd);
