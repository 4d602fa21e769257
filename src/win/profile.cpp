// Settings files in the ini format, read and written the way Windows does it.
#include "win/profile.h"

#include "win/hresult.h"
#include "win/lasterror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using winfile::EqualNoCase;
using winfile::LowerAscii;

// A settings file is small; anything beyond this is not one and is left alone.
constexpr off_t kMaxFileSize = 64 << 20;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

struct Line {
    std::string text;    // without its line break
    std::string ending;  // "\n", "\r\n", or "" for a last line without one
};

enum class Kind { Other, Section, Key };

struct Entry {
    Kind kind = Kind::Other;
    std::string_view name;
    std::string_view value;
};

// What a line is: a section header (name up to the last ']'), a key=value line, or anything else
// (blank, comment, stray text), which is kept but never matched.
Entry Classify(std::string_view text, bool firstLine)
{
    if (firstLine && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    Entry e;
    std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';')
        return e;
    if (t.front() == '[') {
        size_t close = t.rfind(']');
        if (close == std::string_view::npos)
            return e;
        e.kind = Kind::Section;
        e.name = Trim(t.substr(1, close - 1));
        return e;
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return e;
    e.kind = Kind::Key;
    e.name = Trim(t.substr(0, eq));
    e.value = Trim(t.substr(eq + 1));
    return e;
}

struct IniFile {
    bool exists = false;
    struct stat st {};
    std::vector<Line> lines;
    std::string eol = "\n";

    Entry At(size_t i) const { return Classify(lines[i].text, i == 0); }
};

// Reads the whole file. A missing file is an empty one; anything that cannot be read as a text
// settings file gives its errno and must never be written over.
int LoadIni(const std::string& path, IniFile& ini)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    int err = 0;
    std::string data;
    if (::fstat(fd, &ini.st) != 0) {
        err = errno;
    } else if (S_ISDIR(ini.st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(ini.st.st_mode)) {
        err = EINVAL;
    } else if (ini.st.st_size > kMaxFileSize) {
        err = EFBIG;
    } else {
        err = winfile::ReadAll(fd, data, kMaxFileSize);
    }
    ::close(fd);
    if (err != 0)
        return err;
    // NUL bytes mean a UTF-16 or binary file: rewriting it as text would destroy it.
    if (data.find('\0') != std::string::npos)
        return EILSEQ;
    ini.exists = true;
    size_t pos = 0;
    bool eolKnown = false;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = data.substr(pos);
            pos = data.size();
        } else {
            size_t end = nl;
            if (end > pos && data[end - 1] == '\r') {
                --end;
                line.ending = "\r\n";
            } else {
                line.ending = "\n";
            }
            line.text = data.substr(pos, end - pos);
            pos = nl + 1;
            if (!eolKnown) {
                ini.eol = line.ending;
                eolKnown = true;
            }
        }
        ini.lines.push_back(std::move(line));
    }
    return 0;
}

std::string Serialize(const IniFile& ini)
{
    std::string out;
    for (const Line& l : ini.lines) {
        out += l.text;
        out += l.ending;
    }
    return out;
}

// Index of the first section header with this name, or npos.
size_t FindSection(const IniFile& ini, std::string_view section, size_t from = 0)
{
    std::string_view want = Trim(section);
    for (size_t i = from; i < ini.lines.size(); ++i) {
        Entry e = ini.At(i);
        if (e.kind == Kind::Section && EqualNoCase(e.name, want))
            return i;
    }
    return std::string::npos;
}

// One past the last line of the section whose header is at index header.
size_t SectionEnd(const IniFile& ini, size_t header)
{
    size_t i = header + 1;
    while (i < ini.lines.size() && ini.At(i).kind != Kind::Section)
        ++i;
    return i;
}

size_t FindKey(const IniFile& ini, size_t header, std::string_view key)
{
    std::string_view want = Trim(key);
    size_t end = SectionEnd(ini, header);
    for (size_t i = header + 1; i < end; ++i) {
        Entry e = ini.At(i);
        if (e.kind == Kind::Key && EqualNoCase(e.name, want))
            return i;
    }
    return std::string::npos;
}

std::string_view StripQuotes(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

void LoadForRead(const char* fileName, IniFile& ini);

// The value of the key, unquoted, when the key is present.
bool LookupValue(const char* section, const char* key, const char* fileName, std::string& value)
{
    if (!fileName || !section || !key)
        return false;
    IniFile ini;
    LoadForRead(fileName, ini);
    size_t header = FindSection(ini, section);
    if (header == std::string::npos)
        return false;
    size_t line = FindKey(ini, header, key);
    if (line == std::string::npos)
        return false;
    value = std::string(StripQuotes(ini.At(line).value));
    return true;
}

DWORD CopyText(std::string_view text, char* buffer, DWORD size)
{
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n > 0)
        std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Names separated by NULs with a final extra NUL; when they do not fit, the last name that is
// begun is cut and followed by two NULs, and the result is size-2.
DWORD CopyList(const std::vector<std::string>& names, char* buffer, DWORD size)
{
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    size_t pos = 0;
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        size_t need = name.size() + 1;
        if (pos + need > size - 1) {
            size_t room = size - 1 - pos;
            if (room > 1)
                std::memcpy(buffer + pos, name.data(), room - 1);
            if (room > 0) {
                pos += room - 1;
                buffer[pos++] = '\0';
            }
            buffer[pos] = '\0';
            return size - 2;
        }
        std::memcpy(buffer + pos, name.data(), name.size());
        pos += name.size();
        buffer[pos++] = '\0';
    }
    buffer[pos] = '\0';
    return static_cast<DWORD>(pos);
}

void AddDistinct(std::vector<std::string>& names, std::string_view name)
{
    for (const std::string& n : names)
        if (EqualNoCase(n, name))
            return;
    names.emplace_back(name);
}

bool HasLineBreak(const char* s)
{
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

std::string Dirname(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Holds an exclusive flock on the file's folder, so that writers in other threads and processes
// never interleave their read-modify-write of a file in it.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir)
    {
        m_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// Applies one write to the lines; returns whether anything changed.
bool ApplyWrite(IniFile& ini, const char* section, const char* key, const char* value)
{
    bool changed = false;
    if (!key) {
        // The whole section goes, with every other section of the same name.
        for (size_t h = FindSection(ini, section); h != std::string::npos; h = FindSection(ini, section, h)) {
            size_t end = SectionEnd(ini, h);
            ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(h),
                            ini.lines.begin() + static_cast<std::ptrdiff_t>(end));
            changed = true;
        }
        return changed;
    }
    if (!value) {
        // Every copy of the key in sections of that name, so a later read gives the default.
        for (size_t h = FindSection(ini, section); h != std::string::npos; h = FindSection(ini, section, h + 1)) {
            for (size_t k = FindKey(ini, h, key); k != std::string::npos; k = FindKey(ini, h, key)) {
                ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(k));
                changed = true;
            }
        }
        return changed;
    }
    size_t header = FindSection(ini, section);
    if (header != std::string::npos) {
        size_t k = FindKey(ini, header, key);
        if (k != std::string::npos) {
            Entry e = ini.At(k);
            if (e.value == value)
                return false;
            ini.lines[k].text = std::string(e.name) + "=" + value;
            return true;
        }
        // A new key goes after the last key of the section, before blank lines and comments
        // that lead into the next section.
        size_t after = header;
        size_t end = SectionEnd(ini, header);
        for (size_t i = header + 1; i < end; ++i)
            if (ini.At(i).kind == Kind::Key)
                after = i;
        if (ini.lines[after].ending.empty())
            ini.lines[after].ending = ini.eol;
        ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                         Line{std::string(key) + "=" + value, ini.eol});
        return true;
    }
    if (!ini.lines.empty() && ini.lines.back().ending.empty())
        ini.lines.back().ending = ini.eol;
    ini.lines.push_back(Line{"[" + std::string(section) + "]", ini.eol});
    ini.lines.push_back(Line{std::string(key) + "=" + value, ini.eol});
    return true;
}

// Sets errno and the thread's last error (the Windows code closest to it).
bool Fail(int err)
{
    LONG code = ERROR_CANTWRITE;
    switch (err) {
    case EACCES: case EPERM: case EROFS: case EISDIR: code = ERROR_ACCESS_DENIED; break;
    case ENOENT: case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
    case EINVAL: code = ERROR_INVALID_PARAMETER; break;
    case EILSEQ: case EFBIG: code = ERROR_INVALID_DATA; break;
    default: break;
    }
    SetLastError(static_cast<DWORD>(code));
    errno = err;
    return false;
}

// ---- The profile cache: writes held in memory per file until they are flushed.

struct HeldWrite {
    std::string section;
    std::optional<std::string> key;
    std::optional<std::string> value;
};

struct HeldFile {
    std::string name; // the file name as the callers give it
    int holders = 0;
    std::vector<HeldWrite> writes;
};

// Guards g_heldFiles. Held while a file is written only when its last holder lets it go.
std::mutex g_heldLock;
std::vector<HeldFile> g_heldFiles;

HeldFile* FindHeldNoLock(const char* fileName)
{
    for (HeldFile& f : g_heldFiles)
        if (f.name == fileName)
            return &f;
    return nullptr;
}

// Keeps the write when the file is held; false when it is not.
bool HoldWrite(const char* fileName, const char* section, const char* key, const char* value)
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    HeldFile* held = FindHeldNoLock(fileName);
    if (!held)
        return false;
    HeldWrite w;
    w.section = section;
    if (key)
        w.key = key;
    if (value)
        w.value = value;
    held->writes.push_back(std::move(w));
    return true;
}

std::vector<HeldWrite> HeldWritesOf(const char* fileName)
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    HeldFile* held = fileName ? FindHeldNoLock(fileName) : nullptr;
    return held ? held->writes : std::vector<HeldWrite>{};
}

bool ApplyHeld(IniFile& ini, const std::vector<HeldWrite>& writes)
{
    bool changed = false;
    for (const HeldWrite& w : writes)
        changed = ApplyWrite(ini, w.section.c_str(), w.key ? w.key->c_str() : nullptr,
                             w.value ? w.value->c_str() : nullptr) ||
                  changed;
    return changed;
}

// The file as this process sees it: on disk (empty when it cannot be read) with the writes
// held for it applied.
void LoadForRead(const char* fileName, IniFile& ini)
{
    // The held writes first: a flush writes the file before it lets its writes go, so each
    // write is seen held, on disk, or both.
    const std::vector<HeldWrite> held = HeldWritesOf(fileName);
    if (!fileName || LoadIni(fileName, ini) != 0)
        ini = IniFile{};
    (void)ApplyHeld(ini, held);
}

// Applies writes to the file as it is on disk and replaces it once, atomically. Returns 0 or
// the errno of the failure (the file is then left as it was).
int WriteThrough(const char* fileName, const std::vector<HeldWrite>& writes)
{
    // Write through a symbolic link to the file it names, keeping the link.
    std::string path = fileName;
    if (char* real = ::realpath(fileName, nullptr)) {
        path = real;
        ::free(real);
    }
    FolderLock lock(Dirname(path));
    if (lock.error() == ENOENT || lock.error() == ENOTDIR)
        return lock.error();

    IniFile ini;
    if (int err = LoadIni(path, ini); err != 0)
        return err;
    if (ini.exists && winfile::IsReadOnly(path, ini.st))
        return EACCES;
    if (!ApplyHeld(ini, writes))
        return 0;
    mode_t mode = ini.exists ? (ini.st.st_mode & 07777) : winfile::DefaultFileMode();
    return winfile::ReplaceAtomically(path, Serialize(ini), mode, ini.exists, ini.st.st_uid, ini.st.st_gid);
}

// One flush at a time, so each takes exactly the writes it wrote out of the cache. Taken
// before g_heldLock.
std::mutex g_flushLock;

// Writes out what is held for the file; the writes leave the cache either way, but only after
// the file was written, so a reader in between sees them on disk or held, never neither.
int FlushHeld(const char* fileName, bool release)
{
    std::lock_guard<std::mutex> flushing(g_flushLock);
    std::vector<HeldWrite> writes;
    {
        std::lock_guard<std::mutex> guard(g_heldLock);
        HeldFile* held = FindHeldNoLock(fileName);
        if (!held)
            return 0;
        writes = held->writes;
        if (release && held->holders == 1) {
            // The last holder: the file is written and let go under the lock, so no write
            // slips in between and is neither held nor written.
            const int err = writes.empty() ? 0 : WriteThrough(fileName, writes);
            std::erase_if(g_heldFiles, [&](const HeldFile& f) { return &f == held; });
            return err;
        }
    }
    const int err = writes.empty() ? 0 : WriteThrough(fileName, writes);
    std::lock_guard<std::mutex> guard(g_heldLock);
    HeldFile* held = FindHeldNoLock(fileName);
    held->writes.erase(held->writes.begin(), held->writes.begin() + static_cast<std::ptrdiff_t>(writes.size()));
    if (release)
        --held->holders;
    return err;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName)
{
    if (!buffer || size == 0)
        return 0;
    std::string_view def = defaultValue ? std::string_view(defaultValue) : std::string_view();
    while (!def.empty() && (def.back() == ' ' || def.back() == '\t'))
        def.remove_suffix(1);

    IniFile ini;
    LoadForRead(fileName, ini);

    if (!section) {
        std::vector<std::string> names;
        for (size_t i = 0; i < ini.lines.size(); ++i) {
            Entry e = ini.At(i);
            if (e.kind == Kind::Section)
                AddDistinct(names, e.name);
        }
        return CopyList(names, buffer, size);
    }
    size_t header = FindSection(ini, section);
    if (!key) {
        std::vector<std::string> names;
        if (header != std::string::npos) {
            size_t end = SectionEnd(ini, header);
            for (size_t i = header + 1; i < end; ++i) {
                Entry e = ini.At(i);
                if (e.kind == Kind::Key)
                    AddDistinct(names, e.name);
            }
        }
        bool any = false;
        for (const std::string& n : names)
            any = any || !n.empty();
        if (!any)
            return CopyText(def, buffer, size);
        return CopyList(names, buffer, size);
    }
    if (header != std::string::npos) {
        size_t line = FindKey(ini, header, key);
        if (line != std::string::npos)
            return CopyText(StripQuotes(ini.At(line).value), buffer, size);
    }
    return CopyText(def, buffer, size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, INT defaultValue, const char* fileName)
{
    std::string text;
    if (!LookupValue(section, key, fileName, text) || text.empty())
        return static_cast<UINT>(defaultValue);
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0') {
        char p = LowerAscii(text[i + 1]);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            i += 2;
        }
    }
    UINT result = 0;
    for (; i < text.size(); ++i) {
        char c = LowerAscii(text[i]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        if (digit >= base)
            break;
        result = result * base + digit;
    }
    return negative ? 0u - result : result;
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* fileName)
{
    // The flush writes out what the cache holds for the file; Windows reports it as zero.
    if (!section && !key && !value) {
        if (fileName) {
            const int err = FlushHeld(fileName, false);
            SetLastError(err == 0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_CANTWRITE));
            errno = err;
        }
        return FALSE;
    }
    if (!fileName || !*fileName || !section)
        return Fail(EINVAL);
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
        return Fail(EINVAL);
    if (key) {
        std::string_view k = Trim(key);
        if (std::strchr(key, '=') || (!k.empty() && (k.front() == '[' || k.front() == ';')))
            return Fail(EINVAL);
    }

    if (HoldWrite(fileName, section, key, value))
        return TRUE;
    HeldWrite w;
    w.section = section;
    if (key)
        w.key = key;
    if (value)
        w.value = value;
    if (int err = WriteThrough(fileName, {w}); err != 0)
        return Fail(err);
    return TRUE;
}

CProfileCache::CProfileCache(const char* fileName) : m_fileName(fileName ? fileName : "")
{
    if (m_fileName.empty())
        return;
    std::lock_guard<std::mutex> guard(g_heldLock);
    HeldFile* held = FindHeldNoLock(m_fileName.c_str());
    if (!held) {
        g_heldFiles.push_back(HeldFile{m_fileName, 0, {}});
        held = &g_heldFiles.back();
    }
    ++held->holders;
    m_holding = true;
}

CProfileCache::~CProfileCache() { (void)Flush(); }

BOOL CProfileCache::Flush()
{
    if (!m_holding)
        return TRUE;
    m_holding = false;
    if (int err = FlushHeld(m_fileName.c_str(), true); err != 0)
        return Fail(err);
    return TRUE;
}

namespace winfile {

int ReplaceAtomically(const std::string& path, const std::string& contents, mode_t mode, bool keepOwner,
                      uid_t uid, gid_t gid)
{
    std::string dir = Dirname(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && keepOwner && (uid != ::geteuid() || gid != ::getegid())) {
        // Only possible for a privileged process or a group the user belongs to; a failure
        // leaves the file owned by the writer, which still keeps it readable by the writer.
        if (::fchown(fd, uid, gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        }
    }
    size_t done = 0;
    while (err == 0 && done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else
            done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

mode_t DefaultFileMode()
{
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

int ReadAll(int fd, std::string& data, off_t limit)
{
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        data.append(chunk, static_cast<size_t>(n));
        if (static_cast<off_t>(data.size()) > limit)
            return EFBIG;
    }
}

bool IsReadOnly(const std::string& path, const struct stat& st)
{
    return (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

}  // namespace winfile
