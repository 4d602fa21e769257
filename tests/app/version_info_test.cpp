// CVersionInfo on stamped libraries and on files without a version resource; GetOwnVersion of
// this (stamped) test program.
#include "app/version_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One stamped library and what must be read from it. major, minor and build are compared with the
// binary fixed info, the two version strings with the string table, so a row can give them
// different values.
struct StampedCase
{
    const char* name;
    const char* path;
    WORD major, minor, build;
    const char* fileVersion;
    const char* productVersion;
    DWORD translation;
    const char* company;
};

class VersionInfoOfStampedFile : public ::testing::TestWithParam<StampedCase>
{
};

TEST_P(VersionInfoOfStampedFile, ReadsFixedInfoTranslationAndStrings)
{
    const StampedCase& c = GetParam();
    CVersionInfo info;
    ASSERT_TRUE(info.Open(c.path));
    EXPECT_EQ(info.GetTranslation(), c.translation);

    VS_FIXEDFILEINFO fixed{};
    ASSERT_TRUE(info.GetFixedInfo(fixed));
    // Each DWORD packs two numbers, the first in the high word: 5 and 8 make a dwFileVersionMS of
    // 0x00050008. The low word of dwFileVersionLS is not compared.
    EXPECT_EQ(HIWORD(fixed.dwFileVersionMS), c.major);
    EXPECT_EQ(LOWORD(fixed.dwFileVersionMS), c.minor);
    EXPECT_EQ(HIWORD(fixed.dwFileVersionLS), c.build);
    EXPECT_EQ(info.GetFileVersionString(), c.fileVersion);
    EXPECT_EQ(info.GetProductVersionString(), c.productVersion);

    // Translation 0 stands for the object's own; naming it gives the same; another gives nothing.
    EXPECT_EQ(info.QueryString("CompanyName", 0), c.company);
    EXPECT_EQ(info.QueryString("CompanyName", c.translation), c.company);
    EXPECT_EQ(info.QueryString("companyname"), c.company);
    // The XOR flips the lowest bit of the language half, so 0x040904B0 becomes 0x040804B0, for
    // which the library must have no strings.
    EXPECT_EQ(info.QueryString("CompanyName", c.translation ^ 0x00010000), "");
    EXPECT_EQ(info.QueryString("NoSuchValue"), "");
    EXPECT_EQ(info.QueryString(nullptr), "");

    // After Free the object has to answer like one that was never opened. fixed still holds the
    // earlier data, so only the return value counts.
    info.Free();
    EXPECT_EQ(info.GetTranslation(), 0u);
    EXPECT_FALSE(info.GetFixedInfo(fixed));
    EXPECT_EQ(info.QueryString("CompanyName"), "");
}

INSTANTIATE_TEST_SUITE_P(
    VersionInfo, VersionInfoOfStampedFile,
    ::testing::Values(StampedCase{"Version5_8_0_0", VERSION_580, 5, 8, 0, "5,8,0,0", "5,8,0,0",
                                  0x040904B0, "Marlo Sorvanic"},
                      // The fourth number is in the strings but not in the build.
                      StampedCase{"Version5_8_3_7", VERSION_5837, 5, 8, 3, "5,8,3,7", "5,9,1,2",
                                  0x040704E4, "Marlo Sorvanic GmbH"}),
    [](const ::testing::TestParamInfo<StampedCase>& info) { return std::string(info.param.name); });

class VersionInfoWithoutResource : public ::testing::TestWithParam<const char*>
{
};

TEST_P(VersionInfoWithoutResource, OpenFailsAndTheObjectStaysEmpty)
{
    CVersionInfo info;
    EXPECT_FALSE(info.Open(GetParam()));
    VS_FIXEDFILEINFO fixed{};
    EXPECT_FALSE(info.GetFixedInfo(fixed));
    EXPECT_EQ(info.GetFileVersionString(), "");
    EXPECT_EQ(info.GetProductVersionString(), "");
    EXPECT_EQ(info.QueryString("CompanyName"), "");
    EXPECT_EQ(info.GetTranslation(), 0u);
}

INSTANTIATE_TEST_SUITE_P(VersionInfo, VersionInfoWithoutResource,
                         ::testing::Values(VERSION_NONE, "/no/such/file", "/"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The names come from the index because the parameters are paths, and
                             // gtest allows only letters, digits and underscores in a test name.
                             return std::string(info.index == 0   ? "LibraryWithoutResource"
                                                : info.index == 1 ? "MissingFile"
                                                                  : "Directory");
                         });

TEST(VersionInfo, AFailedOpenLeavesNothingOfAnEarlierOne)
{
    CVersionInfo info;
    ASSERT_TRUE(info.Open(VERSION_580));
    // This Open fails on an object that already holds data, so the checks below show that the data
    // went with the failure and not only with Free.
    EXPECT_FALSE(info.Open(VERSION_NONE));
    VS_FIXEDFILEINFO fixed{};
    EXPECT_FALSE(info.GetFixedInfo(fixed));
    EXPECT_EQ(info.GetTranslation(), 0u);
    // The same object must still be usable after a failed Open.
    ASSERT_TRUE(info.Open(VERSION_5837));
    EXPECT_EQ(info.GetFileVersionString(), "5,8,3,7");
}

TEST(VersionInfo, OwnVersionIsTheStampedFileVersion)
{
    WORD major = 0, minor = 0, build = 0;
    GetOwnVersion(&major, &minor, &build);
    // These numbers have to match the version stamped into this test program when it is built.
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(build, 12);
    // A caller passes null for the parts it does not need.
    GetOwnVersion(nullptr, &minor, nullptr);
    EXPECT_EQ(minor, 3);

    CVersionInfo self;
    // On Linux this path leads to the running executable, so Open reads the stamp of this very
    // program.
    ASSERT_TRUE(self.Open("/proc/self/exe"));
    EXPECT_EQ(self.QueryString("ProductName"), "Bexor tests");
}

} // namespace
