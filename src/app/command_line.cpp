// CServerManager::ProcessCommandLine: registration, unregistration, started by COM.
#include "app/ini.h"
#include "app/server_manager.h"
#include "kit/entry.h"

#include <cctype>
#include <string>

namespace {

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// A plain substring test: the line must already be in lower case, as both patterns are, and the
// switch may stand anywhere in it.
bool Contains(const std::string& line, const char* a, const char* b)
{
    return line.find(a) != std::string::npos || line.find(b) != std::string::npos;
}

} // namespace

// Gives 1 when the line asked for registration or unregistration and 0 otherwise. The embedding
// switches also give 0; they only set m_startedByCom. A null or empty line returns before that
// flag is reset.
LONG CServerManager::ProcessCommandLine(const char* commandLine)
{
    if (commandLine == nullptr || *commandLine == '\0')
        return 0;
    std::string line(commandLine);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a signed char can hold.
    for (char& c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    m_startedByCom.store(0);
    const DWORD appType = static_cast<DWORD>(m_appType.load());

    // "-unregserver" does not match here, since its dash is followed by "un" and not by "reg". A
    // line with both switches registers.
    if (Contains(line, "-regserver", "/regserver")) {
        // Instance 1 first, so the entry ends the run prepared for instance 0.
        (void)entry->prepareServer(appType, CLSID_BexorInstance1, GetInstanceHandle(), COINIT_APARTMENTTHREADED);
        // The texts are handed over only when the entry has no registry script, that is when its
        // script id is 0.
        if (entry->registryScriptId() == 0) {
            (void)entry->progIdText(INSTANCE1_PROGID);
            (void)entry->versionIndependentProgIdText(m_versionIndependentProgId.c_str());
            (void)entry->descriptionText(INSTANCE1_DESCRIPTION);
            (void)entry->serviceNameText(m_serviceName.c_str());
        }
        (void)entry->writeComRegistration();
        (void)entry->writeCategoryKeys();

        (void)entry->prepareServer(appType, m_clsid, GetInstanceHandle(), COINIT_APARTMENTTHREADED);
        if (entry->registryScriptId() == 0) {
            (void)entry->progIdText(m_progId.c_str());
            (void)entry->versionIndependentProgIdText(m_versionIndependentProgId.c_str());
            (void)entry->descriptionText(m_description.c_str());
            (void)entry->serviceNameText(m_serviceName.c_str());
        }
        (void)entry->writeComRegistration();
        (void)entry->writeCategoryKeys();

        (void)theIni.WriteInt("Bexor", "REGDONE", 1);
        return 1;
    }
    if (Contains(line, "-unregserver", "/unregserver")) {
        (void)entry->removeComRegistration();
        (void)entry->removeCategoryKeys();
        return 1;
    }
    // Neither spelling contains the other, so both are looked for.
    if (Contains(line, "-embedding", "/embedding") || Contains(line, "-embedded", "/embedded"))
        m_startedByCom.store(1);
    return 0;
}
