/*
 * Implements the CoDeSys device server: it keeps the connection state, serves reads and writes by
 * tag name or by index, and announces the tags. Init makes the handler, Connect and Disconnect
 * start a change of state, and repeated calls of Cycle move the state on by polling the handler.
 * Reads come from the local image and succeed only where a symbol is mapped; writes go to the
 * controller by symbol name and then into the image. Methods use the handler through a shared_ptr
 * copy, which Exit waits for before the handler is destroyed.
 */
#include "codesys/codesys_server.h"

#include "afx/winapp.h"
#include "app/message_pump.h"
#include "app/server_manager.h"
#include "codesys/codesys_handler.h"
#include "opc/address_space_builder.h"
#include "ui/wait_dialog.h"
#include "virtualplc/item_name.h"
#include "win/msgqueue.h"
#include "win/strings.h"

#include "resource.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

namespace {

// The callers go by the number of fields found: a digital name needs 2 for a byte ("EB3") or 3 for
// a bit ("EB3Bit05"), an analog name exactly 1. Text taken by the closing %s counts as a further
// field, so an analog name with a tail is refused.
constexpr const char* DIGITAL_FORM = "%cB%iBit%i%s";
constexpr const char* ANALOG_IN_FORM = "ANIN%i%s";
constexpr const char* ANALOG_OUT_FORM = "ANOUT%i%s";

// The name last handed out by GetSymbolName on this thread, kept alive until the next one.
thread_local std::shared_ptr<const std::string> t_lastName;


BYTE HighByte(LONG address) { return static_cast<BYTE>((static_cast<DWORD>(address) >> 8) & 0xFF); }
BYTE LowByte(LONG address) { return static_cast<BYTE>(static_cast<DWORD>(address) & 0xFF); }

bool InWindow(LONG start, LONG count, LONG address)
{
    // The end is exclusive: start 10 and count 2 hold 10 and 11, and a count of 0 holds nothing.
    // The sum is made in 64 bits because start + count may exceed the 32-bit range.
    return address >= start && static_cast<std::int64_t>(address) < static_cast<std::int64_t>(start) + count;
}

} // namespace

CCoDeSysServer::CCoDeSysServer()
{
    m_deviceId = DEVID_CODESYS;
    m_lowest = IoTriple{0, 0, 0};
    // These limits match the handler's map sizes, 256 digital and 1024 analog entries. Raising one
    // requires raising the other.
    m_highest = IoTriple{255, 1023, 1023};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{2, 2, 2};
    SetState(DS_NOT_AVAILABLE);
}

CCoDeSysServer::~CCoDeSysServer() { (void)Exit(); }

// ---------------------------------------------------------------------------------------------
// Texts

std::string CCoDeSysServer::GetProjectName() const
{
    // A copy is returned, since the library's thread may replace the name during a rebuild as soon
    // as the lock is released.
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_projectName;
}

void CCoDeSysServer::SetProjectName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_textLock);
    m_projectName = name.substr(0, PROJECT_NAME_MAX);
}

std::string CCoDeSysServer::GetHostName() const
{
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_hostName;
}

void CCoDeSysServer::SetHostName(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_textLock);
    m_hostName = host.empty() ? std::string("localhost") : host;
}

void CCoDeSysServer::GetStateText(std::string& text)
{
    // The base class text stands for all states but connected.
    CDeviceServer::GetStateText(text);
    if (m_state.load() != DS_CONNECTED)
        return;
    text = LoadStringText(IDS_CONNECTED_TO);
    const std::string project = GetProjectName();
    const LONG flag = m_versionFlag.load();
    // "No symbols" counts as a project name here and is shown as one. Without a name, flag 0
    // reports that no project is loaded, and flag 1 shows the host, for example ": localhost"
    // after the connected text.
    if (!project.empty())
        text += ": " + project;
    else if (flag == 0)
        text += LoadStringText(IDS_NO_PROJECT_LOADED);
    else if (flag == 1)
        text += ": " + GetHostName();
}

// ---------------------------------------------------------------------------------------------
// Life cycle

CVirtualPLCServer* CCoDeSysServer::GetMirrorTarget() const
{
    // A target set explicitly takes precedence over the manager's Virtual Controller. Callers must
    // expect null when there is neither a target nor a manager.
    if (CVirtualPLCServer* target = m_mirrorTarget.load())
        return target;
    CServerManager* manager = GetServerManager();
    return manager != nullptr ? &manager->m_virtualPLC : nullptr;
}

std::shared_ptr<CCoDeSysHandler> CCoDeSysServer::LoadHandler() const
{
    // The copy raises the use count. That keeps the handler alive for the caller, and it is what
    // Exit watches before it lets the handler go.
    std::lock_guard<std::mutex> lock(m_handlerLock);
    return m_handler;
}

LONG CCoDeSysServer::Init()
{
    {
        std::lock_guard<std::mutex> lock(m_handlerLock);
        // A repeated Init keeps the existing handler.
        if (!m_handler)
            m_handler = std::make_shared<CCoDeSysHandler>(this, -1);
    }
    SetState(DS_DISCONNECTED);
    return 1;
}

LONG CCoDeSysServer::Exit()
{
    std::shared_ptr<CCoDeSysHandler> handler;
    {
        std::lock_guard<std::mutex> lock(m_handlerLock);
        // Taking the handler out first means that LoadHandler now hands out null. No new users can
        // come from there, and the wait below only has to outlast the present ones.
        handler.swap(m_handler);
    }
    // A caller that still uses it (a write under way, a callback mapping a name) lets it go
    // within its own bounded wait; the handler must not end on the library's own thread.
    while (handler && handler.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handler.reset();
    SetState(DS_NOT_AVAILABLE);
    return 1;
}

LONG CCoDeSysServer::Connect()
{
    std::lock_guard<std::recursive_mutex> lock(GetClientLock());
    std::shared_ptr<CCoDeSysHandler> handler = LoadHandler();
    // Starts only from the disconnected state and after Init; otherwise the answer is 0 and
    // nothing changes.
    if (!handler || m_state.load() != DS_DISCONNECTED)
        return 0;
    (void)handler->ConnectToTarget(static_cast<int>(m_versionFlag.load()));
    // Connecting is as far as this call goes. Cycle sets connected once the handler reports that
    // it is running.
    SetState(DS_CONNECTING);
    return 1;
}

LONG CCoDeSysServer::Disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(GetClientLock());
    std::shared_ptr<CCoDeSysHandler> handler = LoadHandler();
    const LONG state = m_state.load();
    // Only begins the disconnect; the next Cycle completes it. In the other states nothing is
    // done, and the answer is still 1.
    if (handler && (state == DS_CONNECTING || state == DS_CONNECTED)) {
        handler->DisconnectTarget();
        SetState(DS_DISCONNECTING);
    }
    return 1;
}

LONG CCoDeSysServer::Cycle()
{
    std::shared_ptr<CCoDeSysHandler> handler = LoadHandler();
    // One step per call. A connection that drops falls back to connecting and not to disconnected,
    // so the state recovers without a new Connect when the library is running again.
    switch (m_state.load()) {
    case DS_CONNECTING:
        if (handler && !handler->IsNotRunning())
            SetState(DS_CONNECTED);
        break;
    case DS_CONNECTED:
        if (handler && handler->IsNotRunning())
            SetState(DS_CONNECTING);
        break;
    case DS_DISCONNECTING: SetState(DS_DISCONNECTED); break;
    default: break;
    }
    return 1;
}

LONG CCoDeSysServer::SetRanges(const IoTriple& starts, const IoTriple& counts)
{
    // The base class must take the new windows first, because the rebuild started below reads them
    // back through GetRanges.
    const LONG result = CDeviceServer::SetRanges(starts, counts);
    if (std::shared_ptr<CCoDeSysHandler> handler = LoadHandler())
        handler->RefreshCyclicList();
    return result;
}

void CCoDeSysServer::Reconnect()
{
    const std::string caption = LoadStringText(IDS_PLEASE_WAIT);
    const std::string text = LoadStringText(IDS_RECONNECTING);
    CWnd* main = AfxGetMainWnd();
    auto box = std::make_unique<CWaitDialog>(main, caption.c_str(), text.c_str());
    (void)box->Create(main);

    bool connectAgain = false;
    const LONG state = m_state.load();
    if (state == DS_CONNECTED || state == DS_CONNECTING) {
        (void)Disconnect();
        connectAgain = true;
    }
    // The cycle that WaitPumping dispatches moves "Disconnecting..." on to "Disconnected".
    // Steps of 50 ms as WaitPumping makes them, ended early by WM_QUIT, which is put back
    // so that the main loop still ends.
    const DWORD begin = GetTickCount();
    bool quit = false;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms. A server that is already disconnected skips the loop.
    while (!quit && m_state.load() != DS_DISCONNECTED && GetTickCount() - begin < RECONNECT_WAIT_MS) {
        const DWORD step = GetTickCount();
        while (GetTickCount() - step < 50)
            if (PumpOneMessage() == 2) {
                quit = true;
                break;
            }
    }
    if (quit)
        PostQuitMessage(0);
    // Connect refuses every state but disconnected, which is why the loop above waits for that
    // state first.
    if (connectAgain)
        (void)Connect();
    box->Close();
}

// ---------------------------------------------------------------------------------------------
// Symbol-map access

OpcQuality CCoDeSysServer::GetSymbolRef(IoArea area, LONG address, std::shared_ptr<const std::string>& name)
{
    name.reset();
    // TranslateAddress replaces its argument with the position in the area's map, so the caller's
    // address is copied first. An address it refuses, a missing handler and an unmapped entry all
    // end in the same configuration error with an empty name.
    LONG index = address;
    if (TranslateAddress(area, index) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    std::shared_ptr<CCoDeSysHandler> handler = LoadHandler();
    if (handler)
        name = handler->SymbolAt(area, index);
    return name ? OPCQ_GOOD : OPCQ_CONFIG_ERROR;
}

OpcQuality CCoDeSysServer::GetSymbolName(IoArea area, LONG address, const char** name)
{
    *name = nullptr;
    std::shared_ptr<const std::string> ref;
    const OpcQuality quality = GetSymbolRef(area, address, ref);
    // Done on failure too, so each call ends the life of the pointer this thread got before. Code
    // that needs two names at once must hold references from GetSymbolRef.
    t_lastName = std::move(ref);
    if (quality == OPCQ_GOOD)
        *name = t_lastName->c_str();
    return quality;
}

OpcQuality CCoDeSysServer::GetMappedValue(IoArea area, LONG address, DWORD* value)
{
    *value = 0;
    std::shared_ptr<const std::string> name;
    // The mapped symbol decides whether a value may be read: without one the image is not
    // consulted, even though the address lies in the window.
    if (GetSymbolRef(area, address, name) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    return GetValue(area, address, value);
}

OpcQuality CCoDeSysServer::MapSymbol(IoArea area, LONG address, const char* name)
{
    if (name == nullptr)
        return OPCQ_CONFIG_ERROR;
    LONG index = address;
    if (TranslateAddress(area, index) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    // During a rebuild this runs on the library's thread, called from the handler's LoadSymbolMap.
    // The reference held here makes Exit wait until the name is stored.
    std::shared_ptr<CCoDeSysHandler> handler = LoadHandler();
    if (!handler)
        return OPCQ_CONFIG_ERROR;
    handler->StoreSymbol(area, index, name);
    return OPCQ_GOOD;
}

OpcQuality CCoDeSysServer::SetImageValue(IoArea area, LONG address, DWORD value)
{
    return SetValue(area, address, value);
}

bool CCoDeSysServer::WriteMapped(IoArea area, LONG address, DWORD value)
{
    std::shared_ptr<const std::string> name;
    // Stays false when the address has no symbol, the handler is gone or the controller refuses
    // the write. The image then gets 0, so readers do not see a value that the controller did not
    // take.
    bool written = false;
    if (GetSymbolRef(area, address, name) == OPCQ_GOOD) {
        if (std::shared_ptr<CCoDeSysHandler> handler = LoadHandler())
            written = handler->WriteSymbol(name->c_str(), value);
    }
    (void)SetValue(area, address, written ? value : 0);
    return written;
}

// ---------------------------------------------------------------------------------------------
// Items

OpcQuality CCoDeSysServer::ReadAnalogItem(const char* tagName, VARIANT* value)
{
    // Set before any check, so a failed read leaves a defined 0. ReadItem calls this method first,
    // so the same holds for digital names.
    if (value != nullptr)
        *value = Variant(static_cast<SHORT>(0));
    if (m_state.load() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    IoArea area;
    ItemNameScan scan;
    // Each attempt needs an empty scan: the comma expression below renews it before the ANOUT form
    // is tried, so nothing from the first attempt remains.
    if (ScanItemName(tagName, ANALOG_IN_FORM, scan) == 1) {
        area = IOAREA_ANALOG_IN;
    } else if (scan = ItemNameScan(), ScanItemName(tagName, ANALOG_OUT_FORM, scan) == 1) {
        area = IOAREA_ANALOG_OUT;
    } else {
        return OPCQ_CONFIG_ERROR;
    }
    const LONG address = scan.numbers[0];
    const IoGroup group = GroupOfArea(area);
    if (!InWindow(m_start[group], m_count[group], address))
        return OPCQ_CONFIG_ERROR;
    DWORD analog = 0;
    if (GetMappedValue(area, address, &analog) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    // The low 16 bits are taken as a signed number: 0xFFFFFFFE in the image is returned as -2.
    if (value != nullptr)
        *value = Variant(static_cast<SHORT>(static_cast<WORD>(analog & 0xFFFF)));
    return OPCQ_GOOD;
}

OpcQuality CCoDeSysServer::ReadItem(const char* /*itemId*/, const char* tagName, VARIANT* value)
{
    // This call also makes the connection check for digital names. A configuration error is not
    // final here, since it is also the answer for a name that is not analog.
    const OpcQuality analog = ReadAnalogItem(tagName, value);
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;
    ItemNameScan scan;
    const int fields = ScanItemName(tagName, DIGITAL_FORM, scan);
    if (fields != 2 && fields != 3)
        return OPCQ_CONFIG_ERROR;
    const bool bitItem = fields == 3;
    if (scan.letter != 'E' && scan.letter != 'A')
        return OPCQ_CONFIG_ERROR;
    const LONG address = scan.numbers[0];
    if (!InWindow(m_start[IOGROUP_DIGITAL], m_count[IOGROUP_DIGITAL], address))
        return OPCQ_CONFIG_ERROR;
    const int bit = scan.numbers[1];
    // The bit number counts only when the name had one; for a byte item it is ignored.
    if (bitItem && (bit < 0 || bit > 7))
        return OPCQ_CONFIG_ERROR;
    DWORD byte = 0;
    if (GetMappedValue(scan.letter == 'E' ? IOAREA_INPUT : IOAREA_OUTPUT, address, &byte) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    if (value != nullptr) {
        // For "EB3Bit05" the mask is 0x20, so a byte of 0x21 reads as true and one of 0x01 as
        // false.
        if (bitItem)
            *value = Variant((byte & (1u << bit)) != 0);
        else
            *value = Variant(static_cast<BYTE>(byte));
    }
    return OPCQ_GOOD;
}

OpcQuality CCoDeSysServer::WriteAnalogItem(const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    if (m_state.load() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    ItemNameScan scan;
    // Only ANIN names can be written. ANOUT names fail here, in line with their read-only tags.
    if (ScanItemName(tagName, ANALOG_IN_FORM, scan) != 1)
        return OPCQ_CONFIG_ERROR;
    const LONG address = scan.numbers[0];
    DWORD old = 0;
    if (GetMappedValue(IOAREA_ANALOG_IN, address, &old) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    LONGLONG bits = 0;
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;
    // Widened with its sign, as OnValueChanged stores it, so the comparison below works: 65535 and
    // -1 both become 0xFFFFFFFF. An unchanged value is neither sent nor notified.
    const DWORD next = static_cast<DWORD>(static_cast<LONG>(static_cast<SHORT>(static_cast<WORD>(bits & 0xFFFF))));
    if (next == old)
        return OPCQ_GOOD;
    const bool written = WriteMapped(IOAREA_ANALOG_IN, address, next);
    Notify(NOTIFY_ANALOG_IN, HighByte(address), LowByte(address), static_cast<WORD>(next & 0xFFFF));
    return written ? OPCQ_GOOD : OPCQ_CONFIG_ERROR;
}

OpcQuality CCoDeSysServer::WriteItem(const char* /*itemId*/, const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    if (m_state.load() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    // As in ReadItem, a configuration error may just mean that the name is not analog, so the
    // digital form is tried next.
    const OpcQuality analog = WriteAnalogItem(tagName, value);
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;
    ItemNameScan scan;
    const int fields = ScanItemName(tagName, DIGITAL_FORM, scan);
    if (fields != 2 && fields != 3)
        return OPCQ_CONFIG_ERROR;
    const bool bitItem = fields == 3;
    const LONG address = scan.numbers[0];
    const int bit = scan.numbers[1];
    // Only E names are accepted, since the AB items are the controller's outputs. The bit range is
    // checked before it is used as a shift count.
    if (scan.letter != 'E' || !InWindow(m_start[IOGROUP_DIGITAL], m_count[IOGROUP_DIGITAL], address) ||
        (bitItem && (bit < 0 || bit > 7)))
        return OPCQ_CONFIG_ERROR;
    DWORD old = 0;
    if (GetMappedValue(IOAREA_INPUT, address, &old) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    LONGLONG bits = 0;
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;
    BYTE next = 0;
    if (!bitItem) {
        next = static_cast<BYTE>(bits & 0xFF);
    } else {
        // The controller variable is a whole byte, so the other seven bits come from the image.
        // With old 0x05, setting bit 1 (mask 0x02) gives 0x07 and clearing bit 0 (mask 0x01) gives
        // 0x04.
        const BYTE mask = static_cast<BYTE>(1u << bit);
        next = (bits & 0xFFFF) != 0 ? static_cast<BYTE>(old | mask) : static_cast<BYTE>(old & ~mask);
    }
    if (next == static_cast<BYTE>(old))
        return OPCQ_GOOD;
    const bool written = WriteMapped(IOAREA_INPUT, address, next);
    // Digital addresses end at 255, so the high byte is given as 0.
    Notify(NOTIFY_INPUT_BYTE, 0, LowByte(address), next);
    return written ? OPCQ_GOOD : OPCQ_CONFIG_ERROR;
}

// ---------------------------------------------------------------------------------------------
// By index (the Virtual Controller's coupling)

// The coupling's reads fill the value only when they succeed (the coupling contract).
OpcQuality CCoDeSysServer::ReadDigital(IoArea area, LONG index, BYTE* value)
{
    if (m_state.load() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    // The index counts from the start of the window: with start 10 and count 2, index 1 is address
    // 11 and index 2 is refused.
    if (index < 0 || index >= m_count[IOGROUP_DIGITAL])
        return OPCQ_CONFIG_ERROR;
    DWORD byte = 0;
    const OpcQuality quality =
        GetMappedValue(area == IOAREA_INPUT ? IOAREA_INPUT : IOAREA_OUTPUT, m_start[IOGROUP_DIGITAL] + index, &byte);
    if (quality == OPCQ_GOOD)
        *value = static_cast<BYTE>(byte);
    return quality;
}

OpcQuality CCoDeSysServer::ReadAnalog(IoArea area, LONG index, DWORD* value)
{
    if (m_state.load() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    // An area other than IOAREA_ANALOG_IN is read as analog output, so a caller must not pass a
    // digital area.
    const IoArea read = area == IOAREA_ANALOG_IN ? IOAREA_ANALOG_IN : IOAREA_ANALOG_OUT;
    LONG address = 0;
    if (!AddressOfIndex(GroupOfArea(read), index, address))
        return OPCQ_CONFIG_ERROR;
    DWORD analog = 0;
    const OpcQuality quality = GetMappedValue(read, address, &analog);
    if (quality == OPCQ_GOOD)
        *value = analog;
    return quality;
}

// start + index of a group, false when it leaves the 32-bit range (then no window holds it).
bool CCoDeSysServer::AddressOfIndex(IoGroup group, LONG index, LONG& address) const
{
    // Added in 64 bits so the test can see an overflow: start 2147483647 with index 1 gives
    // 2147483648, which is refused instead of wrapping to a negative address.
    const std::int64_t wide = std::int64_t{m_start[group]} + index;
    if (wide < INT32_MIN || wide > INT32_MAX)
        return false;
    address = static_cast<LONG>(wide);
    return true;
}

void CCoDeSysServer::WriteDigital(IoArea area, LONG index, BYTE value)
{
    // Writes to other areas are dropped without an answer, as are those made while not connected.
    if (m_state.load() != DS_CONNECTED || area != IOAREA_INPUT)
        return;
    LONG address = 0;
    if (!AddressOfIndex(IOGROUP_DIGITAL, index, address))
        return;
    DWORD old = 0;
    // An unchanged byte causes neither a controller write nor a notification.
    if (GetMappedValue(IOAREA_INPUT, address, &old) != OPCQ_GOOD || old == value)
        return;
    (void)WriteMapped(IOAREA_INPUT, address, value);
    Notify(NOTIFY_INPUT_BYTE, 0, LowByte(address), value);
}

void CCoDeSysServer::WriteAnalog(IoArea area, LONG index, DWORD value)
{
    if (m_state.load() != DS_CONNECTED || area != IOAREA_ANALOG_IN)
        return;
    LONG address = 0;
    if (!AddressOfIndex(IOGROUP_ANALOG_IN, index, address))
        return;
    DWORD old = 0;
    // All 32 bits are compared, and values from the controller are stored sign-extended. For -2
    // the caller must pass 0xFFFFFFFE; 0x0000FFFE would count as a change.
    if (GetMappedValue(IOAREA_ANALOG_IN, address, &old) != OPCQ_GOOD || old == value)
        return;
    (void)WriteMapped(IOAREA_ANALOG_IN, address, value);
    Notify(NOTIFY_ANALOG_IN, HighByte(address), LowByte(address), static_cast<WORD>(value & 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Address space

LONG CCoDeSysServer::BuildAddressSpace()
{
    CAddressSpaceBuilder builder;
    // One branch in both server instances.
    CDeviceNode* codesys = builder.AddNode("CoDeSys", {builder.Root(0), builder.Root(1)});
    CDeviceNode* analog = builder.AddNode("Analog", {codesys});
    CDeviceNode* bits = builder.AddNode("Bits", {codesys});
    // Tags are announced for the full image and not just for the current windows, so a change of
    // the windows needs no new tags. The access rights follow WriteItem: E names can be written, A
    // names only read.
    for (int b = 0; b < DIGITAL_IMAGE_SIZE; ++b) {
        (void)builder.AddTag(this, FormatTagName("EB%i", b).c_str(), TAG_READ_WRITE, VT_UI1, {codesys});
        (void)builder.AddTag(this, FormatTagName("AB%i", b).c_str(), TAG_READ_ONLY, VT_UI1, {codesys});
        // Bit numbers are padded to two digits, as in "EB3Bit05", and the boolean type matches
        // what ReadItem returns for a bit.
        for (int n = 0; n < 8; ++n) {
            (void)builder.AddTag(this, FormatTagName("EB%iBit%02i", b, n).c_str(), TAG_READ_WRITE, VT_BOOL, {bits});
            (void)builder.AddTag(this, FormatTagName("AB%iBit%02i", b, n).c_str(), TAG_READ_ONLY, VT_BOOL, {bits});
        }
    }
    // 1024 covers the addresses 0 to 1023 set as the analog limit in the constructor. VT_I2
    // matches the SHORT that ReadAnalogItem returns.
    for (int a = 0; a < 1024; ++a) {
        (void)builder.AddTag(this, FormatTagName("ANIN%i", a).c_str(), TAG_READ_WRITE, VT_I2, {analog});
        (void)builder.AddTag(this, FormatTagName("ANOUT%i", a).c_str(), TAG_READ_ONLY, VT_I2, {analog});
    }
    return 1;
}
