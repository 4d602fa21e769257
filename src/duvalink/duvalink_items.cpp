// The OPC face of the Duvalink back-end: its branches and tags, the item reads and writes, and
// the four operations by image index through which the Virtual Controller couples a device.
#include "duvalink/duvalink_server.h"

#include "opc/address_space_builder.h"
#include "virtualplc/item_name.h"

namespace {

constexpr const char* ITEM_FORM = "Duvalink%i.%s";
// The closing %s catches text behind the bit number. That makes three fields, which the item
// functions refuse, as they accept one or two.
constexpr const char* INPUT_FORM = "InputPort%iBit%i%s";
constexpr const char* OUTPUT_FORM = "OutputPort%iBit%i%s";
constexpr const char* ANALOG_IN_FORM = "AnalogIn%i%s";
constexpr const char* ANALOG_OUT_FORM = "AnalogOut%i%s";

// Totals over the four devices, which share flat arrays: 2 bytes, 4 analog inputs and 2 analog
// outputs for each device.
constexpr LONG DIGITAL_BYTES = 8;
constexpr LONG ANALOG_INPUTS = 16;
constexpr LONG ANALOG_OUTPUTS = 8;


// The device number of an item ID, 1 to 4; 0 when it has none.
LONG DeviceOfItem(const char* itemId)
{
    ItemNameScan scan;
    // Both fields must be there, the number and the text after the point.
    if (itemId == nullptr || ScanItemName(itemId, ITEM_FORM, scan) != 2)
        return 0;
    const LONG d = scan.numbers[0];
    // The range check keeps the index arithmetic of the callers from going below zero. 0 can mean
    // "none" because devices count from 1: "Duvalink5.AnalogIn0" gives 0.
    return d >= 1 && d <= CDuvalinkServer::DEVICE_COUNT ? d : 0;
}

// A port tag: its output or input form, port and bit. Fields: 1 byte tag, 2 bit tag.
struct PortTag
{
    bool output = false;
    int fields = 0;
    LONG port = 0;
    LONG bit = 0;
};

// Tries the input form, then the output form. The output flag is also set when neither form
// matches, so callers have to test fields as well before they rely on it.
PortTag ScanPortTag(const char* tagName)
{
    PortTag tag;
    ItemNameScan scan;
    const char* name = tagName != nullptr ? tagName : "";
    tag.fields = ScanItemName(name, INPUT_FORM, scan);
    if (tag.fields <= 0) {
        // Starts from an empty scan, so that nothing from the failed first attempt is taken for a
        // port or bit.
        scan = ItemNameScan();
        tag.fields = ScanItemName(name, OUTPUT_FORM, scan);
        tag.output = true;
    }
    tag.port = scan.numbers[0];
    tag.bit = scan.numbers[1];
    return tag;
}

// The byte index of a port of device d; -1 when it lies outside the eight bytes.
LONG PortByte(LONG d, LONG port)
{
    // Checked before the arithmetic, because port 3 of device 1 would otherwise give 2, the first
    // byte of device 2.
    if (port < 1 || port > 2)
        return -1;
    // Device 3, port 2 gives 2 * 2 + 2 - 1 = 5.
    return 2 * (d - 1) + port - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Address space

LONG CDuvalinkServer::BuildAddressSpace()
{
    CAddressSpaceBuilder builder;
    for (int d = 1; d <= DEVICE_COUNT; ++d) {
        // One branch object under the roots of both server instances.
        CDeviceNode* device = builder.AddNode(FormatTagName("Duvalink%i", d).c_str(), {builder.Root(0), builder.Root(1)});
        // Only the bit tags hang under this branch; the byte and analog tags sit directly under
        // the device.
        CDeviceNode* bits = builder.AddNode("Bits", {device});
        for (int p = 1; p <= 2; ++p) {
            (void)builder.AddTag(this, FormatTagName("InputPort%i", p).c_str(), TAG_READ_ONLY, VT_UI1, {device});
            (void)builder.AddTag(this, FormatTagName("OutputPort%i", p).c_str(), TAG_READ_WRITE, VT_UI1, {device});
            // Bits count from 0 and are written with two digits, so bit 3 of port 1 is
            // "InputPort1Bit03".
            for (int b = 0; b < 8; ++b) {
                (void)builder.AddTag(this, FormatTagName("InputPort%iBit%02i", p, b).c_str(), TAG_READ_ONLY, VT_BOOL,
                                     {bits});
                (void)builder.AddTag(this, FormatTagName("OutputPort%iBit%02i", p, b).c_str(), TAG_READ_WRITE,
                                     VT_BOOL, {bits});
            }
        }
        for (int n = 0; n < 4; ++n)
            (void)builder.AddTag(this, FormatTagName("AnalogIn%i", n).c_str(), TAG_READ_ONLY, VT_I2, {device});
        for (int n = 0; n < 2; ++n)
            (void)builder.AddTag(this, FormatTagName("AnalogOut%o", n).c_str(), TAG_READ_WRITE, VT_I2, {device});
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Item reads and writes

OpcQuality CDuvalinkServer::ReadItem(const char* itemId, const char* tagName, VARIANT* value)
{
    const LONG d = DeviceOfItem(itemId);
    if (d == 0)
        return OPCQ_CONFIG_ERROR;
    // A configuration error from the analog helper can simply mean that the name is not an analog
    // one, so it is not final: the name goes on to the port scan, which refuses it if it fits
    // there neither.
    const OpcQuality analog = ReadAnalogItem(d, tagName, value);
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;

    const PortTag tag = ScanPortTag(tagName);
    if (tag.fields != 1 && tag.fields != 2)
        return OPCQ_CONFIG_ERROR;
    const bool bitTag = tag.fields == 2;
    const LONG i = PortByte(d, tag.port);
    // Ports other than 1 and 2, bits other than 0 to 7: no such tag, and nothing to index.
    if (i < 0 || (bitTag && (tag.bit < 0 || tag.bit > 7)))
        return OPCQ_CONFIG_ERROR;

    // Tested after the name, so a wrong tag is a configuration error even without a connection,
    // while a valid one yields a zero of its own type, false or a 0 byte.
    if (GetState() != DS_CONNECTED) {
        if (value != nullptr)
            *value = bitTag ? Variant(false) : Variant(static_cast<BYTE>(0));
        return OPCQ_NOT_CONNECTED;
    }
    // An output reads back the byte last stored by a write; the device is not asked. The byte is
    // loaded once, and a bit is cut from that copy: bit 3 of 0x28 is 0x28 & 0x08, hence true.
    const BYTE byte = tag.output ? m_outputs[i].load() : m_inputs[i].load();
    if (value != nullptr)
        *value = bitTag ? Variant((byte & (1u << tag.bit)) != 0) : Variant(byte);
    return OPCQ_GOOD;
}

OpcQuality CDuvalinkServer::ReadAnalogItem(LONG device, const char* tagName, VARIANT* value)
{
    const char* name = tagName != nullptr ? tagName : "";
    ItemNameScan scan;
    IoArea area;
    LONG index;
    if (ScanItemName(name, ANALOG_IN_FORM, scan) >= 1) {
        area = IOAREA_ANALOG_IN;
        // Four inputs per device: AnalogIn2 of device 3 is 2 + 4 * 2 = 10.
        index = scan.numbers[0] + 4 * (device - 1);
        if (scan.numbers[0] < 0 || index >= ANALOG_INPUTS)
            return OPCQ_CONFIG_ERROR;
    } else if (scan = ItemNameScan(), ScanItemName(name, ANALOG_OUT_FORM, scan) >= 1) {
        area = IOAREA_ANALOG_OUT;
        // Two outputs per device: AnalogOut1 of device 4 is 1 + 2 * 3 = 7, the last element.
        index = scan.numbers[0] + 2 * (device - 1);
        if (scan.numbers[0] < 0 || index >= ANALOG_OUTPUTS)
            return OPCQ_CONFIG_ERROR;
    } else {
        return OPCQ_CONFIG_ERROR;
    }
    if (GetState() != DS_CONNECTED) {
        if (value != nullptr)
            *value = Variant(static_cast<WORD>(0));
        return OPCQ_NOT_CONNECTED;
    }
    DWORD element = 0;
    (void)GetValue(area, index, &element);
    if (value != nullptr)
        *value = Variant(static_cast<WORD>(element & 0xFFFF));
    return OPCQ_GOOD;
}

OpcQuality CDuvalinkServer::WriteItem(const char* itemId, const char* tagName, VARIANT value)
{
    // Declared ahead of the first return, so that the guard covers every way out, the errors
    // included.
    CClearOnExit clear(value);
    // Unlike in ReadItem the connection comes first, so without one even an unknown tag reports
    // "not connected".
    if (GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    const LONG d = DeviceOfItem(itemId);
    if (d == 0)
        return OPCQ_CONFIG_ERROR;
    const OpcQuality analog = WriteAnalogItem(d, tagName, value);
    if (analog == OPCQ_GOOD || analog == OPCQ_NOT_CONNECTED)
        return analog;

    const PortTag tag = ScanPortTag(tagName);
    // Inputs cannot be written, neither bytes nor bits.
    if (!tag.output || (tag.fields != 1 && tag.fields != 2))
        return OPCQ_CONFIG_ERROR;
    const bool bitTag = tag.fields == 2;
    const LONG i = PortByte(d, tag.port);
    if (i < 0 || (bitTag && (tag.bit < 0 || tag.bit > 7)))
        return OPCQ_CONFIG_ERROR;
    LONGLONG bits = 0;
    // Converted before the lock is taken and before anything is stored, so a value that cannot be
    // converted leaves the output as it was.
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;

    WORD word = 0;
    {
        // Store and word together, so that two writers of one device queue their words in the
        // order of their stores and the device ends with both bytes.
        std::lock_guard<std::mutex> lock(m_outputLock);
        // Read under the lock as well: two writers of different bits in one byte would otherwise
        // start from the same old byte, and one change would be lost.
        const BYTE current = m_outputs[i].load();
        BYTE next;
        if (!bitTag) {
            // A byte tag keeps the low eight bits: 300 is stored as 44.
            next = static_cast<BYTE>(bits & 0xFF);
        } else {
            const BYTE mask = static_cast<BYTE>(1u << tag.bit);
            // Any non-zero value in the low 16 bits sets the bit, so -1 for true works as well as
            // 1. With bit 3 the mask is 0x08: 0x05 becomes 0x0D when set, and 0x0D becomes 0x05
            // when cleared.
            next = (bits & 0xFFFF) != 0 ? static_cast<BYTE>(current | mask) : static_cast<BYTE>(current & ~mask);
        }
        // An unchanged byte counts as success, with nothing queued and no notification.
        if (next == current)
            return OPCQ_GOOD;
        m_outputs[i].store(next);
        // The lock does not cover the connection state, so it is asked again before a word is
        // queued.
        if (GetState() != DS_CONNECTED)
            return OPCQ_NOT_CONNECTED;
        // Channel 0 takes both ports at once, so the word is built after the store, to contain the
        // new byte.
        word = OutputWord(d);
        QueueOutput(static_cast<SHORT>(d), 0, word);
    }
    // This and Notify run after the lock is released. std::mutex is not recursive, so a receiver
    // that wrote an output on the same thread would otherwise block itself.
    RunOrWakeOutputs();
    // The index names the first byte of the device's pair, whichever port changed, since the word
    // carries both: device 3 gives 4.
    Notify(NOTIFY_OUTPUT_BYTE, static_cast<BYTE>(d), static_cast<BYTE>(2 * (d - 1)), word);
    return OPCQ_GOOD;
}

OpcQuality CDuvalinkServer::WriteAnalogItem(LONG device, const char* tagName, const VARIANT& value)
{
    ItemNameScan scan;
    if (ScanItemName(tagName != nullptr ? tagName : "", ANALOG_OUT_FORM, scan) < 1)
        return OPCQ_CONFIG_ERROR;
    const LONG n = scan.numbers[0];
    const LONG k = n + 2 * (device - 1);
    if (n < 0 || k >= ANALOG_OUTPUTS)
        return OPCQ_CONFIG_ERROR;
    LONGLONG bits = 0;
    if (!ValueBits(value, bits))
        return OPCQ_CONFIG_ERROR;
    const LONG wanted = static_cast<LONG>(bits);
    // Out-of-range values are limited, not refused: -5 becomes 0 and 40000 becomes 32767. The
    // comparison below uses the limited value, so 40000 after 32767 changes nothing.
    const DWORD clamped = wanted < 0 ? 0 : (wanted > 32767 ? 32767 : static_cast<DWORD>(wanted));
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        if (m_analogOut[k].load() == clamped)
            return OPCQ_GOOD;
        m_analogOut[k].store(clamped);
        if (GetState() != DS_CONNECTED)
            return OPCQ_NOT_CONNECTED;
        // Analog channels start at 1 because channel 0 is the digital word: AnalogOut1 goes to
        // channel 2.
        QueueOutput(static_cast<SHORT>(device), static_cast<SHORT>(n + 1), static_cast<LONG>(clamped));
    }
    RunOrWakeOutputs();
    // Analog notifications pass 0 as the device; the flat index k alone tells which output
    // changed.
    Notify(NOTIFY_ANALOG_OUT, 0, static_cast<BYTE>(k), static_cast<WORD>(clamped));
    return OPCQ_GOOD;
}

// ---------------------------------------------------------------------------------------------
// The coupling, seen from a controller wired to the device: its inputs are the device's outputs.

OpcQuality CDuvalinkServer::ReadDigital(IoArea area, LONG index, BYTE* value)
{
    // The coupling also asks for the control window, which the item functions do not. On failure
    // the caller's value stays untouched, where ReadItem would supply a zero.
    if (!HasControlWindow() || GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    if (index < 0 || index >= DIGITAL_BYTES)
        return OPCQ_CONFIG_ERROR;
    BYTE byte;
    switch (area) {
    case IOAREA_INPUT: byte = m_outputs[index].load(); break;
    case IOAREA_OUTPUT: byte = m_inputs[index].load(); break;
    default: return OPCQ_CONFIG_ERROR;
    }
    if (value != nullptr)
        *value = byte;
    return OPCQ_GOOD;
}

void CDuvalinkServer::WriteDigital(IoArea area, LONG index, BYTE value)
{
    if (!HasControlWindow() || GetState() != DS_CONNECTED)
        return;
    // Only the controller's input area can be written, as it stands for the device's outputs; its
    // output area mirrors the device's inputs, which are read-only. Other writes are dropped
    // without a report, as there is no return value.
    if (area != IOAREA_INPUT || index < 0 || index >= DIGITAL_BYTES)
        return;
    const LONG d = index / 2 + 1;
    // Clearing the lowest bit gives the first byte of the pair: index 5 belongs to device 5 / 2 +
    // 1 = 3, whose pair starts at 4.
    const LONG e = index & ~1L;
    WORD word = 0;
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        if (m_outputs[index].load() == value)
            return;
        m_outputs[index].store(value);
        word = OutputWord(d);
        QueueOutput(static_cast<SHORT>(d), 0, word);
    }
    RunOrWakeOutputs();
    Notify(NOTIFY_OUTPUT_BYTE, static_cast<BYTE>(d), static_cast<BYTE>(e), word);
}

// The area is ignored: reads go to the analog inputs and WriteAnalog goes to the analog outputs,
// whichever area is named.
OpcQuality CDuvalinkServer::ReadAnalog(IoArea, LONG index, DWORD* value)
{
    if (!HasControlWindow() || GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    if (index < 0 || index >= ANALOG_INPUTS)
        return OPCQ_CONFIG_ERROR;
    if (value != nullptr)
        *value = m_analogIn[index].load();
    return OPCQ_GOOD;
}

void CDuvalinkServer::WriteAnalog(IoArea, LONG index, DWORD value)
{
    if (!HasControlWindow() || GetState() != DS_CONNECTED)
        return;
    // A value with the top bit set counts as negative and is dropped, not raised to 0 as in
    // WriteAnalogItem.
    if (index < 0 || index >= ANALOG_OUTPUTS || static_cast<LONG>(value) < 0)
        return;
    const WORD low = static_cast<WORD>(value & 0xFFFF);
    {
        std::lock_guard<std::mutex> lock(m_outputLock);
        if (m_analogOut[index].load() == value)
            return;
        m_analogOut[index].store(value);
        // Splits the flat index again: 5 is device 5 / 2 + 1 = 3 and channel 5 % 2 + 1 = 2. Queued
        // under the same lock as the store, so that the queue keeps the order of the stores.
        QueueOutput(static_cast<SHORT>(index / 2 + 1), static_cast<SHORT>(index % 2 + 1), low);
    }
    RunOrWakeOutputs();
    Notify(NOTIFY_ANALOG_OUT, 0, static_cast<BYTE>(index), low);
}
