/*
 * Draws lines, shapes and text into a window's QImage and keeps the pen, brush, font, colours and
 * current position between calls. Constructing a CPaintDC or CClientDC on a window with a host
 * calls Begin, which opens a QPainter on the host's surface; the destructor calls End and then
 * asks the widget to repaint. Selected objects are held as plain pointers, so they must outlive
 * their selection, and the selection reaches the painter only when a shape is drawn. With no host
 * there is no painter, and the drawing calls do nothing.
 */
#include "afx/dc.h"

#include "afx/host_p.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cctype>

namespace {

// A COLORREF keeps red in its lowest byte, the reverse of Qt's packed colours, so the conversion
// goes channel by channel.
QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

COLORREF FromQColor(const QColor& c)
{
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

// The stock pens are shared by all device contexts and live until the program ends; changing one
// would change it everywhere. An index other than WHITE_PEN or NULL_PEN gives the black pen.
CPen& StockPen(int index)
{
    static CPen black(PS_SOLID, 1, RGB(0, 0, 0));
    static CPen white(PS_SOLID, 1, RGB(255, 255, 255));
    static CPen none(PS_NULL, 1, RGB(0, 0, 0));
    return index == WHITE_PEN ? white : index == NULL_PEN ? none : black;
}

CBrush& StockBrush(int index)
{
    static CBrush white(RGB(255, 255, 255));
    static CBrush ltgray(RGB(192, 192, 192));
    static CBrush gray(RGB(128, 128, 128));
    static CBrush black(RGB(0, 0, 0));
    // The flags are set by hand because CreateSolidBrush would clear m_null and make this a
    // painting brush.
    static CBrush none = [] {
        CBrush b;
        b.m_null = true;
        b.m_created = true;
        return b;
    }();
    switch (index) {
    case LTGRAY_BRUSH: return ltgray;
    case GRAY_BRUSH: return gray;
    case BLACK_BRUSH: return black;
    case NULL_BRUSH: return none;
    default: return white;
    }
}

std::string Lower(std::string s)
{
    // The cast to unsigned char matters: tolower has undefined behaviour for negative values,
    // which bytes above 127 can be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The machine's family for a Windows dialog face.
QString FamilyFor(const std::string& face)
{
    const std::string f = Lower(face);
    if (f == "ms sans serif" || f == "ms shell dlg" || f == "ms shell dlg 2" || f == "microsoft sans serif"
        || f == "tahoma" || f == "arial" || f.empty()) {
        // Looked up once and kept for later calls. The font database needs the Qt application
        // object, so no font may be made before that exists. The first installed name in the list
        // wins, then the system's general font.
        static const QString family = [] {
            const QStringList families = QFontDatabase::families();
            for (const char* name : {"DejaVu Sans", "Liberation Sans", "Arial"}) {
                if (families.contains(QString::fromLatin1(name)))
                    return QString::fromLatin1(name);
            }
            return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        }();
        return family;
    }
    return QString::fromStdString(face);
}

// Sizes are in pixels, with a floor of 1 because Qt rejects a pixel size of 0 or less. Weight has
// two outcomes: 600 gives normal, 700 gives bold.
QFont MakePixelFont(const std::string& face, int pixelHeight, int weight)
{
    QFont font(FamilyFor(face));
    font.setPixelSize(std::max(1, pixelHeight));
    font.setWeight(weight >= FW_BOLD ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::NoAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

} // namespace

QFont AfxMakeFont(const std::string& face, int pointSize, int weight)
{
    return MakePixelFont(face, MulDiv(pointSize, 96, 72), weight);
}

// The string has 52 letters, so cx / 26 is twice the average width, and adding 1 before halving
// rounds to nearest. With cx = 338, 338 / 26 = 13 and (13 + 1) / 2 = 7, for an average of 6.5.
CSize AfxGetDialogBaseUnits(const QFont& font)
{
    const QFontMetrics fm(font);
    const int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return CSize((cx / 26 + 1) / 2, fm.height());
}

// ---- GDI objects ---------------------------------------------------------------------------

BOOL CPen::CreatePen(int nPenStyle, int nWidth, COLORREF crColor)
{
    m_style = nPenStyle;
    // A width of 0 or less becomes a one-pixel pen.
    m_width = std::max(1, nWidth);
    m_color = crColor;
    m_created = true;
    return TRUE;
}

BOOL CBrush::CreateSolidBrush(COLORREF crColor)
{
    m_color = crColor;
    m_null = false;
    m_created = true;
    return TRUE;
}

CFont::CFont() = default;
CFont::~CFont() = default;

// Tenths of a point at 96 dots per inch: 90 (9 points) gives 90 * 96 / 720 = 12 pixels. The device
// context argument plays no part.
BOOL CFont::CreatePointFont(int nPointSize, LPCTSTR lpszFaceName, CDC*)
{
    m_font = std::make_unique<QFont>(
        MakePixelFont(lpszFaceName ? lpszFaceName : "", MulDiv(nPointSize, 96, 720), FW_NORMAL));
    return TRUE;
}

BOOL CFont::CreateFont(int nHeight, int, int, int, int nWeight, BYTE bItalic, BYTE bUnderline, BYTE, BYTE, BYTE,
                       BYTE, BYTE, BYTE, LPCTSTR lpszFacename)
{
    // The sign of the height is dropped, so -13 and 13 both ask for 13 pixels; 0 falls back to 11.
    QFont f = MakePixelFont(lpszFacename ? lpszFacename : "", nHeight < 0 ? -nHeight : (nHeight ? nHeight : 11),
                            nWeight);
    f.setItalic(bItalic != 0);
    f.setUnderline(bUnderline != 0);
    m_font = std::make_unique<QFont>(f);
    return TRUE;
}

void CFont::SetQFont(const QFont& font) { m_font = std::make_unique<QFont>(font); }

// ---- CDC ------------------------------------------------------------------------------------

CDC::CDC()
{
    // Selected here rather than in Begin, so SelectObject has an old pen and brush to return even
    // when Begin never runs. The font stays null until Begin.
    m_pen = &StockPen(BLACK_PEN);
    m_brush = &StockBrush(WHITE_BRUSH);
}

// The derived destructors have already called End; a second call finds no painter and changes
// nothing.
CDC::~CDC() { End(); }

// The target is not owned and must stay alive until End. The font is copied into m_windowFont,
// which DEFAULT_GUI_FONT selects again later.
void CDC::Begin(QImage* target, const QFont& windowFont)
{
    m_target = target;
    m_painter = std::make_unique<QPainter>(target);
    m_painter->setRenderHint(QPainter::Antialiasing, false);
    m_painter->setRenderHint(QPainter::TextAntialiasing, false);
    m_windowFont.SetQFont(windowFont);
    m_font = &m_windowFont;
}

void CDC::End()
{
    if (m_painter)
        m_painter->end();
    m_painter.reset();
    m_target = nullptr;
}

// Uses m_painter unchecked, so callers test it first; the same holds for ApplyBrush.
void CDC::ApplyPen()
{
    if (!m_pen || m_pen->m_style == PS_NULL) {
        m_painter->setPen(Qt::NoPen);
        return;
    }
    QPen pen(ToQColor(m_pen->m_color));
    pen.setWidth(m_pen->m_width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (m_pen->m_style == PS_DASH)
        pen.setStyle(Qt::DashLine);
    else if (m_pen->m_style == PS_DOT)
        pen.setStyle(Qt::DotLine);
    m_painter->setPen(pen);
}

void CDC::ApplyBrush()
{
    if (!m_brush || m_brush->m_null)
        m_painter->setBrush(Qt::NoBrush);
    else
        m_painter->setBrush(ToQColor(m_brush->m_color));
}

// Null leaves the selection alone and returns the current pen, so handing back a null "old"
// pointer is harmless here.
CPen* CDC::SelectObject(CPen* pPen)
{
    CPen* old = m_pen;
    if (pPen)
        m_pen = pPen;
    return old;
}

CBrush* CDC::SelectObject(CBrush* pBrush)
{
    CBrush* old = m_brush;
    if (pBrush)
        m_brush = pBrush;
    return old;
}

CFont* CDC::SelectObject(CFont* pFont)
{
    CFont* old = m_font;
    // A font that was never created is refused. TextOut and DrawText rely on this, as they
    // dereference GetQFont without a check.
    if (pFont && pFont->GetQFont())
        m_font = pFont;
    return old;
}

// The index picks the SelectObject overload, and the result is the previous object of that same
// kind. An index that matches nothing selects the white brush.
CGdiObject* CDC::SelectStockObject(int nIndex)
{
    if (nIndex == WHITE_PEN || nIndex == BLACK_PEN || nIndex == NULL_PEN)
        return SelectObject(&StockPen(nIndex));
    if (nIndex == DEFAULT_GUI_FONT)
        return SelectObject(&m_windowFont);
    return SelectObject(&StockBrush(nIndex));
}

CPoint CDC::MoveTo(int x, int y)
{
    const CPoint old = m_pos;
    m_pos = CPoint(x, y);
    return old;
}

BOOL CDC::LineTo(int x, int y)
{
    if (m_painter && m_pen && m_pen->m_style != PS_NULL) {
        ApplyPen();
        // Flat caps end the line before its end point, as GDI's LineTo does.
        if (x != m_pos.x || y != m_pos.y)
            m_painter->drawLine(QPointF(m_pos.x, m_pos.y), QPointF(x, y));
    }
    // The position moves even when nothing was drawn, so a chain of LineTo calls stays in step
    // under a null pen.
    m_pos = CPoint(x, y);
    return TRUE;
}

BOOL CDC::Rectangle(int x1, int y1, int x2, int y2)
{
    if (!m_painter || x2 <= x1 || y2 <= y1)
        return FALSE;
    if (m_brush && !m_brush->m_null)
        m_painter->fillRect(QRect(x1, y1, x2 - x1, y2 - y1), ToQColor(m_brush->m_color));
    if (m_pen && m_pen->m_style != PS_NULL) {
        ApplyPen();
        m_painter->setBrush(Qt::NoBrush);
        // Qt's outline reaches one pixel beyond the given width, hence the - 1. For x1 = 10, x2 =
        // 20 the fill covers columns 10 to 19, and a one-pixel outline sits on 10 and 19.
        m_painter->drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
    }
    return TRUE;
}

BOOL CDC::RoundRect(int x1, int y1, int x2, int y2, int x3, int y3)
{
    if (!m_painter || x2 <= x1 || y2 <= y1)
        return FALSE;
    // x3 and y3 are the full width and height of the corner ellipse, while Qt takes radii.
    const qreal rx = x3 / 2.0, ry = y3 / 2.0;
    if (m_brush && !m_brush->m_null) {
        // Fill and outline are separate passes because their rectangles differ by one pixel; the
        // pen is off for the first so that it leaves no edge. Ellipse works the same way.
        m_painter->setPen(Qt::NoPen);
        ApplyBrush();
        m_painter->drawRoundedRect(QRectF(x1, y1, x2 - x1, y2 - y1), rx, ry);
    }
    if (m_pen && m_pen->m_style != PS_NULL) {
        ApplyPen();
        m_painter->setBrush(Qt::NoBrush);
        m_painter->drawRoundedRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), rx, ry);
    }
    return TRUE;
}

BOOL CDC::Ellipse(int x1, int y1, int x2, int y2)
{
    if (!m_painter || x2 <= x1 || y2 <= y1)
        return FALSE;
    if (m_brush && !m_brush->m_null) {
        m_painter->setPen(Qt::NoPen);
        ApplyBrush();
        m_painter->drawEllipse(QRectF(x1, y1, x2 - x1, y2 - y1));
    }
    if (m_pen && m_pen->m_style != PS_NULL) {
        ApplyPen();
        m_painter->setBrush(Qt::NoBrush);
        m_painter->drawEllipse(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1));
    }
    return TRUE;
}

void CDC::FillSolidRect(LPCRECT r, COLORREF clr)
{
    if (m_painter && r)
        m_painter->fillRect(QRect(r->left, r->top, r->right - r->left, r->bottom - r->top), ToQColor(clr));
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF clr)
{
    const RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, clr);
}

void CDC::FillRect(LPCRECT r, CBrush* pBrush)
{
    if (pBrush && !pBrush->m_null)
        FillSolidRect(r, pBrush->m_color);
}

BOOL CDC::TextOut(int x, int y, const CString& str)
{
    if (!m_painter)
        return FALSE;
    // Safe without a null check because Begin sets m_font together with the painter.
    const QFont& font = *m_font->GetQFont();
    const QFontMetrics fm(font);
    const QString text = QString::fromStdString(str.Str());
    if (m_bkMode == OPAQUE)
        m_painter->fillRect(QRect(x, y, fm.horizontalAdvance(text), fm.height()), ToQColor(m_bkColor));
    m_painter->setFont(font);
    m_painter->setPen(ToQColor(m_textColor));
    // y is the top of the text, but Qt places text by its baseline: with y = 10 and an ascent of
    // 9, the baseline is 19.
    m_painter->drawText(x, y + fm.ascent(), text);
    return TRUE;
}

// Needs no painter: before Begin it measures with Qt's default font. An empty string has width 0
// but still a full line's height.
CSize CDC::GetTextExtent(const CString& str) const
{
    const QFont font = m_font && m_font->GetQFont() ? *m_font->GetQFont() : QFont();
    const QFontMetrics fm(font);
    return CSize(fm.horizontalAdvance(QString::fromStdString(str.Str())), fm.height());
}

BOOL CDC::GetTextMetrics(TEXTMETRIC* tm) const
{
    if (!tm)
        return FALSE;
    const QFont font = m_font && m_font->GetQFont() ? *m_font->GetQFont() : QFont();
    const QFontMetrics fm(font);
    tm->tmHeight = fm.height();
    tm->tmAscent = fm.ascent();
    tm->tmDescent = fm.descent();
    tm->tmInternalLeading = std::max(0, fm.height() - font.pixelSize());
    tm->tmExternalLeading = fm.leading();
    tm->tmAveCharWidth = fm.averageCharWidth();
    tm->tmMaxCharWidth = fm.maxWidth();
    tm->tmWeight = font.bold() ? FW_BOLD : FW_NORMAL;
    return TRUE;
}

int CDC::DrawText(const CString& str, LPRECT r, UINT nFormat)
{
    if (!m_painter || !r)
        return 0;
    const QFont& font = *m_font->GetQFont();
    int flags = 0;
    // When flags conflict, DT_CENTER wins over DT_RIGHT and DT_VCENTER over DT_BOTTOM;
    // DT_SINGLELINE switches word wrapping off.
    flags |= (nFormat & DT_CENTER) ? Qt::AlignHCenter : (nFormat & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    flags |= (nFormat & DT_VCENTER) ? Qt::AlignVCenter : (nFormat & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    if ((nFormat & DT_WORDBREAK) && !(nFormat & DT_SINGLELINE))
        flags |= Qt::TextWordWrap;
    const QRect rect(r->left, r->top, r->right - r->left, r->bottom - r->top);
    QString text = QString::fromStdString(str.Str());
    const QFontMetrics fm(font);
    // The text is shortened to the rectangle's width before drawing, and both ellipsis flags cut
    // at the end in the same way.
    if (nFormat & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS))
        text = fm.elidedText(text, Qt::ElideRight, rect.width());
    m_painter->setFont(font);
    m_painter->setPen(ToQColor(m_textColor));
    m_painter->drawText(rect, flags, text);
    return fm.height();
}

COLORREF CDC::SetTextColor(COLORREF c)
{
    const COLORREF old = m_textColor;
    m_textColor = c;
    return old;
}

// Takes effect in TextOut, and there only while the mode is OPAQUE.
COLORREF CDC::SetBkColor(COLORREF c)
{
    const COLORREF old = m_bkColor;
    m_bkColor = c;
    return old;
}

int CDC::SetBkMode(int mode)
{
    const int old = m_bkMode;
    m_bkMode = mode;
    return old;
}

COLORREF CDC::GetPixel(int x, int y) const
{
    if (!m_target || !m_target->valid(x, y))
        return static_cast<COLORREF>(-1);
    return FromQColor(m_target->pixelColor(x, y));
}

// ---- CPaintDC, CClientDC --------------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* pWnd) : m_pWnd(pWnd)
{
    if (pWnd && pWnd->GetHost()) {
        CAfxHost* host = pWnd->GetHost();
        Begin(&host->Surface(), host->Widget()->font());
        host->Validate();
    }
}

CPaintDC::~CPaintDC()
{
    // The painter must finish with the surface before the repaint is requested. update() only
    // schedules it, and the widget is asked for again because it may have gone since construction.
    End();
    if (m_pWnd && m_pWnd->GetWidget())
        m_pWnd->GetWidget()->update();
}

// Unlike CPaintDC it does not call Validate, so a pending paint request stays pending.
CClientDC::CClientDC(CWnd* pWnd) : m_pWnd(pWnd)
{
    if (pWnd && pWnd->GetHost()) {
        CAfxHost* host = pWnd->GetHost();
        Begin(&host->Surface(), host->Widget()->font());
    }
}

CClientDC::~CClientDC()
{
    End();
    if (m_pWnd && m_pWnd->GetWidget())
        m_pWnd->GetWidget()->update();
}
