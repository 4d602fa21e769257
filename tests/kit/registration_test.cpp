// COM registration keys written and removed in the registry hive.
#include "kit_support.h"
#include "win/registry.h"

#include <filesystem>

using namespace kittest;

namespace {

// Reads one value below HKLM\SOFTWARE\Classes; a null name selects the key's default value. An
// absent key and an absent value give different marker strings, so a failed EXPECT_EQ shows which
// of the two was not there.
std::string readDefault(const std::string& path, const char* name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\" + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<missing>";
    char buf[512] = {};
    // Offering 511 of the 512 zeroed bytes keeps the last one zero, so the std::string built from
    // buf ends inside the buffer even if the stored data has no terminator.
    DWORD size = sizeof buf - 1;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// Any failure to open the key for reading counts as absent, not just a key that isn't there.
bool exists(const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\" + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Keeps a copy of each identity in call order, so a test can check both how many notices came and
// which class came first. Tests register a stack object by address and must remove it before it
// goes out of scope.
class Listener : public SOSrvEntryListener {
public:
    void comRegistrationWritten(const SOSrvClassIdentity& id) override { written.push_back(id); }
    void comRegistrationRemoved(const SOSrvClassIdentity& id) override { removed.push_back(id); }
    std::vector<SOSrvClassIdentity> written, removed;
};

class Registration : public KitFixture {
protected:
    // Set in the constructor because GoogleTest runs that before SetUp. A test here that needs a
    // running server calls entry->launch() itself.
    Registration() { launch = false; }

    // Registers kClsid1 first and kClsid0 second, and the tests rely on that order: the shared
    // "Acme.Server" ends up pointing at kClsid0, and entry is left holding the texts of instance
    // 0. A failing ASSERT returns from this helper only, so the calling test still runs on.
    void registerBoth()
    {
        entry->prepareServer(SOSRV_APPTYPE_OUTPROC, kClsid1, nullptr, 2);
        ASSERT_EQ(0u, entry->registryScriptId());
        entry->progIdText("Acme.Server.1");
        entry->versionIndependentProgIdText("Acme.Server");
        entry->descriptionText("Acme Server V4.x");
        entry->serviceNameText("");
        ASSERT_EQ(S_OK, entry->writeComRegistration());
        ASSERT_EQ(S_OK, entry->writeCategoryKeys());
        // Preparing the second class switches entry to it, so its ProgID and description are set
        // again before the keys are written.
        entry->prepareServer(SOSRV_APPTYPE_OUTPROC, kClsid0, nullptr, 2);
        entry->progIdText("Acme.Server.2");
        entry->versionIndependentProgIdText("Acme.Server");
        entry->descriptionText("Acme Server");
        ASSERT_EQ(S_OK, entry->writeComRegistration());
        ASSERT_EQ(S_OK, entry->writeCategoryKeys());
    }
};

TEST_F(Registration, WritesTheKeysOfALocalServerForEachClass)
{
    Listener listener;
    entry->addListener(&listener);
    // Must come before registerBoth(), which writes the path into LocalServer32.
    entry->setProgramPath("/opt/acme/bin/acme");
    registerBoth();
    const std::string c0 = FormatGuid(kClsid0), c1 = FormatGuid(kClsid1);
    EXPECT_EQ("Acme Server", readDefault("CLSID\\" + c0));
    EXPECT_EQ("Acme Server V4.x", readDefault("CLSID\\" + c1));
    EXPECT_EQ("/opt/acme/bin/acme", readDefault("CLSID\\" + c0 + "\\LocalServer32"));
    EXPECT_EQ("Acme.Server.2", readDefault("CLSID\\" + c0 + "\\ProgID"));
    EXPECT_EQ("Acme.Server.1", readDefault("CLSID\\" + c1 + "\\ProgID"));
    EXPECT_EQ("Acme.Server", readDefault("CLSID\\" + c0 + "\\VersionIndependentProgID"));
    // The class uses its own CLSID as its AppID, which is why the next check looks under AppID
    // with the same GUID.
    EXPECT_EQ(c0, readDefault("CLSID\\" + c0, "AppID"));
    EXPECT_EQ("Acme Server", readDefault("AppID\\" + c0));
    for (const char* catid : {CATID_OPCDAServer10_TEXT, CATID_OPCDAServer20_TEXT, CATID_OPCDAServer30_TEXT}) {
        EXPECT_TRUE(exists("CLSID\\" + c0 + "\\Implemented Categories\\" + catid)) << catid;
        EXPECT_TRUE(exists("CLSID\\" + c1 + "\\Implemented Categories\\" + catid)) << catid;
    }
    EXPECT_EQ(c0, readDefault("Acme.Server.2\\CLSID"));
    EXPECT_EQ(c1, readDefault("Acme.Server.1\\CLSID"));
    // The shared version-independent ProgID names the class registered last.
    EXPECT_EQ(c0, readDefault("Acme.Server\\CLSID"));
    EXPECT_EQ("Acme.Server.2", readDefault("Acme.Server\\CurVer"));
    // One notice per class: the writeCategoryKeys() calls add none, so the count is 2 and not 4.
    ASSERT_EQ(2u, listener.written.size());
    EXPECT_EQ(1, listener.written[0].serverInstance);
    EXPECT_EQ("Acme.Server.1", listener.written[0].progId);
    EXPECT_EQ("/opt/acme/bin/acme", listener.written[1].programPath);
    EXPECT_EQ("Acme.Server.2", entry->progIdText()) << "prepared for instance 0 at the end";
    entry->removeListener(&listener);
}

TEST_F(Registration, DefaultPathIsTheRunningProgram)
{
    // No setProgramPath() call precedes this, so the default path is what gets written.
    registerBoth();
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    EXPECT_EQ(self, readDefault("CLSID\\" + FormatGuid(kClsid0) + "\\LocalServer32"));
}

TEST_F(Registration, RemoveTakesEveryClassAndItsProgIdsAway)
{
    Listener listener;
    entry->addListener(&listener);
    registerBoth();
    // An unrelated class stays.
    HKEY key = nullptr;
    // Shares the Classes root but neither the ProgIDs nor the CLSIDs under test, so it would
    // reveal a removal that reaches too far.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Other.Server\\CLSID", 0, nullptr, 0,
                                            KEY_WRITE, nullptr, &key, nullptr));
    RegCloseKey(key);

    // entry is prepared for instance 0 at this point, yet one call removes both classes. The
    // category removal after it must still return S_OK although the class keys are already gone.
    EXPECT_EQ(S_OK, entry->removeComRegistration());
    EXPECT_EQ(S_OK, entry->removeCategoryKeys());
    for (const GUID& g : {kClsid0, kClsid1}) {
        EXPECT_FALSE(exists("CLSID\\" + FormatGuid(g)));
        EXPECT_FALSE(exists("AppID\\" + FormatGuid(g)));
    }
    EXPECT_FALSE(exists("Acme.Server.1"));
    EXPECT_FALSE(exists("Acme.Server.2"));
    EXPECT_FALSE(exists("Acme.Server"));
    EXPECT_TRUE(exists("Other.Server\\CLSID"));
    EXPECT_EQ(2u, listener.removed.size());
    entry->removeListener(&listener);
}

TEST_F(Registration, ACategoryRemovalAloneKeepsTheClass)
{
    registerBoth();
    EXPECT_EQ(S_OK, entry->removeCategoryKeys());
    EXPECT_TRUE(exists("CLSID\\" + FormatGuid(kClsid0) + "\\LocalServer32"));
    // The parent key itself has to go, not just the category subkeys beneath it.
    EXPECT_FALSE(exists("CLSID\\" + FormatGuid(kClsid0) + "\\Implemented Categories"));
    // The full removal must also succeed when the categories were taken away beforehand.
    EXPECT_EQ(S_OK, entry->removeComRegistration());
}

TEST_F(Registration, IdentityAndSecurityAreRecorded)
{
    entry->vendorText("Acme");
    entry->versionNumbers(5, 0, 17);
    EXPECT_EQ(S_OK, entry->applyComSecurity(2, 3, 2, 3));
    // The second call reports S_FALSE and changes nothing: the getters below still return 2 and 3,
    // not 6 and 3.
    EXPECT_EQ(S_FALSE, entry->applyComSecurity(6, 3, 6, 3)) << "once per process";
    EXPECT_EQ(2u, entry->authenticationLevel());
    EXPECT_EQ(3u, entry->impersonationLevel());
    // Vendor and version are set before the launch, then read back through a client's GetStatus().
    ASSERT_TRUE(entry->launch());
    auto c = connect(nullptr);
    opcda::ServerStatus st;
    ASSERT_EQ(S_OK, c->GetStatus(&st));
    EXPECT_EQ("Acme", st.vendorInfo);
    EXPECT_EQ(5, st.majorVersion);
    EXPECT_EQ(17, st.buildNumber);
    // Exact equality holds only while the fixture's clock stands still between the launch and this
    // line.
    EXPECT_EQ(clock->fileTimeNow(), st.startTime);
}

} // namespace
