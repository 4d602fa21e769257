// The registry over hive files in the format of Wine's registry files.
#include "win/registry.h"

#include "win/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps registry keys and values in two text files, one per hive, and serves the Reg* calls from
// them. A handle is a number that stands for a hive, a key path and access rights, never a pointer
// into a tree. Reading calls parse the whole file into a temporary tree of Key objects, while
// changing calls go through ChangeHive, which locks, reads, edits and atomically replaces the
// file. No tree outlives its call, so other processes' changes show up at once. The handle table
// and the set of reported bad hives are the state shared between threads, each under its own
// mutex.
constexpr off_t kMaxHiveSize = 256 << 20;
// ParseHive wants this text as the first line that isn't blank, compared exactly after trimming,
// and SerializeHive writes it first. Changing it makes existing hives fail to load.
constexpr const char* kHeader = "WINE REGISTRY Version 2";

enum class HiveId { Machine, User };

// A value's data is held as raw bytes whatever its type. A string keeps its terminating NUL inside
// data, so "ab" is 3 bytes, and a REG_DWORD is 4 bytes in the machine's own byte order.
struct Value {
    std::string name;  // "" is the default value
    DWORD type = REG_NONE;
    std::string data;  // the bytes as RegQueryValueEx hands them out
};

// Owns its whole subtree. Subkeys are held by pointer, so a Key* stays valid when siblings are
// added. Values are stored directly, so a Value* from FindValue must not be used after something
// is added to or erased from values.
struct Key {
    std::string name;
    std::vector<std::unique_ptr<Key>> subkeys;  // in the order they were created
    std::vector<Value> values;                  // in the order they were created
};

using winfile::EqualNoCase;
using winfile::IsReadOnly;
using winfile::LowerAscii;

// Orders subkey names for RegEnumKeyEx. The casts to unsigned char make UTF-8 bytes above 0x7F
// sort after ASCII; with a signed char they would be negative and come first.
bool LessNoCase(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
    });
}

// A linear search that ignores ASCII case and returns the stored key with its own spelling. The
// result points into k's subtree and lives no longer than that tree.
Key* FindChild(Key& k, std::string_view name)
{
    for (auto& c : k.subkeys)
        if (EqualNoCase(c->name, name))
            return c.get();
    return nullptr;
}

// An empty path gives the root itself, so the result is null only when some name on the path has
// no match.
Key* FindPath(Key& root, const std::vector<std::string>& path)
{
    Key* k = &root;
    for (const std::string& p : path) {
        k = FindChild(*k, p);
        if (!k)
            return nullptr;
    }
    return k;
}

// Creates what is missing of the path; created tells whether the last key is new.
Key* CreatePath(Key& root, const std::vector<std::string>& path, bool& created)
{
    // Names are matched without regard to case, so an existing key keeps its spelling and only new
    // keys take the one given. With "Software" present, the path software\App adds just "App"
    // below it and sets created. An empty path returns the root with created false.
    Key* k = &root;
    created = false;
    for (const std::string& p : path) {
        Key* c = FindChild(*k, p);
        if (!c) {
            k->subkeys.push_back(std::make_unique<Key>());
            c = k->subkeys.back().get();
            c->name = p;
            created = true;
        } else {
            // Reset at every existing level, so that after the loop the flag speaks for the last
            // key alone. Since a new key has no children, a missing level makes all those below it
            // new as well.
            created = false;
        }
        k = c;
    }
    return k;
}

// The empty name finds the default value, which is stored under "" like an ordinary entry.
Value* FindValue(Key& k, std::string_view name)
{
    for (Value& v : k.values)
        if (EqualNoCase(v.name, name))
            return &v;
    return nullptr;
}

// Decides which types get a terminating NUL added in RegSetValueEx and which may be written as
// quoted text by AppendValue.
bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// ---- text form -------------------------------------------------------------------------------

// Escapes text for a quoted string or a key path. Bytes above 0x7F go out as they are, so UTF-8
// stays readable; control characters become escapes with four hex digits.
void AppendEscaped(std::string& out, std::string_view text, bool inPath)
{
    static const char* hex = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Backslash and quote are escaped in paths too. ParseHive decodes the path before
        // splitting it at backslashes, so the separator itself appears doubled in the file.
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            // Brackets are escaped only in key paths, where an unescaped ']' would end the key
            // line early for ParseEscaped. In a quoted value they are ordinary characters.
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (inPath && (ch == ']' || ch == '['))) {
            // Four digits are written because the reader takes up to four. Byte 0x01 followed by
            // the letter a becomes \x0001a and reads back as two characters; a shorter \x1a would
            // swallow the letter.
            out += "\\x00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
}

// Three bytes are enough because the callers pass at most four hex digits (0xFFFF) or three octal
// digits (0777). For example 0xE9 gives the bytes C3 A9. Values below 0x80, including 0, give one
// byte.
void AppendUtf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for a character that isn't a hex digit; callers test for that before using the
// result.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads an escaped string from s[pos] up to the unescaped terminator; pos ends past it.
bool ParseEscaped(std::string_view s, size_t& pos, char terminator, std::string& out)
{
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == terminator)
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= s.size())
            return false;
        char e = s[pos++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'e': out += '\x1b'; break;
        case 'x': {
            unsigned cp = 0;
            int digits = 0;
            // Stops at the fourth digit or the first character that isn't a hex digit, so \x41 and
            // \x0041 both give "A".
            while (digits < 4 && pos < s.size() && HexDigit(s[pos]) >= 0) {
                cp = cp * 16 + static_cast<unsigned>(HexDigit(s[pos++]));
                ++digits;
            }
            if (digits == 0)
                return false;
            AppendUtf8(out, cp);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                unsigned v = static_cast<unsigned>(e - '0');
                // Takes at most two more octal digits after the first, so \101 is 65, the letter
                // "A", and a fourth digit would be plain text.
                for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
                    v = v * 8 + static_cast<unsigned>(s[pos++] - '0');
                AppendUtf8(out, v);
            } else {
                // An escape without a meaning of its own stands for the character itself. This is
                // the branch that decodes the escaped backslash and the escaped quote.
                out += e;
            }
        }
    }
    return false;
}

// Counts '\r' as a blank, which lets hives with CRLF line ends parse. The result is a view into
// the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads pairs such as "01, 0a,ff" into the bytes 01 0A FF. Blanks around the pairs are allowed,
// and empty text is valid and means zero bytes. A single digit such as "1," fails, as does a
// separator other than a comma.
bool ParseHexBytes(std::string_view s, std::string& out)
{
    s = TrimBlanks(s);
    if (s.empty())
        return true;
    size_t pos = 0;
    for (;;) {
        std::string_view rest = TrimBlanks(s.substr(pos));
        if (rest.size() < 2 || HexDigit(rest[0]) < 0 || HexDigit(rest[1]) < 0)
            return false;
        out += static_cast<char>(HexDigit(rest[0]) * 16 + HexDigit(rest[1]));
        rest.remove_prefix(2);
        rest = TrimBlanks(rest);
        if (rest.empty())
            return true;
        if (rest.front() != ',')
            return false;
        rest.remove_prefix(1);
        // The remaining length gives the new position. This works because s was trimmed at its end
        // beforehand, so rest always reaches to the end of s and only its front has moved.
        pos = s.size() - rest.size();
        if (TrimBlanks(rest).empty())
            return true;  // a trailing comma
    }
}

// Counts lines from 1. For a value continued over several lines it names the line on which the
// value began.
struct ParseError {
    size_t line = 0;
    std::string reason;
};

// Chooses the form by prefix and fills v.type and v.data. It is the counterpart of AppendValue, so
// a form added to one must be added to the other. When it returns false v may be half filled, and
// ParseHive then drops the whole tree.
bool ParseValueData(std::string_view d, Value& v)
{
    size_t pos = 0;
    // Shared by the plain string and the str(type) form; pos must already stand just past the
    // opening quote. Only blanks may follow the closing quote.
    auto quoted = [&](DWORD type) {
        std::string text;
        if (!ParseEscaped(d, pos, '"', text) || !TrimBlanks(d.substr(pos)).empty())
            return false;
        v.type = type;
        // Restores the terminating NUL that AppendValue leaves out of the text.
        v.data = text + '\0';
        return true;
    };
    if (d.substr(0, 1) == "\"") {
        pos = 1;
        return quoted(REG_SZ);
    }
    if (d.substr(0, 4) == "str(") {
        size_t close = d.find("):\"");
        if (close == std::string_view::npos || close == 4)
            return false;
        DWORD type = 0;
        for (char c : d.substr(4, close - 4)) {
            // Checked before the multiplication, so the 32-bit type cannot overflow: 0xFFFFFFF
            // still takes one more digit, anything larger is rejected.
            if (HexDigit(c) < 0 || type > 0xFFFFFFF)
                return false;
            type = type * 16 + static_cast<DWORD>(HexDigit(c));
        }
        pos = close + 3;
        return quoted(type);
    }
    if (d.substr(0, 6) == "dword:") {
        std::string_view h = TrimBlanks(d.substr(6));
        // Eight hex digits are the most 32 bits can hold, so the loop below cannot overflow.
        // Shorter forms are accepted: "dword:a" is 10.
        if (h.empty() || h.size() > 8)
            return false;
        DWORD x = 0;
        for (char c : h) {
            if (HexDigit(c) < 0)
                return false;
            x = x * 16 + static_cast<DWORD>(HexDigit(c));
        }
        v.type = REG_DWORD;
        // Copies the number in the machine's byte order, as a caller expects to find a DWORD in
        // its buffer. AppendValue reads it back the same way, so the text doesn't depend on that
        // order.
        v.data.assign(reinterpret_cast<const char*>(&x), 4);
        return true;
    }
    if (d.substr(0, 4) == "hex:") {
        v.type = REG_BINARY;
        return ParseHexBytes(d.substr(4), v.data);
    }
    // Carries the types without a form of their own, and strings stored without a terminating NUL.
    // The bytes are taken as they are, with nothing added.
    if (d.substr(0, 4) == "hex(") {
        size_t close = d.find("):");
        if (close == std::string_view::npos || close == 4)
            return false;
        DWORD type = 0;
        for (char c : d.substr(4, close - 4)) {
            if (HexDigit(c) < 0 || type > 0xFFFFFFF)
                return false;
            type = type * 16 + static_cast<DWORD>(HexDigit(c));
        }
        v.type = type;
        return ParseHexBytes(d.substr(close + 2), v.data);
    }
    return false;
}

// Parses a whole hive text. Anything not understood fails the parse, so that a rewrite never
// drops what the file held.
bool ParseHive(std::string_view text, Key& root, ParseError& err)
{
    // The lines are views into text, which must stay alive for the whole parse. Text that ends in
    // a newline yields one empty last line, which the loop below skips.
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos <= text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    bool headerSeen = false;
    Key* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        err.line = i + 1;
        std::string_view t = TrimBlanks(lines[i]);
        if (t.empty())
            continue;
        // The header must come before keys, values and even comments. A file that is empty or
        // holds only blank lines never gets here and parses as an empty hive.
        if (!headerSeen) {
            if (t != kHeader) {
                err.reason = "missing header";
                return false;
            }
            headerSeen = true;
            continue;
        }
        if (t.front() == ';' || t.front() == '#')
            continue;
        if (t.front() == '[') {
            size_t pos = 1;
            std::string path;
            if (!ParseEscaped(t, pos, ']', path)) {
                err.reason = "bad key line";
                return false;
            }
            std::string_view rest = TrimBlanks(t.substr(pos));
            // After the closing bracket only a run of digits is accepted; it is checked but not
            // stored.
            for (char c : rest)
                if (c < '0' || c > '9') {
                    err.reason = "bad key line";
                    return false;
                }
            std::vector<std::string> parts;
            size_t start = 0;
            for (;;) {
                // Splits the decoded path. [Software\\App] in the file has become Software\App by
                // now and gives two parts. Empty parts are refused, so a doubled, leading or
                // trailing separator fails the parse.
                size_t bs = path.find('\\', start);
                std::string part = path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
                if (part.empty() || part.find('\0') != std::string::npos) {
                    err.reason = "empty key name or NUL in it";
                    return false;
                }
                parts.push_back(std::move(part));
                if (bs == std::string::npos)
                    break;
                start = bs + 1;
            }
            bool created = false;
            // A key line that repeats an earlier path returns the key already there, so the values
            // of both sections end up in one key. Missing parents are created along the way.
            current = CreatePath(root, parts, created);
            continue;
        }
        if (t.front() != '"' && t.front() != '@') {
            err.reason = "unknown line";
            return false;
        }
        if (!current) {
            err.reason = "value outside a key";
            return false;
        }
        Value v;
        // Position 1 is just past the '@' or the opening quote. For '@' the name stays empty,
        // which marks the default value.
        size_t pos = 1;
        if (t.front() == '"') {
            if (!ParseEscaped(t, pos, '"', v.name) || v.name.find('\0') != std::string::npos) {
                err.reason = "bad value name";
                return false;
            }
        }
        if (pos >= t.size() || t[pos] != '=') {
            err.reason = "missing '='";
            return false;
        }
        // A copy and not a view, because continuation lines may have to be joined to it.
        std::string data(TrimBlanks(t.substr(pos + 1)));
        // Long hex data goes on over lines that end in a backslash.
        while (data.substr(0, 3) == "hex" && !data.empty() && data.back() == '\\') {
            // Drops the backslash and appends the next line trimmed, so "hex:01,\" followed by "
            // 02" becomes "hex:01,02". Advancing i here keeps the outer loop from reading the
            // continuation as a line of its own.
            data.pop_back();
            if (++i >= lines.size()) {
                err.reason = "unfinished hex data";
                return false;
            }
            data += TrimBlanks(lines[i]);
        }
        if (!ParseValueData(data, v)) {
            err.reason = "bad value data";
            return false;
        }
        // A name that occurs twice in a key keeps the place and spelling of the first and takes
        // the type and data of the last. This preserves the rule that names are unique within a
        // key.
        if (Value* old = FindValue(*current, v.name)) {
            old->type = v.type;
            old->data = std::move(v.data);
        } else {
            current->values.push_back(std::move(v));
        }
    }
    return true;
}

// Writes two digits per byte with commas between them, on a single line however long. Empty data
// writes nothing, which ParseHexBytes accepts.
void AppendHex(std::string& out, std::string_view bytes)
{
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (i)
            out += ',';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// Picks the most readable form that still gives back the same type and bytes. Text and dword forms
// are used only when the data has the shape the reader will rebuild; otherwise the hex form keeps
// it exactly.
void AppendValue(std::string& out, const Value& v)
{
    if (v.name.empty()) {
        out += '@';
    } else {
        out += '"';
        AppendEscaped(out, v.name, false);
        out += '"';
    }
    out += '=';
    char buf[32];
    // Quoted forms leave out the last NUL because the reader adds one. String data without a final
    // NUL must therefore go out as hex, or it would come back one byte longer.
    bool terminated = !v.data.empty() && v.data.back() == '\0';
    if (v.type == REG_SZ && terminated) {
        out += '"';
        AppendEscaped(out, std::string_view(v.data).substr(0, v.data.size() - 1), false);
        out += '"';
    } else if (IsStringType(v.type) && terminated) {
        std::snprintf(buf, sizeof buf, "str(%x):\"", static_cast<unsigned>(v.type));
        out += buf;
        // NULs inside the data are escaped, so a REG_MULTI_SZ survives: the bytes a, NUL, b, NUL,
        // NUL become str(7):"a\x0000b\x0000" and the reader puts the last NUL back.
        AppendEscaped(out, std::string_view(v.data).substr(0, v.data.size() - 1), false);
        out += '"';
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD x;
        std::memcpy(&x, v.data.data(), 4);
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(x));
        out += buf;
    } else if (v.type == REG_BINARY) {
        out += "hex:";
        AppendHex(out, v.data);
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        out += buf;
        AppendHex(out, v.data);
    }
    out += '\n';
}

// Writes a key, its values and then its subtree, parents before children. A key without values
// still gets its line, since otherwise an empty key would vanish on the next read.
void AppendKey(std::string& out, const Key& k, const std::string& parentPath)
{
    std::string path = parentPath;
    // parentPath is already escaped and is taken over as it is; only the key's own name is escaped
    // here. Escaping the joined path again would double its backslashes at each level.
    if (!path.empty())
        path += "\\\\";
    AppendEscaped(path, k.name, true);
    out += '[';
    out += path;
    out += "]\n";
    for (const Value& v : k.values)
        AppendValue(out, v);
    out += '\n';
    for (const auto& c : k.subkeys)
        AppendKey(out, *c, path);
}

// Top-level keys start with an empty parent path, so their lines begin without a separator. The
// line after the header begins with ';' and is skipped on reading.
std::string SerializeHive(const Key& root, HiveId id)
{
    std::string out = kHeader;
    out += id == HiveId::Machine ? "\n;; All keys relative to \\\\Machine\n\n" : "\n;; All keys relative to \\\\User\\\\Current\n\n";
    for (const auto& c : root.subkeys)
        AppendKey(out, *c, std::string());
    return out;
}

// ---- hive files --------------------------------------------------------------------------------

std::string EnvDir(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

// Returns an empty path when no folder can be determined. LoadHive takes that as an empty hive,
// while ChangeHive and CheckWritable answer ERROR_PATH_NOT_FOUND.
std::string HivePath(HiveId id)
{
    std::string folder = RegistryFolder();
    if (folder.empty())
        return folder;
    return folder + (id == HiveId::Machine ? "/system.reg" : "/user.reg");
}

// Reports a hive that cannot be used once per state of its file.
void ReportBadHive(const std::string& path, const struct stat* st, const std::string& reason)
{
    static std::mutex mutex;  // guards reported
    static std::set<std::string> reported;
    // Inode, size and modification time make up the state, so a hive that is edited but still bad
    // is reported again, while repeated reads of the same file stay quiet.
    std::string id = path;
    if (st)
        id += ":" + std::to_string(st->st_ino) + ":" + std::to_string(st->st_size) + ":" +
              std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(id).second)
            return;
    }
    std::fprintf(stderr, "bexor: registry hive %s cannot be used (%s); it is left as it is\n", path.c_str(),
                 reason.c_str());
}

// What LoadHive learned about the file it opened. exists is also set for a file that turned out
// unusable; while it is false, st carries no information.
struct HiveFile {
    bool exists = false;
    struct stat st {};
};

// A missing file is not an error: root stays empty and file.exists false. A file that was opened
// but cannot be used gives ERROR_BADDB, which stops ChangeHive from replacing it. root is expected
// to be empty on entry.
LONG LoadHive(const std::string& path, Key& root, HiveFile& file)
{
    if (path.empty())
        return ERROR_SUCCESS;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both are then refused as not regular
    // files.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ERROR_SUCCESS;
        return (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    std::string data;
    std::string problem;
    // Type and size come from the open descriptor, so they describe the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &file.st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(file.st.st_mode)) {
        problem = "not a regular file";
    } else if (file.st.st_size > kMaxHiveSize) {
        problem = "too large";
    } else if (int err = winfile::ReadAll(fd, data, std::numeric_limits<off_t>::max()); err != 0) {
        problem = std::strerror(err);
    }
    ::close(fd);
    file.exists = true;
    if (problem.empty()) {
        ParseError err;
        if (data.find('\0') != std::string::npos)
            problem = "NUL bytes in the file";
        else if (!ParseHive(data, root, err))
            problem = "line " + std::to_string(err.line) + ": " + err.reason;
    }
    if (!problem.empty()) {
        ReportBadHive(path, &file.st, problem);
        // The parse may have built part of the tree before it failed; clearing it keeps callers
        // from seeing half a hive.
        root = Key{};
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

// Missing permission and a read-only file system count as access denied, all other failures as a
// failed write.
LONG FromErrno(int err)
{
    return (err == EACCES || err == EPERM || err == EROFS) ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
}

// Whether a writer could write the hive now, without writing anything.
LONG CheckWritable(HiveId id)
{
    std::string path = HivePath(id);
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return IsReadOnly(path, st) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    // The nearest existing folder must let us create what is missing.
    std::string dir = path.substr(0, path.rfind('/'));
    // Walks upwards until something exists: for /a/b/system.reg it tries /a/b, then /a. When
    // nothing is left, an absolute path falls back to "/" and a relative one to the current
    // folder.
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    if (dir.empty())
        dir = path.front() == '/' ? "/" : ".";
    // Creating an entry in a folder needs both write and search permission on it.
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Creates the parents first by recursion, which ends at an existing folder, at a name without a
// slash or below "/". Returns 0 or an errno value.
int MakeFolders(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (int err = MakeFolders(dir.substr(0, slash)); err != 0)
            return err;
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call. New folders are open to their owner alone.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// Runs one change of a hive under its lock on the hive as it is on disk now, and writes the
// result back when the change reports that it changed something.
LONG ChangeHive(HiveId id, const std::function<LONG(Key& root, bool& changed)>& change)
{
    std::string path = HivePath(id);
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    // A hive that is a symbolic link is written through it.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    // This early check refuses a read-only hive before folders or a lock file are created. It is
    // repeated after loading, because the file may have changed during the wait for the lock.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && IsReadOnly(path, st))
        return ERROR_ACCESS_DENIED;
    std::string dir = path.substr(0, path.rfind('/'));
    if (int err = MakeFolders(dir); err != 0)
        return FromErrno(err);
    // The lock lies on a separate file because the hive itself is replaced by a rename: a lock on
    // the old file would not hold back a process that opens the new one. The link was resolved
    // above, so writers coming through the link and through the real path share one lock.
    std::string lockPath = path + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, winfile::DefaultFileMode());
    if (lockFd < 0)
        return FromErrno(errno);
    // A signal can interrupt the wait, so it is started again. Each call opens its own descriptor,
    // so the lock also keeps threads of this process apart.
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    Key root;
    HiveFile file;
    // Read only after the lock is requested, so that a change made by the previous holder is part
    // of this tree and not overwritten.
    LONG result = LoadHive(path, root, file);
    if (result == ERROR_SUCCESS && file.exists && IsReadOnly(path, file.st))
        result = ERROR_ACCESS_DENIED;
    bool changed = false;
    if (result == ERROR_SUCCESS)
        result = change(root, changed);
    if (result == ERROR_SUCCESS && changed) {
        // An existing hive keeps its permission bits; a new one gets the process's default mode.
        // The owner and group are passed on only as meaningful when the file existed.
        mode_t mode = file.exists ? (file.st.st_mode & 07777) : winfile::DefaultFileMode();
        int err = winfile::ReplaceAtomically(path, SerializeHive(root, id), mode, file.exists, file.st.st_uid,
                                             file.st.st_gid);
        if (err != 0)
            result = FromErrno(err);
    }
    ::close(lockFd);
    return result;
}

// ---- handles -----------------------------------------------------------------------------------

struct Handle {
    HiveId hive = HiveId::Machine;
    std::vector<std::string> path;  // from the hive's root
    REGSAM access = 0;
    bool predefined = false;        // a root: missing is empty, and writes create it
};

// If one of these rights is asked for, HandOut checks that the hive can be written before it gives
// out the handle.
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

std::mutex g_handlesMutex;  // guards g_handles and g_nextHandle
std::map<std::uintptr_t, Handle> g_handles;
// Numbers only count up, so a closed handle isn't soon given to another key and using it gives
// ERROR_INVALID_HANDLE.
std::uintptr_t g_nextHandle = 0x1000;

// Copies the entry out, so callers work on files without holding the mutex and another thread may
// close the handle meanwhile. The predefined roots are recognised first and have no table entry.
// On false, out must not be used.
bool Resolve(HKEY hKey, Handle& out)
{
    auto v = reinterpret_cast<std::uintptr_t>(hKey);
    out = Handle{};
    out.access = KEY_ALL_ACCESS;
    out.predefined = true;
    if (hKey == HKEY_LOCAL_MACHINE) {
        out.hive = HiveId::Machine;
        return true;
    }
    if (hKey == HKEY_CURRENT_USER) {
        out.hive = HiveId::User;
        return true;
    }
    if (hKey == HKEY_CLASSES_ROOT) {
        out.hive = HiveId::Machine;
        // This root is a subtree of the machine hive, not a hive of its own, so it is the one
        // predefined root whose key may be missing.
        out.path = {"Software", "Classes"};
        return true;
    }
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    auto it = g_handles.find(v);
    if (it == g_handles.end())
        return false;
    out = it->second;
    return true;
}

HKEY NewHandle(Handle h)
{
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    std::uintptr_t v = g_nextHandle;
    g_nextHandle += 4;
    g_handles.emplace(v, std::move(h));
    return reinterpret_cast<HKEY>(v);
}

// Splits "A\B\C"; a trailing backslash is allowed, a leading one or an empty name is not.
LONG SplitPath(const char* subKey, std::vector<std::string>& parts)
{
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    std::string_view s(subKey);
    if (s.front() == '\\')
        return ERROR_BAD_PATHNAME;
    if (s.back() == '\\')
        s.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        size_t bs = s.find('\\', start);
        std::string_view part = s.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        parts.emplace_back(part);
        if (bs == std::string_view::npos)
            return ERROR_SUCCESS;
        start = bs + 1;
    }
}

// The key a handle names in a freshly read hive; null for a key that is gone. A predefined root
// that does not exist yet reads as an empty key.
Key* KeyOf(Key& root, const Handle& h, Key& emptyKey)
{
    Key* k = FindPath(root, h.path);
    if (!k && h.predefined)
        return &emptyKey;
    return k;
}

// Creates a missing predefined root inside the tree and marks the hive as changed. For an ordinary
// handle null means that the key has been deleted.
Key* KeyForWrite(Key& root, const Handle& h, bool& changed)
{
    Key* k = FindPath(root, h.path);
    if (!k && h.predefined) {
        bool created = false;
        k = CreatePath(root, h.path, created);
        changed = true;
    }
    return k;
}

// The stored spelling of every key on the path.
std::vector<std::string> StoredPath(Key& root, const std::vector<std::string>& path)
{
    std::vector<std::string> out;
    Key* k = &root;
    for (const std::string& p : path) {
        k = k ? FindChild(*k, p) : nullptr;
        out.push_back(k ? k->name : p);
    }
    return out;
}

// Reads a hive for a caller that only looks.
LONG ReadHive(HiveId id, Key& root)
{
    HiveFile file;
    return LoadHive(HivePath(id), root, file);
}

// The key a handle names, as a reader sees it in the hive read afresh.
struct KeyView {
    Key root;
    Key empty;
    Key* key = nullptr;
};

// Separates the two failures: an error from the file is passed on, while a readable hive without
// the key gives ERROR_KEY_DELETED.
LONG ReadKey(const Handle& h, KeyView& view)
{
    if (LONG e = ReadHive(h.hive, view.root); e != ERROR_SUCCESS)
        return e;
    view.key = KeyOf(view.root, h, view.empty);
    return view.key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Resolves hKey (into base) and the handle for subKey below it (into h), asked with samDesired.
LONG SubKeyHandle(HKEY hKey, const char* subKey, REGSAM samDesired, Handle& base, Handle& h)
{
    if (!Resolve(hKey, base))
        return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    if (LONG e = SplitPath(subKey, parts); e != ERROR_SUCCESS)
        return e;
    h.hive = base.hive;
    // The 32-bit and 64-bit view flags are removed, so both views lead to the same keys.
    h.access = samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    h.path = base.path;
    h.path.insert(h.path.end(), parts.begin(), parts.end());
    // Opening a root with an empty subKey yields a handle that is itself a root, with the same
    // leniency when the key is missing. One name below it gives an ordinary handle.
    h.predefined = base.predefined && parts.empty();
    return ERROR_SUCCESS;
}

// Hands out h for a key that exists in root; write access needs a hive that may be written.
LONG HandOut(Key& root, Handle h, REGSAM samDesired, PHKEY result)
{
    // Refusing here lets a caller learn at open time that the hive is read-only, rather than at
    // its first write.
    if (samDesired & kWriteAccess)
        if (LONG e = CheckWritable(h.hive); e != ERROR_SUCCESS)
            return e;
    h.path = StoredPath(root, h.path);
    *result = NewHandle(std::move(h));
    return ERROR_SUCCESS;
}

}  // namespace

// The first usable variable wins. A relative XDG_CONFIG_HOME is passed over. An empty result means
// there is no registry: reads then find empty hives and writes fail.
std::string RegistryFolder()
{
    std::string dir = EnvDir("BEXOR_REGISTRY");
    if (!dir.empty())
        return dir;
    dir = EnvDir("XDG_CONFIG_HOME");
    if (!dir.empty() && dir.front() == '/')
        return dir + "/bexor/registry";
    dir = EnvDir("HOME");
    if (!dir.empty())
        return dir + "/.config/bexor/registry";
    return std::string();
}

LONG RegOpenKeyEx(HKEY hKey, const char* subKey, DWORD, REGSAM samDesired, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Handle base, h;
    if (LONG e = SubKeyHandle(hKey, subKey, samDesired, base, h); e != ERROR_SUCCESS)
        return e;
    Key root;
    if (LONG e = ReadHive(base.hive, root); e != ERROR_SUCCESS)
        return e;
    if (!FindPath(root, h.path)) {
        if (!h.predefined)
            return FindPath(root, base.path) || base.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    return HandOut(root, std::move(h), samDesired, result);
}

LONG RegCreateKeyEx(HKEY hKey, const char* subKey, DWORD, char*, DWORD, REGSAM samDesired, const void*,
                    PHKEY result, DWORD* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Handle base, h;
    if (LONG e = SubKeyHandle(hKey, subKey, samDesired, base, h); e != ERROR_SUCCESS)
        return e;

    // An existing key is only opened, so a hive that may not be written still serves readers.
    Key root;
    if (LONG e = ReadHive(h.hive, root); e != ERROR_SUCCESS)
        return e;
    // Nothing is locked or written on this path. A predefined root counts as existing even when
    // its key isn't in the file yet; the first value set in it creates it.
    if (FindPath(root, h.path) || h.predefined) {
        LONG e = HandOut(root, std::move(h), samDesired, result);
        if (e == ERROR_SUCCESS && disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        return e;
    }
    // The base handle's right matters only when a key has to be created; opening an existing one
    // doesn't ask for it.
    if (!(base.access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    DWORD disp = REG_OPENED_EXISTING_KEY;
    LONG e = ChangeHive(h.hive, [&](Key& r, bool& changed) -> LONG {
        if (!FindPath(r, base.path) && !base.predefined)
            return ERROR_KEY_DELETED;
        // When the last key exists, so does every key above it; another process may have
        // created it since the first look.
        bool created = false;
        CreatePath(r, h.path, created);
        changed = created;
        disp = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        // Taken from the tree just edited, so existing parents keep their stored spelling in the
        // new handle.
        h.path = StoredPath(r, h.path);
        return ERROR_SUCCESS;
    });
    if (e != ERROR_SUCCESS)
        return e;
    if (disposition)
        *disposition = disp;
    *result = NewHandle(std::move(h));
    return ERROR_SUCCESS;
}

// With both data and size null it only tests for the value and gets its type; with data null it
// returns the size needed. A buffer that is too small stays untouched, and size then gets the
// number of bytes needed.
LONG RegQueryValueEx(HKEY hKey, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* size)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    KeyView view;
    if (LONG e = ReadKey(h, view); e != ERROR_SUCCESS)
        return e;
    Key* k = view.key;
    Value* v = FindValue(*k, valueName ? valueName : "");
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = v->type;
    if (!size)
        return ERROR_SUCCESS;
    auto need = static_cast<DWORD>(v->data.size());
    if (data) {
        if (*size < need) {
            *size = need;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, v->data.data(), need);
    }
    *size = need;
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY hKey, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD size)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    std::string bytes = data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    // Guarantees at least one final NUL, so "abc" passed with size 3 is stored as 4 bytes, and a
    // string type without data becomes a single NUL. Data that already ends in NUL is stored as
    // given.
    if (IsStringType(type) && (bytes.empty() || bytes.back() != '\0'))
        bytes += '\0';
    std::string name = valueName ? valueName : "";
    return ChangeHive(h.hive, [&](Key& root, bool& changed) -> LONG {
        Key* k = KeyForWrite(root, h, changed);
        if (!k)
            return ERROR_KEY_DELETED;
        if (Value* v = FindValue(*k, name)) {
            // Leaves changed as KeyForWrite set it, so setting the same value again doesn't
            // rewrite the file.
            if (v->type == type && v->data == bytes)
                return ERROR_SUCCESS;
            v->type = type;
            v->data = bytes;
        } else {
            k->values.push_back(Value{name, type, bytes});
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteKey(HKEY hKey, const char* subKey)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    if (LONG e = SplitPath(subKey, parts); e != ERROR_SUCCESS)
        return e;
    std::vector<std::string> path = h.path;
    path.insert(path.end(), parts.begin(), parts.end());
    // A root itself cannot be deleted. The check also guarantees that path has a last name, which
    // the removal below takes off to find the parent.
    if ((parts.empty() && h.predefined) || path.empty())
        return ERROR_ACCESS_DENIED;
    return ChangeHive(h.hive, [&](Key& root, bool& changed) -> LONG {
        if (!FindPath(root, h.path))
            return h.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        Key* parent = FindPath(root, parentPath);
        Key* k = parent ? FindChild(*parent, path.back()) : nullptr;
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        // Only a key without subkeys is removed, though it may have values. RegDeleteTree is the
        // call that takes a whole subtree.
        if (!k->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        // Compares pointers to remove exactly the key found. Erasing destroys it, so k must not be
        // used afterwards.
        std::erase_if(parent->subkeys, [&](const std::unique_ptr<Key>& c) { return c.get() == k; });
        changed = true;
        return ERROR_SUCCESS;
    });
}

// With a subKey, that key and all below it are removed. Without one, the handle's own key is
// emptied but stays, so its handle remains usable.
LONG RegDeleteTree(HKEY hKey, const char* subKey)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    if (LONG e = SplitPath(subKey, parts); e != ERROR_SUCCESS)
        return e;
    std::vector<std::string> path = h.path;
    path.insert(path.end(), parts.begin(), parts.end());
    return ChangeHive(h.hive, [&](Key& root, bool& changed) -> LONG {
        if (!FindPath(root, h.path))
            return h.predefined ? (parts.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND) : ERROR_KEY_DELETED;
        Key* k = FindPath(root, path);
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        if (parts.empty()) {
            // Worked out before clearing, so emptying a key that is already empty doesn't rewrite
            // the file.
            changed = !k->subkeys.empty() || !k->values.empty();
            k->subkeys.clear();
            k->values.clear();
            return ERROR_SUCCESS;
        }
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        // The parent needs no null check: the full path was found just above, so the path without
        // its last name exists too.
        Key* parent = FindPath(root, parentPath);
        std::erase_if(parent->subkeys, [&](const std::unique_ptr<Key>& c) { return c.get() == k; });
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY hKey, const char* valueName)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::string name = valueName ? valueName : "";
    return ChangeHive(h.hive, [&](Key& root, bool& changed) -> LONG {
        // Uses FindPath and not KeyForWrite, since a missing root has no value to delete and
        // shouldn't be created for that.
        Key* k = FindPath(root, h.path);
        if (!k)
            return h.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        auto n = std::erase_if(k->values, [&](const Value& v) { return EqualNoCase(v.name, name); });
        if (n == 0)
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// The hive is read and sorted anew on each call, so index refers to the state at that moment.
// Deleting key 0 moves the next one to 0; a caller that deletes while enumerating should stay at
// index 0 or go backwards.
LONG RegEnumKeyEx(HKEY hKey, DWORD index, char* name, DWORD* nameLength, DWORD*, char*, DWORD*, void*)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    KeyView view;
    if (LONG e = ReadKey(h, view); e != ERROR_SUCCESS)
        return e;
    Key* k = view.key;
    std::vector<std::string> names;
    for (const auto& c : k->subkeys)
        names.push_back(c->name);
    std::sort(names.begin(), names.end(), LessNoCase);
    if (index >= names.size())
        return ERROR_NO_MORE_ITEMS;
    const std::string& n = names[index];
    // On entry nameLength counts the room including the NUL, on return the characters without it:
    // "abc" needs 4 and gives 3. When the room is too small, nameLength is left as it was.
    if (*nameLength < n.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(name, n.c_str(), n.size() + 1);
    *nameLength = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY hKey, DWORD index, char* valueName, DWORD* valueNameLength, DWORD*, DWORD* type, BYTE* data,
                  DWORD* size)
{
    Handle h;
    if (!Resolve(hKey, h))
        return ERROR_INVALID_HANDLE;
    if (!(h.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!valueName || !valueNameLength || (data && !size))
        return ERROR_INVALID_PARAMETER;
    KeyView view;
    if (LONG e = ReadKey(h, view); e != ERROR_SUCCESS)
        return e;
    Key* k = view.key;
    // Values come in the order stored in the file, unlike subkeys, which RegEnumKeyEx sorts.
    if (index >= k->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    if (*valueNameLength < v.name.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(valueName, v.name.c_str(), v.name.size() + 1);
    *valueNameLength = static_cast<DWORD>(v.name.size());
    if (type)
        *type = v.type;
    if (size) {
        auto need = static_cast<DWORD>(v.data.size());
        // By now the name, its length and the type have been handed out, so with ERROR_MORE_DATA
        // they are valid and only data is missing. A null data just asks for the size.
        if (data && *size < need) {
            *size = need;
            return ERROR_MORE_DATA;
        }
        if (data)
            std::memcpy(data, v.data.data(), need);
        *size = need;
    }
    return ERROR_SUCCESS;
}

// Nothing is left to write, because ChangeHive replaces the file before a changing call returns.
// Only the handle is checked.
LONG RegFlushKey(HKEY hKey)
{
    Handle h;
    return Resolve(hKey, h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegCloseKey(HKEY hKey)
{
    // Predefined roots have no table entry, so closing them succeeds without effect. Closing any
    // other handle a second time gives ERROR_INVALID_HANDLE.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    return g_handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
