// Libraries loaded at run time: the program's own folder searched first for a bare name,
// missing files and exports, and the joining of paths and the UTF-16 text they are given in.
#include "win/library.h"

#include "win/lasterror.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// version_fixture.cpp's library, copied beside this program under a name of its own.
constexpr char kBesideName[] = "library_test_beside.so";

// Each successful load adds one reference to the library, so each needs its own FreeLibrary. The
// second free still succeeds because the first took away only one of the two references.
TEST(Library, ABareNameIsFoundInTheProgramsFolder)
{
    HMODULE module = LoadLibraryW(u"library_test_beside.so");
    ASSERT_NE(module, nullptr);
    HMODULE again = LoadLibrary(kBesideName);
    EXPECT_EQ(again, module); // one library, counted twice
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(Library, MissingFilesAndExportsGiveTheirErrors)
{
    // Cleared first, so the code read below must come from this failed load and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_EQ(LoadLibrary("no_such_library_of_bexor.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(u"/nonexistent/folder/lib.so"), nullptr);
    // An empty name and a null name are ordinary failures that return null. The error code is
    // checked only for the first missing file.
    EXPECT_EQ(LoadLibrary(""), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    // A file that is no library.
    EXPECT_EQ(LoadLibrary("/proc/self/status"), nullptr);

    HMODULE module = LoadLibrary(kBesideName);
    ASSERT_NE(module, nullptr);
    // Cleared again, because the failed loads above may have left a code behind.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(FreeLibrary(nullptr));
}

// One row of PathCombineW input. A null dir or file is an input in its own right, meaning that
// part is absent.
struct CombineCase
{
    const char* name;
    const char16_t* dir;
    const char16_t* file;
    const char16_t* joined; // null: fails
};

class PathCombine : public ::testing::TestWithParam<CombineCase>
{
};

TEST_P(PathCombine, JoinsWithOneSeparator)
{
    // The buffer starts uninitialised, so the check of dest[0] on failure holds only if
    // PathCombineW writes a terminator even when it returns null.
    WCHAR dest[MAX_PATH];
    WCHAR* result = PathCombineW(dest, GetParam().dir, GetParam().file);
    if (GetParam().joined == nullptr) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(dest[0], 0);
    } else {
        // Stops the test on a mismatch, before a buffer that may hold no string is read.
        ASSERT_EQ(result, dest);
        EXPECT_EQ(std::u16string(dest), std::u16string(GetParam().joined));
    }
}

// MAX_PATH is 260 with the terminator, so 259 characters are the most that fit. The rows keep raw
// pointers into these two strings, which therefore have to outlive the tests.
const std::u16string kLong(259, u'a');
const std::u16string kTooLong(260, u'a');

// JoinedTooLong needs 259 characters, a separator and one more, 261 before the terminator,
// although each part alone would fit.
INSTANTIATE_TEST_SUITE_P(
    Rows, PathCombine,
    ::testing::Values(CombineCase{"FolderAndName", u"/opt/sim", u"API/1.0", u"/opt/sim/API/1.0"},
                      CombineCase{"FolderWithSeparator", u"/opt/sim/", u"API", u"/opt/sim/API"},
                      CombineCase{"AbsoluteFileStandsAlone", u"/opt/sim", u"/usr/lib/x.so", u"/usr/lib/x.so"},
                      CombineCase{"NoFolder", nullptr, u"x.so", u"x.so"},
                      CombineCase{"NoFile", u"/opt", nullptr, u"/opt"},
                      CombineCase{"EmptyFolder", u"", u"x.so", u"x.so"},
                      CombineCase{"LongestThatFits", kLong.c_str(), u"", kLong.c_str()},
                      CombineCase{"OneTooLong", kTooLong.c_str(), u"", nullptr},
                      CombineCase{"JoinedTooLong", kLong.c_str(), u"b", nullptr},
                      CombineCase{"Neither", nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideText, Utf8AndUtf16RoundTripAndBrokenInputBecomesReplacement)
{
    // The literal is split after \xBC because a hex escape takes in every hex digit that follows,
    // and the f of "fstand" is one.
    const std::string text = "Pr\xC3\xBC" "fstand \xF0\x9D\x84\x9E";
    const std::u16string wide = Utf8ToWide(text);
    EXPECT_EQ(wide, u"Prüfstand \U0001D11E");
    EXPECT_EQ(WideToUtf8(wide), text);
    EXPECT_EQ(Utf8ToWide("a\xC3"), u"a\uFFFD");          // cut sequence
    // Each rejected byte gives a replacement character of its own: two here, three for the
    // surrogate below.
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
    EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"); // a surrogate in UTF-8
    EXPECT_EQ(WideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");   // a lone surrogate
    EXPECT_EQ(WideLength(u"abc"), 3u);
    EXPECT_EQ(WideLength(nullptr), 0u);
}

}  // namespace
