// The help viewer: one Qt window with a contents list, a search pane and a page view over a
// folder of HTML pages. Every file it reads is checked to lie inside the help folder, so
// neither a caller's topic nor a link of a page can make it show another file.
#include "win/htmlhelp.h"

#include "win/msgbox.h"
#include "win/msgqueue.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr const char* kContentsPage = "index.htm";
// Showing this page also opens the search pane, and the search leaves it out of its hits.
constexpr const char* kSearchPage = "search.htm";
constexpr const char* kCaption = "Help";
// Characters of context on each side of the first hit in an excerpt.
constexpr int kExcerptBefore = 50;
// Counted from the start of the hit, so the hit's own length is part of these characters.
constexpr int kExcerptAfter = 90;

// The answer of CheckPage. Refused means the path breaks the folder rule, Missing that it names no
// regular file; callers choose their message by it.
enum class TopicCheck { Ok, Refused, Missing };

// Returns the file's bytes unchanged. A file that cannot be opened gives the same empty string as
// an empty file, which callers treat as a page without title or text.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool IsDirectory(const std::string& path)
{
    // The error_code overload makes a failed lookup read as false instead of throwing.
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The canonical form of an existing path; empty when it does not exist.
std::string Canonical(const fs::path& path)
{
    // fs::canonical resolves symbolic links and ".." steps on disk, and fails for a path that does
    // not exist; the error code turns that into the empty string InsideFolder tests for.
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? std::string() : c.string();
}

// True when path (existing) lies inside folder (existing) once links are followed.
bool InsideFolder(const std::string& folder, const fs::path& path)
{
    std::string root = Canonical(folder);
    std::string target = Canonical(path);
    if (root.empty() || target.empty())
        return false;
    // The closing slash makes the prefix test stop at a folder boundary: without it "/help2/a.htm"
    // would pass as lying inside "/help".
    if (root.back() != '/')
        root += '/';
    // The target must be longer than the root, so the folder itself does not count as inside.
    return target.size() > root.size() && target.compare(0, root.size(), root) == 0;
}

// Splits "page.htm#part" into page and fragment.
void SplitFragment(const std::string& ref, std::string& page, std::string& fragment)
{
    // Without a '#', find gives npos and substr takes the whole text. The query is cut from the
    // page part afterwards: "a.htm?x=1#top" gives "a.htm" and "top".
    auto hash = ref.find('#');
    page = ref.substr(0, hash);
    fragment = hash == std::string::npos ? std::string() : ref.substr(hash + 1);
    auto query = page.find('?');
    if (query != std::string::npos)
        page.erase(query);
}

// Normalises a relative path lexically. False when it is absolute, names a scheme or a drive,
// or steps above the folder (or holds any ".." step at all when dotDotAllowed is false).
bool NormaliseRelative(std::string path, bool dotDotAllowed, std::string& out)
{
    // Backslashes become slashes first, so that "..\\x.htm" is split into steps and judged like
    // "../x.htm".
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos)
        return false;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The bound includes path.size(), so a path ending in a slash yields one last empty part,
    // which is skipped; setting pos to size + 1 ends the loop.
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (part.empty() || part == ".")
            continue;
        // A ".." step removes the part before it: "a/../b.htm" becomes "b.htm". With no part left
        // to remove, as in "../b.htm", the path would climb above the folder.
        if (part == "..") {
            if (!dotDotAllowed || parts.empty())
                return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Paths such as "." or "a/.." reduce to the folder itself, which is not a page.
    if (parts.empty())
        return false;
    out.clear();
    for (const auto& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return true;
}

// A relative page path checked against the folder: refused when it could leave it, missing
// when no such file is inside it.
TopicCheck CheckPage(const std::string& folder, const std::string& relative, bool dotDotAllowed,
                     std::string& normalised)
{
    if (!NormaliseRelative(relative, dotDotAllowed, normalised))
        return TopicCheck::Refused;
    fs::path full = fs::path(folder) / normalised;
    std::error_code ec;
    // Existence is tested before InsideFolder because that test is also false for a path that does
    // not exist; the other way round a missing page would be reported as refused.
    if (!fs::exists(full, ec))
        return TopicCheck::Missing;
    // The lexical check cannot see symbolic links. A link within the folder that points outside it
    // is caught here.
    if (!InsideFolder(folder, full))
        return TopicCheck::Refused;
    // A directory inside the folder is no page and is answered as missing.
    if (!fs::is_regular_file(full, ec))
        return TopicCheck::Missing;
    return TopicCheck::Ok;
}

// Appends one code point as UTF-8, in one to four bytes by its size: 0xE4 takes the second branch
// and becomes C3 A4.
void AppendUtf8(std::string& out, unsigned long cp)
{
    // Zero, surrogates and values beyond the Unicode range have no valid place in the text; they
    // become the replacement character U+FFFD, so the appended bytes are valid UTF-8.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one entity starting at html[i] == '&'; advances i past it. Unknown ones stay text.
void DecodeEntity(const std::string& html, std::size_t& i, std::string& out)
{
    // Names are matched with their case, as "auml" and "Auml" are different letters. "nbsp" gives
    // a plain blank, which HtmlHelpPlainText can then collapse with its neighbours.
    static const std::pair<const char*, unsigned long> named[] = {
        {"amp", '&'},      {"lt", '<'},       {"gt", '>'},      {"quot", '"'},     {"apos", '\''},
        {"nbsp", ' '},     {"copy", 0xA9},    {"reg", 0xAE},    {"auml", 0xE4},    {"ouml", 0xF6},
        {"uuml", 0xFC},    {"Auml", 0xC4},    {"Ouml", 0xD6},   {"Uuml", 0xDC},    {"szlig", 0xDF},
        {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026}, {"rarr", 0x2192}, {"larr", 0x2190},
        {"times", 0xD7},   {"plusmn", 0xB1},  {"deg", 0xB0},
    };
    auto semi = html.find(';', i);
    // A semicolon more than ten characters on is taken to belong to later text, so a bare '&'
    // stays an ampersand. This leaves room for names of up to nine characters.
    if (semi == std::string::npos || semi - i > 10) {
        out += '&';
        ++i;
        return;
    }
    std::string name = html.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
        unsigned long cp = 0;
        bool ok = name.size() > 1;
        bool hex = ok && (name[1] == 'x' || name[1] == 'X');
        // Digits start after "#" or "#x": "&#228;" and "&#xE4;" both give 0xE4.
        for (std::size_t k = hex ? 2 : 1; ok && k < name.size(); ++k) {
            char c = name[k];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                    : -1;
            // Testing cp before it is multiplied keeps it small enough not to overflow however
            // many digits follow. A last digit may still carry it past the range, which AppendUtf8
            // replaces.
            if (d < 0 || cp > 0x10FFFF)
                ok = false;
            else
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
        }
        // Needs at least one digit, so "&#;" and "&#x;" stay text.
        if (ok && name.size() > (hex ? 2u : 1u)) {
            AppendUtf8(out, cp);
            i = semi + 1;
            return;
        }
    } else {
        for (const auto& [n, cp] : named) {
            if (name == n) {
                AppendUtf8(out, cp);
                i = semi + 1;
                return;
            }
        }
    }
    // Just the '&' is consumed and the rest is read as ordinary text. The position must move on
    // here, or the caller's loop would meet the same '&' for ever.
    out += '&';
    ++i;
}

// Changes A to Z byte for byte and leaves UTF-8 bytes alone, so the copy has the same length as
// the original. Callers rely on this: they search the lowered copy and cut the original at the
// same offsets.
std::string LowerAscii(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text of the page's <title>, else empty.
std::string PageTitle(const std::string& html)
{
    std::string lower = LowerAscii(html);
    auto open = lower.find("<title");
    if (open == std::string::npos)
        return {};
    // The tag may carry attributes, so the text starts after the next '>'. A title without its
    // closing tag counts as none.
    open = lower.find('>', open);
    auto close = open == std::string::npos ? open : lower.find("</title", open);
    if (close == std::string::npos)
        return {};
    return HtmlHelpPlainText(html.substr(open + 1, close - open - 1));
}

// A page without a usable title is listed under its file name.
std::string TitleOrName(const std::string& folder, const std::string& file)
{
    std::string title = PageTitle(ReadFile(fs::path(folder) / file));
    return title.empty() ? file : title;
}

// Splits a query into terms at blanks; "quoted text" stays one term.
std::vector<QString> QueryTerms(const std::string& query)
{
    std::vector<QString> terms;
    QString q = QString::fromUtf8(query.c_str());
    QString current;
    bool quoted = false;
    for (QChar c : q) {
        if (c == QLatin1Char('"')) {
            // Either quote ends the term collected so far: plc "data flow" x gives the three terms
            // plc, data flow and x.
            quoted = !quoted;
            // Blank terms are dropped, here and below. FindWordStart reads the first character of
            // a term and so depends on terms not being empty.
            if (!current.trimmed().isEmpty())
                terms.push_back(current.trimmed());
            current.clear();
        } else if (c.isSpace() && !quoted) {
            if (!current.isEmpty())
                terms.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // A quote left open runs to the end of the query, and what follows it is one term.
    if (!current.trimmed().isEmpty())
        terms.push_back(current.trimmed());
    return terms;
}

// The next place at or after from where term begins a word ("range" in "ranges", "PLCSIM" in
// "S7-PLCSIM", but not "io" in "version"); -1 when there is none.
qsizetype FindWordStart(const QString& text, const QString& term, qsizetype from)
{
    for (qsizetype at = text.indexOf(term, from, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(term, at + 1, Qt::CaseInsensitive)) {
        // The last condition lets a term that itself starts with a sign match anywhere: "-PLCSIM"
        // is found in "S7-PLCSIM" although a digit stands before it.
        if (at == 0 || !text[at - 1].isLetterOrNumber() || !term[0].isLetterOrNumber())
            return at;
    }
    return -1;
}

int CountHits(const QString& text, const QString& term)
{
    int hits = 0;
    // The next look starts after the whole term, so hits do not overlap: "--" counts twice in
    // "----".
    for (qsizetype at = FindWordStart(text, term, 0); at >= 0; at = FindWordStart(text, term, at + term.size()))
        ++hits;
    return hits;
}

// The text the search looks at: the page's text without its navigation lines, which name
// every section of the page and would otherwise be the first hit of everything.
std::string SearchText(const std::string& html)
{
    std::string lower = LowerAscii(html);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // Matches this exact spelling, apart from case, with class as the first attribute; a
        // navigation line written otherwise stays in the searched text.
        auto nav = lower.find("<p class=\"nav\"", pos);
        if (nav == std::string::npos)
            break;
        auto end = lower.find("</p>", nav);
        out += html.substr(pos, nav - pos);
        // The blank keeps the words before and after the removed line from running together.
        out += ' ';
        // A navigation line that is not closed takes the rest of the page with it.
        pos = end == std::string::npos ? html.size() : end + 4;
    }
    out += html.substr(std::min(pos, html.size()));
    return HtmlHelpPlainText(out);
}

std::string Excerpt(const QString& text, const std::vector<QString>& terms)
{
    // The excerpt is built round the earliest hit of any term, which need not be the term typed
    // first.
    qsizetype first = -1;
    for (const auto& t : terms) {
        qsizetype at = FindWordStart(text, t, 0);
        if (at >= 0 && (first < 0 || at < first))
            first = at;
    }
    if (first < 0)
        first = 0;
    // A hit at 200 in a text of 1000 characters gives the window 150 to 290, before the ends are
    // moved to blanks.
    qsizetype from = std::max<qsizetype>(0, first - kExcerptBefore);
    qsizetype to = std::min<qsizetype>(text.size(), first + kExcerptAfter);
    // Start and end at word boundaries where there is one close by.
    if (from > 0) {
        qsizetype space = text.indexOf(QLatin1Char(' '), from);
        // The start moves forward only as far as a blank before the hit; otherwise the hit would
        // be cut off the front.
        if (space >= 0 && space < first)
            from = space + 1;
    }
    if (to < text.size()) {
        qsizetype space = text.lastIndexOf(QLatin1Char(' '), to);
        // Likewise the end is drawn back only to a blank that lies after the start of the hit.
        if (space > first)
            to = space;
    }
    QString piece = text.mid(from, to - from).trimmed();
    if (from > 0)
        piece.prepend(QStringLiteral("..."));
    if (to < text.size())
        piece.append(QStringLiteral("..."));
    return piece.toStdString();
}

void Refuse(HWND owner, const std::string& text)
{
    MessageBox(owner, text, kCaption, MB_OK | MB_ICONEXCLAMATION);
}

class CHtmlHelpWindow;

// The page view: reads pages, style sheets and pictures from the help folder only.
class CHelpBrowser : public QTextBrowser
{
public:
    // With link opening off, QTextBrowser does not load a clicked target itself. The click arrives
    // as anchorClicked, which the window passes through FollowLink and its checks.
    explicit CHelpBrowser(QWidget* parent) : QTextBrowser(parent) { setOpenLinks(false); }

    void SetFolder(const std::string& folder) { m_folder = folder; }
    void SetCurrentPage(const std::string& page) { m_page = page; }

    // QTextBrowser asks here for the page and for the style sheets and pictures it refers to, so
    // the folder rule is applied to them as well. A refused or unreadable file is answered with an
    // empty value.
    QVariant loadResource(int type, const QUrl& name) override
    {
        QUrl url = name;
        // Relative names are resolved against the page in view: "pic.png" in "sub/a.htm" is read
        // from "sub/pic.png" in the help folder.
        if (url.isRelative() && !m_page.empty())
            url = QUrl::fromLocalFile(QString::fromStdString((fs::path(m_folder) / m_page).string())).resolved(name);
        if (!url.isLocalFile())
            return {};
        fs::path path = url.toLocalFile().toStdString();
        if (!InsideFolder(m_folder, path))
            return {};
        QFile file(QString::fromStdString(path.string()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QByteArray bytes = file.readAll();
        // Pages and style sheets are decoded as UTF-8 here, while pictures are handed over as raw
        // bytes.
        if (type == QTextDocument::HtmlResource || type == QTextDocument::StyleSheetResource)
            return QString::fromUtf8(bytes);
        return bytes;
    }

private:
    std::string m_folder;
    std::string m_page; // the page in view, relative to the folder
};

// The help window. Callers hold it by its window handle; pages reach the view through ShowPage,
// which does no checking itself and expects a path that CheckPage has accepted.
class CHtmlHelpWindow : public QWidget, public CMessageTarget
{
public:
    CHtmlHelpWindow()
    {
        // Closing hides the window without deleting it, so its folder, page and hits are still
        // there when help is opened again.
        setAttribute(Qt::WA_DeleteOnClose, false);
        setObjectName(QStringLiteral("HtmlHelpWindow"));
        resize(880, 620);

        auto* splitter = new QSplitter(Qt::Horizontal, this);
        m_tabs = new QTabWidget(splitter);

        m_contents = new QListWidget;
        m_contents->setObjectName(QStringLiteral("contents"));
        m_tabs->addTab(m_contents, QStringLiteral("Contents"));

        auto* searchPane = new QWidget;
        auto* searchLayout = new QVBoxLayout(searchPane);
        searchLayout->addWidget(new QLabel(QStringLiteral("Type in the word(s) to search for:")));
        auto* row = new QHBoxLayout;
        m_query = new QLineEdit;
        m_query->setObjectName(QStringLiteral("query"));
        m_listTopics = new QPushButton(QStringLiteral("List Topics"));
        row->addWidget(m_query, 1);
        row->addWidget(m_listTopics);
        searchLayout->addLayout(row);
        m_resultCount = new QLabel;
        searchLayout->addWidget(m_resultCount);
        m_results = new QTextBrowser;
        m_results->setObjectName(QStringLiteral("results"));
        // The links of the results are not addresses to load: OpenResult takes the page name out
        // of their fragment.
        m_results->setOpenLinks(false);
        searchLayout->addWidget(m_results, 1);
        m_tabs->addTab(searchPane, QStringLiteral("Search"));

        m_view = new CHelpBrowser(splitter);
        m_view->setObjectName(QStringLiteral("page"));
        splitter->addWidget(m_tabs);
        splitter->addWidget(m_view);
        // The page view, at index 1, takes the extra width when the window grows.
        splitter->setStretchFactor(1, 1);
        splitter->setSizes({280, 600});

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(splitter);

        // Activation covers the keyboard and clicking the mouse. Where one gesture raises both
        // signals, the same page is simply shown again.
        connect(m_contents, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { OpenItem(item); });
        connect(m_contents, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { OpenItem(item); });
        connect(m_results, &QTextBrowser::anchorClicked, this,
                [this](const QUrl& url) { OpenResult(url.fragment().toStdString()); });
        connect(m_listTopics, &QPushButton::clicked, this, [this] { RunSearch(m_query->text().toStdString()); });
        connect(m_query, &QLineEdit::returnPressed, this, [this] { RunSearch(m_query->text().toStdString()); });
        connect(m_view, &QTextBrowser::anchorClicked, this,
                [this](const QUrl& url) { FollowLink(url.toString().toStdString()); });

        // Registered at the end, when the child widgets exist; the destructor gives the handle
        // back.
        m_hwnd = RegisterWindowHandle(this);
    }

    ~CHtmlHelpWindow() override { UnregisterWindowHandle(m_hwnd); }

    HWND Handle() const { return m_hwnd; }

    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override
    {
        // A close message does what the user's closing does, hiding the window. Other messages are
        // ignored and answered with 0.
        if (message == WM_CLOSE)
            close();
        return 0;
    }

    // Takes a (new) help folder: reads its contents list.
    void Load(const std::string& folder)
    {
        // The same folder text keeps the list, the query and the hits. The contents page is
        // therefore not read again until another folder is loaded or the window is built anew.
        if (folder == m_folder)
            return;
        m_folder = folder;
        m_view->SetFolder(folder);
        m_contents->clear();
        m_results->clear();
        // Hits of the previous folder name pages that the new one may not have.
        m_hits.clear();
        m_resultCount->clear();
        m_query->clear();

        // Without a contents page, index is empty: the caption falls back to "Help" and the list
        // stays empty.
        std::string index = ReadFile(fs::path(folder) / kContentsPage);
        std::string title = PageTitle(index);
        setWindowTitle(QString::fromStdString(title.empty() ? std::string(kCaption) : title));
        if (!index.empty())
            AddContentsEntry(kContentsPage, title.empty() ? std::string("Contents") : title);
        // Group 1 is the target and group 2 the link's content, which may span lines and hold
        // markup. Targets in double quotes are matched; the lazy group ends at the first closing
        // tag.
        static const QRegularExpression link(QStringLiteral("<a\\s[^>]*href\\s*=\\s*\"([^\"]*)\"[^>]*>(.*?)</a\\s*>"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
        for (auto it = link.globalMatch(QString::fromUtf8(index.c_str())); it.hasNext();) {
            auto m = it.next();
            std::string page, fragment, normalised;
            SplitFragment(m.captured(1).toStdString(), page, fragment);
            // Links within the contents page itself, links out of the folder and links to missing
            // files get no entry. A ".." step is accepted as long as the path stays inside.
            if (page.empty() || CheckPage(folder, page, true, normalised) != TopicCheck::Ok)
                continue;
            std::string text = HtmlHelpPlainText(m.captured(2).toStdString());
            // A link without text, such as one round a picture, is listed under the title or the
            // file name of its page.
            AddContentsEntry(normalised, text.empty() ? TitleOrName(folder, normalised) : text);
        }
    }

    void ShowPane(bool search)
    {
        // The indexes follow the order in which the constructor adds the tabs: 0 contents, 1
        // search.
        m_tabs->setCurrentIndex(search ? 1 : 0);
    }

    bool SearchPaneShown() const { return m_tabs->currentIndex() == 1; }

    // Shows a checked page (relative to the folder) and scrolls to the fragment.
    void ShowPage(const std::string& page, const std::string& fragment)
    {
        m_page = page;
        // Must come before setSource, because loadResource resolves the page's relative references
        // against this path while the page loads.
        m_view->SetCurrentPage(page);
        QUrl url = QUrl::fromLocalFile(QString::fromStdString((fs::path(m_folder) / page).string()));
        if (!fragment.empty())
            url.setFragment(QString::fromStdString(fragment));
        m_view->setSource(url);
        // Marks the entry of the page in view. A page that is not listed leaves the previous row
        // marked.
        for (int i = 0; i < m_contents->count(); ++i) {
            if (m_contents->item(i)->data(Qt::UserRole).toString().toStdString() == page) {
                // The row is moved by the program here, so the list is kept from signalling the
                // change.
                QSignalBlocker block(m_contents);
                m_contents->setCurrentRow(i);
            }
        }
    }

    // Showing alone would leave a window that is already open behind the others; raising and
    // activating bring it to the front.
    void Present()
    {
        show();
        raise();
        activateWindow();
    }

    // Opens the search pane with the query filled in and the old results gone. The search runs
    // only when execute is set and the query is not empty.
    void StartSearch(const std::string& query, bool execute)
    {
        m_query->setText(QString::fromUtf8(query.c_str()));
        m_results->clear();
        m_hits.clear();
        m_resultCount->clear();
        ShowPane(true);
        std::string normalised;
        // A help folder without a search page is fine: the page in view then stays.
        if (CheckPage(m_folder, kSearchPage, false, normalised) == TopicCheck::Ok)
            ShowPage(normalised, {});
        m_query->setFocus();
        if (execute && !query.empty())
            RunSearch(query);
    }

    void RunSearch(const std::string& query, bool titleOnly = false)
    {
        ShowPane(true);
        m_query->setText(QString::fromUtf8(query.c_str()));
        m_hits = HtmlHelpSearch(m_folder, query, titleOnly);
        // Kept beyond this call, as OpenResult uses the terms to find the first hit in an opened
        // page.
        m_lastTerms = QueryTerms(query);
        // Titles as links (the page travels in the fragment, so nothing is resolved against
        // a folder), hits, and the excerpt with the terms in bold.
        QString html;
        for (const auto& hit : m_hits) {
            QString excerpt = QString::fromStdString(hit.excerpt).toHtmlEscaped();
            for (const auto& term : m_lastTerms) {
                // The excerpt is already escaped, so the term has to be escaped too: a "<" in the
                // query is looked for as "&lt;".
                QString escaped = term.toHtmlEscaped();
                // The same word starts that the search counts.
                QString wordStart = term[0].isLetterOrNumber() ? QStringLiteral("(?<![\\p{L}\\p{N}])") : QString();
                // Hits are first wrapped in the control characters 1 and 2, not in tags. With
                // "<b>" inserted at once, a later term "b" would match inside the tag and break
                // the markup.
                excerpt.replace(QRegularExpression(wordStart + QStringLiteral("(%1)").arg(QRegularExpression::escape(escaped)),
                                                   QRegularExpression::CaseInsensitiveOption),
                                QStringLiteral("\x01\\1\x02"));
            }
            // All terms are marked now, so the control characters can become tags.
            excerpt.replace(QChar(1), QStringLiteral("<b>")).replace(QChar(2), QStringLiteral("</b>"));
            html += QStringLiteral("<p><a href=\"#%1\"><b>%2</b></a> <span style=\"color:#707070\">(%3)</span><br>%4</p>")
                        .arg(QString::fromStdString(hit.file).toHtmlEscaped(),
                             QString::fromStdString(hit.title).toHtmlEscaped(),
                             hit.hits == 1 ? QStringLiteral("1 hit") : QStringLiteral("%1 hits").arg(hit.hits),
                             excerpt);
        }
        m_results->setHtml(html);
        // An empty query clears the count, while a query without hits shows "Topics found: 0".
        if (query.empty())
            m_resultCount->clear();
        else
            m_resultCount->setText(QStringLiteral("Topics found: %1").arg(m_hits.size()));
    }

    // A link of the page in view, or one given as if clicked.
    bool FollowLink(const std::string& href)
    {
        QUrl url(QString::fromStdString(href));
        // Pages link to pages of the help by relative paths only; anything with a scheme
        // (http:, file:, mailto:, a drive letter) leads elsewhere.
        if (href.empty() || !url.scheme().isEmpty()) {
            Refuse(m_hwnd, "The link \"" + href + "\" leads out of the help and is not opened.");
            return false;
        }
        std::string page, fragment;
        SplitFragment(href, page, fragment);
        // A link such as "#part" scrolls within the page in view. One with neither page nor
        // fragment, such as "?x", does nothing and counts as followed.
        if (page.empty()) {
            if (!fragment.empty())
                m_view->scrollToAnchor(QString::fromStdString(fragment));
            return true;
        }
        // Links are relative to the folder of the page in view: "../b.htm" in "sub/a.htm" becomes
        // "sub/../b.htm", which CheckPage reduces to "b.htm".
        std::string base = fs::path(m_page).parent_path().string();
        std::string relative = base.empty() ? page : base + "/" + page;
        std::string normalised;
        switch (CheckPage(m_folder, relative, true, normalised)) {
        case TopicCheck::Refused:
            Refuse(m_hwnd, "The link \"" + href + "\" leads out of the help and is not opened.");
            return false;
        case TopicCheck::Missing:
            Refuse(m_hwnd, "The help page \"" + page + "\" cannot be found in the help file \"" + m_folder + "\".");
            return false;
        case TopicCheck::Ok:
            break;
        }
        // A link to the search page opens the search pane with an empty query; its fragment is
        // dropped.
        if (normalised == kSearchPage)
            StartSearch({}, false);
        else
            ShowPage(normalised, fragment);
        return true;
    }

    // Gathers a snapshot by value, so the caller's copy does not follow later changes of the
    // window.
    HtmlHelpState State() const
    {
        HtmlHelpState s;
        s.window = m_hwnd;
        s.visible = isVisible();
        s.folder = m_folder;
        s.pane = SearchPaneShown() ? "search" : "contents";
        s.topic = m_page;
        s.title = windowTitle().toStdString();
        for (int i = 0; i < m_contents->count(); ++i)
            s.contents.push_back(m_contents->item(i)->text().toStdString());
        s.query = m_query->text().toStdString();
        s.results = m_hits;
        return s;
    }

private:
    // The page path is the key, so a page linked several times, or under several fragments, keeps
    // its first text. ShowPage and OpenItem read the path back from the item's user data.
    void AddContentsEntry(const std::string& page, const std::string& text)
    {
        for (int i = 0; i < m_contents->count(); ++i)
            if (m_contents->item(i)->data(Qt::UserRole).toString().toStdString() == page)
                return;
        auto* item = new QListWidgetItem(QString::fromStdString(text));
        item->setData(Qt::UserRole, QString::fromStdString(page));
        m_contents->addItem(item);
    }

    void OpenItem(QListWidgetItem* item)
    {
        if (!item)
            return;
        std::string page = item->data(Qt::UserRole).toString().toStdString();
        std::string normalised;
        // Checked again because the file may have gone since the list was read; the click then
        // does nothing.
        if (CheckPage(m_folder, page, true, normalised) == TopicCheck::Ok)
            ShowPage(normalised, {});
    }

    void OpenResult(const std::string& page)
    {
        std::string normalised;
        // Hits come from the top level of the folder, so no ".." step is expected. A page that
        // fails the check is passed over without a message.
        if (CheckPage(m_folder, page, false, normalised) != TopicCheck::Ok)
            return;
        // The page has to be in view before the search below, which works on the loaded document.
        // That search takes plain substrings, so it can stop inside a word that CountHits would
        // not count.
        ShowPage(normalised, {});
        // Put the reader at the first hit.
        for (const auto& term : m_lastTerms)
            if (m_view->find(term))
                break;
    }

    HWND m_hwnd = nullptr;
    std::string m_folder;
    // The page in view, relative to the folder; FollowLink resolves links against it.
    std::string m_page;
    // The hits listed in the results, kept so that State can report them.
    std::vector<HtmlHelpHit> m_hits;
    std::vector<QString> m_lastTerms;
    // These widgets belong to their Qt parents, which delete them with the window.
    QTabWidget* m_tabs = nullptr;
    QListWidget* m_contents = nullptr;
    QLineEdit* m_query = nullptr;
    QPushButton* m_listTopics = nullptr;
    QLabel* m_resultCount = nullptr;
    QTextBrowser* m_results = nullptr;
    CHelpBrowser* m_view = nullptr;
};

// The one help window of the process; GUI thread only.
QPointer<CHtmlHelpWindow> g_window;

// False without a QApplication, as in a console program, and on other threads. The public
// functions that touch g_window ask this first, since nothing else guards it; plain searching and
// topic resolving do without.
bool CanShowWindows()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr && IsGuiThread();
}

CHtmlHelpWindow* Window(const std::string& folder)
{
    // The QPointer turns null when the window is deleted, so a call after HH_CLOSE_ALL builds a
    // new one. The quit connection has the window as its context and goes with it.
    if (!g_window) {
        g_window = new CHtmlHelpWindow;
        // A top-level window of its own goes before the application does.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, g_window.data(), [] { delete g_window.data(); });
    }
    // Runs on every call, so one window serves changing help folders.
    g_window->Load(folder);
    return g_window;
}

// Splits the file argument into the help folder and an optional topic ("::/topic").
void SplitFileArgument(const char* file, std::string& folder, std::string& topic)
{
    // Example: "/app/help::/io.htm>main" gives the folder "/app/help" and the topic "io.htm"; the
    // window name after '>' is dropped.
    folder = file ? file : "";
    topic.clear();
    auto sep = folder.find("::");
    if (sep != std::string::npos) {
        topic = folder.substr(sep + 2);
        folder.erase(sep);
        auto gt = topic.find('>');
        if (gt != std::string::npos)
            topic.erase(gt);
        // "::/" names the root of the help file, not of the file system.
        if (!topic.empty() && (topic.front() == '/' || topic.front() == '\\'))
            topic.erase(0, 1);
    } else {
        auto gt = folder.rfind('>');
        // Without a topic, a '>' counts as the start of a window name only when no slash follows,
        // so the folder "/a>b/help" stays whole.
        if (gt != std::string::npos && folder.find('/', gt) == std::string::npos)
            folder.erase(gt);
    }
    // Makes "/help/" and "/help" the same text, which Load compares to notice a new folder. The
    // size test leaves the root "/" alone.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
}

// Checks a caller's topic; reports a failure and answers false.
bool CheckCallerTopic(const std::string& folder, const std::string& topic, std::string& page, std::string& fragment)
{
    std::string path;
    SplitFragment(topic, path, fragment);
    HWND owner = g_window ? g_window->Handle() : nullptr;
    // Stricter than for links of a page: a caller's topic with any ".." step is refused, even
    // "a/../b.htm", which would stay inside.
    switch (CheckPage(folder, path, false, page)) {
    case TopicCheck::Refused:
        Refuse(owner, "The help topic \"" + topic + "\" is not part of the help file \"" + folder + "\".");
        return false;
    case TopicCheck::Missing:
        Refuse(owner, "The help topic \"" + topic + "\" cannot be found in the help file \"" + folder + "\".");
        return false;
    case TopicCheck::Ok:
        return true;
    }
    return false;
}

} // namespace

// Works in two passes: the first drops tags and hidden elements and decodes entities, the second
// collapses white space. Tags are recognised in a lowered copy whose offsets match the original.
std::string HtmlHelpPlainText(const std::string& html)
{
    std::string out;
    out.reserve(html.size());
    std::string lower = LowerAscii(html);
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            // A comment leaves no blank behind, so it does not part a word; one that is not closed
            // swallows the rest.
            if (lower.compare(i, 4, "<!--") == 0) {
                auto end = lower.find("-->", i + 4);
                i = end == std::string::npos ? html.size() : end + 3;
                continue;
            }
            // Text of these elements is not shown.
            bool skipped = false;
            for (const char* element : {"script", "style", "head"}) {
                std::string open = std::string("<") + element;
                std::size_t after = i + open.size();
                // The character after the name has to end it, or "<header>" would be taken for
                // "<head>" and its text lost.
                if (lower.compare(i, open.size(), open) == 0 && after < lower.size()
                    && (lower[after] == '>' || lower[after] == ' ' || lower[after] == '\t' || lower[after] == '\n'
                        || lower[after] == '\r')) {
                    auto end = lower.find(std::string("</") + element, after);
                    end = end == std::string::npos ? std::string::npos : lower.find('>', end);
                    // An element that is not closed hides everything up to the end of the page.
                    i = end == std::string::npos ? html.size() : end + 1;
                    skipped = true;
                    break;
                }
            }
            if (skipped) {
                out += ' ';
                continue;
            }
            auto end = html.find('>', i);
            // Inline markup does not part words ("wid<b>get</b>" reads "widget"); any other
            // tag ends a word.
            std::size_t nameStart = i + 1 + (i + 1 < lower.size() && lower[i + 1] == '/' ? 1 : 0);
            std::size_t nameEnd = nameStart;
            // The name ends at the first character that is not a letter: "<br/>" gives "br", and
            // "<h1>" gives "h", which is not in the list below and so ends a word.
            while (nameEnd < lower.size() && lower[nameEnd] >= 'a' && lower[nameEnd] <= 'z')
                ++nameEnd;
            static const char* const inlineTags[] = {"a",    "b",  "i",   "u",   "em",   "strong", "code",
                                                     "span", "tt", "sub", "sup", "font", "small",  "big"};
            std::string name = lower.substr(nameStart, nameEnd - nameStart);
            bool inlineTag = std::any_of(std::begin(inlineTags), std::end(inlineTags),
                                         [&](const char* t) { return name == t; });
            // A '<' without a closing '>' drops the rest of the text.
            i = end == std::string::npos ? html.size() : end + 1;
            if (!inlineTag)
                out += ' ';
            continue;
        }
        if (c == '&') {
            // DecodeEntity moves i on itself.
            DecodeEntity(html, i, out);
            continue;
        }
        out += c;
        ++i;
    }
    // Collapse white space.
    std::string text;
    text.reserve(out.size());
    // A blank is held back until the next visible character, so runs become one blank and none is
    // left at either end: " a \n b " gives "a b".
    bool space = false;
    for (char ch : out) {
        bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
        if (blank) {
            space = !text.empty();
            continue;
        }
        if (space)
            text += ' ';
        space = false;
        text += ch;
    }
    return text;
}

// Reads the pages afresh on each call and keeps those in which every term occurs. Without terms,
// or without the folder, the result is empty.
std::vector<HtmlHelpHit> HtmlHelpSearch(const std::string& folder, const std::string& query, bool titleOnly)
{
    std::vector<HtmlHelpHit> found;
    std::vector<QString> terms = QueryTerms(query);
    if (terms.empty() || !IsDirectory(folder))
        return found;
    std::error_code ec;
    // Looks at the top level of the folder and not into subfolders. With the error code, a folder
    // that cannot be opened gives an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        std::string ext = LowerAscii(entry.path().extension().string());
        if ((ext != ".htm" && ext != ".html") || name == kContentsPage || name == kSearchPage)
            continue;
        // Leaves out links that lead outside the folder, and directories that happen to be named
        // like pages.
        if (!InsideFolder(folder, entry.path()) || !fs::is_regular_file(entry.path(), ec))
            continue;
        std::string html = ReadFile(entry.path());
        HtmlHelpHit hit;
        hit.file = name;
        hit.title = PageTitle(html);
        if (hit.title.empty())
            hit.title = name;
        QString text = QString::fromStdString(titleOnly ? hit.title : SearchText(html));
        bool all = true;
        for (const auto& term : terms) {
            // The terms are joined by "and": with 3 and 2 hits a page scores 5, with 3 and 0 it is
            // dropped.
            int n = CountHits(text, term);
            if (n == 0) {
                all = false;
                break;
            }
            hit.hits += n;
        }
        if (!all)
            continue;
        hit.excerpt = Excerpt(text, terms);
        found.push_back(std::move(hit));
    }
    // Most hits first, then by title. The file name, unique within the folder, settles the rest,
    // so the result does not depend on the directory's order.
    std::sort(found.begin(), found.end(), [](const HtmlHelpHit& a, const HtmlHelpHit& b) {
        if (a.hits != b.hits)
            return a.hits > b.hits;
        if (a.title != b.title)
            return a.title < b.title;
        return a.file < b.file;
    });
    return found;
}

// Gives the full path of a topic's page without its fragment. Refused and missing topics both give
// an empty string, and no message is shown.
std::string HtmlHelpResolveTopic(const std::string& folder, const std::string& topic)
{
    std::string path, fragment, page;
    SplitFragment(topic, path, fragment);
    if (CheckPage(folder, path, false, page) != TopicCheck::Ok)
        return {};
    return (fs::path(folder) / page).string();
}

// Returns the handle of the help window, or null when nothing was shown. The owner is not used;
// messages belong to the help window if there is one.
HWND HtmlHelp(HWND /*owner*/, const char* file, UINT command, DWORD_PTR data)
{
    if (!CanShowWindows())
        return nullptr;
    if (command == HH_CLOSE_ALL) {
        if (g_window) {
            // Here the window is really deleted, unlike when the user closes it, and its folder
            // and hits go with it.
            g_window->close();
            delete g_window.data();
        }
        return nullptr;
    }
    // Other commands are answered with null and no message.
    if (command != HH_DISPLAY_TOPIC && command != HH_DISPLAY_TOC && command != HH_DISPLAY_INDEX
        && command != HH_DISPLAY_SEARCH)
        return nullptr;

    std::string folder, topic;
    SplitFileArgument(file, folder, topic);
    // Checked before Window is called, so a wrong folder neither creates a window nor replaces the
    // help already loaded.
    if (!IsDirectory(folder)) {
        Refuse(g_window ? g_window->Handle() : nullptr, "The help file \"" + folder + "\" cannot be opened.");
        return nullptr;
    }

    if (command == HH_DISPLAY_SEARCH) {
        // The meaning of data depends on the command: a query structure here, a topic string for
        // the commands below. Null is accepted in both cases.
        const auto* query = reinterpret_cast<const HH_FTS_QUERY*>(data);
        // The query is read as char text, so one flagged as Unicode is turned down.
        if (query && query->fUniCodeStrings)
            return nullptr;
        std::string text = query && query->pszSearchQuery ? query->pszSearchQuery : "";
        CHtmlHelpWindow* w = Window(folder);
        w->StartSearch(text, query && query->fExecute);
        w->Present();
        return w->Handle();
    }

    // A topic from data wins over one in the file argument; none means the contents page.
    const char* given = reinterpret_cast<const char*>(data);
    if (given && *given)
        topic = given;
    if (topic.empty())
        topic = kContentsPage;
    std::string page, fragment;
    // Also before Window: a topic that fails leaves an open help window on its folder and page.
    if (!CheckCallerTopic(folder, topic, page, fragment))
        return nullptr;
    CHtmlHelpWindow* w = Window(folder);
    // Showing a topic in a visible window keeps the pane the user has open, search results
    // included. Otherwise the contents pane comes up, for the index command too, as there is no
    // index pane.
    if (command != HH_DISPLAY_TOPIC || !w->isVisible())
        w->ShowPane(false);
    if (page == kSearchPage)
        w->StartSearch({}, false);
    else
        w->ShowPage(page, fragment);
    w->Present();
    return w->Handle();
}

// Without a window the answer is a default state, with no handle.
HtmlHelpState HtmlHelpCurrentState()
{
    if (!CanShowWindows() || !g_window)
        return {};
    return g_window->State();
}

BOOL HtmlHelpRunSearch(const std::string& query)
{
    if (!CanShowWindows() || !g_window)
        return FALSE;
    // TRUE below means that the search ran, not that it found anything.
    g_window->RunSearch(query);
    return TRUE;
}

BOOL HtmlHelpFollowLink(const std::string& href)
{
    if (!CanShowWindows() || !g_window)
        return FALSE;
    return g_window->FollowLink(href) ? TRUE : FALSE;
}

BOOL HtmlHelpSaveScreenshot(const std::string& pngPath)
{
    if (!CanShowWindows() || !g_window)
        return FALSE;
    // The widget is rendered into the picture directly, so it need not be visible on the screen.
    QPixmap picture = g_window->grab();
    return picture.save(QString::fromStdString(pngPath), "PNG") ? TRUE : FALSE;
}
