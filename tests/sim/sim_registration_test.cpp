// Registration of the stand-ins: register twice is harmless, unregister removes only what still
// points at our plugins, and the real bexor-sim does it in the hive that $BEXOR_REGISTRY names.
#include "com/com.h"
#include "com/com_test_util.h"
#include "com/test_component.h"
#include "tool/registration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace comtest;

namespace {

// Checks registration on two levels: in this process, by calling RegisterSimClasses and
// UnregisterSimClasses with a one-entry table, and from outside, by running the bexor-sim program
// through a shell with a hive folder of its own. The in-process tests share a fixture that clears
// the class keys before each test; they judge the result by COM lookups, by the log stream and by
// the bytes of system.reg. The tool tests go by exit status, captured output and the text of the
// hive file.
std::string ReadFile(const std::string& path)
{
    // Binary mode keeps the bytes as they are on disk, since the tests compare whole hives. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<SimClass> TestTable()
{
    // The class id text is made from the same CLSID the tests look up, so table and lookups cannot
    // drift apart.
    return {SimClass{FormatGuid(CLSID_TestObject), "Bexor.SimTest.1", "Bexor.SimTest", "Bexor test stand-in",
                     BEXOR_TEST_PLUGIN}};
}

class SimRegistrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The hive outlives a single test, so keys such as the Other.Thing of one test are dropped
        // before the next. The result is ignored: a tree that is not there is no failure.
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes");
    }
    void TearDown() override { CoUninitialize(); }

    std::string Hive() const { return RegistryFolder() + "/system.reg"; }
    // Collects the messages of all calls in a test; a test that looks for the message of one call
    // empties it first.
    std::ostringstream m_log;
};

TEST_F(SimRegistrationTest, RegisteredClassIsFoundByProgIdAndCreated)
{
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log)) << m_log.str();
    EXPECT_EQ(CoGetInprocServerPath(CLSID_TestObject), BEXOR_TEST_PLUGIN);
    for (const char* progId : {"Bexor.SimTest.1", "Bexor.SimTest"}) {
        // Zeroed for each name, so the id found for the first name cannot pass for the second.
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
        EXPECT_EQ(clsid, CLSID_TestObject);
    }
    CComPtr<ITestSim> sim;
    // The lookups above only read keys; this also needs the plugin at the registered path to load
    // and make the object.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &sim), S_OK);
}

TEST_F(SimRegistrationTest, RegisterTwiceLeavesTheSameHive)
{
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    const std::string once = ReadFile(Hive());
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    // Comparing whole files also catches duplicated or reordered entries, which a lookup would not
    // notice.
    EXPECT_EQ(ReadFile(Hive()), once);
}

TEST_F(SimRegistrationTest, UnregisterRemovesOurKeysAndKeepsOthers)
{
    SetDefault("SOFTWARE\\Classes\\Other.Thing\\CLSID", "{11111111-2222-3333-4444-555555555555}");
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    ASSERT_TRUE(UnregisterSimClasses(TestTable(), m_log)) << m_log.str();
    EXPECT_EQ(CoGetInprocServerPath(CLSID_TestObject), "");
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("Bexor.SimTest.1", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID("Bexor.SimTest", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID("Other.Thing", &clsid), S_OK);
    // Again: nothing left to do, nothing fails.
    EXPECT_TRUE(UnregisterSimClasses(TestTable(), m_log));
}

TEST_F(SimRegistrationTest, UnregisterKeepsAClassThatNowNamesAnotherPlugin)
{
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    // Someone installed the real component since.
    RegisterInproc(CLSID_TestObject, "/opt/vendor/real-control.so");
    // Drops the messages of the registration, so "kept" can only come from the unregister call.
    m_log.str("");
    ASSERT_TRUE(UnregisterSimClasses(TestTable(), m_log));
    EXPECT_EQ(CoGetInprocServerPath(CLSID_TestObject), "/opt/vendor/real-control.so");
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("Bexor.SimTest", &clsid), S_OK);
    EXPECT_NE(m_log.str().find("kept"), std::string::npos) << m_log.str();
}

TEST_F(SimRegistrationTest, UnregisterKeepsAProgIdThatLeadsElsewhere)
{
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    // Redirects just one of the two prog ids. Each is judged on its own: this one stays, while
    // Bexor.SimTest.1 still leads to our class and goes.
    SetDefault("SOFTWARE\\Classes\\Bexor.SimTest\\CLSID", "{11111111-2222-3333-4444-555555555555}");
    ASSERT_TRUE(UnregisterSimClasses(TestTable(), m_log));
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("Bexor.SimTest", &clsid), S_OK);
    EXPECT_EQ(CLSIDFromProgID("Bexor.SimTest.1", &clsid), CO_E_CLASSSTRING);
}

TEST_F(SimRegistrationTest, ReadOnlyHiveFailsAndSaysSo)
{
    ASSERT_TRUE(RegisterSimClasses(TestTable(), m_log));
    std::filesystem::permissions(Hive(), std::filesystem::perms::owner_read);
    m_log.str("");
    EXPECT_FALSE(RegisterSimClasses(TestTable(), m_log));
    EXPECT_NE(m_log.str().find("cannot write"), std::string::npos) << m_log.str();
    // Gives write access back, because later tests use the same hive.
    std::filesystem::permissions(Hive(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- the real tool ------------------------------------------------------------------------------

struct ToolRun
{
    // The exit code, or -1 when the pipe could not be opened or the command did not exit normally.
    int status;
    std::string output;
};

// Runs bexor-sim with a hive folder of its own.
ToolRun RunTool(const std::string& hive, const std::string& args)
{
    // The assignment in front sets the variable for this one command only. The paths are quoted
    // and must not hold a single quote; args is not, so "register extra" arrives as two arguments.
    // Stderr joins stdout in the output.
    const std::string command = "BEXOR_REGISTRY='" + hive + "' '" BEXOR_SIM_TOOL "' " + args + " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buf[512];
    // Reads to the end before pclose waits, so a long output cannot block the tool on a full pipe.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        run.output.append(buf, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(SimToolTest, RegisterAndUnregisterEveryStandInOfThisBuild)
{
    const std::string hive = HomeFile("tool-hive");
    std::filesystem::remove_all(hive);
    std::filesystem::create_directories(hive);
    // A key of someone else's, written by the tool's own registry code path in another hive.
    std::ofstream(hive + "/system.reg")
        << "WINE REGISTRY Version 2\n\n[Software\\\\Classes\\\\Other.Thing\\\\CLSID]\n@=\"{11111111-2222-3333-4444-555555555555}\"\n";

    ToolRun r = RunTool(hive, "register");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("registry: " + hive), std::string::npos) << r.output;
    const std::string registered = ReadFile(hive + "/system.reg");
    for (const SimClass& c : SimClasses()) {
        EXPECT_TRUE(std::filesystem::exists(c.path)) << c.path;
        EXPECT_NE(registered.find(c.path), std::string::npos) << c.clsid;
        if (!c.progId.empty()) {
            EXPECT_NE(registered.find(c.progId), std::string::npos) << c.clsid;
        }
    }
    r = RunTool(hive, "register");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(hive + "/system.reg"), registered);

    r = RunTool(hive, "unregister");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string after = ReadFile(hive + "/system.reg");
    // Looks for the plugin path anywhere in the hive, so a leftover in any key counts.
    for (const SimClass& c : SimClasses())
        EXPECT_EQ(after.find(c.path), std::string::npos) << c.clsid;
    EXPECT_NE(after.find("Other.Thing"), std::string::npos) << after;
    r = RunTool(hive, "unregister");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(SimToolTest, UsageAndUnknownCommands)
{
    const std::string hive = HomeFile("usage-hive");
    ToolRun r = RunTool(hive, "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("register"), std::string::npos) << r.output;
    // Exit status 2 stands for wrong usage: no command at all, an unknown one, or one argument too
    // many.
    r = RunTool(hive, "");
    EXPECT_EQ(r.status, 2);
    r = RunTool(hive, "no-such-command");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("unknown command"), std::string::npos) << r.output;
    r = RunTool(hive, "register extra");
    EXPECT_EQ(r.status, 2);
    r = RunTool(hive, "list");
    EXPECT_EQ(r.status, 0) << r.output;
}

} // namespace
