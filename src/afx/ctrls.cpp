/*
 * Implements dialog controls on Qt widgets: a control object drives a host widget, and the host
 * finds its way back through Owner(). AfxCreateTemplateControls walks a dialog template and has
 * AfxCreateTemplateControl build each widget, its control object and its signal wiring. User input
 * then travels from the widget to the parent window as a notification or WM_VSCROLL. Radio groups
 * and spin buddies both rest on the hosts' serials, so controls must be created in template order.
 * Icons and bitmaps come from registries filled by id beforehand, each behind its own mutex.
 */
#include "afx/ctrls.h"

#include "afx/dc.h"
#include "afx/dlgtemplate.h"
#include "afx/host_p.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// A static control: text, black rectangle or black frame.
class AfxStaticWidget : public AfxHost<QWidget>
{
public:
    using AfxHost<QWidget>::AfxHost;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (PaintThroughOwner(event))
            return;
        QPainter p(this);
        switch (m_kind) {
        case DLGK_ICON:
            if (const QImage* icon = AfxGetIconImage(m_staticIcon)) {
                const QSize size = icon->size().scaled(this->size(), Qt::KeepAspectRatio);
                p.setRenderHint(QPainter::SmoothPixmapTransform);
                p.drawImage(QRect(QPoint(0, 0), size), *icon);
            }
            return;
        case DLGK_BLACKRECT: p.fillRect(rect(), Qt::black); return;
        case DLGK_BLACKFRAME:
            p.setPen(Qt::black);
            p.drawRect(rect().adjusted(0, 0, -1, -1));
            return;
        default: break;
        }
        int flags = Qt::AlignTop;
        flags |= m_kind == DLGK_CTEXT ? Qt::AlignHCenter : m_kind == DLGK_RTEXT ? Qt::AlignRight : Qt::AlignLeft;
        QString text = QString::fromStdString(Text());
        const QFontMetrics fm(font());
        if (m_flags & DLGF_WORDELLIPSIS) {
            text = fm.elidedText(text, Qt::ElideRight, width());
        } else {
            flags |= Qt::TextWordWrap;
        }
        p.setPen(isEnabled() ? palette().color(QPalette::WindowText) : palette().color(QPalette::Disabled, QPalette::WindowText));
        p.drawText(rect(), flags, text);
    }
};

class AfxSpinWidget : public AfxHost<QWidget>
{
public:
    explicit AfxSpinWidget(QWidget* parent) : AfxHost<QWidget>(parent)
    {
        m_repeat.setInterval(100);
        QObject::connect(&m_repeat, &QTimer::timeout, this, [this] { Fire(); });
    }

    CSpinButtonCtrl* Spin() const { return dynamic_cast<CSpinButtonCtrl*>(Owner()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int h = height() / 2;
        for (int half = 0; half < 2; ++half) {
            QStyleOptionButton frame;
            frame.initFrom(this);
            // With an odd height the lower half takes the spare pixel: 15 gives 7 above and 8
            // below.
            frame.rect = QRect(0, half * h, width(), half ? height() - h : h);
            if (m_direction != 0 && ((m_direction > 0) == (half == 0)))
                frame.state |= QStyle::State_Sunken;
            else
                frame.state |= QStyle::State_Raised;
            style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &frame, &p, this);
            QStyleOption arrow;
            arrow.initFrom(this);
            arrow.rect = frame.rect.adjusted(2, 2, -2, -2);
            style()->drawPrimitive(half ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowUp, &arrow, &p,
                                   this);
        }
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        m_direction = event->position().y() < height() / 2 ? 1 : -1;
        m_pressTick = GetTickCount();
        // The first step comes at once, before the timer runs. In the other order Fire would see
        // an active timer and cut the 400 ms wait to 100 ms.
        Fire();
        m_repeat.start(400);
        update();
    }

    void mouseReleaseEvent(QMouseEvent*) override
    {
        m_repeat.stop();
        m_direction = 0;
        update();
    }

private:
    // One step, from the press itself or from the timer. The first timeout after 400 ms switches
    // the timer to its 100 ms pace, and the time since the press lets Step choose a larger
    // increment.
    void Fire()
    {
        if (m_repeat.isActive())
            m_repeat.setInterval(100);
        if (CSpinButtonCtrl* spin = Spin(); spin && m_direction != 0)
            spin->Step(m_direction, GetTickCount() - m_pressTick);
    }

    QTimer m_repeat;
    int m_direction = 0;
    DWORD m_pressTick = 0;
};

// Arrow keys in a buddy edit move its up-down control.
class AfxArrowKeys : public QObject
{
public:
    AfxArrowKeys(QObject* parent, HWND spin) : QObject(parent), m_spin(spin) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Up && key != Qt::Key_Down)
            return false;
        if (auto* spin = dynamic_cast<CSpinButtonCtrl*>(CWnd::FromHandle(m_spin)))
            spin->Step(key == Qt::Key_Up ? 1 : -1);
        // The key is consumed even when no control was found, so the edit does not act on it as
        // well.
        return true;
    }

private:
    HWND m_spin;
};

std::map<UINT, const char* const*>& Bitmaps()
{
    static std::map<UINT, const char* const*> bitmaps;
    return bitmaps;
}
std::mutex g_bitmapMutex;

} // namespace

// An icon of the resources: its data, and its picture once made.
struct HICON__
{
    const char* const* xpm = nullptr;
    QImage image;
};

namespace {

// The icons by id; never destroyed, since their handles are shared for the whole run.
std::map<UINT, HICON__*>& Icons()
{
    static auto* icons = new std::map<UINT, HICON__*>;
    return *icons;
}
std::mutex g_iconMutex; // guards Icons() and the making of every icon's picture

} // namespace

void AfxRegisterIcon(UINT nIconID, const char* const* xpm)
{
    std::lock_guard lock(g_iconMutex);
    HICON__*& icon = Icons()[nIconID];
    if (icon)
        return; // the first registration stands: handles given out never change
    icon = new HICON__;
    icon->xpm = xpm;
}

// Turns the XPM data into a picture on the first load; later loads of the id return the same
// handle. Null means an unknown id, no data or data that does not decode.
HICON AfxLoadIcon(UINT nIconID)
{
    std::lock_guard lock(g_iconMutex);
    auto it = Icons().find(nIconID);
    if (it == Icons().end() || !it->second->xpm)
        return nullptr;
    HICON__* icon = it->second;
    if (icon->image.isNull())
        icon->image = QImage(icon->xpm).convertToFormat(QImage::Format_ARGB32);
    return icon->image.isNull() ? nullptr : icon;
}

const QImage* AfxGetIconImage(HICON hIcon)
{
    // A handle comes from AfxLoadIcon, which made the picture; it never changes afterwards.
    return hIcon ? &hIcon->image : nullptr;
}

// ---- CStatic, CButton, CEdit ----------------------------------------------------------------

BOOL CStatic::Create(LPCTSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID)
{
    if (m_pHost)
        return FALSE;
    auto* host = new AfxStaticWidget(AfxParentWidget(pParentWnd));
    // The low five bits hold one number, not separate flags: SS_ICON is 3, which is SS_CENTER 1
    // and SS_RIGHT 2 together, so the type is compared as a whole.
    const DWORD type = dwStyle & 0x1F;
    host->m_kind = type == SS_CENTER      ? DLGK_CTEXT
                   : type == SS_RIGHT     ? DLGK_RTEXT
                   : type == SS_ICON      ? DLGK_ICON
                   : type == SS_BLACKRECT ? DLGK_BLACKRECT
                   : type == SS_BLACKFRAME ? DLGK_BLACKFRAME
                                           : DLGK_LTEXT;
    return CreateHostWidget(host, dwStyle, rect, pParentWnd, nID, lpszText);
}

HICON CStatic::SetIcon(HICON hIcon)
{
    if (!m_pHost)
        return nullptr;
    const HICON old = m_pHost->m_staticIcon;
    m_pHost->m_staticIcon = hIcon;
    if (m_pWidget)
        m_pWidget->update();
    return old;
}

HICON CStatic::GetIcon() const { return m_pHost ? m_pHost->m_staticIcon : nullptr; }

int CButton::GetCheck() const
{
    // A group box is a CButton too, but its widget is no QAbstractButton; the cast then gives null
    // and the box reads as unchecked.
    auto* b = qobject_cast<QAbstractButton*>(m_pWidget);
    return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int nCheck)
{
    if (auto* b = qobject_cast<QAbstractButton*>(m_pWidget)) {
        const bool ex = b->autoExclusive();
        // Qt will not uncheck the checked button of an exclusive group, so exclusivity is lifted
        // for the change and then put back.
        b->setAutoExclusive(false);
        b->setChecked(nCheck != BST_UNCHECKED);
        b->setAutoExclusive(ex);
    }
}

void CEdit::SetSel(int nStartChar, int nEndChar)
{
    if (auto* e = qobject_cast<QLineEdit*>(m_pWidget)) {
        if (nStartChar == 0 && nEndChar == -1)
            e->selectAll();
        else if (nStartChar < 0)
            e->deselect();
        else
            e->setSelection(nStartChar, std::max(0, nEndChar - nStartChar));
    }
}

// ---- CSpinButtonCtrl --------------------------------------------------------------------------

void CSpinButtonCtrl::SetRange32(int nLower, int nUpper)
{
    // The bounds are kept as given, and lower may exceed upper; SetPos32 and Step sort them. The
    // current position is not moved into a new range until one of those two runs.
    m_lower = nLower;
    m_upper = nUpper;
}

void CSpinButtonCtrl::GetRange32(int& nLower, int& nUpper) const
{
    nLower = m_lower;
    nUpper = m_upper;
}

BOOL CSpinButtonCtrl::SetAccel(int nAccel, const UDACCEL* pAccel)
{
    if (nAccel < 0 || (nAccel > 0 && !pAccel))
        return FALSE;
    m_accel.assign(pAccel, pAccel + nAccel);
    // Step takes the last entry whose time has come, so the times must rise; entries with equal
    // times keep their order and the later one wins.
    std::stable_sort(m_accel.begin(), m_accel.end(),
                     [](const UDACCEL& a, const UDACCEL& b) { return a.nSec < b.nSec; });
    return TRUE;
}

int CSpinButtonCtrl::SetPos32(int nPos)
{
    const int old = GetPos32();
    // std::clamp needs its low bound first, so the bounds are sorted: with a range of 100 to 0,
    // 150 becomes 100.
    m_pos = std::clamp(nPos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    ShowPosInBuddy();
    return old;
}

// What stands in the buddy counts before m_pos. Separators are dropped first, so 1,234 reads as
// 1234; an empty or non-numeric text falls back to m_pos. A number from the buddy is returned
// without a range check, which SetPos32 and Step make on what they store.
int CSpinButtonCtrl::GetPos32() const
{
    CWnd* buddy = GetBuddy();
    if (buddy && (m_udFlags & DLGF_SETBUDDYINT)) {
        CString text;
        buddy->GetWindowText(text);
        std::string digits;
        for (char c : text.Str()) {
            if (c != ',' && c != '.' && c != ' ')
                digits += c;
        }
        char* end = nullptr;
        const long v = std::strtol(digits.c_str(), &end, 10);
        if (!digits.empty() && end && *end == '\0')
            return static_cast<int>(v);
    }
    return m_pos;
}

CWnd* CSpinButtonCtrl::SetBuddy(CWnd* pWndBuddy)
{
    CWnd* old = GetBuddy();
    m_hBuddy = pWndBuddy ? pWndBuddy->m_hWnd : nullptr;
    // The filter belongs to the buddy's widget and goes with it. It takes m_hWnd as it is now, so
    // this control must already have its window.
    if (pWndBuddy && pWndBuddy->GetWidget() && (m_udFlags & DLGF_ARROWKEYS))
        pWndBuddy->GetWidget()->installEventFilter(new AfxArrowKeys(pWndBuddy->GetWidget(), m_hWnd));
    return old;
}

CWnd* CSpinButtonCtrl::GetBuddy() const { return m_hBuddy ? CWnd::FromHandle(m_hBuddy) : nullptr; }

// Moves the position by one increment, shows it and then tells the parent. direction is 1 or -1,
// and heldMs picks from the acceleration table: with entries of 0 s by 1 and 2 s by 5, 2500 ms
// gives a step of 5.
void CSpinButtonCtrl::Step(int direction, DWORD heldMs)
{
    int increment = 1;
    for (const UDACCEL& a : m_accel) {
        if (a.nSec * 1000u <= heldMs)
            increment = static_cast<int>(a.nInc);
    }
    // Computed in long long, so a step at the edge of int cannot overflow before it is clamped.
    const long long next = static_cast<long long>(GetPos32()) + static_cast<long long>(direction) * increment;
    const long long lo = std::min(m_lower, m_upper), hi = std::max(m_lower, m_upper);
    m_pos = static_cast<int>(std::clamp(next, lo, hi));
    ShowPosInBuddy();
    // Sent after the buddy has its new text, so a handler that reads the buddy sees the new
    // position. The message has room for 16 bits of it.
    if (CWnd* parent = GetParent())
        parent->SendMessage(WM_VSCROLL, MAKEWPARAM(4 /* SB_THUMBPOSITION */, static_cast<WORD>(m_pos)),
                            reinterpret_cast<LPARAM>(m_hWnd));
}

void CSpinButtonCtrl::ShowPosInBuddy()
{
    CWnd* buddy = GetBuddy();
    if (!buddy || !(m_udFlags & DLGF_SETBUDDYINT))
        return;
    // Widened before negating, because the smallest int has no positive counterpart in int.
    std::string text = std::to_string(m_pos < 0 ? -static_cast<long long>(m_pos) : m_pos);
    if (!(m_udFlags & DLGF_NOTHOUSANDS)) {
        // Works from the right, so earlier positions stay valid: 1234567 becomes 1234,567 and then
        // 1,234,567. The sign is added last; with it in place, -123 would turn into -,123.
        for (int i = static_cast<int>(text.size()) - 3; i > 0; i -= 3)
            text.insert(static_cast<std::size_t>(i), ",");
    }
    if (m_pos < 0)
        text.insert(0, "-");
    buddy->SetWindowText(text.c_str());
}

// ---- CImageList -------------------------------------------------------------------------------

void AfxRegisterBitmap(UINT nBitmapID, const char* const* xpm)
{
    std::lock_guard lock(g_bitmapMutex);
    Bitmaps()[nBitmapID] = xpm;
}

bool AfxLoadBitmap(UINT nBitmapID, QImage* image)
{
    // Only the lookup is under the lock; the XPM data is decoded after it is released. An unknown
    // id leaves the caller's image as it was.
    const char* const* xpm = nullptr;
    {
        std::lock_guard lock(g_bitmapMutex);
        auto it = Bitmaps().find(nBitmapID);
        if (it == Bitmaps().end())
            return false;
        xpm = it->second;
    }
    *image = QImage(xpm);
    return !image->isNull();
}

CImageList::CImageList() = default;
CImageList::~CImageList() = default;

BOOL CImageList::Create(int cx, int cy, UINT, int, int)
{
    m_cx = cx;
    m_cy = cy;
    m_images.clear();
    return cx > 0 && cy > 0;
}

BOOL CImageList::Create(UINT nBitmapID, int cx, int, COLORREF crMask)
{
    QImage strip;
    // Both failures come before any change, so the old contents then survive.
    if (cx <= 0 || !AfxLoadBitmap(nBitmapID, &strip))
        return FALSE;
    m_cx = cx;
    m_cy = strip.height();
    m_images.clear();
    Add(strip, crMask);
    return TRUE;
}

// Cuts the strip into cells of m_cx and appends them, turning pixels of the mask colour
// transparent. A remainder narrower than a cell is dropped: 50 pixels at width 16 give three
// cells. Returns the index of the first new one, or -1 when no width is set.
int CImageList::Add(const QImage& strip, COLORREF crMask)
{
    if (m_cx <= 0)
        return -1;
    const int first = GetImageCount();
    const QColor mask(GetRValue(crMask), GetGValue(crMask), GetBValue(crMask));
    for (int x = 0; x + m_cx <= strip.width(); x += m_cx) {
        QImage part = strip.copy(x, 0, m_cx, m_cy).convertToFormat(QImage::Format_ARGB32);
        for (int yy = 0; yy < part.height(); ++yy) {
            for (int xx = 0; xx < part.width(); ++xx) {
                if (part.pixelColor(xx, yy).rgb() == mask.rgb())
                    part.setPixelColor(xx, yy, Qt::transparent);
            }
        }
        m_images.push_back(std::make_unique<QPixmap>(QPixmap::fromImage(part)));
    }
    return first;
}

BOOL CImageList::DeleteImageList()
{
    const BOOL had = m_cx != 0 || !m_images.empty() ? TRUE : FALSE;
    m_images.clear();
    m_cx = 0;
    m_cy = 0;
    return had;
}

int CImageList::GetImageCount() const { return static_cast<int>(m_images.size()); }

// The list keeps ownership. A pointer survives later Add calls, since the vector moves the owners
// and not the pictures, but not DeleteImageList or Create.
const QPixmap* CImageList::GetImage(int index) const
{
    return index >= 0 && index < GetImageCount() ? m_images[static_cast<std::size_t>(index)].get() : nullptr;
}

// ---- CTabCtrl ------------------------------------------------------------------------------

QTabBar* CTabCtrl::Bar() const { return qobject_cast<QTabBar*>(m_pWidget); }

CImageList* CTabCtrl::SetImageList(CImageList* pImageList)
{
    // The list is not owned and must outlive its use here. Icons already on the tabs are not
    // redone; the new list serves later SetItem calls.
    CImageList* old = m_pImageList;
    m_pImageList = pImageList;
    if (QTabBar* bar = Bar(); bar && pImageList)
        bar->setIconSize(QSize(pImageList->GetImageSize().cx, pImageList->GetImageSize().cy));
    return old;
}

BOOL CTabCtrl::SetItem(int nItem, TCITEM* item)
{
    QTabBar* bar = Bar();
    if (!bar || !item || nItem < 0 || nItem >= bar->count())
        return FALSE;
    if (item->mask & TCIF_TEXT)
        bar->setTabText(nItem, QString::fromUtf8(item->pszText ? item->pszText : ""));
    if (item->mask & TCIF_IMAGE) {
        // The vector grows on demand, and tabs in between get -1, the same answer GetItemImage
        // gives for a tab without an image.
        if (m_images.size() <= static_cast<std::size_t>(nItem))
            m_images.resize(static_cast<std::size_t>(nItem) + 1, -1);
        m_images[static_cast<std::size_t>(nItem)] = item->iImage;
        const QPixmap* pm = m_pImageList ? m_pImageList->GetImage(item->iImage) : nullptr;
        bar->setTabIcon(nItem, pm ? QIcon(*pm) : QIcon());
    }
    return TRUE;
}

int CTabCtrl::GetItemCount() const { return Bar() ? Bar()->count() : 0; }
int CTabCtrl::GetCurSel() const { return Bar() ? Bar()->currentIndex() : -1; }
int CTabCtrl::GetItemImage(int nItem) const
{
    return nItem >= 0 && static_cast<std::size_t>(nItem) < m_images.size() ? m_images[static_cast<std::size_t>(nItem)]
                                                                            : -1;
}

// ---- controls of a template ---------------------------------------------------------------------

std::unique_ptr<CWnd> AfxCreateTemplateControl(const CDialogItem& item, const RECT& rect, CWnd* pParent,
                                               int groupLeader)
{
    QWidget* parent = AfxParentWidget(pParent);
    std::unique_ptr<CWnd> wnd;
    CAfxHost* host = nullptr;
    switch (item.kind) {
    case DLGK_LTEXT:
    case DLGK_CTEXT:
    case DLGK_RTEXT:
    case DLGK_BLACKRECT:
    case DLGK_BLACKFRAME:
    case DLGK_ICON: {
        host = new AfxStaticWidget(parent);
        // The item's text holds the icon's id as a decimal number: the text 128 loads icon 128.
        if (item.kind == DLGK_ICON)
            host->m_staticIcon = AfxLoadIcon(static_cast<UINT>(std::strtoul(item.text.c_str(), nullptr, 10)));
        host->Widget()->setAttribute(Qt::WA_TransparentForMouseEvents, !(item.flags & DLGF_NOTIFY));
        wnd = std::make_unique<CStatic>();
        break;
    }
    case DLGK_GROUPBOX: {
        auto* g = new AfxHost<QGroupBox>(parent);
        // The controls inside the frame are its siblings, not its children, so the box must
        // neither catch their clicks nor take the focus.
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
        g->setFocusPolicy(Qt::NoFocus);
        host = g;
        wnd = std::make_unique<CButton>();
        break;
    }
    case DLGK_PUSHBUTTON:
    case DLGK_DEFPUSHBUTTON:
    case DLGK_CHECKBOX:
    case DLGK_RADIOBUTTON: {
        QAbstractButton* b = nullptr;
        if (item.kind == DLGK_CHECKBOX && !(item.flags & DLGF_PUSHLIKE)) {
            auto* w = new AfxHost<QCheckBox>(parent);
            b = w, host = w;
        } else if (item.kind == DLGK_RADIOBUTTON && !(item.flags & DLGF_PUSHLIKE)) {
            auto* w = new AfxHost<QRadioButton>(parent);
            b = w, host = w;
        } else {
            auto* w = new AfxHost<QPushButton>(parent);
            if (item.kind == DLGK_DEFPUSHBUTTON)
                w->setDefault(true);
            b = w, host = w;
        }
        const bool toggles = item.kind == DLGK_CHECKBOX || item.kind == DLGK_RADIOBUTTON;
        b->setCheckable(toggles);
        // QRadioButton is exclusive among all siblings by default, which would join separate
        // groups of a dialog into one; the clicked handler below keeps the groups instead.
        b->setAutoExclusive(false);
        if (!(item.style & WS_TABSTOP) && !toggles)
            b->setFocusPolicy(Qt::ClickFocus);
        const bool radio = item.kind == DLGK_RADIOBUTTON;
        QObject::connect(b, &QAbstractButton::clicked, b, [host, b, radio] {
            // Qt toggles before it emits clicked, so a second click on a chosen radio button has
            // just cleared it; the button is checked again here.
            if (radio) {
                // An automatic radio button checks itself and clears the others of its group.
                b->setChecked(true);
                for (QWidget* sib : b->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    CAfxHost* h = CAfxHost::Of(sib);
                    if (h && h != host && h->m_kind == DLGK_RADIOBUTTON && h->m_groupLeader == host->m_groupLeader)
                        if (auto* other = qobject_cast<QAbstractButton*>(sib))
                            other->setChecked(false);
                }
            }
            // Sent last, so that the parent's handler finds the whole group in its final state.
            host->NotifyParent(BN_CLICKED);
        });
        wnd = std::make_unique<CButton>();
        break;
    }
    case DLGK_EDIT: {
        auto* e = new AfxHost<QLineEdit>(parent);
        e->setFrame((item.flags & DLGF_BORDER) != 0);
        e->setAlignment(item.flags & DLGF_CENTER ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
        e->setTextMargins(0, 0, 0, 0);
        if (item.flags & DLGF_NUMBER)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
        QObject::connect(e, &QLineEdit::textChanged, e, [e] { e->NotifyParent(EN_CHANGE); });
        host = e;
        wnd = std::make_unique<CEdit>();
        break;
    }
    case DLGK_UPDOWN: {
        host = new AfxSpinWidget(parent);
        auto spin = std::make_unique<CSpinButtonCtrl>();
        // Set now because SetBuddy, called further down, reads the arrow-key flag from it.
        spin->m_udFlags = item.flags;
        wnd = std::move(spin);
        break;
    }
    }
    host->m_kind = item.kind;
    host->m_flags = item.flags;
    host->m_groupLeader = groupLeader;
    wnd->CreateHostWidget(host, item.style, rect, pParent, static_cast<UINT>(item.id), item.text.c_str());
    // Put at the bottom of the stack, or the box would cover controls made before it.
    if (item.kind == DLGK_GROUPBOX)
        host->Widget()->lower();
    if (item.kind == DLGK_UPDOWN && (item.flags & DLGF_AUTOBUDDY)) {
        // The buddy is the control made just before, the edit it belongs to.
        CAfxHost* buddy = nullptr;
        for (QWidget* sib : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            CAfxHost* h = CAfxHost::Of(sib);
            // The highest serial below this one wins: among 5, 6 and 7, a spin of serial 8 takes
            // 7.
            if (h && h != host && h->Owner() && h->m_serial < host->m_serial && (!buddy || h->m_serial > buddy->m_serial))
                buddy = h;
        }
        if (buddy) {
            auto* spin = static_cast<CSpinButtonCtrl*>(wnd.get());
            spin->SetBuddy(buddy->Owner());
            if (item.flags & DLGF_ALIGNRIGHT) {
                const QRect b = buddy->Widget()->geometry();
                // QRect's right edge is left + width - 1, so one more is the first free pixel: a
                // buddy at 10 with width 40 puts the spin at 50.
                host->Widget()->setGeometry(b.right() + 1, b.top(), host->Widget()->width(), b.height());
            }
        }
    }
    return wnd;
}

void AfxCreateTemplateControls(const CDialogTemplate& t, CSize base, CWnd* pParent,
                               std::vector<std::unique_ptr<CWnd>>* controls)
{
    int leader = 0;
    for (const CDialogItem& item : t.items) {
        // Both edges are converted from template units, not the size, so neighbours meet. With
        // base.cy 13, y 1 and cy 1 give a bottom of 3, which is also the top of an item at y 2; a
        // height rounded by itself would give 2 + 2 = 4.
        RECT r{MulDiv(item.x, base.cx, 4), MulDiv(item.y, base.cy, 8), MulDiv(item.x + item.cx, base.cx, 4),
               MulDiv(item.y + item.cy, base.cy, 8)};
        // 0 means no group yet and -1 that this control opens one; a group runs until the next
        // item with WS_GROUP.
        if (leader == 0 || (item.style & WS_GROUP))
            leader = -1; // the serial of this control, set below
        std::unique_ptr<CWnd> ctrl = AfxCreateTemplateControl(item, r, pParent, leader);
        if (ctrl && ctrl->GetHost()) {
            // The serial exists only once the control does. With serials 12, 13 and 14 and
            // WS_GROUP on the first alone, all three get leader 12.
            if (leader == -1)
                leader = static_cast<int>(ctrl->GetHost()->m_serial);
            ctrl->GetHost()->m_groupLeader = leader;
        }
        // One entry per template item, in the same order, so the entries added here run parallel
        // to t.items.
        controls->push_back(std::move(ctrl));
    }
}
