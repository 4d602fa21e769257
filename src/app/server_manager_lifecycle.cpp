// CServerManager's start-up and shut-down: the kit's server entry, the back-ends and the
// cycle; the settings file; TerminateOPCServer.
#include "app/event_handler.h"
#include "app/ini.h"
#include "app/server_manager.h"
#include "app/trace_handler.h"
#include "afx/winapp.h"
#include "kit/dbus/dbus_transport.h"
#include "kit/entry.h"
#include "opc/creator.h"
#include "win/registry.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD CLIENT_CHECK_PERIOD_MS = 30000;
constexpr DWORD CLIENT_CHECK_TIMEOUT_MS = 180000;
constexpr DWORD MINIMUM_UPDATE_RATE_MS = 10;
constexpr DWORD CYCLE_PERIOD_MS = 10;
constexpr DWORD SHUTDOWN_WAIT_MS = 5000;
constexpr DWORD HALT_WAIT_MS = 10000;
// How long a lost bus connection waits for the released clients to be counted out.
constexpr std::chrono::milliseconds BUS_LOST_CLOSE_WAIT{10000};
constexpr const char* SHUTDOWN_REASON = "Server shutdown";
// The COM authentication level lives beside the trace settings.
constexpr const char* AUTHENTICATION_LEVEL_VALUE = "AuthenticationLevel";

// The clients' way in: the server entry on the session bus. Made and attached when the entry
// is set up, stopped when it is retired. GUI thread.
std::unique_ptr<CDBusTransport> g_pTransport;
// Whether start-up has set the entry up, so the exit retires only such an entry.
bool g_entrySetUp = false;

DWORD ReadAuthenticationLevel()
{
    DWORD level = RPC_C_AUTHN_LEVEL_CONNECT;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return level;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueEx(key, AUTHENTICATION_LEVEL_VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        size == sizeof(value))
        level = value;
    RegCloseKey(key);
    return level;
}

// D-Bus thread, once, when the bus connection is lost: the transport has traced it and
// released every client's server objects. The program closes as the close box closes it,
// so the settings are saved and the bus can start a fresh server for the next client.
void OnBusLost()
{
    std::fprintf(stderr, "Bexor: the connection to the session bus was lost; no client can reach Bexor any more, "
                         "so it ends\n");
    CServerManager* manager = GetServerManager();
    if (manager == nullptr)
        return;
    // A released server object is counted out when its last reference goes, which a kit
    // thread may still hold for a moment; the close would be refused while it is counted.
    const auto deadline = std::chrono::steady_clock::now() + BUS_LOST_CLOSE_WAIT;
    while (manager->GetServerCounter(-1) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (HWND mainWindow = manager->GetMainWindow())
        (void)::PostMessage(mainWindow, WM_CLOSE, 0, 0);
}

} // namespace

LONG CServerManager::InitOPCServer()
{
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    if (!g_pTransport) {
        g_pTransport = std::make_unique<CDBusTransport>();
        g_pTransport->setBusLostHandler(&OnBusLost);
        g_pTransport->attach(entry.get());
    }

    SOCmnPointer<CCreatorDaS> creator(SOCmnNew<CCreatorDaS>());
    (void)entry->installFactory(creator.get());
    (void)entry->defineServerInstance(CLSID_BexorInstance1, 1);
    // Instance 1 gets its identity in every run, not only in a registration run: its bus name
    // is offered from it, so a version-4 client reaches a server the user started unregistered.
    (void)entry->prepareServer(static_cast<DWORD>(m_appType.load()), CLSID_BexorInstance1, GetInstanceHandle(),
                               COINIT_APARTMENTTHREADED);
    if (entry->registryScriptId() == 0) {
        (void)entry->progIdText(INSTANCE1_PROGID);
        (void)entry->versionIndependentProgIdText(m_versionIndependentProgId.c_str());
        (void)entry->descriptionText(INSTANCE1_DESCRIPTION);
        (void)entry->serviceNameText(m_serviceName.c_str());
    }
    (void)entry->prepareServer(static_cast<DWORD>(m_appType.load()), m_clsid, GetInstanceHandle(),
                               COINIT_APARTMENTTHREADED);
    const DWORD authnLevel = ReadAuthenticationLevel();
    (void)entry->applyComSecurity(authnLevel, RPC_C_IMP_LEVEL_IMPERSONATE, authnLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
    if (entry->registryScriptId() == 0) {
        (void)entry->progIdText(m_progId.c_str());
        (void)entry->versionIndependentProgIdText(m_versionIndependentProgId.c_str());
        (void)entry->descriptionText(m_description.c_str());
        (void)entry->serviceNameText(m_serviceName.c_str());
    }
    (void)entry->vendorText(m_vendor.c_str());
    (void)entry->versionNumbers(m_versionMajor, m_versionMinor, m_versionBuild);
    (void)entry->configureClientCheck(CLIENT_CHECK_PERIOD_MS, 0, CLIENT_CHECK_TIMEOUT_MS);
    (void)entry->minimumUpdateRate(MINIMUM_UPDATE_RATE_MS);
    SOCmnPointer<CEventHandler> handler(SOCmnNew<CEventHandler>());
    (void)entry->installEventHandler(handler.get());
    g_entrySetUp = true;
    return 1;
}

BOOL CServerManager::InitDevices()
{
    (void)m_duvalink.Init();
    (void)m_plcsim.Init();
    (void)m_codesys.Init();
    (void)m_virtualPLC.Init();
    (void)BuildAddressSpaces();
    return TRUE;
}

BOOL CServerManager::StartServer()
{
    SetCycleTimerId(::SetTimer(nullptr, 0, CYCLE_PERIOD_MS, &::OnCycleTimer));
    // From now on the ticks show the client line; a client thread only marks it.
    m_clientLineOnTick.store(GetCycleTimerId() != 0);
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    const BOOL started = entry->launch();
    // Without its bus names no client can reach the server; say so instead of idling quietly.
    if (started && g_pTransport && g_pTransport->claimedNames().isEmpty())
        std::fprintf(stderr, "Bexor: no OPC class could be offered on the session bus (no session bus, or "
                             "another program owns the names); clients cannot connect\n");
    return started;
}

void CServerManager::Shutdown()
{
    // The close is decided. From here on the GUI thread serves no client thread that waits
    // for it (a version-mode message): such a caller goes on with the box's default answer
    // instead of holding up the halt and the exit for ever. And no new client is taken; one
    // that got in before is asked to let go below.
    EndGuiService();
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    (void)entry->withdrawClassFactories();

    if (const UINT_PTR timerId = GetCycleTimerId(); timerId != 0) {
        (void)::KillTimer(nullptr, timerId);
        SetCycleTimerId(0);
    }
    // No more ticks: what changed before is shown now, later changes are carried.
    m_clientLineOnTick.store(false);
    ShowClientLineIfChanged();

    std::unique_ptr<SOCmnSignal> event;
    try {
        event = std::make_unique<SOCmnSignal>();
    } catch (const std::bad_alloc&) {
        SOCmnThrowOutOfMemory();
    }
    (void)event->open(FALSE, FALSE);
    SetShutdownEvent(*this, event.get());

    bool requestSent = false;
    if (SOCmnPointer<SOSrvObjectRoot> root(entry->serverObjectRoot()); root) {
        for (const SOCmnPointer<SODaSServer>& server : root->servers()) {
            if (server->comObject() != nullptr) {
                (void)entry->broadcastShutdown(SHUTDOWN_REASON);
                requestSent = true;
                break;
            }
        }
    }
    // The GUI thread waits here without dispatching; the event handler runs on the thread
    // that releases the last COM object.
    if (requestSent)
        (void)event->waitFor(SHUTDOWN_WAIT_MS);
    SetShutdownEvent(*this, nullptr);
    event.reset();

    (void)entry->halt(HALT_WAIT_MS);

    (void)m_virtualPLC.Disconnect();
    (void)m_duvalink.Disconnect();
    (void)m_plcsim.Disconnect();
    (void)m_codesys.Disconnect();
}

void CServerManager::ExitDevices()
{
    (void)m_virtualPLC.Exit();
    (void)m_duvalink.Exit();
    (void)m_plcsim.Exit();
    (void)m_codesys.Exit();

    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    if (SOCmnPointer<SODaSNameSpaceRoot> root(entry->addressSpaceRoot(0)); root) {
        (void)root->detachAdditionals(TRUE);
        (void)root->detachLeaves(TRUE);
        (void)root->detachBranches(TRUE);
    }
    if (SOCmnPointer<SODaSServer> publicGroups(entry->findPublicGroupsServer()); publicGroups) {
        (void)publicGroups->detachChildren(TRUE);
        (void)publicGroups->detachBranches(TRUE);
    }
}

void CServerManager::LoadSettings() { LoadDeviceSettings(theIni, m_virtualPLC, m_duvalink, m_plcsim, m_codesys); }

void CServerManager::SaveSettings() { SaveDeviceSettings(theIni, m_virtualPLC, m_duvalink, m_plcsim, m_codesys); }

void TerminateOPCServer()
{
    // Clients still on the bus lose their server objects while the kit still runs.
    if (g_pTransport)
        g_pTransport->stop();
    if (g_entrySetUp) {
        SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
        (void)entry->retireServer();
        g_entrySetUp = false;
    }
    g_pTransport.reset();
    if (CWinApp* app = AfxGetApp())
        (void)app->WriteProfileInt("Bexor", "Installed", 1);
}
