// Version resources: the block's layout, reading it from stamped files, and blocks and files
// that hold no sound resource.
#include "win/hresult.h"
#include "win/lasterror.h"
#include "win/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Asks for the size first, then fills a buffer of exactly that size. An empty vector means the
// size call returned zero, so callers assert that the result is not empty before they query it.
std::vector<unsigned char> ReadFileInfo(const char* path)
{
    // Starts at a non-zero value so that the check below proves the call itself wrote zero.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSize(path, &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    EXPECT_TRUE(GetFileVersionInfo(path, handle, size, data.data()));
    return data;
}

// Does for a block in memory what ReadFileInfo does for a file. Empty means the block was refused
// at the size step; once a size has been given, filling must succeed, however damaged the nodes
// below the root are.
std::vector<unsigned char> ReadyBlock(const std::vector<unsigned char>& raw)
{
    const DWORD size = GetVersionInfoSizeFromBlock(raw.data(), raw.size());
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    EXPECT_TRUE(GetVersionInfoFromBlock(raw.data(), raw.size(), size, data.data()));
    return data;
}

// ---- the layout --------------------------------------------------------------------------------

TEST(VersionBlock, IsLaidOutAsWindowsLaysItOut)
{
    // One short string keeps the offsets easy to work out by hand: the root is at 0, its first
    // child at 92 and the string table at 128.
    const VersionStringEntry strings[] = {{u"CompanyName", u"Marlo"}};
    VersionResourceFields fields;
    fields.fileVersionMS = VersionMS(5, 8);
    fields.fileVersionLS = VersionLS(3, 7);
    fields.strings = strings;
    fields.stringCount = 1;
    const std::vector<unsigned char> b = BuildVersionResource(fields);
    // Reads a 16-bit little-endian value at a byte offset. The result is an int, hence the cast
    // where it is compared with a size.
    auto word = [&](std::size_t at) { return b[at] | (b[at + 1] << 8); };

    EXPECT_EQ(static_cast<std::size_t>(word(0)), b.size()); // wLength
    EXPECT_EQ(word(2), 52);                                  // wValueLength
    EXPECT_EQ(word(4), 0);                                   // wType: binary
    // The key follows three 16-bit header words, so it starts at byte 6. Its 15 characters take 30
    // bytes and the terminator sits at 36.
    const std::u16string key = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(word(6 + 2 * i), key[i]);
    EXPECT_EQ(word(6 + 2 * key.size()), 0);
    // Key ends at 38, padded to 40: the fixed block.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 40, b.begin() + 44),
              (std::vector<unsigned char>{0xBD, 0x04, 0xEF, 0xFE}));
    // The fixed block starts at 40 and this field lies 8 bytes into it. VersionMS(5, 8) puts 5 in
    // the high word, which little-endian order stores second, at 50.
    EXPECT_EQ(word(48), 8); // dwFileVersionMS low word: minor
    EXPECT_EQ(word(50), 5);
    // The first child follows the 52 bytes: "StringFileInfo", text.
    EXPECT_EQ(word(92 + 4), 1);
    EXPECT_EQ(word(92 + 6), u'S');
    // The table key is the translation in hex, as the resource compiler writes it.
    const std::size_t table = 92 + 36;
    // No translation is set in the fields above, so this key also pins down the default one.
    const std::u16string tableKey = u"040904B0";
    for (std::size_t i = 0; i < tableKey.size(); ++i)
        EXPECT_EQ(word(table + 6 + 2 * i), tableKey[i]);
    // Every node's length stays inside its parent and nodes start on 32 bits.
    EXPECT_EQ(b.size() % 4, 0u);
    // The child's length counts from its own start at 92, so only the bytes from there to the end
    // are available to it.
    EXPECT_LE(static_cast<std::size_t>(word(92)), b.size() - 92);
}

TEST(VersionBlock, BuildsAtCompileTime)
{
    constexpr VersionResourceFields fields{VersionMS(1, 2), VersionLS(3, 4), 0, 0, 0x04070000, VFT_APP};
    constexpr std::size_t size = VersionResourceSize(fields);
    // The size is a template argument and must itself be a constant, so it is computed in a
    // separate step before the block is built.
    constexpr auto block = BuildVersionResource<size>(fields);
    // Checks the low byte of the root length and the first signature byte during compilation; the
    // comparison below covers every byte against the runtime overload.
    static_assert(block[0] == (size & 0xFF) && block[40] == 0xBD);
    const std::vector<unsigned char> runtime = BuildVersionResource(fields);
    EXPECT_EQ(std::vector<unsigned char>(block.begin(), block.end()), runtime);
}

// ---- reading a stamped file -----------------------------------------------------------------------

struct QueryCase
{
    const char* name;
    const char* subBlock;
    const char* text; // expected UTF-8 value, null when the query must fail
};

class StampedFile : public ::testing::TestWithParam<QueryCase>
{
};

TEST_P(StampedFile, AnswersStringQueries)
{
    const QueryCase& c = GetParam();
    const std::vector<unsigned char> data = ReadFileInfo(STAMPED_LIBRARY);
    ASSERT_FALSE(data.empty());
    void* value = nullptr;
    UINT len = 0;
    const BOOL ok = VerQueryValue(data.data(), c.subBlock, &value, &len);
    if (!c.text) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(static_cast<const char*>(value), c.text);
    EXPECT_EQ(len, std::strlen(c.text) + 1);
}

// The successful cases show that key case is ignored; the failing ones show that a name must match
// in full and that another translation is not used as a fallback. The case names become test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Version, StampedFile,
    ::testing::Values(
        QueryCase{"LowerCaseHex", "\\StringFileInfo\\040904b0\\CompanyName", "Marlo Sorvanic"},
        QueryCase{"UpperCaseHex", "\\StringFileInfo\\040904B0\\CompanyName", "Marlo Sorvanic"},
        QueryCase{"NamesWithoutCase", "\\stringfileinfo\\040904B0\\COMPANYNAME", "Marlo Sorvanic"},
        QueryCase{"NonAsciiText", "\\StringFileInfo\\040904b0\\LegalCopyright", "\u00A9 2026 Marlo Sorvanic"},
        QueryCase{"QuotesBackslashAndSurrogatePair", "\\StringFileInfo\\040904b0\\Comments",
                  "quotes \" and back\\slash, wide \U0001D11E"},
        QueryCase{"EmptyValue", "\\StringFileInfo\\040904b0\\Empty", ""},
        QueryCase{"UnknownName", "\\StringFileInfo\\040904b0\\ProductName", nullptr},
        QueryCase{"OtherTranslation", "\\StringFileInfo\\04070000\\CompanyName", nullptr},
        QueryCase{"NamePrefixOnly", "\\StringFileInfo\\040904b0\\Company", nullptr},
        QueryCase{"UnknownBlock", "\\VarFileInfo\\Nothing", nullptr}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(Version, StampedFileHasFixedInfoAndTranslation)
{
    const std::vector<unsigned char> data = ReadFileInfo(STAMPED_LIBRARY);
    ASSERT_FALSE(data.empty());
    void* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValue(data.data(), "\\", &value, &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    // Copying the bytes out avoids relying on the alignment of the returned pointer.
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00020001u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00040009u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00020001u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
    EXPECT_EQ(fixed.dwFileType, VFT_DLL);

    ASSERT_TRUE(VerQueryValue(data.data(), "\\VarFileInfo\\Translation", &value, &len));
    ASSERT_EQ(len, 4u);
    WORD pair[2];
    std::memcpy(pair, value, sizeof pair);
    EXPECT_EQ(pair[0], 0x0409); // language
    EXPECT_EQ(pair[1], 0x04B0); // code page
}

TEST(Version, BufferMustHoldTheWholeResource)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSize(STAMPED_LIBRARY, &handle);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    // Clears the thread's error code so that a value left by an earlier call cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfo(STAMPED_LIBRARY, handle, size - 1, data.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(GetFileVersionInfo(STAMPED_LIBRARY, handle, size, data.data()));
}

// ---- files without a resource -----------------------------------------------------------------------

struct NoResourceCase
{
    const char* name;
    // An absolute path is used as it stands, any other is taken below the home folder, and an
    // empty one stands for a null pointer.
    std::string path;
    LONG error;
};

class FileWithoutResource : public ::testing::TestWithParam<NoResourceCase>
{
};

TEST_P(FileWithoutResource, GivesSizeZeroAndFalse)
{
    const NoResourceCase& c = GetParam();
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
    {
        // Each stream is a temporary that is destroyed at the end of its statement, so the file is
        // flushed and closed before it is examined.
        std::ofstream(home + "/not-elf.txt") << "just text, no ELF header\n";
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // escape.
        std::ofstream(home + "/short.bin") << "\x7f" "EL";
    }
    const std::string path = c.path.empty() || c.path[0] == '/' ? c.path : home + "/" + c.path;
    SetLastError(0);
    // A non-zero start shows that the handle is cleared on failure too.
    DWORD handle = 7;
    EXPECT_EQ(GetFileVersionInfoSize(c.path.empty() ? nullptr : path.c_str(), &handle), 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    std::vector<unsigned char> data(4096, 0xCC);
    EXPECT_FALSE(GetFileVersionInfo(c.path.empty() ? nullptr : path.c_str(), 0, 4096, data.data()));
}

INSTANTIATE_TEST_SUITE_P(
    Version, FileWithoutResource,
    ::testing::Values(NoResourceCase{"LibraryWithoutSection", PLAIN_LIBRARY, ERROR_RESOURCE_TYPE_NOT_FOUND},
                      NoResourceCase{"MissingFile", "no-such-file.so", ERROR_FILE_NOT_FOUND},
                      NoResourceCase{"TextFile", "not-elf.txt", ERROR_BAD_FORMAT},
                      NoResourceCase{"TruncatedElfHeader", "short.bin", ERROR_BAD_FORMAT},
                      NoResourceCase{"Directory", "/", ERROR_BAD_FORMAT},
                      NoResourceCase{"NullName", "", ERROR_FILE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NoResourceCase>& info) { return std::string(info.param.name); });

// ---- unsound blocks -----------------------------------------------------------------------------

std::vector<unsigned char> SoundBlock()
{
    static const VersionStringEntry strings[] = {{u"CompanyName", u"Marlo"}};
    VersionResourceFields fields;
    fields.fileVersionMS = VersionMS(5, 8);
    fields.strings = strings;
    fields.stringCount = 1;
    // The offsets in the damage cases depend on this exact content: nodes start at 0, 92, 128 and
    // 152. Changing the strings or their order can move the damage to other fields.
    return BuildVersionResource(fields);
}

struct DamageCase
{
    const char* name;
    std::size_t offset; // byte to overwrite; the string table's node starts at 128
    std::vector<unsigned char> bytes;
    bool readable; // GetVersionInfoSizeFromBlock still accepts it
};

class DamagedBlock : public ::testing::TestWithParam<DamageCase>
{
};

// Damage to the root must make the block unreadable as a whole. Damage further down leaves it
// readable, but the lookup of CompanyName has to pass through the broken node and must fail.
TEST_P(DamagedBlock, IsRefusedOrAnswersWithoutReadingOutside)
{
    const DamageCase& c = GetParam();
    std::vector<unsigned char> raw = SoundBlock();
    ASSERT_LE(c.offset + c.bytes.size(), raw.size());
    std::copy(c.bytes.begin(), c.bytes.end(), raw.begin() + static_cast<std::ptrdiff_t>(c.offset));
    const std::vector<unsigned char> data = ReadyBlock(raw);
    EXPECT_EQ(!data.empty(), c.readable);
    if (data.empty())
        return;
    void* value = nullptr;
    UINT len = 0;
    EXPECT_FALSE(VerQueryValue(data.data(), "\\StringFileInfo\\040904b0\\CompanyName", &value, &len));
}

// Lengths are written low byte first. A root length of 36 stops just before the key's terminator,
// 4 is less than a node's own 6-byte header, and 152 + 2 is the value length of the CompanyName
// node, set to 255.
INSTANTIATE_TEST_SUITE_P(
    Version, DamagedBlock,
    ::testing::Values(DamageCase{"RootLengthZero", 0, {0, 0}, false},
                      DamageCase{"RootLongerThanData", 0, {0xFF, 0xFF}, false},
                      DamageCase{"OtherRootKey", 6, {'X', 0}, false},
                      DamageCase{"RootKeyWithoutEnd", 0, {36, 0}, false},
                      DamageCase{"StringFileInfoOverrunsRoot", 92, {0xFF, 0x7F}, true},
                      DamageCase{"StringTableTooShort", 128, {4, 0}, true},
                      DamageCase{"StringValueOverrunsItsNode", 152 + 2, {0xFF, 0}, true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Random damage anywhere in a block: every query either answers from inside the buffer or
// fails (the sanitizer builds catch a read outside).
TEST(Version, RandomDamageNeverReadsOutside)
{
    const std::vector<unsigned char> sound = SoundBlock();
    // The queries stop at different depths: the root value, the translation, a string, and the
    // inner nodes on the way to it.
    const char* queries[] = {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\CompanyName",
                             "\\StringFileInfo", "\\StringFileInfo\\040904b0"};
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 20000; ++round) {
        std::vector<unsigned char> raw = sound;
        // One to four writes; they may hit the same byte or store the value already there, so a
        // round can leave the block unchanged.
        const int hits = 1 + static_cast<int>(rng() % 4);
        for (int h = 0; h < hits; ++h)
            raw[rng() % raw.size()] = static_cast<unsigned char>(rng());
        const std::vector<unsigned char> data = ReadyBlock(raw);
        if (data.empty())
            continue;
        for (const char* q : queries) {
            void* value = nullptr;
            UINT len = 0;
            // Either outcome is accepted. Only an answer with a length has its range checked, from
            // its first byte to one past its last.
            if (VerQueryValue(data.data(), q, &value, &len) && len > 0) {
                const auto* p = static_cast<const unsigned char*>(value);
                ASSERT_GE(p, data.data());
                ASSERT_LE(p + len, data.data() + data.size());
            }
        }
    }
}

TEST(Version, FixedBlockWithoutSignatureIsNoFixedBlock)
{
    std::vector<unsigned char> raw = SoundBlock();
    // Byte 40 is the lowest byte of the signature, 0xBD in a sound block. The root's length and
    // key stay intact, so the block is still accepted and only the root query fails, while the
    // strings remain reachable.
    raw[40] = 0;
    const std::vector<unsigned char> data = ReadyBlock(raw);
    ASSERT_FALSE(data.empty());
    void* value = nullptr;
    UINT len = 0;
    EXPECT_FALSE(VerQueryValue(data.data(), "\\", &value, &len));
    EXPECT_TRUE(VerQueryValue(data.data(), "\\StringFileInfo\\040904b0\\CompanyName", &value, &len));
}

} // namespace
