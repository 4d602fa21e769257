/*
 * Drives the devices through the server's state: Connect and Disconnect only request a change, and
 * the next Cycle opens or closes the devices and moves the state on. Init has to create the
 * control's window first, because Connect, Disconnect and Cycle return 0 without it. Input events
 * are stored in the image by OnInputChanged, while analog values are reported later at Cycle's own
 * pace. Output writes pass through one queue, which is emptied at once on the GUI thread or after
 * a message to the courier's window. Because message boxes and waits pump messages, m_busy keeps
 * Cycle from running inside itself or inside Rescan.
 */
#include "duvalink/duvalink_server.h"

#include "app/message_pump.h"
#include "app/version_info.h"
#include "duvalink/duvalink.h"
#include "win/guid.h"
#include "win/msgbox.h"
#include "win/registry.h"
#include "win/strings.h"

#include "resource.h"

#include <cstdio>
#include <cstring>

namespace {

// The private message that carries queued output writes to the GUI thread.
constexpr UINT WM_DUVALINK_RUN_WRITES = WM_APP + 0x113;

// Size of the buffer the control's path is read into.
constexpr DWORD CONTROL_PATH_SIZE = 260;

// Indexes here run from 0 to 3, while the control numbers its devices from 1, so calls to the
// control pass i + 1.
bool ValidIndex(int i) { return i >= 0 && i < CDuvalinkServer::DEVICE_COUNT; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The courier of output writes

CDuvalinkServer::CWriteCourier::CWriteCourier(CDuvalinkServer& server)
    : hwnd(RegisterWindowHandle(this)), m_server(server)
{
}

// The courier is the server's last member and is therefore destroyed first, while the queue and
// its lock still exist.
CDuvalinkServer::CWriteCourier::~CWriteCourier() { UnregisterWindowHandle(hwnd); }

// One message is enough for any number of writes, because RunQueuedWrites empties the whole queue.
LRESULT CDuvalinkServer::CWriteCourier::WindowProc(UINT message, WPARAM, LPARAM)
{
    if (message == WM_DUVALINK_RUN_WRITES)
        m_server.RunQueuedWrites();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Construction and life cycle

CDuvalinkServer::CDuvalinkServer()
{
    m_busy.store(false);
    m_deviceId = DEVID_DUVALINK;
    SetState(DS_NOT_AVAILABLE);
    m_control = nullptr;
    // Two ports per device, four analog inputs and two analog outputs per device; nothing
    // changes these windows.
    m_lowest = IoTriple{0, 0, 0};
    // The highest indexes are inclusive, so each is one below its count: 4 devices with 4 analog
    // inputs give 16 inputs, the last being 15.
    m_highest = IoTriple{7, 15, 7};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{8, 16, 8};
    ClearImages();
}

// Exit destroys only the window and keeps the wrapper object, so the wrapper is freed here.
CDuvalinkServer::~CDuvalinkServer()
{
    delete m_control;
    m_control = nullptr;
}

CDuvalink* CDuvalinkServer::NewControl() { return new CDuvalink; }

bool CDuvalinkServer::HasControlWindow() const
{
    // Client threads see the flag the GUI thread keeps; the window itself is the GUI thread's.
    if (!m_controlAlive.load())
        return false;
    // Off the GUI thread the flag alone decides; m_control is read only when the caller is on the
    // GUI thread.
    return !IsGuiThread() || (m_control != nullptr && m_control->GetSafeHwnd() != nullptr);
}

// Returns a copy made under the lock, so a caller never holds a reference to text that Init may
// replace.
std::string CDuvalinkServer::GetVersionText() const
{
    std::lock_guard<std::mutex> lock(m_versionLock);
    return m_versionText;
}

bool CDuvalinkServer::ReadControlPath(std::string& path) const
{
    char clsid[64] = {};
    (void)StringFromGUID2(CLSID_DuvalinkControl, clsid, sizeof clsid);
    const std::string keyName = std::string("SOFTWARE\\Classes\\CLSID\\") + clsid + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[CONTROL_PATH_SIZE] = {};
    DWORD size = CONTROL_PATH_SIZE;
    DWORD type = 0;
    // The null value name asks for the key's default value, which holds the file path of an
    // in-process COM server.
    const LONG result = RegQueryValueEx(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    (void)RegCloseKey(key);
    // The value and the zero behind it must fit the buffer.
    if (result != ERROR_SUCCESS || size >= CONTROL_PATH_SIZE)
        return false;
    // A registry string may be stored without its terminating zero, so one is added. With size 259
    // it lands in the last byte, buffer[259]; a size of 260 was refused above.
    buffer[size] = '\0';
    path = buffer;
    return true;
}

LONG CDuvalinkServer::Init()
{
    {
        std::lock_guard<std::mutex> lock(m_versionLock);
        m_versionText.clear();
    }
    // The flag drops before the old wrapper is deleted, so client threads stop counting on a
    // window that is about to go.
    m_controlAlive.store(false);
    delete m_control;
    m_control = NewControl();
    // A failed creation returns without a message box and leaves the flag false, so Connect and
    // Cycle keep refusing.
    if (!m_control->CreateControlWindow(AfxGetMainWnd()))
        return 0;
    m_controlAlive.store(true);

    bool installed = false;
    bool wrongVersion = false;
    std::string path;
    if (ReadControlPath(path)) {
        CVersionInfo version;
        VS_FIXEDFILEINFO fixed{};
        // A registered path alone does not count as installed: the file must also open and yield
        // its fixed version data.
        if (version.Open(path.c_str()) && version.GetFixedInfo(fixed)) {
            installed = true;
            const WORD major = HIWORD(fixed.dwFileVersionMS);
            const WORD minor = LOWORD(fixed.dwFileVersionMS);
            // Version 2.1 is the lowest accepted: 1.9 and 2.0 are refused, 2.1 gives the text "
            // (V2.1)".
            if (major < 2 || (major == 2 && minor == 0)) {
                wrongVersion = true;
            } else {
                char text[32];
                std::snprintf(text, sizeof text, " (V%u.%u)", static_cast<unsigned>(major), static_cast<unsigned>(minor));
                std::lock_guard<std::mutex> lock(m_versionLock);
                m_versionText = text;
            }
        }
    }
    if (installed && !wrongVersion) {
        SetState(DS_DISCONNECTED);
        return 1;
    }
    (void)Exit();
    (void)AfxMessageBox(installed ? IDS_DUVALINK_WRONG_VERSION : IDS_DUVALINK_NOT_INSTALLED, MB_OK | MB_ICONEXCLAMATION);
    return 0;
}

// Can be called repeatedly, and Init uses it to back out when the version check fails. The flag is
// cleared before the window is destroyed, so other threads see the control as gone first.
LONG CDuvalinkServer::Exit()
{
    if (m_control == nullptr)
        return 1;
    m_controlAlive.store(false);
    if (m_control->GetSafeHwnd() != nullptr)
        (void)m_control->DestroyWindow();
    SetState(DS_NOT_AVAILABLE);
    return 1;
}

LONG CDuvalinkServer::Connect()
{
    // Only the state changes here: a client thread never touches the control.
    LONG expected = DS_DISCONNECTED;
    // The exchange succeeds only from the disconnected state, so of two clients connecting at once
    // just one gets 1. It bypasses SetState, which is why the notice is sent by hand. A result of
    // 1 means the request was taken, not that the devices are open.
    if (!HasControlWindow() || !m_state.compare_exchange_strong(expected, DS_CONNECTING))
        return 0;
    Notify(NOTIFY_STATE, 0, 0, 0);
    return 1;
}

LONG CDuvalinkServer::Disconnect()
{
    LONG expected = DS_CONNECTED;
    // Only a connected server accepts this; in any other state the exchange fails and the state
    // stays as it was.
    if (!HasControlWindow() || !m_state.compare_exchange_strong(expected, DS_DISCONNECTING))
        return 0;
    Notify(NOTIFY_STATE, 0, 0, 0);
    return 1;
}

LONG CDuvalinkServer::Cycle()
{
    // Message boxes and WaitPumping below dispatch messages, which can call Cycle again; the flag
    // turns that inner call away. A plain load and store suffice because Cycle and Rescan both run
    // on the GUI thread.
    if (m_busy.load() || !HasControlWindow())
        return 0;
    m_busy.store(true);
    // Writes queued by other threads reach the control before anything else happens to it.
    RunQueuedWrites();
    switch (m_state.load()) {
    case DS_CONNECTING:
        if (m_control->OpenDevices() != 0) {
            // The models must be stored before the settings are applied, since SetRangeFlag and
            // SetAnalogActivated refuse a device whose model has no analog channels.
            for (int d = 1; d <= DEVICE_COUNT; ++d) {
                m_comPort[d - 1].store(static_cast<WORD>(m_control->GetComPort(static_cast<short>(d))));
                m_model[d - 1].store(m_control->GetDeviceType(static_cast<short>(d)));
            }
            // The state changes before the loop below because SetAnalogActivated calls the control
            // only when connected.
            SetState(DS_CONNECTED);
            for (int i = 0; i < DEVICE_COUNT; ++i) {
                (void)SetRangeFlag(i, 0, m_inRange[i]);
                (void)SetRangeFlag(i, 1, m_outRange[i]);
                (void)SetAnalogActivated(i, m_useAnalog[i]);
            }
            Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
            m_cycleCount.store(0);
        } else {
            (void)AfxMessageBox(IDS_DUVALINK_NO_CONNECTION, MB_OK | MB_ICONEXCLAMATION);
            // A failed open also leaves through the disconnecting state, so the next cycle closes
            // the devices and clears the images as after a normal disconnect.
            SetState(DS_DISCONNECTING);
        }
        break;
    case DS_CONNECTED:
        if (m_cycleCount.load() == 0)
            PostAnalogInputs();
        // The counter wraps after ANALOG_POST_CYCLES, so with 30 the inputs are reported on
        // connected cycles 1, 31, 61 and so on.
        if (m_cycleCount.fetch_add(1) + 1 >= ANALOG_POST_CYCLES)
            m_cycleCount.store(0);
        break;
    case DS_DISCONNECTING:
        // The message box above may have let Exit destroy the control meanwhile.
        if (HasControlWindow())
            m_control->CloseDevices();
        SetState(DS_DISCONNECTED);
        ClearImages();
        Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
        break;
    default: break;
    }
    m_busy.store(false);
    return 1;
}

void CDuvalinkServer::Rescan()
{
    if (!HasControlWindow())
        return;
    // Set for the whole rescan, because the wait below pumps messages and a Cycle started from
    // there would act on half-closed devices.
    m_busy.store(true);
    m_control->CloseDevices();
    WaitPumping(500);
    ClearImages();
    // Stored directly: no state notice; the overview row keeps its text until the next change.
    StoreStateNoNotify(DS_CONNECTING);
    Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
    m_busy.store(false);
}

void CDuvalinkServer::OnInputChanged(SHORT device, SHORT port, WORD value)
{
    // Values outside these ranges would be turned into image indexes belonging to another device
    // or to none.
    if (device < 1 || device > DEVICE_COUNT || port < 0 || port > 4)
        return;
    const LONG d = device - 1;
    // The digital word is split low byte first: device 3 with 0x1234 puts 0x34 in input byte 4 and
    // 0x12 in byte 5. Analog ports count from 1, so device 2, port 4 goes to index 4 + 4 - 1 = 7,
    // without a notice.
    if (port == 0) {
        (void)SetValue(IOAREA_INPUT, 2 * d, LOBYTE(value));
        (void)SetValue(IOAREA_INPUT, 2 * d + 1, HIBYTE(value));
        Notify(NOTIFY_INPUT_BYTE, 0, static_cast<BYTE>(2 * d), value);
    } else {
        (void)SetValue(IOAREA_ANALOG_IN, 4 * d + port - 1, value);
    }
}

// Also zeroes the models, so the analog operations refuse every device until the next successful
// open fills them in again.
void CDuvalinkServer::ClearImages()
{
    for (LONG a = 0; a < 8; ++a) {
        (void)SetValue(IOAREA_INPUT, a, 0);
        (void)SetValue(IOAREA_OUTPUT, a, 0);
        (void)SetValue(IOAREA_ANALOG_OUT, a, 0);
    }
    for (LONG a = 0; a < 16; ++a)
        (void)SetValue(IOAREA_ANALOG_IN, a, 0);
    for (int d = 0; d < DEVICE_COUNT; ++d) {
        m_comPort[d].store(0);
        m_model[d].store(0);
    }
    m_cycleCount.store(0);
}

void CDuvalinkServer::PostAnalogInputs()
{
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        if (m_useAnalog[i] == 0)
            continue;
        for (int n = 0; n < 4; ++n) {
            // Starts at 0 so that the notice has a defined value whatever GetValue returns, since
            // its result is ignored.
            DWORD value = 0;
            (void)GetValue(IOAREA_ANALOG_IN, 4 * i + n, &value);
            Notify(NOTIFY_ANALOG_IN, 0, static_cast<BYTE>(4 * i + n), static_cast<WORD>(value & 0xFFFF));
        }
    }
}

LONG CDuvalinkServer::SetAnalogActivated(int i, LONG flag)
{
    if (!ValidIndex(i))
        return 0;
    // For a model without analog channels the stored flag is forced to 0, which also makes
    // PostAnalogInputs skip the device.
    if (!HasAnalogChannels(m_model[i].load())) {
        m_useAnalog[i] = 0;
        return 0;
    }
    m_useAnalog[i] = flag;
    if (GetState() != DS_CONNECTED || !HasControlWindow())
        return flag;
    m_control->EnableAnalogInputs(static_cast<short>(i + 1), static_cast<short>(flag != 0 ? 15 : 0));
    WaitPumping(10);
    // Read again rather than returning flag, because a message handled during the wait may have
    // changed the setting.
    return m_useAnalog[i];
}

LONG CDuvalinkServer::IsAnalogActivated(int i) const { return ValidIndex(i) ? m_useAnalog[i] : 0; }

LONG CDuvalinkServer::SetRangeFlag(int i, int group, LONG flag)
{
    // A model is known only after the devices were opened, so this also refuses calls made before
    // that.
    if (!ValidIndex(i) || !HasAnalogChannels(m_model[i].load()))
        return 0;
    SHORT stored = 0;
    // Any nonzero flag is stored as 1, the value GetRangeFlag compares with.
    if (group == 0)
        stored = m_inRange[i] = flag != 0 ? 1 : 0;
    else if (group == 1)
        stored = m_outRange[i] = flag != 0 ? 1 : 0;
    else
        return 0;
    if (HasControlWindow())
        m_control->SetAnalogRange(static_cast<short>(i + 1), static_cast<short>(group), stored);
    WaitPumping(10);
    return 1;
}

bool CDuvalinkServer::GetRangeFlag(int i, int group) const
{
    if (!ValidIndex(i))
        return false;
    if (group == 0)
        return m_inRange[i] == 1;
    if (group == 1)
        return m_outRange[i] == 1;
    return false;
}

void CDuvalinkServer::GetPortsAndModels(WORD ports[DEVICE_COUNT], SHORT models[DEVICE_COUNT]) const
{
    for (int d = 0; d < DEVICE_COUNT; ++d) {
        ports[d] = m_comPort[d].load();
        models[d] = m_model[d].load();
    }
}

void CDuvalinkServer::GetStateText(std::string& text)
{
    CDeviceServer::GetStateText(text);
    if (m_state.load() != DS_CONNECTED)
        return;
    int found = 0;
    for (int d = 0; d < DEVICE_COUNT; ++d) {
        // Positions without a device report model 0 and are not counted.
        if (m_model[d].load() > 0)
            ++found;
    }
    if (found == 0) {
        text = LoadStringText(IDS_DUVALINK_NONE_FOUND);
        return;
    }
    char buffer[128];
    // The resource text serves as the format string, so it must take exactly one int. Longer
    // results are cut to 127 characters.
    std::snprintf(buffer, sizeof buffer, LoadStringText(IDS_DUVALINK_CONNECTED).c_str(), found);
    text = buffer;
}

// ---------------------------------------------------------------------------------------------
// Output writes

void CDuvalinkServer::QueueOutput(SHORT device, SHORT channel, LONG value)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_writes.push_back(QueuedWrite{device, channel, value});
}

void CDuvalinkServer::RunOrWakeOutputs()
{
    // Running the whole queue, not just the caller's write, keeps earlier writes from other
    // threads ahead of it.
    if (IsGuiThread()) {
        RunQueuedWrites();
        return;
    }
    // One wake-up per batch; the writer never waits for the GUI thread.
    if (!m_wakePending.exchange(true))
        (void)PostMessage(m_courier.hwnd, WM_DUVALINK_RUN_WRITES, 0, 0);
}

// The wake flag is cleared before the queue is emptied. Cleared afterwards, a write queued between
// the last empty check and the clearing would find the flag still set, post no message and stay in
// the queue.
void CDuvalinkServer::RunQueuedWrites()
{
    // Writes queued from now on need a wake-up of their own.
    m_wakePending.store(false);
    for (;;) {
        QueuedWrite write{};
        {
            // The lock covers only the removal, so threads that queue writes do not wait while the
            // control carries one out.
            std::lock_guard<std::mutex> lock(m_writeLock);
            if (m_writes.empty())
                return;
            write = m_writes.front();
            m_writes.pop_front();
        }
        // Writes that arrive after the devices were closed have nowhere to go.
        if (HasControlWindow() && GetState() == DS_CONNECTED)
            m_control->WriteOutput(write.device, write.channel, write.value);
    }
}

size_t CDuvalinkServer::QueuedWriteCount() const
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    return m_writes.size();
}

WORD CDuvalinkServer::OutputWord(LONG device) const
{
    // Joins the bytes in the order OnInputChanged splits them: device 2 has e = 2, so byte 3 is
    // the high half and byte 2 the low half.
    const LONG e = 2 * (device - 1);
    return static_cast<WORD>((m_outputs[e + 1].load() << 8) | m_outputs[e].load());
}
