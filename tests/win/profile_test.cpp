// Settings files: reads, lists, integers and writes with Windows semantics, and files that are
// never lost.
#include "win/hresult.h"
#include "win/lasterror.h"
#include "win/profile.h"

#include "win/winfile_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

using namespace winfile_test;

namespace {

// Tests for the settings-file functions, run against a real file in a folder of the test's own.
// The fixture holds the folder and file path, and three parameterized fixtures derived from it run
// tables of string reads, integer reads and writes. The other tests cover buffer limits, refused
// writes, replacement of the file, and the cache that holds writes until a flush. The usual path
// is to put raw bytes in the file, make the call, then compare the result, errno, last error and
// the file's bytes. Listing the folder afterwards shows a stray temporary file or a file created
// by mistake.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestDir("profile");
        // A fatal failure in SetUp keeps the test body from running, so no test works on
        // "/Bexor.ini" at the root when the folder could not be made.
        ASSERT_FALSE(m_dir.empty());
        m_file = m_dir + "/Bexor.ini";
    }
    void TearDown() override { RemoveTree(m_dir); }

    // Reads through a buffer that is 16 bytes larger than the size it announces and filled with
    // '#', so a write past the end is seen. A null key asks for a name list, and the returned
    // string then holds embedded NULs.
    std::string Get(const char* section, const char* key, const char* def = "", DWORD size = 1024,
                    DWORD* ret = nullptr)
    {
        std::vector<char> buf(size + 16, '#');
        DWORD n = GetPrivateProfileString(section, key, def, buf.data(), size, m_file.c_str());
        if (ret)
            *ret = n;
        // Nothing beyond the given size is touched.
        for (size_t i = size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
        // Built from the returned count and not from the terminator, so a wrong count makes the
        // caller's comparison fail.
        return std::string(buf.data(), n);
    }

    std::string m_dir;
    std::string m_file;
};

// One lookup in a file holding text. A null def is allowed, but expected must be a string because
// the test measures it with strlen. The file text is a C string too, so a row cannot contain a NUL
// byte.
struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* def;
    const char* expected;
};

class ProfileReadTest : public ProfileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileReadTest, ReadsAsWindows)
{
    const ReadCase& c = GetParam();
    WriteFile(m_file, c.text);
    DWORD n = 0;
    // The '#' fill means that the string comparison below also fails if no terminating NUL was
    // written.
    std::vector<char> buf(256, '#');
    n = GetPrivateProfileString(c.section, c.key, c.def, buf.data(), 256, m_file.c_str());
    EXPECT_EQ(std::string(buf.data()), c.expected);
    EXPECT_EQ(n, std::strlen(c.expected));
}

// The search stops at the first section that matches without regard to case: in
// LaterDuplicateSectionIsNotSearched, j stands only in the second [a], so the default d comes
// back. Blanks outside quotes are trimmed and one matching pair of quotes is removed, which is how
// k="  x  " keeps its inner blanks. A key present with nothing after the equals sign counts as
// found and gives an empty string.
const ReadCase kReadCases[] = {
    {"SectionAndKeyIgnoreCase", "[Sec]\nKey=val\n", "sEC", "kEY", "d", "val"},
    {"FirstSectionWins", "[A]\nk=1\n[a]\nk=2\nj=3\n", "A", "k", "d", "1"},
    {"LaterDuplicateSectionIsNotSearched", "[A]\nk=1\n[a]\nj=3\n", "A", "j", "d", "d"},
    {"FirstKeyWins", "[A]\nk=1\nK=2\n", "A", "k", "d", "1"},
    {"BlanksAroundNamesAndValuesTrimmed", "[ A ]\n \t k  =  v w \t\n", "A", "k", "d", "v w"},
    {"BlanksAroundRequestedNamesIgnored", "[A]\nk=v\n", " A ", " k ", "d", "v"},
    {"DoubleQuotesRemoved", "[A]\nk=\"  x  \"\n", "A", "k", "d", "  x  "},
    {"SingleQuotesRemoved", "[A]\nk='y'\n", "A", "k", "d", "y"},
    {"UnpairedQuoteKept", "[A]\nk=\"x\n", "A", "k", "d", "\"x"},
    {"ValueWithEqualsSign", "[A]\nk=a=b\n", "A", "k", "d", "a=b"},
    {"MissingSectionGivesDefault", "[A]\nk=1\n", "B", "k", "def", "def"},
    {"MissingKeyGivesDefault", "[A]\nk=1\n", "A", "j", "def", "def"},
    {"EmptyValueIsEmptyNotDefault", "[A]\nk=\n", "A", "k", "def", ""},
    {"DefaultLosesTrailingBlanks", "", "A", "k", "abc  ", "abc"},
    {"NullDefaultIsEmpty", "", "A", "k", nullptr, ""},
    {"CommentIsNoKey", "[A]\n;k=1\n", "A", ";k", "d", "d"},
    {"KeysBeforeFirstSectionIgnored", "k=1\n[A]\n", "A", "k", "d", "d"},
    {"LineWithoutEqualsIgnored", "[A]\nk\nk=v\n", "A", "k", "d", "v"},
    {"CrLfLines", "[A]\r\nk=v\r\n", "A", "k", "d", "v"},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "d", "v"},
    {"HeaderWithComment", "[A] ; note\nk=v", "A", "k", "d", "v"},
    {"BracketInSectionName", "[a]b]\nk=v\n", "a]b", "k", "d", "v"},
    {"NonAsciiText", "[S\xC3\xA4k]\nschl\xC3\xBC\x73sel=w\xC3\xB6rt\n", "S\xC3\xA4k", "schl\xC3\xBC\x73sel", "d",
     "w\xC3\xB6rt"},
};

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, MissingFileGivesDefaultAndIsNotCreated)
{
    EXPECT_EQ(Get("A", "k", "dflt"), "dflt");
    EXPECT_EQ(GetPrivateProfileInt("A", "k", 42, m_file.c_str()), 42u);
    // Neither of the two reads above may leave a file behind.
    EXPECT_TRUE(ListDir(m_dir).empty());
}

TEST_F(ProfileTest, ValueIsCutToBufferSize)
{
    WriteFile(m_file, "[A]\nlong=" + std::string(1100, 'x') + "\nshort=abcde\n");
    DWORD n = 0;
    // 1100 characters do not fit in 1024 bytes: 1023 are copied, the last byte takes the NUL, and
    // the count leaves the NUL out.
    EXPECT_EQ(Get("A", "long", "", 1024, &n), std::string(1023, 'x'));
    EXPECT_EQ(n, 1023u);

    // "abcde" needs 6 bytes with its NUL. Size 6 holds it whole, size 5 drops the last letter, and
    // size 1 has room for the NUL alone.
    struct {
        DWORD size;
        const char* expected;
    } rows[] = {{6, "abcde"}, {5, "abcd"}, {2, "a"}, {1, ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(Get("A", "short", "", r.size, &n), r.expected) << "size " << r.size;
        EXPECT_EQ(n, std::strlen(r.expected)) << "size " << r.size;
    }
    // A default is cut by the same rule: 4 bytes hold "def" and the NUL.
    EXPECT_EQ(Get("A", "none", "default", 4, &n), "def");

    char untouched = '#';
    // With size 0 there is no room even for a terminator, so the buffer stays untouched.
    EXPECT_EQ(GetPrivateProfileString("A", "short", "", &untouched, 0, m_file.c_str()), 0u);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(GetPrivateProfileString("A", "short", "", nullptr, 10, m_file.c_str()), 0u);
}

TEST_F(ProfileTest, ListsSectionAndKeyNames)
{
    // The second [alpha] and the key X repeat earlier names in another case. The lists below
    // therefore show Alpha and x once, in their first spelling, and omit w, which stands only in
    // the second section.
    WriteFile(m_file, "; c\n[Alpha]\nx=1\n;c=3\ny=2\nX=4\n[Beta]\nz=1\n[alpha]\nw=1\n");
    struct {
        const char* section;
        DWORD size;
        std::string expected;  // the buffer up to and including the closing two NULs
        // The count leaves out the final NUL. "Alpha" and "Beta" with a NUL each take 6 + 5 = 11,
        // and the closing NUL makes 12, so size 12 fits exactly and still returns 11. One byte
        // less cuts the list and returns 11 - 2 = 9, which is how a caller tells a cut list from a
        // full one.
        DWORD ret;
    } rows[] = {
        {nullptr, 64, std::string("Alpha\0Beta\0\0", 12), 11},
        {nullptr, 12, std::string("Alpha\0Beta\0\0", 12), 11},
        {nullptr, 11, std::string("Alpha\0Bet\0\0", 11), 9},  // cut: last name, two NULs, size-2
        {nullptr, 8, std::string("Alpha\0\0\0", 8), 6},
        {nullptr, 2, std::string("\0\0", 2), 0},
        {"ALPHA", 64, std::string("x\0y\0\0", 5), 4},  // first section only, distinct names
        {"Beta", 3, std::string("z\0\0", 3), 2},
    };
    for (const auto& r : rows) {
        std::vector<char> buf(r.size + 4, '#');
        DWORD n = GetPrivateProfileString(r.section, nullptr, "d", buf.data(), r.size, m_file.c_str());
        EXPECT_EQ(n, r.ret) << (r.section ? r.section : "(sections)") << " size " << r.size;
        EXPECT_EQ(std::string(buf.data(), r.expected.size()), r.expected) << "size " << r.size;
        // The byte right behind the announced size must still be the filler.
        EXPECT_EQ(buf[r.size], '#');
    }
    // A key list of a missing section gives the default text, as a missing key does.
    EXPECT_EQ(Get("Gamma", nullptr, "none"), "none");
}

struct IntCase {
    const char* name;
    const char* text;  // null: key missing
    INT expected;
};

class ProfileIntTest : public ProfileTest, public ::testing::WithParamInterface<IntCase> {};

// Leading digits count, text without digits is 0 (not the default), an empty value or a
// missing key gives the default.
TEST_P(ProfileIntTest, ParsesAsWindows)
{
    const IntCase& c = GetParam();
    // A null text leaves the key out, while an empty one writes "k=". Both rows expect the default
    // 7.
    WriteFile(m_file, c.text ? std::string("[A]\nk=") + c.text + "\n" : std::string("[A]\n"));
    // The function returns an unsigned number, so the cast is needed for -5 to compare equal. The
    // section and key are asked for in the opposite case to the file's.
    EXPECT_EQ(static_cast<INT>(GetPrivateProfileInt("a", "K", 7, m_file.c_str())), c.expected);
}

// Arithmetic wraps at 32 bits: 99999999999 - 23 * 4294967296 = 1215752191. 65537 would come out as
// 1 if only 16 bits were kept. The quoted row shows that quotes are removed before the digits are
// read, and "Off" gives 0 because it has text but no digits.
const IntCase kIntCases[] = {
    {"DigitsThenLetters", "12abc", 12},
    {"WordIsZeroNotDefault", "Off", 0},
    {"Above16Bits", "65537", 65537},
    {"Negative", "-5", -5},
    {"Blanks", " 40000 ", 40000},
    {"PlusSign", "+8", 8},
    {"Quoted", "'42'", 42},
    {"HexPrefix", "0x1F", 31},
    {"WrapsAt32Bits", "99999999999", 1215752191},
    {"EmptyValueGivesDefault", "", 7},
    {"MissingKeyGivesDefault", nullptr, 7},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileIntTest, ::testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One write, with the file's bytes before and after. A null value deletes the key, and a null key
// as well deletes the whole section.
struct WriteCase {
    const char* name;
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;   // null: still no file
};

class ProfileWriteTest : public ProfileTest, public ::testing::WithParamInterface<WriteCase> {};

// Only the lines concerned change; everything else stays byte for byte.
TEST_P(ProfileWriteTest, ChangesOnlyItsLines)
{
    const WriteCase& c = GetParam();
    if (c.before)
        WriteFile(m_file, c.before);
    // TRUE is expected in rows with nothing to do too, such as deleting from a file that does not
    // exist.
    EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, m_file.c_str()), TRUE);
    if (c.after)
        EXPECT_EQ(ReadFile(m_file), c.after);
    else
        EXPECT_TRUE(ListDir(m_dir).empty());
}

// A new key goes after the section's last key, ahead of the blank line and comment that lead to
// the next section, and takes the file's line ending. A write touches only the first of duplicate
// sections, while deleting a section removes each copy. SameValueLeavesFile compares the value as
// read, so "k=1 " already counts as 1 and its trailing blank stays.
const WriteCase kWriteCases[] = {
    {"CreatesFile", nullptr, "Bexor", "REGDONE", "1", "[Bexor]\nREGDONE=1\n"},
    {"ReplacesValueKeepsRest", "; top\n\n[A]\nk = 1\n\n[B]\nj=2\n", "a", "K", "5",
     "; top\n\n[A]\nk=5\n\n[B]\nj=2\n"},
    {"NewKeyAfterLastKey", "[A]\nk=1\n\n; about B\n[B]\n", "A", "n", "2", "[A]\nk=1\nn=2\n\n; about B\n[B]\n"},
    {"NewKeyInEmptySection", "[A]\n[B]\n", "A", "k", "1", "[A]\nk=1\n[B]\n"},
    {"NewSectionAfterUnterminatedLine", "[A]\nk=1", "B", "j", "2", "[A]\nk=1\n[B]\nj=2\n"},
    {"CrLfKept", "[A]\r\nk=1\r\n", "A", "n", "2", "[A]\r\nk=1\r\nn=2\r\n"},
    {"FirstOfDuplicateSections", "[A]\nk=1\n[A]\nj=2\n", "A", "j", "3", "[A]\nk=1\nj=3\n[A]\nj=2\n"},
    {"DeleteKey", "[A]\nk=1\nj=2\n", "A", "k", nullptr, "[A]\nj=2\n"},
    {"DeleteKeyRemovesEveryCopy", "[A]\nk=1\nK=2\n[B]\n", "A", "k", nullptr, "[A]\n[B]\n"},
    {"DeleteSectionWithItsLines", "[A]\nk=1\n; c\n[B]\nj=2\n[a]\nx=3\n", "A", nullptr, nullptr, "[B]\nj=2\n"},
    {"DeleteMissingKeyChangesNothing", "[A]\r\nk=1", "A", "x", nullptr, "[A]\r\nk=1"},
    {"DeleteInMissingFileCreatesNothing", nullptr, "A", "k", nullptr, nullptr},
    {"SameValueLeavesFile", "[A]\nk=1 \n", "A", "k", "1", "[A]\nk=1 \n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, WrittenValuesReadBack)
{
    ASSERT_TRUE(WritePrivateProfileString("VirtualPLC", "StartByte", "-12", m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("Duvalink", "UseAnalog1", "Y", m_file.c_str()));
    // The other spelling must find the existing section: the file text below has NumBytes under
    // [VirtualPLC], with no second header.
    ASSERT_TRUE(WritePrivateProfileString("virtualplc", "NumBytes", "8", m_file.c_str()));
    EXPECT_EQ(static_cast<INT>(GetPrivateProfileInt("VirtualPLC", "StartByte", 0, m_file.c_str())), -12);
    EXPECT_EQ(Get("DUVALINK", "useanalog1"), "Y");
    EXPECT_EQ(ReadFile(m_file), "[VirtualPLC]\nStartByte=-12\nNumBytes=8\n[Duvalink]\nUseAnalog1=Y\n");
    // As on Windows: quotes and outer blanks do not survive a read.
    ASSERT_TRUE(WritePrivateProfileString("A", "q", "\"x\"", m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("A", "b", "  y  ", m_file.c_str()));
    EXPECT_EQ(Get("A", "q"), "x");
    EXPECT_EQ(Get("A", "b"), "y");
}

TEST_F(ProfileTest, RefusedWritesLeaveFileAsItIs)
{
    const std::string before = "[A]\nk=1\n";
    WriteFile(m_file, before);
    // Each of these would read back as something else. A line break in a name or value starts a
    // new line, "k=x" would split at its own equals sign, and a key beginning with '[' or ';'
    // would look like a header or a comment. A key without a section, or no file name, leaves
    // nowhere to write.
    struct {
        const char* section;
        const char* key;
        const char* value;
        const char* file;
        int err;
    } rows[] = {
        {"A", "k", "two\nlines", m_file.c_str(), EINVAL},
        {"A", "k", "cr\rhere", m_file.c_str(), EINVAL},
        {"A", "k\nx", "1", m_file.c_str(), EINVAL},
        {"A\n[B]", "k", "1", m_file.c_str(), EINVAL},
        {"A", "k=x", "1", m_file.c_str(), EINVAL},
        {"A", "[B]", "1", m_file.c_str(), EINVAL},
        {"A", ";c", "1", m_file.c_str(), EINVAL},
        {nullptr, "k", "1", m_file.c_str(), EINVAL},
        {"A", "k", "1", nullptr, EINVAL},
    };
    for (const auto& r : rows) {
        // Cleared so that a code left by the previous row cannot pass for this one.
        errno = 0;
        EXPECT_EQ(WritePrivateProfileString(r.section, r.key, r.value, r.file), FALSE);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(ReadFile(m_file), before);
}

// Nothing is cached; Windows reports the flush as zero.
TEST_F(ProfileTest, FlushReportsZeroAndTouchesNothing)
{
    WriteFile(m_file, "[A]\nk=1\n");
    // FALSE is the normal answer to a flush here and not a sign of failure.
    EXPECT_EQ(WritePrivateProfileString(nullptr, nullptr, nullptr, m_file.c_str()), FALSE);
    EXPECT_EQ(WritePrivateProfileString(nullptr, nullptr, nullptr, nullptr), FALSE);
    EXPECT_EQ(ReadFile(m_file), "[A]\nk=1\n");
}

TEST_F(ProfileTest, MissingFolderIsNotCreated)
{
    std::string file = m_dir + "/missing/Bexor.ini";
    errno = 0;
    EXPECT_EQ(WritePrivateProfileString("A", "k", "1", file.c_str()), FALSE);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Neither the folder nor a temporary file may have been created on the way to the error.
    EXPECT_TRUE(ListDir(m_dir).empty());
}

TEST_F(ProfileTest, WriteReplacesFileAtomicallyAndKeepsPermissions)
{
    WriteFile(m_file, "[A]\nk=1\n");
    // A mode that new files do not usually get, so that it can only be there afterwards if it was
    // carried over to the replacement.
    ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(m_file.c_str(), &before), 0);
    ASSERT_TRUE(WritePrivateProfileString("A", "k", "2", m_file.c_str()));
    struct stat after {};
    ASSERT_EQ(::stat(m_file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "the file is replaced, not rewritten in place";
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(m_dir), std::vector<std::string>{"Bexor.ini"}) << "no temporary file left";
}

TEST_F(ProfileTest, WriteThroughSymbolicLinkKeepsLink)
{
    // The settings path is a link to this file. Renaming a new file onto the link's own path would
    // turn the link into a regular file and leave the target with the old value.
    std::string target = m_dir + "/real.ini";
    WriteFile(target, "[A]\nk=1\n");
    ASSERT_EQ(::symlink(target.c_str(), m_file.c_str()), 0);
    ASSERT_TRUE(WritePrivateProfileString("A", "k", "2", m_file.c_str()));
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to the target.
    ASSERT_EQ(::lstat(m_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(target), "[A]\nk=2\n");
}

// The profile cache: many writes, one replacement of the file, and reads that see them.
TEST_F(ProfileTest, CachedWritesReachTheFileInOneReplacement)
{
    WriteFile(m_file, "; kept\n[Other]\nx=1\n[A]\nk=0\n");
    // Set up after the first WriteFile, so that preparing the file is not counted.
    ReplacementCounter replaced(m_dir, "Bexor.ini");
    ASSERT_TRUE(replaced.Ok());
    {
        CProfileCache cache(m_file.c_str());
        for (int i = 0; i < 35; ++i) {
            const std::string key = "k" + std::to_string(i);
            ASSERT_TRUE(WritePrivateProfileString("A", key.c_str(), std::to_string(i).c_str(), m_file.c_str()));
        }
        ASSERT_TRUE(WritePrivateProfileString("A", "k", nullptr, m_file.c_str()));
        // This process reads what is held; the file is not touched yet.
        EXPECT_EQ(Get("A", "k34"), "34");
        // A held deletion hides the key from reads although the file still has k=0.
        EXPECT_EQ(Get("A", "k", "gone"), "gone");
        EXPECT_EQ(ReadFile(m_file), "; kept\n[Other]\nx=1\n[A]\nk=0\n");
        EXPECT_EQ(replaced.Count(), 0);
        // Another writer changes the file meanwhile: its line stays.
        WriteFile(m_file, "; kept\n[Other]\nx=2\n[A]\nk=0\n");
        // The flush applies the held changes to the file as it is now and not to an earlier copy,
        // which is why x=2 from the other writer survives.
        EXPECT_EQ(cache.Flush(), TRUE);
        EXPECT_EQ(cache.Flush(), TRUE); // once only
    }
    // 35 writes and one deletion gave one replacement. The second flush and the end of the cache
    // added none, as nothing was held any more.
    EXPECT_EQ(replaced.Count(), 1);
    const std::string text = ReadFile(m_file);
    // rfind with position 0 tests for a prefix. k0=0 follows the header directly because the k
    // line has been deleted.
    EXPECT_EQ(text.rfind("; kept\n[Other]\nx=2\n[A]\nk0=0\n", 0), 0u) << text;
    EXPECT_NE(text.find("k34=34\n"), std::string::npos) << text;
    // This matches only the deleted key, since "k0=0" does not contain "k=0".
    EXPECT_EQ(text.find("k=0"), std::string::npos) << text;
    EXPECT_EQ(ListDir(m_dir), std::vector<std::string>{"Bexor.ini"});

    // After the cache, writes go to the file at once again.
    ASSERT_TRUE(WritePrivateProfileString("A", "late", "1", m_file.c_str()));
    EXPECT_EQ(replaced.Count(), 2);
}

// The platform's flush call writes out what is held and keeps holding.
TEST_F(ProfileTest, FlushCallWritesOutTheHeldWrites)
{
    CProfileCache cache(m_file.c_str());
    ASSERT_TRUE(WritePrivateProfileString("A", "k", "1", m_file.c_str()));
    EXPECT_TRUE(ListDir(m_dir).empty());
    // The call returns FALSE even on success, so errno tells the two apart. Starting from a
    // nonzero code proves that the call itself sets it to 0.
    errno = EBADF;
    EXPECT_EQ(WritePrivateProfileString(nullptr, nullptr, nullptr, m_file.c_str()), FALSE);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ReadFile(m_file), "[A]\nk=1\n");
    ASSERT_TRUE(WritePrivateProfileString("A", "j", "2", m_file.c_str()));
    // The second write is held again: the flush call emptied the cache but did not end it.
    EXPECT_EQ(ReadFile(m_file), "[A]\nk=1\n");
    EXPECT_EQ(cache.Flush(), TRUE);
    EXPECT_EQ(ReadFile(m_file), "[A]\nk=1\nj=2\n");
}

// Held writes of a file that cannot be written fail at the flush, with the same codes as a
// direct write, and leave whatever is at the path as it is.
TEST_F(ProfileTest, CachedWritesToAnUnusableFileFailAtTheFlush)
{
    struct Row {
        const char* name;
        std::string contents; // empty: a folder in place of the file
        mode_t mode;
        int err;
        LONG lastError;
    };
    // The UTF-16 row gives its length of 10 because the text contains NUL bytes, at which a plain
    // C string would end.
    const Row rows[] = {
        {"folder", "", 0755, EISDIR, ERROR_ACCESS_DENIED},
        {"read-only file", "[A]\nk=1\n", 0444, EACCES, ERROR_ACCESS_DENIED},
        {"UTF-16 file", std::string("\xFF\xFE[\0A\0]\0\n\0", 10), 0644, EILSEQ, ERROR_INVALID_DATA},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears what the previous row left at the path, since mkdir fails on an existing name.
        RemoveTree(m_file);
        if (r.contents.empty())
            ASSERT_EQ(::mkdir(m_file.c_str(), r.mode), 0);
        else
            WriteFile(m_file, r.contents);
        ::chmod(m_file.c_str(), r.mode);
        CProfileCache cache(m_file.c_str());
        // Accepting a held write says nothing about the file; the error comes out at the flush.
        EXPECT_EQ(WritePrivateProfileString("A", "k", "2", m_file.c_str()), TRUE);
        errno = 0;
        EXPECT_EQ(cache.Flush(), FALSE);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(r.lastError));
        if (!r.contents.empty()) {
            EXPECT_EQ(ReadFile(m_file), r.contents);
        }
        // The one entry is the file or folder of this row.
        EXPECT_EQ(ListDir(m_dir).size(), 1u) << "no temporary file left";
        ::chmod(m_file.c_str(), 0755);
    }
    // A missing folder fails at the flush as well.
    const std::string missing = m_dir + "/missing/Bexor.ini";
    CProfileCache cache(missing.c_str());
    EXPECT_EQ(WritePrivateProfileString("A", "k", "1", missing.c_str()), TRUE);
    errno = 0;
    EXPECT_EQ(cache.Flush(), FALSE);
    EXPECT_EQ(errno, ENOENT);
}

// A file that cannot be read as a settings file is never written over.
TEST_F(ProfileTest, UnusableFileIsNeverOverwritten)
{
    // The binary row is refused although it holds a well-formed [A] section. Its literal is split
    // after \x7F because the E that follows is a hex digit and would be taken into the escape.
    // Replacing a file by renaming needs write permission on the folder only, so refusing the
    // read-only row depends on the mode of the file itself.
    struct {
        const char* name;
        std::string contents;  // empty: a folder in place of the file
        mode_t mode;
        int err;
        LONG lastError;
    } rows[] = {
        {"read-only file", "[A]\nk=1\n", 0444, EACCES, ERROR_ACCESS_DENIED},
        {"UTF-16 file", std::string("\xFF\xFE[\0A\0]\0\n\0", 10), 0644, EILSEQ, ERROR_INVALID_DATA},
        {"binary file", std::string("\x7F" "ELF\0\0\x01[A]\nk=1\n", 15), 0644, EILSEQ, ERROR_INVALID_DATA},
        {"folder", "", 0755, EISDIR, ERROR_ACCESS_DENIED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        RemoveTree(m_file);
        if (r.contents.empty())
            ASSERT_EQ(::mkdir(m_file.c_str(), r.mode), 0);
        else
            WriteFile(m_file, r.contents);
        ::chmod(m_file.c_str(), r.mode);
        errno = 0;
        EXPECT_EQ(WritePrivateProfileString("A", "k", "2", m_file.c_str()), FALSE);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(r.lastError));
        // Deleting a section rewrites the file as well, so it is refused in the same way.
        EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, m_file.c_str()), FALSE);
        if (!r.contents.empty()) {
            EXPECT_EQ(ReadFile(m_file), r.contents);
            struct stat st {};
            ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, r.mode);
        }
        // The read-only file can still be read and has k=1, so the default is expected only from
        // the other rows.
        if (r.err != EACCES) {
            EXPECT_EQ(Get("A", "k", "dflt"), "dflt");
        }
        EXPECT_EQ(ListDir(m_dir).size(), 1u) << "no temporary file left";
    }
}

// A file the user may not read (mode 000, owned by someone else) is left alone.
TEST_F(ProfileTest, UnreadableFileIsNeverOverwritten)
{
    // A separate folder under /tmp, because the unprivileged user must be able to walk the whole
    // path.
    std::string dir = MakeTempDir("/tmp", "bexor-profile-");
    ASSERT_FALSE(dir.empty());
    // The folder is open to everyone, so a refused write can only come from the file and not from
    // a folder that takes no new files.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    std::string file = dir + "/Bexor.ini";
    const std::string before = "[A]\nk=1\n";
    WriteFile(file, before);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // The returned number names the step that went wrong: 1 the read, 2 a write that succeeded, 3
    // a wrong errno.
    int result = RunUnprivileged([&] {
        char buf[16] = "#";
        DWORD n = GetPrivateProfileString("A", "k", "dflt", buf, sizeof buf, file.c_str());
        if (n != 4 || std::strcmp(buf, "dflt") != 0)
            return 1;
        errno = 0;
        if (WritePrivateProfileString("A", "k", "2", file.c_str()) != FALSE)
            return 2;
        return errno == EACCES ? 0 : 3;
    });
    // A result of 1 without root means that the read still got the value, so the file could not be
    // made unreadable and there is nothing to test.
    if (::geteuid() != 0 && result == 1) {
        RemoveTree(dir);
        GTEST_SKIP() << "the file stays readable for this user";
    }
    EXPECT_EQ(result, 0);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(ListDir(dir).size(), 1u);
    RemoveTree(dir);
}

}  // namespace
