/*
 * Turns the resource text into dialog, menu and accelerator templates and finds them by id.
 * AfxParseResources works line by line: Tokenize splits a line into words, and the block that is
 * open decides how the words are read. The first bad line stops the parse and is reported with its
 * number. The lookups share one set, which Resources() parses on first use and which is not
 * changed afterwards, so the pointers they return stay valid while the program runs.
 */
#include "afx/dlgtemplate.h"

#include "afx/wnd.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <Qt>
#include <map>
#include <mutex>
#include <sstream>

// Both texts must end in a NUL, because they are converted to string_view without a length.
extern const char* const afx_dialogs_text;
extern const char* const afx_resource_text;

namespace {

// Splits a line into words; a quoted word keeps its blanks and takes \n \t \\ \" escapes.
bool Tokenize(std::string_view line, std::vector<std::string>* words, std::vector<bool>* quoted, std::string* error)
{
    // words and quoted grow together, so quoted[i] always belongs to words[i]. The quoted flag
    // lets the parser tell a text from a keyword or id with the same letters.
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // A carriage return counts as a blank, so lines ending in CR LF read the same.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // A comment starts only where a word could start: in a#b the sign is part of the word, and
        // inside quotes it is ordinary text.
        if (c == '#')
            break;
        if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    if (i >= line.size()) {
                        *error = "escape at end of line";
                        return false;
                    }
                    const char e = line[i++];
                    switch (e) {
                    case 'n': d = '\n'; break;
                    case 't': d = '\t'; break;
                    case '\\': d = '\\'; break;
                    case '"': d = '"'; break;
                    default: *error = std::string("unknown escape \\") + e; return false;
                    }
                }
                text += d;
            }
            if (!closed) {
                *error = "text without closing quote";
                return false;
            }
            // An empty text "" is pushed as well, so a line can give an empty caption and still
            // have the right number of words.
            words->push_back(text);
            quoted->push_back(true);
            continue;
        }
        // Only a blank ends a bare word, so a quote in the middle of it is kept as a plain
        // character.
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        words->emplace_back(line.substr(start, i - start));
        quoted->push_back(false);
    }
    return true;
}

// Collects the #define lines whose third word is wholly a number; others, such as include guards
// or values in parentheses, are skipped. If a name is defined twice, the later value wins.
std::map<std::string, long> ParseDefines(std::string_view header)
{
    std::map<std::string, long> ids;
    std::istringstream in{std::string(header)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string define, name, value;
        if (!(l >> define >> name >> value) || define != "#define")
            continue;
        char* end = nullptr;
        // Base 0 follows the C prefixes: 0x10 gives 16 and 010 gives 8.
        const long v = std::strtol(value.c_str(), &end, 0);
        if (end && *end == '\0')
            ids[name] = v;
    }
    return ids;
}

// Accepts a decimal number, with an optional sign, that fills the whole word, so "12a" and "0x10"
// are refused. The value may be overwritten even when the result is false.
bool ParseNumber(const std::string& word, long* value)
{
    // strtol on an empty word would stop at the terminator and pass the test below as 0.
    if (word.empty())
        return false;
    char* end = nullptr;
    *value = std::strtol(word.c_str(), &end, 10);
    return end && *end == '\0';
}

const std::map<std::string, DlgKind>& Kinds()
{
    // Built once on first use; the words are matched exactly, in lower case.
    static const std::map<std::string, DlgKind> kinds = {
        {"ltext", DLGK_LTEXT},         {"ctext", DLGK_CTEXT},
        {"rtext", DLGK_RTEXT},         {"blackrect", DLGK_BLACKRECT},
        {"blackframe", DLGK_BLACKFRAME}, {"groupbox", DLGK_GROUPBOX},
        {"pushbutton", DLGK_PUSHBUTTON}, {"defpushbutton", DLGK_DEFPUSHBUTTON},
        {"checkbox", DLGK_CHECKBOX},   {"radiobutton", DLGK_RADIOBUTTON},
        {"edit", DLGK_EDIT},           {"updown", DLGK_UPDOWN},
        {"icon", DLGK_ICON},
    };
    return kinds;
}

const std::map<std::string, UINT>& Flags()
{
    // Each word stands for one bit, and a control line may name several of them.
    static const std::map<std::string, UINT> flags = {
        {"center", DLGF_CENTER},           {"number", DLGF_NUMBER},         {"border", DLGF_BORDER},
        {"pushlike", DLGF_PUSHLIKE},       {"multiline", DLGF_MULTILINE},   {"notify", DLGF_NOTIFY},
        {"transparent", DLGF_TRANSPARENT}, {"wordellipsis", DLGF_WORDELLIPSIS}, {"autobuddy", DLGF_AUTOBUDDY},
        {"setbuddyint", DLGF_SETBUDDYINT}, {"arrowkeys", DLGF_ARROWKEYS},   {"alignright", DLGF_ALIGNRIGHT},
        {"nothousands", DLGF_NOTHOUSANDS},
    };
    return flags;
}

} // namespace

bool AfxParseDialogTemplates(std::string_view text, std::string_view resourceHeader,
                             std::vector<CDialogTemplate>* templates, std::string* error)
{
    // Menus and accelerators in the text are parsed too and must be well formed, but only the
    // dialogs are kept. The caller's vector is replaced on success and left alone on failure.
    CResourceSet set;
    if (!AfxParseResources(text, resourceHeader, &set, error))
        return false;
    *templates = std::move(set.dialogs);
    return true;
}

namespace {
// Qt key code of a key name: F1..F12, a letter or a digit.
int KeyCode(const std::string& name)
{
    // Qt numbers the function keys in sequence, so F5 gives Key_F1 + 4. A single "F" is too short
    // for this branch and is taken as a letter below.
    if (name.size() >= 2 && name[0] == 'F') {
        long n = 0;
        if (ParseNumber(name.substr(1), &n) && n >= 1 && n <= 12)
            return Qt::Key_F1 + static_cast<int>(n) - 1;
    }
    // Qt's codes for letters and digits equal their upper-case ASCII codes, so both "a" and "A"
    // give 65, which is Qt::Key_A.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return std::toupper(static_cast<unsigned char>(name[0]));
    if (name == "DELETE")
        return Qt::Key_Delete;
    if (name == "ESCAPE")
        return Qt::Key_Escape;
    // Zero means an unknown name; the accelerator branch of the parser turns it into an error.
    return 0;
}
} // namespace

// New templates are appended to resources. After a failure it still holds those read before the
// bad line, and perhaps a partly read one, so a caller should discard it.
bool AfxParseResources(std::string_view text, std::string_view resourceHeader, CResourceSet* resources,
                       std::string* error)
{
    std::vector<CDialogTemplate>* templates = &resources->dialogs;
    // At most one of menu, accel and current is set, and popup only within a menu. They point into
    // vector elements, which is sound because no element is added to the same vector while its
    // pointer is in use: a new block of that kind cannot start before END.
    CMenuTemplate* menu = nullptr;
    CMenuItemTemplate* popup = nullptr;
    CAccelTemplate* accel = nullptr;
    const std::map<std::string, long> ids = ParseDefines(resourceHeader);
    auto resolve = [&](const std::string& word, long* value) {
        // A literal number is tried first, then the two fixed names, then the header. IDOK and
        // IDCANCEL therefore need no #define, and one in the header would not change them.
        if (ParseNumber(word, value))
            return true;
        if (word == "IDOK") {
            *value = 1;
            return true;
        }
        if (word == "IDCANCEL") {
            *value = 2;
            return true;
        }
        auto it = ids.find(word);
        if (it == ids.end())
            return false;
        *value = it->second;
        return true;
    };

    std::istringstream in{std::string(text)};
    std::string line;
    int lineNo = 0;
    CDialogTemplate* current = nullptr;
    // Always returns false, so that a caller can report and leave in one statement; error may be
    // null here.
    auto fail = [&](const std::string& what) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::vector<std::string> w;
        std::vector<bool> q;
        std::string why;
        if (!Tokenize(line, &w, &q, &why))
            return fail(why);
        // Blank lines and pure comments are skipped, but they have been counted, so the reported
        // numbers match the text.
        if (w.empty())
            continue;
        const std::string& head = w[0];
        if (menu) {
            if (head == "END") {
                // The first END inside an open popup closes only the popup; the next one closes
                // the menu.
                if (popup)
                    popup = nullptr;
                else
                    menu = nullptr;
                continue;
            }
            // While a popup is open, entries go to its children and menu->items does not grow,
            // which keeps the popup pointer valid.
            std::vector<CMenuItemTemplate>& into = popup ? popup->children : menu->items;
            if (head == "SEPARATOR") {
                // A separator is an entry left at its defaults, with id 0 and no text.
                into.emplace_back();
                continue;
            }
            // Popups do not nest: a POPUP inside an open one falls through to the error below.
            if (head == "POPUP" && !popup && w.size() == 2 && q[1]) {
                into.emplace_back();
                into.back().text = w[1];
                into.back().popup = true;
                popup = &into.back();
                continue;
            }
            long id = 0;
            if (head == "ITEM" && w.size() == 3 && q[1] && resolve(w[2], &id)) {
                into.emplace_back();
                into.back().text = w[1];
                into.back().id = static_cast<UINT>(id);
                continue;
            }
            return fail("bad menu line");
        }
        if (accel) {
            if (head == "END") {
                accel = nullptr;
                continue;
            }
            CAccelEntry e;
            long id = 0;
            std::size_t i = 0;
            // Modifiers are read up to the first other word, always leaving the last word for the
            // command. For "CONTROL SHIFT F5 100" the loop stops at i = 2, with the key in w[2]
            // and the command in w[3].
            for (; i + 1 < w.size(); ++i) {
                if (w[i] == "CONTROL") e.modifiers |= Qt::ControlModifier;
                else if (w[i] == "SHIFT") e.modifiers |= Qt::ShiftModifier;
                else if (w[i] == "ALT") e.modifiers |= Qt::AltModifier;
                else break;
            }
            // The word count is tested first, so w[i] and w[i + 1] are read only when both exist.
            if (i + 2 != w.size() || (e.key = KeyCode(w[i])) == 0 || !resolve(w[i + 1], &id))
                return fail("expected [CONTROL|SHIFT|ALT ...] <key> <command>");
            e.command = static_cast<UINT>(id);
            accel->entries.push_back(e);
            continue;
        }
        // These keywords open a block only outside a dialog; within one, such a line is read as a
        // control.
        if (!current && (head == "MENU" || head == "ACCELERATORS")) {
            long id = 0;
            if (w.size() != 2 || !resolve(w[1], &id))
                return fail("expected " + head + " <id>");
            if (head == "MENU") {
                resources->menus.emplace_back();
                menu = &resources->menus.back();
                menu->id = static_cast<UINT>(id);
            } else {
                resources->accelerators.emplace_back();
                accel = &resources->accelerators.back();
                accel->id = static_cast<UINT>(id);
            }
            continue;
        }
        if (head == "DIALOG") {
            if (current)
                return fail("DIALOG inside a dialog");
            long id = 0, cx = 0, cy = 0;
            // The id may be a name, but width and height must be plain decimal numbers.
            if (w.size() != 4 || !resolve(w[1], &id) || !ParseNumber(w[2], &cx) || !ParseNumber(w[3], &cy))
                return fail("expected DIALOG <id> <width> <height>");
            templates->emplace_back();
            current = &templates->back();
            current->id = static_cast<UINT>(id);
            current->cx = static_cast<int>(cx);
            current->cy = static_cast<int>(cy);
            continue;
        }
        // Everything below fills the open dialog, so current is not null from here on.
        if (!current)
            return fail("outside a DIALOG");
        if (head == "END") {
            current = nullptr;
            continue;
        }
        if (head == "FONT") {
            long pt = 0;
            if (w.size() != 3 || !ParseNumber(w[1], &pt) || !q[2])
                return fail("expected FONT <points> \"<face>\"");
            // A dialog without a FONT line keeps the defaults of CDialogTemplate.
            current->pointSize = static_cast<int>(pt);
            current->face = w[2];
            continue;
        }
        if (head == "CAPTION") {
            if (w.size() != 2 || !q[1])
                return fail("expected CAPTION \"<text>\"");
            current->caption = w[1];
            continue;
        }
        if (head == "STYLE") {
            // Bits are only added, so several STYLE lines in one dialog combine.
            for (std::size_t i = 1; i < w.size(); ++i) {
                const std::string& s = w[i];
                if (s == "popup") current->style |= WS_POPUP;
                else if (s == "child") current->style |= WS_CHILD;
                else if (s == "caption") current->style |= WS_CAPTION;
                else if (s == "sysmenu") current->style |= WS_SYSMENU;
                else if (s == "visible") current->style |= WS_VISIBLE;
                else if (s == "modalframe") current->style |= DS_MODALFRAME;
                else if (s == "topmost") current->exStyle |= WS_EX_TOPMOST;
                else return fail("unknown dialog style " + s);
            }
            continue;
        }
        // A control: <id> <kind> <x> <y> <w> <h> ["text"] [styles]
        CDialogItem item;
        long id = 0;
        // Any line that is not a keyword line must be a control, so a mistyped keyword is also
        // reported here. A negative id such as -1 is accepted as a number.
        if (w.size() < 6 || !resolve(w[0], &id))
            return fail("unknown id or short control line: " + head);
        auto kind = Kinds().find(w[1]);
        if (kind == Kinds().end())
            return fail("unknown control kind " + w[1]);
        long r[4];
        for (int i = 0; i < 4; ++i) {
            if (!ParseNumber(w[2 + i], &r[i]))
                return fail("bad rectangle");
        }
        item.id = static_cast<int>(id);
        item.kind = kind->second;
        item.x = static_cast<int>(r[0]), item.y = static_cast<int>(r[1]);
        item.cx = static_cast<int>(r[2]), item.cy = static_cast<int>(r[3]);
        // Controls are visible by default; the word "hidden" below removes the bit.
        item.style = WS_CHILD | WS_VISIBLE;
        std::size_t i = 6;
        // The seventh word is the text only if it was quoted; otherwise it is read as the first
        // style word.
        if (i < w.size() && q[i])
            item.text = w[i++];
        if (item.kind == DLGK_ICON) {
            // The icon's id, kept as its number.
            long icon = 0;
            // An icon needs a quoted text, since an empty one resolves to nothing and is refused.
            if (!resolve(item.text, &icon))
                return fail("unknown icon " + item.text);
            // A name defined as 0x80 is stored as "128", so users of the template need no header
            // lookup.
            item.text = std::to_string(icon);
        }
        for (; i < w.size(); ++i) {
            const std::string& s = w[i];
            if (s == "hidden") item.style &= ~WS_VISIBLE;
            else if (s == "disabled") item.style |= WS_DISABLED;
            else if (s == "group") item.style |= WS_GROUP;
            else if (s == "tabstop") item.style |= WS_TABSTOP;
            else if (auto f = Flags().find(s); f != Flags().end()) item.flags |= f->second;
            else return fail("unknown control style " + s);
        }
        // Added only once the whole line has been accepted, in the order of the text.
        current->items.push_back(std::move(item));
    }
    // A block still open at the end is an error, reported with the number of the last line.
    if (current)
        return fail("DIALOG without END");
    if (menu || accel)
        return fail("MENU or ACCELERATORS without END");
    return true;
}

namespace {
const CResourceSet& Resources()
{
    static CResourceSet set;
    static std::once_flag once;
    // Lookups from several threads cause only one parse; the others wait until it is done.
    std::call_once(once, [] {
        std::string error;
        if (!AfxParseResources(afx_dialogs_text, afx_resource_text, &set, &error)) {
            std::fprintf(stderr, "res/dialogs.txt: %s\n", error.c_str());
            // A failed parse drops even the good templates, so each lookup then returns null; the
            // message goes to stderr once.
            set = CResourceSet{};
        }
    });
    return set;
}
} // namespace

// The first match in text order wins if an id occurs twice. For an unknown id the null makes
// CDialog's creation fail, and DoModal returns -1.
const CDialogTemplate* AfxFindDialogTemplate(UINT id)
{
    for (const CDialogTemplate& t : Resources().dialogs) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

// Menus have their own id space here: a dialog with the same id does not clash.
const CMenuTemplate* AfxFindMenuTemplate(UINT id)
{
    for (const CMenuTemplate& t : Resources().menus) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

// Searches only the accelerator tables, again giving the first match or null.
const CAccelTemplate* AfxFindAccelerators(UINT id)
{
    for (const CAccelTemplate& t : Resources().accelerators) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}
