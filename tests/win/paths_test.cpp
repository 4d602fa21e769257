// The program's file, the application-data folder and directory helpers.
#include "win/lasterror.h"
#include "win/paths.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Keeps HOME and XDG_CONFIG_HOME as they were, and gives each test an empty scratch folder.
class PathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before a test changes them; an empty optional records that the variable was not
        // set.
        m_home = Get("HOME");
        m_xdg = Get("XDG_CONFIG_HOME");
        // The process id keeps test programs that run at the same time out of each other's
        // folders; remove_all then clears what an earlier run with the same id left.
        m_scratch = fs::path(m_home.value_or("/tmp")) / ("paths_test_" + std::to_string(::getpid()));
        fs::remove_all(m_scratch);
        fs::create_directories(m_scratch);
    }
    void TearDown() override
    {
        Restore("HOME", m_home);
        Restore("XDG_CONFIG_HOME", m_xdg);
        fs::remove_all(m_scratch);
    }
    // Keeps unset apart from set but empty, a difference Restore has to reproduce. The value is
    // copied because a later setenv may invalidate getenv's pointer.
    static std::optional<std::string> Get(const char* name)
    {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void Restore(const char* name, const std::optional<std::string>& v)
    {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    // A null value removes the variable, which lets the case table spell unset as nullptr and
    // empty as an empty string.
    static void Set(const char* name, const char* value)
    {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }

    std::optional<std::string> m_home, m_xdg;
    fs::path m_scratch;
};

struct AppDataCase
{
    // Becomes the suffix of the test's name, so it takes letters, digits and underscores only, and
    // no duplicates.
    const char* name;
    const char* home;
    const char* xdg;
    const char* expected; // null: no folder
};

class AppData : public PathsTest, public ::testing::WithParamInterface<AppDataCase>
{
};

TEST_P(AppData, ComesFromXdgConfigHomeElseHome)
{
    const AppDataCase& c = GetParam();
    Set("HOME", c.home);
    Set("XDG_CONFIG_HOME", c.xdg);
    auto folder = AppDataFolder();
    if (c.expected) {
        // ASSERT stops here when there is no folder, so the next line never dereferences an empty
        // optional.
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, c.expected);
    } else {
        EXPECT_FALSE(folder) << *folder;
    }
}

// An absolute XDG_CONFIG_HOME wins even without HOME. Unset, empty or relative, it gives way to
// HOME plus /.config: "cfg" with /home/u yields /home/u/.config. HOME must be absolute as well, or
// there is no folder. A trailing slash is dropped from either.
const AppDataCase kAppDataCases[] = {
    {"xdg_wins", "/home/u", "/cfg", "/cfg"},
    {"xdg_trailing_slash_dropped", "/home/u", "/cfg/", "/cfg"},
    {"home_when_xdg_unset", "/home/u", nullptr, "/home/u/.config"},
    {"home_when_xdg_empty", "/home/u", "", "/home/u/.config"},
    {"home_when_xdg_relative", "/home/u", "cfg", "/home/u/.config"},
    {"home_trailing_slash", "/home/u/", nullptr, "/home/u/.config"},
    {"xdg_without_home", nullptr, "/cfg", "/cfg"},
    {"none_when_both_unset", nullptr, nullptr, nullptr},
    {"none_when_home_empty", "", nullptr, nullptr},
    {"none_when_home_relative", "home", nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Paths, AppData, ::testing::ValuesIn(kAppDataCases),
                         [](const ::testing::TestParamInfo<AppDataCase>& info) { return std::string(info.param.name); });

TEST_F(PathsTest, GetFolderPathCreatesAMissingAppDataFolder)
{
    // Neither fresh nor .config exists yet, so both levels have to be created, though no create
    // flag is passed.
    fs::path cfg = m_scratch / "fresh" / ".config";
    Set("HOME", (m_scratch / "fresh").c_str());
    Set("XDG_CONFIG_HOME", nullptr);
    char path[MAX_PATH] = "x";
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::string(path), cfg.string());
    EXPECT_TRUE(fs::is_directory(cfg));
}

TEST_F(PathsTest, GetFolderPathFailures)
{
    char path[MAX_PATH] = "x";
    Set("HOME", nullptr);
    Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path), E_FAIL);
    EXPECT_STREQ(path, "");

    Set("HOME", m_scratch.c_str());
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x0005 /* personal */, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);

    // A path that does not fit in MAX_PATH.
    Set("XDG_CONFIG_HOME", ("/" + std::string(MAX_PATH, 'a')).c_str());
    // The path is MAX_PATH + 1 characters long before its terminator. Any failure code will do,
    // but the buffer must come back empty.
    EXPECT_TRUE(FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path)));
    EXPECT_STREQ(path, "");

    // A folder that cannot be created: its parent is a file.
    std::ofstream(m_scratch / "file") << "x";
    Set("XDG_CONFIG_HOME", (m_scratch / "file" / "cfg").c_str());
    // E_FAIL and not E_INVALIDARG: the create flag mixed into the id must not make the folder
    // unknown.
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), E_FAIL);
}

TEST_F(PathsTest, CreateDirectoryAndAttributes)
{
    std::string dir = (m_scratch / "Bexor").string();
    EXPECT_EQ(GetFileAttributes(dir.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(CreateDirectory(dir.c_str(), nullptr));
    EXPECT_EQ(GetFileAttributes(dir.c_str()), FILE_ATTRIBUTE_DIRECTORY);

    // Existing: fails, and says why.
    EXPECT_FALSE(CreateDirectory(dir.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    std::string deep = (m_scratch / "missing" / "Bexor").string();
    // One call creates one level: with the parent missing the code is path not found, where a
    // missing last part gave file not found above.
    EXPECT_FALSE(CreateDirectory(deep.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    std::string file = (m_scratch / "Bexor.ini").string();
    std::ofstream(file) << "[Bexor]\n";
    EXPECT_EQ(GetFileAttributes(file.c_str()), FILE_ATTRIBUTE_NORMAL);
}

TEST(ModuleFileName, IsTheProgramsOwnFile)
{
    std::string expected = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(ModuleFileName(), expected);
    EXPECT_EQ(ModuleFolder(), fs::path(expected).parent_path().string() + "/");

    char buf[4096];
    DWORD n = GetModuleFileName(nullptr, buf, sizeof buf);
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(GetModuleFileName(GetModuleHandle(nullptr), buf, sizeof buf), expected.size());
}

TEST(ModuleFileName, SmallBufferIsCutAndSaysSo)
{
    std::string expected = ModuleFileName();
    const DWORD len = static_cast<DWORD>(expected.size());
    std::vector<char> buf(len + 8, '#');

    EXPECT_EQ(GetModuleFileName(nullptr, buf.data(), len + 1), len);
    EXPECT_EQ(std::string(buf.data()), expected);

    // With a path of 20 characters, size 21 holds it and its terminator and returns 20. Size 20
    // also returns 20 but leaves 19 characters, so only the last error tells a cut path from a
    // whole one.
    EXPECT_EQ(GetModuleFileName(nullptr, buf.data(), len), len);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(buf.data()), expected.substr(0, len - 1));

    EXPECT_EQ(GetModuleFileName(nullptr, buf.data(), 0), 0u);
}

TEST(ModuleFileName, OfASharedObjectAndOfNothing)
{
    // Any address inside a loaded shared object names that object.
    char buf[4096];
    // A function's address serves as the handle; this one lies in the C library, whose file name
    // must come back.
    ASSERT_GT(GetModuleFileName(reinterpret_cast<HMODULE>(reinterpret_cast<void*>(&::gnu_get_libc_version)), buf, sizeof buf), 0u);
    EXPECT_NE(std::string(buf).find("libc.so"), std::string::npos) << buf;

    // No module's file is mapped at a stack address, so the lookup has nothing to name.
    int onTheStack = 0;
    EXPECT_EQ(GetModuleFileName(reinterpret_cast<HMODULE>(&onTheStack), buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandle("other.dll"), nullptr);
}

} // namespace
