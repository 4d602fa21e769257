/*
 * Client connections and back-end state changes arrive on any thread, leave their result in shared
 * members and are drawn later on the GUI thread. A counter change sets an atomic mark and device
 * texts go into a map under m_rowLock; the drawing side takes either in one step, so a burst can
 * end in a single redraw. The state observer and the timer procedure reach the manager through one
 * atomic pointer, and do nothing before CreateServerManager has filled it or after
 * DestroyServerManager has cleared it.
 */
#include "app/server_manager.h"

#include "app/sheet_link.h"
#include "app/version_info.h"
#include "kit/entry.h"
#include "win/msgbox.h"

#include <cctype>
#include <cstring>
#include <new>

namespace {

// The one manager. Written on the GUI thread at start-up and exit, read from every thread.
std::atomic<CServerManager*> g_pServerManager{nullptr};

// The back-ends' state changes reach the overview through the manager.
void OnDeviceStateChanged(LONG deviceId, const char* driverText, const char* stateText)
{
    if (CServerManager* manager = GetServerManager())
        manager->ShowDeviceState(deviceId, driverText, stateText);
}

// TRUE when text begins with prefix (both upper case).
bool BeginsWith(const std::string& text, const char* prefix)
{
    // compare cuts the range to the text's length, so a text shorter than the prefix, such as
    // "PLC" against "PLCSIM", is simply unequal.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

CServerManager::CServerManager()
    : m_progId("MarloSorvanic.Bexor.2"),
      m_versionIndependentProgId("MarloSorvanic.Bexor"),
      m_description("Marlo Sorvanic Bexor"),
      m_vendor("Marlo Sorvanic")
{
    GetOwnVersion(&m_versionMajor, &m_versionMinor, &m_versionBuild);
    (void)SetDeviceStateObserver(&OnDeviceStateChanged);
}

// The body runs before the members are destroyed, so the observer is withdrawn while the back-ends
// still exist.
CServerManager::~CServerManager() { (void)SetDeviceStateObserver(nullptr); }

LONG CServerManager::ChangeServerCounter(BOOL add, LONG serverInstance)
{
    if (serverInstance < 0 || serverInstance >= SERVER_INSTANCE_COUNT) {
        // No counter exists for it; it is reported like any unknown instance.
        if (add)
            ShowUnknownInstanceBox();
        return 0;
    }
    LONG count = 0;
    // Each add for instance 0 or 1 sets the mode again, so the latest connection decides it; a
    // removal leaves it alone. Instances 2 to 9 are counted even though the box appears.
    if (add) {
        // The result of the atomic step is kept instead of reading the counter again: two clients
        // connecting at once get 1 and 2, not 2 twice.
        count = ++m_serverCounter[serverInstance];
        if (serverInstance == 0)
            (void)m_virtualPLC.SetActMode(0);
        else if (serverInstance == 1)
            (void)m_virtualPLC.SetActMode(1);
        else
            ShowUnknownInstanceBox();
    } else {
        count = --m_serverCounter[serverInstance];
    }
    UpdateClientLine();
    return count;
}

LONG CServerManager::GetServerCounter(LONG serverInstance) const
{
    if (serverInstance < 0) {
        // The counters are loaded one after another, so the total is no snapshot. Each change
        // marks the client line afterwards, which brings a later redraw.
        LONG total = 0;
        for (const auto& counter : m_serverCounter)
            total += counter.load();
        return total;
    }
    if (serverInstance >= SERVER_INSTANCE_COUNT)
        return 0;
    return m_serverCounter[serverInstance].load();
}

BOOL CServerManager::IsServerInstanceUsed(LONG serverInstance) const
{
    if (serverInstance < 0 || serverInstance >= SERVER_INSTANCE_COUNT)
        return FALSE;
    return m_serverCounter[serverInstance].load() > 0 ? TRUE : FALSE;
}

CDeviceServer* CServerManager::FindDeviceServer(const char* itemId)
{
    if (itemId == nullptr)
        return nullptr;
    std::string upper(itemId);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can give.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // No separator is required after the prefix: "plcsim.a" and "PlcSim2" both lead to m_plcsim.
    if (BeginsWith(upper, "CODESYS"))
        return &m_codesys;
    if (BeginsWith(upper, "DUVALINK"))
        return &m_duvalink;
    if (BeginsWith(upper, "PLCSIM"))
        return &m_plcsim;
    if (BeginsWith(upper, "VIRTUALPLC"))
        return &m_virtualPLC;
    return nullptr;
}

LONG CServerManager::BuildAddressSpaces()
{
    (void)m_duvalink.BuildAddressSpace();
    (void)m_plcsim.BuildAddressSpace();
    (void)m_codesys.BuildAddressSpace();
    (void)m_virtualPLC.BuildAddressSpace();
    return 1;
}

void CServerManager::ShowDeviceState(LONG deviceId, const char* driverText, const char* stateText)
{
    {
        std::lock_guard<std::mutex> guard(m_rowLock);
        PendingRow& row = m_pendingRows[deviceId];
        row.driverText = driverText != nullptr ? driverText : "";
        row.stateText = stateText != nullptr ? stateText : "";
    }
    // Posted after the lock is released. The first job to run takes all waiting rows, so later
    // ones may find the map empty.
    m_guiCarrier.Post([this] { ShowPendingRows(); });
}

void CServerManager::ShowPendingRows()
{
    std::map<LONG, PendingRow> rows;
    {
        std::lock_guard<std::mutex> guard(m_rowLock);
        // Swapping keeps the lock short: reporting threads do not wait while the page is drawn.
        rows.swap(m_pendingRows);
    }
    IOverviewPage* page = GetShownOverviewPage();
    if (page == nullptr)
        return;
    for (const auto& [deviceId, row] : rows) {
        page->SetDriverText(static_cast<int>(deviceId), row.driverText.c_str());
        page->SetStateText(static_cast<int>(deviceId), row.stateText.c_str());
    }
}

void CServerManager::UpdateClientLine()
{
    // However many clients come and go, the line is drawn at most once per cycle tick (or once
    // per carried update), with the total as it is then; the last change is always shown.
    m_clientLineChanged.store(true);
    if (m_clientLineOnTick.load())
        return;
    if (IsGuiThread()) {
        ShowClientLineIfChanged();
        return;
    }
    if (m_clientLinePending.exchange(true))
        return;
    m_guiCarrier.Post([this] {
        // Cleared before drawing. Were it cleared afterwards, a change made just after the total
        // was read would see a job still pending, post none and stay undrawn.
        m_clientLinePending.store(false);
        ShowClientLineIfChanged();
    });
}

void CServerManager::ShowClientLineIfChanged()
{
    // The mark is taken before the total is read, so a change during the drawing sets it again.
    if (!m_clientLineChanged.exchange(false))
        return;
    IBexorSheet* sheet = g_pSheet;
    if (sheet == nullptr)
        return;
    if (IOverviewPage* page = sheet->GetOverviewPage())
        page->ShowClientCount(static_cast<int>(GetServerCounter(-1)));
}

void CServerManager::ShowUnknownInstanceBox()
{
    (void)m_guiCarrier.Call([] { (void)MessageBox(nullptr, UNKNOWN_INSTANCE_TEXT, nullptr, MB_OK); });
}

LONG CServerManager::SetUpdateRateOfAllGroups(DWORD updateRate)
{
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    if (!entry)
        return 0;
    SOCmnPointer<SOSrvObjectRoot> root(entry->serverObjectRoot());
    if (!root)
        return 0;
    for (const SOCmnPointer<SODaSServer>& server : root->servers()) {
        for (const SOCmnPointer<SODaSGroup>& group : server->groups())
            (void)group->changeUpdateRate(updateRate);
    }
    return 0;
}

void CServerManager::OnCycleTimer(UINT_PTR timerId)
{
    // Shutdown sets the id to 0, so a tick still queued from the killed timer runs no cycle.
    if (timerId != m_cycleTimerId.load())
        return;
    ShowClientLineIfChanged();
    (void)m_duvalink.Cycle();
    (void)m_codesys.Cycle();
    (void)m_plcsim.Cycle();
    (void)m_virtualPLC.Cycle();
}

void CreateServerManager()
{
    if (g_pServerManager.load() != nullptr)
        return;
    g_pServerManager.store(SOCmnNew<CServerManager>());
    // A new run: its GUI thread serves the waits of client threads until the close.
    BeginGuiService();
}

void DestroyServerManager()
{
    // Cleared before the delete, so calls arriving during the destruction find no manager.
    CServerManager* manager = g_pServerManager.exchange(nullptr);
    delete manager;
}

CServerManager* GetServerManager() { return g_pServerManager.load(); }

void OnCycleTimer(HWND, UINT, UINT_PTR timerId, DWORD)
{
    if (CServerManager* manager = GetServerManager())
        manager->OnCycleTimer(timerId);
}

HINSTANCE GetAppInstanceHandle()
{
    CServerManager* manager = GetServerManager();
    return manager != nullptr ? manager->GetInstanceHandle() : nullptr;
}
