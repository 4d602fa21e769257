/*
 * Wraps the dlopen family in Windows-style library calls and supplies the UTF-8/UTF-16 conversions
 * and path joining that go with them. A wide library name is turned into UTF-8 and then takes the
 * same route as a narrow one; the handle that comes back serves symbol lookup until it is
 * released. Load and lookup failures return null and leave a code in the calling thread's last
 * error, which success does not reset.
 */
#include "win/library.h"

#include "win/lasterror.h"

#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool IsFile(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// RTLD_NOW resolves undefined functions during the load, so a missing one fails here and not at
// its first call.
HMODULE Open(const std::string& path)
{
    // RTLD_LOCAL: a library's symbols never stand in for another's.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Expects a valid code point, which its caller ensures. Example: 0xE9 takes the two-byte branch
// and gives C3 A9.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text)
{
    std::u16string out;
    // Enough for any input: no byte yields more than one UTF-16 unit, and four-byte sequences
    // yield two.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            bool ok = i + len <= text.size();
            // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths
            // 2, 3 and 4.
            char32_t v = b & (0x7F >> len);
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto t = static_cast<unsigned char>(text[i + k]);
                ok = (t & 0xC0) == 0x80;
                v = (v << 6) | (t & 0x3F);
            }
            // Smallest value allowed per length, which rejects overlong forms: C0 80 decodes to 0,
            // below 0x80.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                c = v;
            } else {
                // Skip just the lead byte, so a valid character after a broken sequence survives:
                // E2 82 41 gives U+FFFD twice, then "A".
                len = 1;
            }
        }
        if (c >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}

std::string WideToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no UTF-8 form and becomes U+FFFD.
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::size_t WideLength(const WCHAR* text)
{
    std::size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0)
            ++n;
    return n;
}

HMODULE LoadLibrary(const char* fileName)
{
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE module = nullptr;
    if (std::strchr(fileName, '/') != nullptr) {
        module = Open(fileName);
    } else {
        // The program's own folder first, as Windows does; then the loader's search.
        const std::string beside = ModuleFolder() + fileName;
        // The name was appended without a separator, so ModuleFolder() has to end in one. If this
        // file is absent or fails to load, the loader's search still gets its turn.
        if (IsFile(beside))
            module = Open(beside);
        if (module == nullptr)
            module = Open(fileName);
    }
    if (module == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

HMODULE LoadLibraryW(const WCHAR* fileName)
{
    if (fileName == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::string name = WideToUtf8(std::u16string_view(fileName, WideLength(fileName)));
    return LoadLibrary(name.c_str());
}

FARPROC GetProcAddress(HMODULE module, const char* procName)
{
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* address = ::dlsym(module, procName);
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ::dlclose(module) == 0 ? TRUE : FALSE;
}

// dest needs room for MAX_PATH units and must not overlap dir or file, because it is cleared
// before they are read. On failure it stays an empty string.
WCHAR* PathCombineW(WCHAR* dest, const WCHAR* dir, const WCHAR* file)
{
    if (dest == nullptr)
        return nullptr;
    dest[0] = 0;
    if (dir == nullptr && file == nullptr)
        return nullptr;
    std::u16string joined;
    const std::u16string_view d(dir != nullptr ? dir : u"", WideLength(dir));
    const std::u16string_view f(file != nullptr ? file : u"", WideLength(file));
    // An absolute file replaces dir entirely.
    if (!f.empty() && f.front() == u'/') {
        joined = f;
    } else {
        joined = d;
        if (!joined.empty() && !f.empty() && joined.back() != u'/')
            joined += u'/';
        joined += f;
    }
    // MAX_PATH includes the terminating zero, so the longest result is MAX_PATH - 1 units.
    if (joined.size() >= MAX_PATH)
        return nullptr;
    std::memcpy(dest, joined.c_str(), (joined.size() + 1) * sizeof(WCHAR));
    return dest;
}
