/*
 * Serves OPC items and indexed I/O from a process image and keeps that image in step with a
 * simulated controller. A write changes the image under m_writeLock and raises a dirty flag; while
 * connected, Cycle copies outputs into the image and sends flagged inputs out. Connect and
 * Disconnect only request a state, and Cycle does the attaching or detaching and then completes
 * the move. WriteDigital, ReadAnalog and WriteAnalog build a tag name and go through the item
 * calls, so they share their checks, while ReadDigital reads the image directly.
 */
#include "plcsim/plcsim_server.h"

#include "opc/address_space_builder.h"
#include "virtualplc/item_name.h"
#include "win/msgqueue.h"

#include <cstdint>
#include <cstdio>

namespace {

// The closing %s picks up text after the last number, so such a tail raises the count of assigned
// fields and the scanners below refuse the name: EW752 assigns one field, EW752x two.
constexpr const char* DIGITAL_FORM = "%cB%iBit%i%s";
constexpr const char* ANALOG_IN_FORM = "EW%i%s";
constexpr const char* ANALOG_OUT_FORM = "AW%i%s";

// Notifications carry an address as two bytes: 752 is 0x02F0, so the high byte is 2 and the low
// byte 240. The cast to DWORD keeps the shift free of the sign.
BYTE HighByte(LONG address) { return static_cast<BYTE>((static_cast<DWORD>(address) >> 8) & 0xFF); }
BYTE LowByte(LONG address) { return static_cast<BYTE>(static_cast<DWORD>(address) & 0xFF); }

// The result of a write, where the components' "busy" answer counts as written.
HRESULT WriteResult(HRESULT hr) { return hr == PLCSIM_WRITE_BUSY ? S_OK : hr; }


// The form must take exactly one int. The longest result, two letters and a negative ten-digit
// number, fits well within the buffer.
std::string TagName(const char* form, LONG address)
{
    char name[32];
    std::snprintf(name, sizeof name, form, static_cast<int>(address));
    return name;
}

}  // namespace

CPLCSIMServer::CPLCSIMServer()
{
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{255, 1023, 1023};
    // Analog addresses are byte addresses of 16-bit words; the counts count words.
    m_start = IoTriple{0, 752, 752};
    // With these defaults the digital window covers bytes 0 to 15 and each analog window bytes 752
    // to 783, 16 words of two bytes.
    m_count = IoTriple{16, 16, 16};
    m_analogUnit = 2;
    m_deviceId = DEVID_PLCSIM;
    SetState(DS_NOT_AVAILABLE);
}

CPLCSIMServer::~CPLCSIMServer() { m_prosim.Close(); }

// ---------------------------------------------------------------------------------------------
// Life cycle

LONG CPLCSIMServer::Init()
{
    // The result is 1 either way, so a caller learns the outcome from the state. When nothing
    // opens, the state is left as it was, which after construction or Exit is DS_NOT_AVAILABLE,
    // and Cycle then does nothing.
    if (m_prosim.Open(m_advanced.load() == 1) == PROSIM_NONE)
        return 1;
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        m_modeText = m_prosim.GetModeText();
    }
    // The state changes after the text is stored, so whoever sees DS_DISCONNECTED already finds
    // the mode text.
    SetState(DS_DISCONNECTED);
    return 1;
}

LONG CPLCSIMServer::Exit()
{
    m_prosim.Close();
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        m_modeText.Empty();
    }
    SetState(DS_NOT_AVAILABLE);
    return 1;
}

LONG CPLCSIMServer::Connect() { return MoveState(DS_DISCONNECTED, DS_CONNECTING) ? 1 : 0; }

LONG CPLCSIMServer::Disconnect()
{
    // The order of the two tries matters: if Cycle completes an attach between them, the second
    // one finds DS_CONNECTED and the request still gets through.
    return MoveState(DS_CONNECTING, DS_DISCONNECTING) || MoveState(DS_CONNECTED, DS_DISCONNECTING) ? 1 : 0;
}

CString CPLCSIMServer::GetModeText() const
{
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_modeText;
}

bool CPLCSIMServer::MoveState(DeviceState from, DeviceState to)
{
    // A failed exchange overwrites its first argument with the state it found, hence the local
    // copy. Only the caller whose exchange succeeds sends the notification. For example, when
    // Disconnect arrives during an attach, the cycle's move from DS_CONNECTING to DS_CONNECTED
    // fails and the disconnect stands.
    LONG expected = from;
    if (from == DS_LOCKED || !m_state.compare_exchange_strong(expected, to))
        return false;
    Notify(NOTIFY_STATE, 0, 0, 0);
    return true;
}

void CPLCSIMServer::GetStateText(std::string& text)
{
    CDeviceServer::GetStateText(text);
    if (GetState() != DS_CONNECTED)
        return;
    CString name;
    bool ok = false;
    if (IsGuiThread()) {
        // The simulator is asked before the lock is taken, so other threads wait only for the
        // copying of the name, not for the simulator's answer.
        ok = m_prosim.GetInstanceName(&name) == S_OK;
        std::lock_guard<std::mutex> lock(m_textLock);
        m_instanceName = name;
        m_instanceNameOk = ok;
    } else {
        // The simulator is the GUI thread's: other threads get the name it read last.
        std::lock_guard<std::mutex> lock(m_textLock);
        name = m_instanceName;
        ok = m_instanceNameOk;
    }
    if (ok)
        text += " (" + name.Str() + ")";
}

OpcQuality CPLCSIMServer::TranslateAddress(IoArea area, LONG& address)
{
    LONG start = 0;
    LONG step = 1;
    LONG count = 0;
    switch (area) {
    case IOAREA_INPUT:
    case IOAREA_OUTPUT:
        start = m_start[IOGROUP_DIGITAL];
        count = m_count[IOGROUP_DIGITAL];
        break;
    case IOAREA_ANALOG_IN:
        start = m_start[IOGROUP_ANALOG_IN];
        step = 2;
        count = m_count[IOGROUP_ANALOG_IN];
        break;
    case IOAREA_ANALOG_OUT:
        start = m_start[IOGROUP_ANALOG_OUT];
        step = 2;
        count = m_count[IOGROUP_ANALOG_OUT];
        break;
    default: return OPCQ_CONFIG_ERROR;
    }
    // 64-bit arithmetic keeps start + step * count from overflowing whatever window is configured.
    // With start 752 and 16 words, 752 to 783 pass and 754 becomes index 1. On failure the
    // caller's address is unchanged.
    const std::int64_t a = address;
    if (a < start || a >= std::int64_t{start} + std::int64_t{step} * count)
        return OPCQ_CONFIG_ERROR;
    address = static_cast<LONG>((a - start) / step);
    return OPCQ_GOOD;
}

bool CPLCSIMServer::InDigitalWindow(LONG address) const
{
    const std::int64_t start = m_start[IOGROUP_DIGITAL];
    return address >= start && address < start + m_count[IOGROUP_DIGITAL];
}

bool CPLCSIMServer::InAnalogWindow(int group, LONG address) const
{
    // The count is in words but the address in bytes, hence the factor 2, computed in 64 bits.
    const std::int64_t start = m_start[group];
    return address >= start && address < start + 2 * std::int64_t{m_count[group]};
}

LONG CPLCSIMServer::IsAnalogDirty(LONG address) const
{
    if (!InAnalogWindow(IOGROUP_ANALOG_IN, address))
        return 0;
    // The same index that CycleConnected uses for the flags: 756 with start 752 is word 2. The
    // window is configurable and may be longer than the flag array, so the index is tested against
    // the array as well.
    const std::int64_t index = (std::int64_t{address} - m_start[IOGROUP_ANALOG_IN]) / 2;
    return index < ANALOG_IMAGE_SIZE ? m_analogDirty[index].load() : 0;
}

void CPLCSIMServer::SetAnalogDirty(LONG address)
{
    if (!InAnalogWindow(IOGROUP_ANALOG_IN, address))
        return;
    const std::int64_t index = (std::int64_t{address} - m_start[IOGROUP_ANALOG_IN]) / 2;
    if (index < ANALOG_IMAGE_SIZE)
        m_analogDirty[index].store(1);
}

LONG CPLCSIMServer::IsInputDirty(LONG address) const
{
    // Tested against the flag array, not the configured window, because the flags are indexed by
    // absolute address.
    return address >= 0 && address < DIGITAL_IMAGE_SIZE ? m_inputDirty[address].load() : 0;
}

// ---------------------------------------------------------------------------------------------
// The cycle

void CPLCSIMServer::ZeroImage()
{
    // The zeros go straight into the image and raise no dirty flag, so they are not sent to the
    // simulator. No notification is sent per value either; Cycle follows with a single refresh of
    // everything.
    const LONG digitalStart = m_start[IOGROUP_DIGITAL];
    const LONG digitalCount = m_count[IOGROUP_DIGITAL];
    for (LONG i = 0; i < digitalCount; ++i) {
        (void)SetValue(IOAREA_INPUT, digitalStart + i, 0);
        (void)SetValue(IOAREA_OUTPUT, digitalStart + i, 0);
    }
    const LONG inStart = m_start[IOGROUP_ANALOG_IN];
    const LONG inCount = m_count[IOGROUP_ANALOG_IN];
    for (LONG i = 0; i < inCount; ++i)
        (void)SetValue(IOAREA_ANALOG_IN, inStart + 2 * i, 0);
    const LONG outStart = m_start[IOGROUP_ANALOG_OUT];
    const LONG outCount = m_count[IOGROUP_ANALOG_OUT];
    for (LONG i = 0; i < outCount; ++i)
        (void)SetValue(IOAREA_ANALOG_OUT, outStart + 2 * i, 0);
}

LONG CPLCSIMServer::Cycle()
{
    switch (GetState()) {
    case DS_NOT_AVAILABLE: return 0;
    case DS_CONNECTING:
        // A failed attach leaves DS_CONNECTING in place, so the next cycle tries again. The count
        // restarts only if the state really moved, not when a Disconnect came in between.
        if (m_prosim.Connect() == S_OK && MoveState(DS_CONNECTING, DS_CONNECTED))
            m_cycleCount.store(0);
        break;
    case DS_DISCONNECTING:
        (void)m_prosim.Disconnect();
        // The image is cleared only after the move succeeds.
        if (MoveState(DS_DISCONNECTING, DS_DISCONNECTED)) {
            ZeroImage();
            Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
            // A client that came while the back-end was disconnecting found it in state 5,
            // where Connect does nothing: it is connected now.
            std::lock_guard<std::recursive_mutex> lock(GetClientLock());
            // The client lock is held over both the count and Connect, so the number of clients
            // cannot change between the two under that lock.
            if (GetClientCount() > 0)
                (void)Connect();
        }
        break;
    case DS_CONNECTED: CycleConnected(); break;
    default: break;
    }
    return 1;
}

void CPLCSIMServer::CycleConnected()
{
    // From step 2 on, the first failure ends its loop, makes the later loops stop at their
    // conditions and leads to the detach in step 6.
    HRESULT error = S_OK;

    // 1. Every output byte, every cycle; a failed read is no error.
    const LONG digitalStart = m_start[IOGROUP_DIGITAL];
    const LONG digitalCount = m_count[IOGROUP_DIGITAL];
    for (LONG i = 0; i < digitalCount; ++i) {
        const LONG address = digitalStart + i;
        BYTE byte = 0;
        if (m_prosim.ReadByte(static_cast<BYTE>(address), byte) != S_OK)
            continue;
        // Stays 0 if the look-up fails. Only a byte that differs from the image is stored and
        // announced, so an unchanged output causes no notification.
        DWORD image = 0;
        (void)GetValue(IOAREA_OUTPUT, address, &image);
        if (byte != static_cast<BYTE>(image)) {
            (void)SetValue(IOAREA_OUTPUT, address, byte);
            Notify(NOTIFY_OUTPUT_BYTE, 0, LowByte(address), byte);
        }
    }

    // 2. Marked input bytes. The flag goes before the value is read, so a write that comes
    // meanwhile marks the byte again; a failed write is not repeated.
    for (LONG i = 0; i < digitalCount && error == S_OK; ++i) {
        const LONG address = digitalStart + i;
        // The range test must come before the flag is touched, since it guards the array. The
        // exchange reads and clears the flag in one step, so a mark set in between cannot be wiped
        // out unseen.
        if (address < 0 || address >= DIGITAL_IMAGE_SIZE || m_inputDirty[address].exchange(0) == 0)
            continue;
        DWORD image = 0;
        (void)GetValue(IOAREA_INPUT, address, &image);
        const BYTE byte = static_cast<BYTE>(image);
        // After an error the loop ends, and bytes not yet reached keep their flags for a later
        // connected cycle; only the byte that failed has lost its mark.
        error = WriteResult(m_prosim.WriteByte(static_cast<BYTE>(address), byte));
        Notify(NOTIFY_INPUT_BYTE, 0, LowByte(address), byte);
    }

    // 3. Analog-output words; a failed read is an error.
    const LONG outStart = m_start[IOGROUP_ANALOG_OUT];
    const LONG outCount = m_count[IOGROUP_ANALOG_OUT];
    for (LONG i = 0; i < outCount && error == S_OK; ++i) {
        const LONG address = outStart + 2 * i;
        LONG word = 0;
        error = m_prosim.ReadWord(static_cast<WORD>(address), word);
        if (error != S_OK)
            break;
        DWORD image = 0;
        (void)GetValue(IOAREA_ANALOG_OUT, address, &image);
        // The comparison covers all 32 bits, so the image holds the sign-extended form: -200 is
        // kept as 0xFFFFFF38, while the notification carries just the low 16 bits, 0xFF38.
        if (static_cast<DWORD>(word) != image) {
            (void)SetValue(IOAREA_ANALOG_OUT, address, static_cast<DWORD>(word));
            Notify(NOTIFY_ANALOG_OUT, HighByte(address), LowByte(address), static_cast<WORD>(word & 0xFFFF));
        }
    }

    // 4. Marked analog-input words.
    const LONG inStart = m_start[IOGROUP_ANALOG_IN];
    const LONG inCount = m_count[IOGROUP_ANALOG_IN];
    for (LONG i = 0; i < inCount && error == S_OK; ++i) {
        const LONG address = inStart + 2 * i;
        // Here i is the word index, which is also the index of the flag, so no address arithmetic
        // is needed.
        if (i >= ANALOG_IMAGE_SIZE || m_analogDirty[i].exchange(0) == 0)
            continue;
        DWORD image = 0;
        (void)GetValue(IOAREA_ANALOG_IN, address, &image);
        // Only the low 16 bits go out; the image entry may hold a wider value written by a client.
        error = WriteResult(m_prosim.WriteWord(static_cast<WORD>(address), static_cast<WORD>(image & 0xFFFF)));
        Notify(NOTIFY_ANALOG_IN, HighByte(address), LowByte(address), static_cast<WORD>(image & 0xFFFF));
    }

    // 5. Alive check.
    if (error == S_OK && m_prosim.GetInstanceName(nullptr) == S_OK)
        return;

    // 6. Detach; the next cycle attaches again.
    (void)m_prosim.Disconnect();
    // If a client asked to disconnect meanwhile, the state is no longer DS_CONNECTED and that
    // request stands. The image is not zeroed on this path, so values still flagged go out once
    // the simulator is attached again.
    if (MoveState(DS_CONNECTED, DS_CONNECTING))
        Notify(NOTIFY_STATE, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Address space

LONG CPLCSIMServer::BuildAddressSpace()
{
    CAddressSpaceBuilder builder;
    CDeviceNode* plcsim = builder.AddNode("PLCSIM", {builder.Root(0), builder.Root(1)});
    CDeviceNode* analog = builder.AddNode("Analog", {plcsim});
    CDeviceNode* bits = builder.AddNode("Bits", {plcsim});
    // Tags are made for the whole image, not just the configured window. A tag outside the window
    // can be browsed, but ReadItem and WriteItem answer it with OPCQ_CONFIG_ERROR.
    for (int b = 0; b < DIGITAL_IMAGE_SIZE; ++b) {
        builder.AddTag(this, FormatTagName("EB%i", b).c_str(), TAG_READ_WRITE, VT_UI1, {plcsim});
        builder.AddTag(this, FormatTagName("AB%i", b).c_str(), TAG_READ_ONLY, VT_UI1, {plcsim});
        for (int n = 0; n < 8; ++n) {
            builder.AddTag(this, FormatTagName("EB%iBit%02i", b, n).c_str(), TAG_READ_WRITE, VT_BOOL, {bits});
            builder.AddTag(this, FormatTagName("AB%iBit%02i", b, n).c_str(), TAG_READ_ONLY, VT_BOOL, {bits});
        }
    }
    // Words lie on even addresses; the last one, 1022, takes bytes 1022 and 1023, the highest
    // analog address set in the constructor.
    for (int a = 0; a <= 1022; a += 2) {
        builder.AddTag(this, FormatTagName("EW%i", a).c_str(), TAG_READ_WRITE, VT_I2, {analog});
        builder.AddTag(this, FormatTagName("AW%i", a).c_str(), TAG_READ_ONLY, VT_I2, {analog});
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Items

namespace {

enum class DigitalScan { Valid, Invalid };

// The parts of a digital name: EB3Bit4 gives letter E, address 3, bit 4 and bitItem true. The scan
// checks the form only, so callers must test the letter, the window and the bit range.
struct DigitalItem
{
    char letter = 0;
    LONG address = 0;
    int bit = 0;
    bool bitItem = false;
};

// A name of the form "%cB%iBit%i%s" with two (byte) or three (bit) fields.
DigitalScan ScanDigital(const char* tagName, DigitalItem& item)
{
    ItemNameScan scan;
    // A null name is scanned as an empty one, which fits no form and is refused.
    const int assigned = ScanItemName(tagName != nullptr ? tagName : "", DIGITAL_FORM, scan);
    if (assigned != 2 && assigned != 3)
        return DigitalScan::Invalid;
    item.letter = scan.letter;
    item.address = scan.numbers[0];
    item.bitItem = assigned == 3;
    // Meaningful only when bitItem is true, since a byte name assigns no second number.
    item.bit = scan.numbers[1];
    return DigitalScan::Valid;
}

// The address of an analog name of the form (one field, nothing after the number).
bool ScanAnalog(const char* tagName, const char* form, LONG& address)
{
    // On failure the caller's address is left as it was, so a second form can be tried with the
    // same variable.
    ItemNameScan scan;
    if (ScanItemName(tagName != nullptr ? tagName : "", form, scan) != 1)
        return false;
    address = scan.numbers[0];
    return true;
}

}  // namespace

OpcQuality CPLCSIMServer::ReadAnalogItem(const char* tagName, VARIANT* value)
{
    LONG address = 0;
    IoArea area;
    int group;
    if (ScanAnalog(tagName, ANALOG_IN_FORM, address)) {
        area = IOAREA_ANALOG_IN;
        group = IOGROUP_ANALOG_IN;
    } else if (ScanAnalog(tagName, ANALOG_OUT_FORM, address)) {
        area = IOAREA_ANALOG_OUT;
        group = IOGROUP_ANALOG_OUT;
    } else {
        return OPCQ_CONFIG_ERROR;
    }
    if (!InAnalogWindow(group, address))
        return OPCQ_CONFIG_ERROR;
    // The name and window are checked first, so a bad name is a configuration error in every
    // state. A good name without a connection still yields a zero of the item's type.
    if (GetState() != DS_CONNECTED) {
        if (value != nullptr)
            *value = Variant(static_cast<SHORT>(0));
        return OPCQ_NOT_CONNECTED;
    }
    DWORD word = 0;
    (void)GetValue(area, address, &word);
    // The low 16 bits are read as signed: 0xFF38 in the image becomes -200, in line with the VT_I2
    // type of the tag.
    if (value != nullptr)
        *value = Variant(static_cast<SHORT>(static_cast<WORD>(word & 0xFFFF)));
    return OPCQ_GOOD;
}

OpcQuality CPLCSIMServer::ReadItem(const char* /*itemId*/, const char* tagName, VARIANT* value)
{
    const OpcQuality analog = ReadAnalogItem(tagName, value);
    // Either answer means the name was a valid analog one. A configuration error may only mean
    // another form, so the digital scan gets its turn; an analog name outside its window fails
    // there too, as it has no B in second place.
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;
    DigitalItem item;
    // The scan has to come first because it fills the item for the later tests. The bit range also
    // keeps the shift below within 0 to 7.
    if (ScanDigital(tagName, item) != DigitalScan::Valid || (item.letter != 'E' && item.letter != 'A') ||
        !InDigitalWindow(item.address) || (item.bitItem && (item.bit < 0 || item.bit > 7)))
        return OPCQ_CONFIG_ERROR;
    if (GetState() != DS_CONNECTED) {
        if (value != nullptr)
            *value = item.bitItem ? Variant(false) : Variant(static_cast<BYTE>(0));
        return OPCQ_NOT_CONNECTED;
    }
    DWORD byte = 0;
    (void)GetValue(item.letter == 'E' ? IOAREA_INPUT : IOAREA_OUTPUT, item.address, &byte);
    if (value != nullptr) {
        if (item.bitItem)
            *value = Variant((byte & (1u << item.bit)) != 0);
        else
            *value = Variant(static_cast<BYTE>(byte));
    }
    return OPCQ_GOOD;
}

OpcQuality CPLCSIMServer::WriteAnalogItem(const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    LONG address = 0;
    if (!ScanAnalog(tagName, ANALOG_IN_FORM, address) || !InAnalogWindow(IOGROUP_ANALOG_IN, address))
        return OPCQ_CONFIG_ERROR;
    // The value is converted before the lock is taken, so an unusable one changes neither the
    // image nor a flag.
    LONGLONG bits = 0;
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;
    const DWORD word = static_cast<DWORD>(bits);
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        DWORD image = 0;
        (void)GetValue(IOAREA_ANALOG_IN, address, &image);
        // An equal value raises no flag and counts as good in any state, as nothing has to be
        // sent.
        if (image == word)
            return OPCQ_GOOD;
        (void)SetValue(IOAREA_ANALOG_IN, address, word);
        SetAnalogDirty(address);
    }
    // Without a connection the value is stored and flagged all the same; the result tells the
    // client that it has not gone out. The flag stays set, so a later connected cycle sends what
    // the image then holds.
    return GetState() == DS_CONNECTED ? OPCQ_GOOD : OPCQ_NOT_CONNECTED;
}

OpcQuality CPLCSIMServer::WriteItem(const char* /*itemId*/, const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    const OpcQuality analog = WriteAnalogItem(tagName, value);
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;
    DigitalItem item;
    if (ScanDigital(tagName, item) != DigitalScan::Valid || item.letter != 'E' || !InDigitalWindow(item.address) ||
        (item.bitItem && (item.bit < 0 || item.bit > 7)))
        return OPCQ_CONFIG_ERROR;
    LONGLONG bits = 0;
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        // The byte is read inside the lock because a bit write keeps the other seven bits: two
        // clients setting different bits of one byte would otherwise undo each other's change.
        DWORD image = 0;
        (void)GetValue(IOAREA_INPUT, item.address, &image);
        const BYTE current = static_cast<BYTE>(image);
        // A byte item keeps the low 8 bits, so 300 is stored as 44.
        BYTE byte = static_cast<BYTE>(bits & 0xFF);
        if (item.bitItem) {
            const BYTE mask = static_cast<BYTE>(1u << item.bit);
            // Any nonzero value in the low 16 bits sets the bit, including the -1 of a VARIANT
            // true. With 0x05 in the image, setting bit 1 gives 0x07 and clearing bit 0 gives
            // 0x04.
            byte = (bits & 0xFFFF) != 0 ? static_cast<BYTE>(current | mask) : static_cast<BYTE>(current & ~mask);
        }
        if (byte == current)
            return OPCQ_GOOD;
        (void)SetValue(IOAREA_INPUT, item.address, byte);
        // The window may reach past the flag array, so the index is tested once more before the
        // flag is set.
        if (item.address >= 0 && item.address < DIGITAL_IMAGE_SIZE)
            m_inputDirty[item.address].store(1);
    }
    return GetState() == DS_CONNECTED ? OPCQ_GOOD : OPCQ_NOT_CONNECTED;
}

OpcQuality CPLCSIMServer::ReadDigital(IoArea area, LONG index, BYTE* value)
{
    if (GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    if (index >= m_count[IOGROUP_DIGITAL] || (area != IOAREA_INPUT && area != IOAREA_OUTPUT))
        return OPCQ_CONFIG_ERROR;
    DWORD byte = 0;
    // The index counts from the start of the window, while GetValue takes an absolute address. The
    // caller's value is written only on OPCQ_GOOD.
    const OpcQuality quality = GetValue(area, m_start[IOGROUP_DIGITAL] + index, &byte);
    if (quality == OPCQ_GOOD && value != nullptr)
        *value = static_cast<BYTE>(byte);
    return quality;
}

void CPLCSIMServer::WriteDigital(IoArea area, LONG index, BYTE value)
{
    if (GetState() != DS_CONNECTED || index >= m_count[IOGROUP_DIGITAL] || area != IOAREA_INPUT)
        return;
    // Going through WriteItem brings in the lock, the comparison and the dirty flag; storing
    // directly into the image would leave the byte unsent.
    const std::string name = TagName("EB%d", m_start[IOGROUP_DIGITAL] + index);
    (void)WriteItem("", name.c_str(), Variant(value));
}

OpcQuality CPLCSIMServer::ReadAnalog(IoArea area, LONG index, DWORD* value)
{
    if (GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    std::string name;
    // A negative index names an address below the window (and 2 * index must not overflow).
    if (index < 0)
        return OPCQ_CONFIG_ERROR;
    if (area == IOAREA_ANALOG_IN && index < m_count[IOGROUP_ANALOG_IN])
        name = TagName("EW%d", m_start[IOGROUP_ANALOG_IN] + 2 * index);
    else if (area == IOAREA_ANALOG_OUT && index < m_count[IOGROUP_ANALOG_OUT])
        name = TagName("AW%d", m_start[IOGROUP_ANALOG_OUT] + 2 * index);
    else
        return OPCQ_CONFIG_ERROR;
    Variant word;
    // ReadItem tests the state again, so a connection that ends after the first test is reported
    // as such and the caller's value stays untouched.
    const OpcQuality quality = ReadItem("", name.c_str(), &word);
    // The signed word is widened before the cast, so -200 comes back as 0xFFFFFF38, the form
    // CycleConnected stores.
    if (quality == OPCQ_GOOD && value != nullptr)
        *value = static_cast<DWORD>(static_cast<LONG>(word.iVal()));
    return quality;
}

void CPLCSIMServer::WriteAnalog(IoArea area, LONG index, DWORD value)
{
    if (GetState() != DS_CONNECTED || area != IOAREA_ANALOG_IN || index < 0 || index >= m_count[IOGROUP_ANALOG_IN])
        return;
    // The index counts words and the name holds a byte address: index 3 with start 752 writes
    // EW758. The tests above keep the index inside the window, and a refused call does nothing,
    // since there is no result to report it.
    const std::string name = TagName("EW%d", m_start[IOGROUP_ANALOG_IN] + 2 * index);
    (void)WriteItem("", name.c_str(), Variant::FromInt(static_cast<INT>(value)));
}
