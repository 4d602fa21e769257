// Version resources read from the ELF section ".bexor.version" with libelf.
//
// A reading buffer is the block itself, padded to 32 bits, then the tag "BXU8" and a UTF-8
// area: the text value at block offset o is copied to area offset 2 * o. UTF-8 never needs
// more than twice the bytes of the UTF-16 it comes from, so the copies never overlap.
#include "win/version.h"

#include "win/hresult.h"
#include "win/lasterror.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr char kSectionName[] = ".bexor.version";
// Marks where the UTF-8 area begins. GetVersionInfoFromBlock writes it and VerQueryValue compares
// it before handing out any text.
constexpr unsigned char kMirrorTag[4] = {'B', 'X', 'U', '8'};
// Three 16-bit words come before the key: length, value length and type.
constexpr std::size_t kHeader = 6;

// Rounds up to a multiple of 4, so 30 becomes 32 and 32 stays 32. It is applied to offsets from
// the block's start, not to addresses, so padding does not depend on where the buffer lies.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Builds the little-endian word byte by byte, so p needs no alignment and the host's byte order
// does not matter.
unsigned Rd16(const unsigned char* p) { return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8); }

// One node of a block; offsets are from the start of the block.
struct Node
{
    std::size_t start = 0;
    std::size_t end = 0; // start + wLength
    unsigned valueLength = 0;
    unsigned type = 0;
    std::size_t key = 0;
    std::size_t keyChars = 0;
    std::size_t value = 0;
    std::size_t valueBytes = 0;
    std::size_t children = 0;
};

// Reads the node at offset at and fills n, or returns false when its length, key or value does not
// fit. limit is the end of the enclosing node or block, so a child cannot reach past its parent.
// For a "Translation" node at 0, the key starts at 6, its NUL is at 28, the value at Align4(30) =
// 32, and with 4 value bytes the children would start at 36.
bool ParseNode(const unsigned char* b, std::size_t limit, std::size_t at, Node& n)
{
    if (at + kHeader > limit)
        return false;
    const unsigned length = Rd16(b + at);
    // The lower bound also guarantees that end lies beyond start, which ForEachChild needs to move
    // forward.
    if (length < kHeader || at + length > limit)
        return false;
    n.start = at;
    n.end = at + length;
    n.valueLength = Rd16(b + at + 2);
    n.type = Rd16(b + at + 4);
    n.key = at + kHeader;
    std::size_t p = n.key;
    for (;;) {
        if (p + 2 > n.end)
            return false; // key without its NUL
        if (Rd16(b + p) == 0)
            break;
        p += 2;
    }
    n.keyChars = (p - n.key) / 2;
    n.value = Align4(p + 2);
    // Text nodes count their value in 16-bit units, others in bytes: "abc" with its NUL has length
    // 4 and takes 8 bytes.
    n.valueBytes = n.type == 1 ? std::size_t{n.valueLength} * 2 : n.valueLength;
    if (n.valueBytes > 0 && n.value + n.valueBytes > n.end)
        return false;
    // A node with no value may end right after its key, before the padding. Pulling the offset
    // back to end keeps it inside the node and leaves no room for children.
    if (n.value > n.end)
        n.value = n.end;
    n.children = std::min(Align4(n.value + n.valueBytes), n.end);
    return true;
}

// Calls f for the direct children in block order until f returns false, a child fails to parse or
// no full header fits. A malformed child ends the walk quietly, hiding the siblings after it.
template <typename F>
void ForEachChild(const unsigned char* b, const Node& parent, F&& f)
{
    std::size_t at = parent.children;
    while (at + kHeader <= parent.end) {
        Node child;
        if (!ParseNode(b, parent.end, at, child))
            return;
        if (!f(child))
            return;
        // A node's length leaves out the padding after it, so a child ending at 34 is followed by
        // one at 36.
        at = Align4(child.end);
    }
}

// Folds ASCII letters only; other characters have to match exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Decodes UTF-8 (bad bytes count as themselves, enough for names).
std::u16string FromUtf8(std::string_view s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned cp = c;
        std::size_t n = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12)
                 | ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6)
                 | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6)
                 | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            n = 2;
        }
        // Code points above the 16-bit range become a surrogate pair, as in the block's keys:
        // 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

bool KeyEquals(const unsigned char* b, const Node& n, const std::u16string& name)
{
    if (n.keyChars != name.size())
        return false;
    for (std::size_t i = 0; i < n.keyChars; ++i)
        if (FoldAscii(static_cast<char16_t>(Rd16(b + n.key + 2 * i))) != FoldAscii(name[i]))
            return false;
    return true;
}

// Writes the UTF-8 form of the text value of n (stopping at its NUL) to out, with a NUL.
void CopyTextAsUtf8(const unsigned char* b, const Node& n, unsigned char* out)
{
    std::size_t o = 0;
    const std::size_t units = n.valueLength;
    for (std::size_t i = 0; i < units; ++i) {
        unsigned cp = Rd16(b + n.value + 2 * i);
        if (cp == 0)
            break;
        // Joins a high surrogate with the low one after it. The bound on i keeps the lookahead
        // within the value, and a surrogate without its partner is encoded alone as three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
            const unsigned lo = Rd16(b + n.value + 2 * (i + 1));
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out[o++] = static_cast<unsigned char>(cp);
        } else if (cp < 0x800) {
            out[o++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[o++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else {
            out[o++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
    }
    out[o] = 0;
}

// Copies the text of n and, recursively, of its descendants. The factor 2 on the value offset must
// match the one in VerQueryValue, which finds the copy by computing the same position.
void MirrorTexts(const unsigned char* b, const Node& n, unsigned char* area)
{
    if (n.type == 1)
        CopyTextAsUtf8(b, n, area + 2 * n.value);
    ForEachChild(b, n, [&](const Node& child) {
        MirrorTexts(b, child, area);
        return true;
    });
}

// The length of the root node when raw starts with a sound VS_VERSIONINFO, else 0.
std::size_t RootLength(const unsigned char* raw, std::size_t rawLen)
{
    // The length comes from a 16-bit field, so the result is at most 65535, and rawLen may be
    // larger than it.
    Node root;
    if (!raw || !ParseNode(raw, rawLen, 0, root))
        return 0;
    if (!KeyEquals(raw, root, u"VS_VERSION_INFO"))
        return 0;
    return root.end;
}

// Reads the section's bytes; the last error tells why when it cannot.
bool ReadVersionSection(const char* filename, std::string& out)
{
    static std::mutex elfMutex; // libelf's global state
    std::lock_guard lock(elfMutex);
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        SetLastError(ERROR_BAD_FORMAT);
        return false;
    }
    if (!filename) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return false;
    }
    bool found = false;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::size_t strIndex = 0;
    // The tests run in this order because each needs the one before: a descriptor, then an ELF
    // file, then the index of the section name table.
    if (!elf || elf_kind(elf) != ELF_K_ELF || elf_getshdrstrndx(elf, &strIndex) != 0) {
        SetLastError(ERROR_BAD_FORMAT);
    } else {
        Elf_Scn* scn = nullptr;
        // found is tested first, so the walk stops at the first matching section that has bytes;
        // an empty one is passed over.
        while (!found && (scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr shdr;
            // A NOBITS section occupies no bytes in the file, so there is nothing to read.
            if (!gelf_getshdr(scn, &shdr) || shdr.sh_type == SHT_NOBITS)
                continue;
            const char* name = elf_strptr(elf, strIndex, shdr.sh_name);
            if (!name || std::strcmp(name, kSectionName) != 0)
                continue;
            out.clear();
            Elf_Data* data = nullptr;
            // libelf may hand out a section in several pieces. They are appended to out because
            // their buffers belong to elf and go away with elf_end.
            while ((data = elf_getdata(scn, data)) != nullptr)
                if (data->d_buf && data->d_size)
                    out.append(static_cast<const char*>(data->d_buf), data->d_size);
            found = !out.empty();
        }
        if (!found)
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    if (elf)
        elf_end(elf);
    ::close(fd);
    return found;
}

} // namespace

DWORD GetVersionInfoSizeFromBlock(const void* raw, std::size_t rawLen)
{
    const std::size_t length = RootLength(static_cast<const unsigned char*>(raw), rawLen);
    if (length == 0)
        return 0;
    // Padded block, tag, then twice the block's length for the UTF-8 area. A block of 94 bytes
    // needs 96 + 4 + 188 = 288.
    return static_cast<DWORD>(Align4(length) + sizeof kMirrorTag + 2 * length);
}

BOOL GetVersionInfoFromBlock(const void* raw, std::size_t rawLen, DWORD len, void* data)
{
    const auto* b = static_cast<const unsigned char*>(raw);
    const std::size_t length = RootLength(b, rawLen);
    const DWORD needed = GetVersionInfoSizeFromBlock(raw, rawLen);
    // A null data is reported with the same error as an unusable block, before len is looked at.
    if (length == 0 || !data) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    if (len < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<unsigned char*>(data);
    // Zeroes the padding before the tag and the parts of the UTF-8 area that no text fills.
    std::memset(out, 0, needed);
    // Copies only the root node; bytes of the section after it are dropped.
    std::memcpy(out, b, length);
    unsigned char* tag = out + Align4(length);
    std::memcpy(tag, kMirrorTag, sizeof kMirrorTag);
    Node root;
    // The result can be ignored: RootLength has already parsed these same bytes, and length is
    // exactly the root's end.
    ParseNode(out, length, 0, root);
    MirrorTexts(out, root, tag + sizeof kMirrorTag);
    return TRUE;
}

DWORD GetFileVersionInfoSize(const char* filename, DWORD* handle)
{
    // Set first, so the handle is 0 on failure too.
    if (handle)
        *handle = 0;
    std::string section;
    if (!ReadVersionSection(filename, section))
        return 0;
    const DWORD size = GetVersionInfoSizeFromBlock(section.data(), section.size());
    // ReadVersionSection sets the last error for its own failures; this covers a section that was
    // read but holds no valid root.
    if (size == 0)
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return size;
}

BOOL GetFileVersionInfo(const char* filename, DWORD /*handle*/, DWORD len, void* data)
{
    // The file is read again here; nothing is kept from GetFileVersionInfoSize, so len is checked
    // against the section as it is now.
    std::string section;
    if (!ReadVersionSection(filename, section))
        return FALSE;
    return GetVersionInfoFromBlock(section.data(), section.size(), len, data);
}

// Walks down from the root one path component at a time, then returns a pointer into block
// according to the kind of node reached. The result lives only as long as the caller's buffer.
// Failure is told by FALSE alone; the last error is not set.
BOOL VerQueryValue(const void* block, const char* subBlock, void** buffer, UINT* len)
{
    if (!block || !subBlock || !buffer || !len)
        return FALSE;
    const auto* b = static_cast<const unsigned char*>(block);
    // The buffer came from GetFileVersionInfo: the root's length bounds every node.
    const std::size_t length = Rd16(b);
    Node node;
    if (!ParseNode(b, length, 0, node))
        return FALSE;

    std::string_view path(subBlock);
    // An empty path, or one of backslashes only, asks for the root's fixed information.
    const bool root = path.find_first_not_of('\\') == std::string_view::npos;
    while (!path.empty()) {
        // Skips leading and repeated backslashes, so they do not form empty names.
        const std::size_t skip = path.find_first_not_of('\\');
        if (skip == std::string_view::npos)
            break;
        path.remove_prefix(skip);
        const std::size_t cut = path.find('\\');
        const std::u16string name = FromUtf8(path.substr(0, cut));
        path.remove_prefix(cut == std::string_view::npos ? path.size() : cut);
        bool found = false;
        ForEachChild(b, node, [&](const Node& child) {
            if (!KeyEquals(b, child, name))
                return true;
            // node is also the parent that ForEachChild is walking by reference, so the callback
            // must stop the walk right after this assignment. The first of several children with
            // the same name wins.
            node = child;
            found = true;
            return false;
        });
        if (!found)
            return FALSE;
    }

    if (root) {
        VS_FIXEDFILEINFO fixed;
        // The size is checked before the copy, and the signature is read from the copy because the
        // bytes in the block may not be aligned for the struct.
        if (node.valueLength != sizeof fixed)
            return FALSE;
        std::memcpy(&fixed, b + node.value, sizeof fixed);
        if (fixed.dwSignature != VS_FFI_SIGNATURE)
            return FALSE;
        *buffer = const_cast<unsigned char*>(b + node.value);
        *len = sizeof fixed;
        return TRUE;
    }
    if (node.type == 1) {
        const unsigned char* tag = b + Align4(length);
        if (std::memcmp(tag, kMirrorTag, sizeof kMirrorTag) != 0)
            return FALSE;
        // Mirrors the placement in MirrorTexts: a value at block offset 100 is found 200 bytes
        // after the tag. The length is then counted in UTF-8 bytes, so a lone "é" gives 3 with its
        // NUL, while a text node without a value, such as "StringFileInfo", gives 0.
        auto* text = const_cast<unsigned char*>(tag + sizeof kMirrorTag + 2 * node.value);
        *buffer = text;
        *len = node.valueLength == 0 ? 0 : static_cast<UINT>(std::strlen(reinterpret_cast<char*>(text)) + 1);
        return TRUE;
    }
    *buffer = const_cast<unsigned char*>(b + node.value);
    *len = node.valueLength;
    return TRUE;
}

std::vector<unsigned char> BuildVersionResource(const VersionResourceFields& fields)
{
    // One pass of WriteBlock without a buffer measures, and the second fills. Both must see the
    // same fields, or the size would not fit the content.
    std::vector<unsigned char> block(VersionResourceSize(fields));
    version_detail::BlockWriter w(block.data(), block.size());
    version_detail::WriteBlock(w, fields);
    return block;
}
