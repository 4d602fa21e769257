// bexor-sim's S7-PLCSIM commands: "plcsim" runs a simulated controller, "plcsim-access"
// chooses which of the three ways Bexor takes to it at its next start; and the registry value
// that leads the program to the PLCSIM Advanced runtime stand-in ("register"/"unregister").
#include "plcsim/simulator.h"
#include "tool/command.h"
#include "tool/registration.h"

#include "win/paths.h"
#include "win/profile.h"
#include "win/registry.h"

#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace {

// Registering, looking up and removing the runtime all go through this one key, so a change here
// moves all three together.
constexpr char kRuntimeKey[] = "SOFTWARE\\Wow6432Node\\Siemens\\Shared Tools\\PLCSIMADV_SimRT";
// The two class ids are kept apart because RunAccess takes the object's class away on its own in
// "control" mode.
constexpr char kObjectClsid[] = BEXOR_S7PROSIM_OBJECT_CLSID;
constexpr char kControlClsid[] = BEXOR_S7PROSIM_CONTROL_CLSID;

// The value "Path" that names the runtime's folder; empty when there is none.
std::string RuntimePath()
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char buffer[4096] = {};
    // One byte less than the buffer is offered and the buffer starts zeroed, so a value stored
    // without its terminator still ends in a zero. A path longer than 4095 bytes makes the query
    // fail and reads as none.
    DWORD size = sizeof buffer - 1;
    const LONG e = RegQueryValueEx(key, "Path", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    (void)RegCloseKey(key);
    return e == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

bool RegisterRuntime(std::ostream& log)
{
    HKEY key = nullptr;
    LONG e = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (e == ERROR_SUCCESS) {
        const std::string path = BEXOR_PLCSIM_ADV_ROOT;
        // REG_SZ data includes its terminating zero, hence size + 1: a path of 10 characters is
        // stored as 11 bytes.
        e = RegSetValueEx(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>(path.size() + 1));
        (void)RegCloseKey(key);
    }
    if (e != ERROR_SUCCESS) {
        log << "  cannot write HKLM\\" << kRuntimeKey << ": error " << e << "\n";
        return false;
    }
    log << "registered the PLCSIM Advanced runtime -> " << BEXOR_PLCSIM_ADV_ROOT << "\n";
    return true;
}

bool UnregisterRuntime(std::ostream& log)
{
    const std::string path = RuntimePath();
    if (path.empty())
        return true;
    // Only a path equal to this build's own is removed. One that names another folder belongs to
    // another installation and stays, which counts as success just as an absent value does.
    if (path != BEXOR_PLCSIM_ADV_ROOT) {
        log << "kept the PLCSIM Advanced runtime: it names " << path << "\n";
        return true;
    }
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        (void)RegDeleteValue(key, "Path");
        (void)RegCloseKey(key);
    }
    (void)RegDeleteKey(HKEY_LOCAL_MACHINE, kRuntimeKey);
    log << "unregistered the PLCSIM Advanced runtime\n";
    return true;
}

BEXOR_SIM_REGISTRATION("plcsim-runtime", RegisterRuntime, UnregisterRuntime)

std::vector<SimClass> OurClasses(const char* clsid)
{
    std::vector<SimClass> out;
    for (const SimClass& c : SimClasses())
        if (c.clsid == clsid)
            out.push_back(c);
    return out;
}

// Bexor's settings file, as the program names it.
std::string SettingsFile()
{
    // Without a data folder the result is empty, which RunAccess reports as a failed write. The
    // folders are made parent first, since mkdir makes one level at a time.
    const auto folder = AppDataFolder();
    if (!folder)
        return {};
    (void)::mkdir(folder->c_str(), 0700);
    const std::string bexor = *folder + "/Bexor";
    (void)::mkdir(bexor.c_str(), 0700);
    return bexor + "/Bexor.ini";
}

int RunPlcsim(int argc, char** argv) { return RunPlcsimSimulator(argc, argv); }

int RunAccess(int argc, char** argv)
{
    // Anything but exactly one argument leaves the mode empty, so it ends in the usage message.
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "com" && mode != "control" && mode != "advanced") {
        std::cerr << "usage: bexor-sim plcsim-access com|control|advanced\n";
        return 2;
    }
    bool ok = RegisterSimClasses(OurClasses(kControlClsid), std::cout) && RegisterRuntime(std::cout);
    // The registered classes and the Version value together make the choice: "com" has both
    // classes and 0, "control" only the control's class and 0, "advanced" both classes and 1. The
    // call stands left of && so that it runs even when an earlier registration failed.
    if (mode == "control")
        ok = UnregisterSimClasses(OurClasses(kObjectClsid), std::cout) && ok;
    else
        ok = RegisterSimClasses(OurClasses(kObjectClsid), std::cout) && ok;
    const std::string ini = SettingsFile();
    if (ini.empty() || !WritePrivateProfileString("PLCSIM", "Version", mode == "advanced" ? "1" : "0", ini.c_str())) {
        std::cerr << "bexor-sim: cannot write the settings file\n";
        return 1;
    }
    std::cout << "settings: " << ini << " [PLCSIM] Version=" << (mode == "advanced" ? 1 : 0) << "\n"
              << "Bexor takes the " << mode << " way at its next start (it writes its settings at exit: "
              << "run this while Bexor is not running)\n";
    // A failed registration does not keep the settings from being written; it shows only here, in
    // the exit code.
    return ok ? 0 : 1;
}

}  // namespace

BEXOR_SIM_COMMAND("plcsim",
                  "plcsim [--name NAME] [--program follow|invert|none] [--cycle MS] [--size BYTES] "
                  "[--busy-writes] [--fail-read OFFSET] | --list   run a simulated S7 controller",
                  RunPlcsim)
BEXOR_SIM_COMMAND("plcsim-access", "plcsim-access com|control|advanced   how Bexor reaches the S7 controller",
                  RunAccess)
