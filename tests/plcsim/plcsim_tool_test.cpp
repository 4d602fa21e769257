// bexor-sim's S7-PLCSIM parts, run as a user runs them: "register" and "unregister" with the
// runtime's folder, and "plcsim-access" choosing the way Bexor takes at its next start.
#include "adv_test_util.h"

#include "win/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <string>

namespace {

// Runs the program through the shell and returns its exit code, or -1 if it did not end by itself.
// The arguments are not quoted, so a caller can add a redirection to them.
int BexorSim(const std::string& args)
{
    const int status = std::system((std::string(BEXOR_SIM_PROGRAM) + " " + args + " > /dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const char* key, const char* name)
{
    HKEY h = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "<none>";
    char buffer[1024] = {};
    // One byte stays free, so the text is terminated even if the stored value has no ending zero.
    DWORD size = sizeof buffer - 1;
    const LONG e = RegQueryValueEx(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    (void)RegCloseKey(h);
    return e == ERROR_SUCCESS ? buffer : "<none>";
}

const std::string kClasses = "SOFTWARE\\Classes\\";

TEST(PlcsimTool, RegisterWritesTheClassesAndTheRuntimesFolderAndUnregisterTakesThemAway)
{
    ASSERT_EQ(BexorSim("register"), 0);
    EXPECT_EQ(Text(plcsim_test::kRuntimeKey, "Path"), BEXOR_PLCSIM_ADV_ROOT);
    EXPECT_EQ(Text((kClasses + "S7wspsmx.S7ProSim\\CLSID").c_str(), nullptr), BEXOR_S7PROSIM_OBJECT_CLSID);
    EXPECT_EQ(Text((kClasses + "CLSID\\" + BEXOR_S7PROSIM_CONTROL_CLSID + "\\InprocServer32").c_str(), nullptr),
              BEXOR_S7PROSIM_PLUGIN);
    ASSERT_EQ(BexorSim("unregister"), 0);
    EXPECT_EQ(Text(plcsim_test::kRuntimeKey, "Path"), "<none>");
    EXPECT_EQ(Text((kClasses + "S7wspsmx.S7ProSim\\CLSID").c_str(), nullptr), "<none>");
}

// A path other than the tool's own survives the unregister, so the test has to remove it itself.
TEST(PlcsimTool, UnregisterKeepsARuntimeFolderThatIsNotOurs)
{
    plcsim_test::SetRuntimePath("/opt/siemens/PLCSIMADV_SimRT");
    ASSERT_EQ(BexorSim("unregister"), 0);
    EXPECT_EQ(Text(plcsim_test::kRuntimeKey, "Path"), "/opt/siemens/PLCSIMADV_SimRT");
    plcsim_test::SetRuntimePath(nullptr);
}

struct AccessCase
{
    // comObject tells whether the ProgID is expected in the registry, and version is the flag's
    // text in the ini file.
    const char* name;
    const char* access;
    bool comObject;
    const char* version;
};

class PlcsimToolAccess : public ::testing::TestWithParam<AccessCase>
{
protected:
    // Registrations outlast the process, so each row removes its own.
    void TearDown() override { (void)BexorSim("unregister"); }
};

TEST_P(PlcsimToolAccess, RegistersWhatTheWayNeedsAndSetsTheFlag)
{
    ASSERT_EQ(BexorSim(std::string("plcsim-access ") + GetParam().access), 0);
    const std::string progId = Text((kClasses + "S7wspsmx.S7ProSim\\CLSID").c_str(), nullptr);
    EXPECT_EQ(progId != "<none>", GetParam().comObject);
    // The control and the runtime folder are registered for every way; only the ProgID differs.
    EXPECT_EQ(Text((kClasses + "CLSID\\" + BEXOR_S7PROSIM_CONTROL_CLSID + "\\InprocServer32").c_str(), nullptr),
              BEXOR_S7PROSIM_PLUGIN);
    EXPECT_EQ(Text(plcsim_test::kRuntimeKey, "Path"), BEXOR_PLCSIM_ADV_ROOT);
    // XDG_CONFIG_HOME must be set, as a string cannot be built from a null pointer.
    const std::string ini = std::string(std::getenv("XDG_CONFIG_HOME")) + "/Bexor/Bexor.ini";
    char version[16] = {};
    (void)GetPrivateProfileString("PLCSIM", "Version", "", version, sizeof version, ini.c_str());
    EXPECT_STREQ(version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlcsimToolAccess,
                         ::testing::Values(AccessCase{"ComObject", "com", true, "0"},
                                           AccessCase{"Control", "control", false, "0"},
                                           AccessCase{"Advanced", "advanced", true, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlcsimTool, AnUnknownWayIsRefused)
{
    // An unknown word and a missing one both end with exit code 2.
    EXPECT_EQ(BexorSim("plcsim-access ocx 2>/dev/null"), 2);
    EXPECT_EQ(BexorSim("plcsim-access 2>/dev/null"), 2);
}

}  // namespace
