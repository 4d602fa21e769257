#include "virtualplc/virtualplc_server.h"

#include "app/message_pump.h"
#include "app/server_manager.h"
#include "app/sheet_link.h"
#include "opc/address_space_builder.h"
#include "virtualplc/item_name.h"
#include "win/strings.h"

#include "resource.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* DIGITAL_FORM = "%cB%iBit%i%s";
constexpr const char* ANALOG_IN_FORM = "ANIN%i%s";
constexpr const char* ANALOG_OUT_FORM = "ANOUT%i%s";

// A device read that delivered its value.
bool IsGood(OpcQuality quality) { return (quality & OPCQ_GOOD) == OPCQ_GOOD; }


// The low 16 bits as a signed number, sign-extended to 32 bits.
DWORD SignExtend16(LONGLONG bits)
{
    return static_cast<DWORD>(static_cast<LONG>(static_cast<SHORT>(static_cast<WORD>(bits & 0xFFFF))));
}

BYTE HighByte(LONG address) { return static_cast<BYTE>((static_cast<DWORD>(address) >> 8) & 0xFF); }
BYTE LowByte(LONG address) { return static_cast<BYTE>(static_cast<DWORD>(address) & 0xFF); }

}  // namespace

CVirtualPLCServer::CVirtualPLCServer()
{
    m_deviceId = DEVID_VIRTUALPLC;
    SetState(DS_NOT_AVAILABLE);
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{255, 1023, 1023};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{16, 16, 16};
}

CVirtualPLCServer::~CVirtualPLCServer() = default;

// ---------------------------------------------------------------------------------------------
// Life cycle

LONG CVirtualPLCServer::Init()
{
    SetState(DS_DISCONNECTED);
    LONG process = 0;
    LONG controller = 0;
    GetDataFlow(process, controller);
    // The overview's radio buttons show the loaded choice.
    if (IOverviewPage* page = GetShownOverviewPage())
        page->ApplySelection(static_cast<int>(process), static_cast<int>(controller));
    SetDataFlow(process, controller, TRUE);
    return 1;
}

LONG CVirtualPLCServer::Exit()
{
    SetState(DS_NOT_AVAILABLE);
    return 1;
}

LONG CVirtualPLCServer::Connect()
{
    SetState(DS_CONNECTING);
    return 1;
}

LONG CVirtualPLCServer::Disconnect()
{
    SetState(DS_DISCONNECTING);
    return 1;
}

void CVirtualPLCServer::GetStateText(std::string& text)
{
    if (m_state.load() == DS_CONNECTING) {
        const CDeviceServer* process = m_processDevice.load();
        const CDeviceServer* controller = m_controllerDevice.load();
        const bool unavailable = (controller != nullptr && controller->GetState() == DS_NOT_AVAILABLE) ||
                                 (process != nullptr && process->GetState() == DS_NOT_AVAILABLE);
        text = LoadStringText(unavailable ? IDS_STATE_SUSPENDED : IDS_STATE_STARTING);
        return;
    }
    CDeviceServer::GetStateText(text);
}

// ---------------------------------------------------------------------------------------------
// Client counting and coupling

LONG CVirtualPLCServer::AddClient(const char* name, LONG n)
{
    std::lock_guard<std::recursive_mutex> lock(GetClientLock());
    const LONG count = CDeviceServer::AddClient(name, n);
    if (CDeviceServer* process = m_processDevice.load())
        (void)process->AddClient(VIRTUALPLC_CLIENT_NAME, n);
    if (CDeviceServer* controller = m_controllerDevice.load())
        (void)controller->AddClient(VIRTUALPLC_CLIENT_NAME, n);
    return count;
}

LONG CVirtualPLCServer::RemoveClient(const char* name, LONG n)
{
    std::lock_guard<std::recursive_mutex> lock(GetClientLock());
    // A device holds at most the clients the Virtual Controller has: never take more from it,
    // or the device's own clients would go.
    const LONG moved = std::min(n, GetClientCount());
    if (CDeviceServer* process = m_processDevice.load())
        (void)process->RemoveClient(VIRTUALPLC_CLIENT_NAME, moved);
    if (CDeviceServer* controller = m_controllerDevice.load())
        (void)controller->RemoveClient(VIRTUALPLC_CLIENT_NAME, moved);
    return CDeviceServer::RemoveClient(name, n);
}

void CVirtualPLCServer::SetCouplingDevices(CDeviceServer* duvalink, CDeviceServer* plcsim, CDeviceServer* codesys)
{
    m_coupling[0].store(duvalink);
    m_coupling[1].store(plcsim);
    m_coupling[2].store(codesys);
    m_couplingSet.store(duvalink != nullptr || plcsim != nullptr || codesys != nullptr);
}

CDeviceServer* CVirtualPLCServer::CouplingDevice(LONG deviceId) const
{
    if (deviceId < DEVID_DUVALINK || deviceId > DEVID_CODESYS)
        return nullptr;
    if (m_couplingSet.load())
        return m_coupling[deviceId - DEVID_DUVALINK].load();
    CServerManager* manager = GetServerManager();
    if (manager == nullptr)
        return nullptr;
    switch (deviceId) {
    case DEVID_DUVALINK: return &manager->m_duvalink;
    case DEVID_PLCSIM: return &manager->m_plcsim;
    default: return &manager->m_codesys;
    }
}

void CVirtualPLCServer::SetDataFlow(LONG process, LONG controller, BOOL forced)
{
    if (!forced) {
        if (process == 0 || controller == 0)
            return;
        if (process == m_processSelection.load() && controller == m_controllerSelection.load())
            return;
    }
    {
        // Client moves and the re-coupling are one step for the client threads.
        std::lock_guard<std::recursive_mutex> lock(GetClientLock());
        const DeviceState remembered = static_cast<DeviceState>(m_state.load());
        SetState(DS_SUSPENDED);
        m_processSelection.store(process);
        m_controllerSelection.store(controller);

        CDeviceServer* newProcess = process == PROCESS_DUVALINK ? CouplingDevice(DEVID_DUVALINK) : nullptr;
        CDeviceServer* newController = nullptr;
        switch (controller) {
        case CONTROLLER_DUVALINK: newController = CouplingDevice(DEVID_DUVALINK); break;
        case CONTROLLER_PLCSIM: newController = CouplingDevice(DEVID_PLCSIM); break;
        case CONTROLLER_CODESYS: newController = CouplingDevice(DEVID_CODESYS); break;
        default: break;
        }

        // The clients move from the device that leaves a side to the one that takes it.
        const LONG count = GetClientCount();
        auto recouple = [count](std::atomic<CDeviceServer*>& side, CDeviceServer* next) {
            CDeviceServer* previous = side.load();
            if (next == previous)
                return;
            if (previous != nullptr)
                (void)previous->RemoveClient(VIRTUALPLC_CLIENT_NAME, count);
            side.store(next);
            if (next != nullptr)
                (void)next->AddClient(VIRTUALPLC_CLIENT_NAME, count);
        };
        recouple(m_processDevice, newProcess);
        recouple(m_controllerDevice, newController);
        // The items now read from other places.
        MarkContextChanged();
        SetState(remembered);
        (void)SetSelfCoupled(process == PROCESS_DUVALINK &&
                                     (controller == CONTROLLER_PLCSIM || controller == CONTROLLER_CODESYS)
                                 ? 1
                                 : 0);
    }
}

LONG CVirtualPLCServer::SetSelfCoupled(LONG flag)
{
    const LONG wanted = flag != 0 ? 1 : 0;
    std::lock_guard<std::recursive_mutex> lock(GetClientLock());
    if (m_selfCoupled.load() == wanted)
        return wanted;
    m_selfCoupled.store(wanted);
    if (wanted != 0)
        (void)AddClient(VIRTUALPLC_CLIENT_NAME, 1);
    else
        (void)RemoveClient(VIRTUALPLC_CLIENT_NAME, 1);
    return wanted;
}

// ---------------------------------------------------------------------------------------------
// The cycle

bool CVirtualPLCServer::MoveState(DeviceState from, DeviceState to)
{
    // A client thread may have moved the state since the cycle looked at it (Connect,
    // Disconnect, the lock): that newer state wins.
    LONG expected = from;
    if (from == DS_LOCKED || !m_state.compare_exchange_strong(expected, to))
        return false;
    MarkContextChanged();
    Notify(NOTIFY_STATE, 0, 0, 0);
    return true;
}

void CVirtualPLCServer::ZeroImages()
{
    const LONG digitalStart = m_start[IOGROUP_DIGITAL];
    const LONG digitalCount = std::min<LONG>(m_count[IOGROUP_DIGITAL], DIGITAL_IMAGE_SIZE);
    for (LONG i = 0; i < digitalCount; ++i) {
        (void)SetValue(IOAREA_INPUT, digitalStart + i, 0);
        (void)SetValue(IOAREA_OUTPUT, digitalStart + i, 0);
    }
    const LONG inStart = m_start[IOGROUP_ANALOG_IN];
    const LONG outStart = m_start[IOGROUP_ANALOG_OUT];
    for (LONG i = 0; i < ANALOG_IMAGE_SIZE; ++i) {
        (void)SetValue(IOAREA_ANALOG_IN, inStart + i, 0);
        (void)SetValue(IOAREA_ANALOG_OUT, outStart + i, 0);
    }
}

void CVirtualPLCServer::Exchange(CDeviceServer* process, CDeviceServer* controller)
{
    // A device read that fails (an index beyond the device's window, a device that just lost
    // its connection) transfers 0: the image never keeps a value the device no longer holds.
    const LONG digitalStart = m_start[IOGROUP_DIGITAL];
    const LONG digitalCount = std::min<LONG>(m_count[IOGROUP_DIGITAL], DIGITAL_IMAGE_SIZE);
    for (LONG i = 0; i < digitalCount; ++i) {
        const LONG address = digitalStart + i;
        if (process != nullptr) {
            BYTE input = 0;
            if (!IsGood(process->ReadDigital(PROCESS_INPUT_AREA, i, &input)))
                input = 0;
            (void)SetValue(IOAREA_INPUT, address, input);
        }
        if (controller != nullptr) {
            BYTE controllerInput = 0;
            const OpcQuality q = controller->ReadDigital(IOAREA_INPUT, i, &controllerInput);
            DWORD image = 0;
            (void)GetValue(IOAREA_INPUT, address, &image);
            if (!IsGood(q) || controllerInput != static_cast<BYTE>(image))
                controller->WriteDigital(IOAREA_INPUT, i, static_cast<BYTE>(image));

            BYTE output = 0;
            if (!IsGood(controller->ReadDigital(IOAREA_OUTPUT, i, &output)))
                output = 0;
            DWORD current = 0;
            (void)GetValue(IOAREA_OUTPUT, address, &current);
            if (output != static_cast<BYTE>(current))
                (void)SetValue(IOAREA_OUTPUT, address, output);
        }
        if (process != nullptr) {
            DWORD output = 0;
            (void)GetValue(IOAREA_OUTPUT, address, &output);
            process->WriteDigital(PROCESS_OUTPUT_AREA, i, static_cast<BYTE>(output));
        }
    }

    ExchangeAnalog(IOAREA_ANALOG_IN, process, controller);
    ExchangeAnalog(IOAREA_ANALOG_OUT, controller, process);
}

// One analog area of the exchange, index by index: the source's value into the image (0 when
// the read fails), then the image's value out to the destination.
void CVirtualPLCServer::ExchangeAnalog(IoArea area, CDeviceServer* source, CDeviceServer* destination)
{
    const IoGroup group = GroupOfArea(area);
    const LONG start = m_start[group];
    const LONG count = std::min<LONG>(m_count[group], ANALOG_IMAGE_SIZE);
    for (LONG i = 0; i < count; ++i) {
        if (source != nullptr) {
            DWORD value = 0;
            if (!IsGood(source->ReadAnalog(area, i, &value)))
                value = 0;
            (void)SetValue(area, start + i, value);
        }
        if (destination != nullptr) {
            DWORD value = 0;
            (void)GetValue(area, start + i, &value);
            destination->WriteAnalog(area, i, value);
        }
    }
}

LONG CVirtualPLCServer::Cycle()
{
    CDeviceServer* process = m_processDevice.load();
    CDeviceServer* controller = m_controllerDevice.load();
    auto connected = [](const CDeviceServer* device) {
        return device == nullptr || device->GetState() == DS_CONNECTED;
    };
    auto released = [](const CDeviceServer* device) {
        if (device == nullptr)
            return true;
        const DeviceState state = device->GetState();
        return state == DS_NOT_AVAILABLE || state == DS_DISCONNECTED;
    };

    switch (m_state.load()) {
    case DS_CONNECTING:
        if (connected(controller) && connected(process))
            (void)MoveState(DS_CONNECTING, DS_CONNECTED);
        Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
        break;
    case DS_CONNECTED:
        if (!connected(controller) || !connected(process)) {
            if (MoveState(DS_CONNECTED, DS_CONNECTING)) {
                ZeroImages();
                Notify(NOTIFY_STATE, 0, 0, 0);
            }
        } else {
            Exchange(process, controller);
            Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
        }
        break;
    case DS_DISCONNECTING:
        if (released(controller) && released(process) && MoveState(DS_DISCONNECTING, DS_DISCONNECTED)) {
            ZeroImages();
            Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
        }
        break;
    default: break;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Items

namespace {

// The window of a group holds the address (of the live windows, or of a copy's).
template <class Triple>
bool InWindow(const Triple& start, const Triple& count, int group, LONG address)
{
    const std::int64_t s = start[group];
    const std::int64_t c = count[group];
    return address >= s && address < s + c;
}

// A digital item of a parsed name: a byte or bit of the inputs (E) or outputs (A).
struct DigitalItem
{
    char letter;
    LONG address;
    bool bitItem;
    int bit;
};

// The digital item of ref; false unless it is one of the image's inside the digital window.
template <class Triple>
bool DigitalItemOf(const DeviceItemRef& ref, const Triple& start, const Triple& count, DigitalItem& item)
{
    item = {static_cast<char>(ref.a & 0xFF), ref.b, (ref.a & 0x100) != 0, ref.c};
    return (item.letter == 'E' || item.letter == 'A') && InWindow(start, count, IOGROUP_DIGITAL, item.address) &&
           (!item.bitItem || (item.bit >= 0 && item.bit <= 7));
}

// What a read of a digital item answers for its byte: the byte, or the bit.
Variant DigitalAnswer(const DigitalItem& item, BYTE byte)
{
    return item.bitItem ? Variant((byte & (1u << item.bit)) != 0) : Variant(byte);
}

// What a read of an analog item answers for its element: the low 16 bits, signed.
Variant AnalogAnswer(DWORD analog) { return Variant(static_cast<SHORT>(static_cast<WORD>(analog & 0xFFFF))); }

// An analog item of the inputs or outputs: its area, group and address; false for neither form.
bool ScanAnalogItem(const char* tagName, IoArea& area, int& group, LONG& index)
{
    ItemNameScan scan;
    if (ScanItemName(tagName, ANALOG_IN_FORM, scan) == 1) {
        area = IOAREA_ANALOG_IN;
        group = IOGROUP_ANALOG_IN;
    } else if (scan = ItemNameScan(), ScanItemName(tagName, ANALOG_OUT_FORM, scan) == 1) {
        area = IOAREA_ANALOG_OUT;
        group = IOGROUP_ANALOG_OUT;
    } else {
        return false;
    }
    index = scan.numbers[0];
    return true;
}

}  // namespace

OpcQuality CVirtualPLCServer::FetchByte(char letter, LONG address, BYTE* value)
{
    const bool input = letter == 'E';
    const IoArea imageArea = input ? IOAREA_INPUT : IOAREA_OUTPUT;
    CDeviceServer* device = input ? m_processDevice.load() : m_controllerDevice.load();
    if (device == nullptr) {
        DWORD current = 0;
        (void)GetValue(imageArea, address, &current);
        *value = static_cast<BYTE>(current);
        return OPCQ_GOOD;
    }
    const IoArea deviceArea = input ? PROCESS_INPUT_AREA : IOAREA_OUTPUT;
    const LONG index = address - m_start[IOGROUP_DIGITAL];
    BYTE fetched = 0;
    const OpcQuality quality = device->ReadDigital(deviceArea, index, &fetched);
    // A failed read leaves 0, in the image and in the answer: the device has no value for it.
    if (!IsGood(quality))
        fetched = 0;
    (void)SetValue(imageArea, address, fetched);
    *value = fetched;
    return quality;
}

namespace {

// The forms of a parsed tag name (DeviceItemRef.form). Digital: a the letter, b the address,
// c the bit, and 1 in `a`'s bit 8 for a bit item. Analog: a the area, b the index.
constexpr LONG REF_DIGITAL = 1;
constexpr LONG REF_ANALOG = 2;
constexpr LONG REF_NEITHER = 3;

// An analog name into ref; ref stays as it was when the name is not of the analog form.
bool ParseAnalogName(const char* tagName, DeviceItemRef& ref)
{
    IoArea area;
    int group;
    LONG index;
    if (!ScanAnalogItem(tagName, area, group, index))
        return false;
    ref.form = REF_ANALOG;
    ref.a = area;
    ref.b = index;
    return true;
}

DeviceItemRef ParseName(const char* tagName)
{
    DeviceItemRef ref;
    ItemNameScan scan;
    const int assigned = ScanItemName(tagName, DIGITAL_FORM, scan);
    if (assigned == 2 || assigned == 3) {
        ref.form = REF_DIGITAL;
        ref.a = static_cast<unsigned char>(scan.letter) | (assigned == 3 ? 0x100 : 0);
        ref.b = scan.numbers[0];
        // The letter, the window and the bit are checked at the read: the window may move.
        ref.c = assigned == 3 ? scan.numbers[1] : 0;
        return ref;
    }
    if (ParseAnalogName(tagName, ref))
        return ref;
    ref.form = REF_NEITHER;
    return ref;
}

}  // namespace

bool CVirtualPLCServer::ParseItem(const char* tagName, DeviceItemRef& ref)
{
    if (tagName == nullptr)
        return false;
    ref = ParseName(tagName);
    return true;
}

OpcQuality CVirtualPLCServer::ReadItem(const char* /*itemId*/, const char* tagName, VARIANT* value)
{
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    return ReadParsed(ParseName(tagName), value);
}

OpcQuality CVirtualPLCServer::ReadItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName,
                                          VARIANT* value)
{
    if (ref.form == 0)
        return ReadItem(itemId, tagName, value);
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    return ReadParsed(ref, value);
}

OpcQuality CVirtualPLCServer::ReadParsed(const DeviceItemRef& ref, VARIANT* value)
{
    if (ref.form != REF_DIGITAL)
        return ReadParsedAnalog(ref, value);
    DigitalItem item;
    if (!DigitalItemOf(ref, m_start, m_count, item))
        return OPCQ_CONFIG_ERROR;
    BYTE byte = 0;
    const OpcQuality quality = FetchByte(item.letter, item.address, &byte);
    if (value != nullptr)
        *value = DigitalAnswer(item, byte);
    return quality;
}

OpcQuality CVirtualPLCServer::ReadAnalogItem(const char* /*itemId*/, const char* tagName, VARIANT* value)
{
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    DeviceItemRef ref;
    (void)ParseAnalogName(tagName, ref);
    return ReadParsedAnalog(ref, value);
}

OpcQuality CVirtualPLCServer::ReadParsedAnalog(const DeviceItemRef& ref, VARIANT* value)
{
    if (ref.form != REF_ANALOG)
        return OPCQ_CONFIG_ERROR;
    const IoArea area = static_cast<IoArea>(ref.a);
    const int group = GroupOfArea(area);
    const LONG index = ref.b;
    CDeviceServer* device = area == IOAREA_ANALOG_IN ? m_processDevice.load() : m_controllerDevice.load();
    if (!InWindow(m_start, m_count, group, index))
        return OPCQ_CONFIG_ERROR;

    DWORD analog = 0;
    OpcQuality quality = OPCQ_GOOD;
    if (device != nullptr) {
        quality = device->ReadAnalog(area, index - m_start[group], &analog);
        // A failed read leaves 0, as for bytes.
        if (!IsGood(quality))
            analog = 0;
        (void)SetValue(area, index, analog);
    } else {
        (void)GetValue(area, index, &analog);
    }
    if (value != nullptr)
        *value = AnalogAnswer(analog);
    return quality;
}

ULONGLONG CVirtualPLCServer::ItemGeneration(const DeviceItemRef& ref, DeviceItemStamps* stamps)
{
    DeviceItemStamps found;
    if (stamps == nullptr)
        stamps = &found;
    *stamps = DeviceItemStamps();
    IoArea area;
    switch (ref.form) {
    case REF_DIGITAL: {
        const char letter = static_cast<char>(ref.a & 0xFF);
        // A letter other than E and A never reads: its answer depends on the context alone.
        if (letter != 'E' && letter != 'A') {
            stamps->context = ContextStampCell();
            return stamps->context->load(std::memory_order_acquire);
        }
        area = letter == 'E' ? IOAREA_INPUT : IOAREA_OUTPUT;
        break;
    }
    case REF_ANALOG: area = static_cast<IoArea>(ref.a); break;
    case REF_NEITHER:
        stamps->context = ContextStampCell();
        return stamps->context->load(std::memory_order_acquire);
    default: return 0;
    }
    // A side with a coupled device is read from the device.
    const bool processSide = area == IOAREA_INPUT || area == IOAREA_ANALOG_IN;
    if ((processSide ? m_processDevice.load() : m_controllerDevice.load()) != nullptr)
        return 0;
    // The context first: a window that moves meanwhile raises it, and the element's stamp is
    // then one of a window no longer in force.
    stamps->context = ContextStampCell();
    const ULONGLONG context = stamps->context->load(std::memory_order_acquire);
    const int group = GroupOfArea(area);
    const std::int64_t index = std::int64_t{ref.b} - m_start[group];
    stamps->element = index >= 0 && index <= 0x7FFFFFFF ? ElementStampCell(area, static_cast<LONG>(index)) : nullptr;
    const ULONGLONG element = stamps->element != nullptr ? stamps->element->load(std::memory_order_acquire) : 0;
    // Stamps come from one counter: the larger of the two changes whenever either does.
    return std::max(context, element);
}

void CVirtualPLCServer::BeginPass(ULONGLONG pass) { (void)ImageCopy(pass); }

bool CVirtualPLCServer::CopiedItem(ULONGLONG pass, const DeviceItemRef& ref, IoArea& area) const
{
    // Only items of the image: letters E and A, the analog areas, on a side without a device.
    const char letter = static_cast<char>(ref.a & 0xFF);
    if (ref.form == REF_DIGITAL && (letter == 'E' || letter == 'A'))
        area = letter == 'E' ? IOAREA_INPUT : IOAREA_OUTPUT;
    else if (ref.form == REF_ANALOG && (ref.a == IOAREA_ANALOG_IN || ref.a == IOAREA_ANALOG_OUT))
        area = static_cast<IoArea>(ref.a);
    else
        return false;
    const bool processSide = area == IOAREA_INPUT || area == IOAREA_ANALOG_IN;
    return pass != 0 && (processSide ? m_processDevice.load() : m_controllerDevice.load()) == nullptr;
}

namespace {

// As ItemGeneration, from the copy's stamps. index: the item's place in its area's image;
// inImage: whether that place lies within the image.
ULONGLONG CopyGeneration(const DeviceImageCopy& copy, IoArea area, LONG address, std::int64_t& index, bool& inImage)
{
    const int group = GroupOfArea(area);
    index = std::int64_t{address} - copy.start[group];
    inImage = index >= 0 && index < (group == IOGROUP_DIGITAL ? DIGITAL_IMAGE_SIZE : ANALOG_IMAGE_SIZE);
    return std::max(copy.context, inImage ? copy.Stamp(area, static_cast<LONG>(index)) : ULONGLONG{0});
}

} // namespace

ULONGLONG CVirtualPLCServer::ItemGenerationInPass(ULONGLONG pass, const DeviceItemRef& ref)
{
    IoArea area;
    if (!CopiedItem(pass, ref, area))
        return CDeviceServer::ItemGenerationInPass(pass, ref);
    std::int64_t index = 0;
    bool inImage = false;
    return CopyGeneration(ImageCopy(pass), area, ref.b, index, inImage);
}

OpcQuality CVirtualPLCServer::ReadItemInPass(ULONGLONG pass, const DeviceItemRef& ref, const char* itemId,
                                             const char* tagName, VARIANT* value, ULONGLONG& generation,
                                             DeviceItemStamps* stamps)
{
    IoArea area;
    if (!CopiedItem(pass, ref, area))
        return CDeviceServer::ReadItemInPass(pass, ref, itemId, tagName, value, generation, stamps);

    DeviceItemStamps found;
    if (stamps == nullptr)
        stamps = &found;
    const DeviceImageCopy& copy = ImageCopy(pass);
    // The cells named are the live ones, which the cache compares with the generation to see
    // a change after the copy.
    const int group = GroupOfArea(area);
    std::int64_t index = 0;
    bool inImage = false;
    generation = CopyGeneration(copy, area, ref.b, index, inImage);
    stamps->context = ContextStampCell();
    stamps->element = inImage ? ElementStampCell(area, static_cast<LONG>(index)) : nullptr;

    // The checks and answers of ReadItemRef with ReadParsed / ReadParsedAnalog, on the copy.
    if (copy.state == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    DigitalItem item{};
    if (ref.form == REF_DIGITAL ? !DigitalItemOf(ref, copy.start, copy.count, item)
                                : !InWindow(copy.start, copy.count, group, ref.b))
        return OPCQ_CONFIG_ERROR;
    // (The image read answers 0 beyond the image; the windows are kept within it.)
    const DWORD element = inImage ? copy.Value(area, static_cast<LONG>(index)) : 0;
    if (value != nullptr)
        *value = ref.form == REF_DIGITAL ? DigitalAnswer(item, static_cast<BYTE>(element)) : AnalogAnswer(element);
    return OPCQ_GOOD;
}

namespace {

// The change of an image element that a write of ref makes, after the checks of an item write:
// OPCQ_GOOD, else the write's answer. A byte or analog value replaces its element; a bit keeps
// the other bits of its byte as they are when it lands.
OpcQuality ElementWriteOf(const DeviceItemRef& ref, const VARIANT& value, const AtomicIoTriple& start,
                          const AtomicIoTriple& count, DeviceWriteBatch::Write& write)
{
    LONGLONG bits = 0;
    if (ref.form == REF_DIGITAL) {
        DigitalItem item;
        if (!DigitalItemOf(ref, start, count, item))
            return OPCQ_BAD;
        if (!ValueBits(value, bits))
            return OPCQ_CONFIG_ERROR;
        const IoArea area = item.letter == 'E' ? IOAREA_INPUT : IOAREA_OUTPUT;
        if (!item.bitItem) {
            write = {area, item.address, 0, static_cast<DWORD>(bits & 0xFF)};
        } else {
            const DWORD mask = 1u << item.bit;
            write = {area, item.address, 0xFFu & ~mask, (bits & 0xFFFF) != 0 ? mask : 0};
        }
        return OPCQ_GOOD;
    }
    const bool hasValue = ValueBits(value, bits);
    if (ref.form != REF_ANALOG)
        return OPCQ_CONFIG_ERROR;
    const IoArea area = static_cast<IoArea>(ref.a);
    if (!InWindow(start, count, GroupOfArea(area), ref.b) || !hasValue)
        return OPCQ_CONFIG_ERROR;
    write = {area, ref.b, 0, SignExtend16(bits)};
    return OPCQ_GOOD;
}

}  // namespace

OpcQuality CVirtualPLCServer::WriteItem(const char* /*itemId*/, const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    return WriteParsed(ParseName(tagName), value);
}

OpcQuality CVirtualPLCServer::WriteItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName,
                                           VARIANT value)
{
    CClearOnExit clear(value);
    if (ref.form == 0)
        return WriteItem(itemId, tagName, value);
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    return WriteParsed(ref, value);
}

OpcQuality CVirtualPLCServer::WriteParsed(const DeviceItemRef& ref, const VARIANT& value)
{
    DeviceWriteBatch::Write write;
    const OpcQuality checked = ElementWriteOf(ref, value, m_start, m_count, write);
    if (checked != OPCQ_GOOD)
        return checked;
    OpcQuality quality = OPCQ_GOOD;
    DWORD element = write.set;
    if (write.keep != 0) {
        // A bit, on its byte as it is now.
        BYTE current = 0;
        quality = FetchByte(write.area == IOAREA_INPUT ? 'E' : 'A', write.address, &current);
        // Without the current byte the other seven bits are unknown: writing would clear them.
        if (!IsGood(quality))
            return quality;
        element = (current & write.keep) | write.set;
    }
    (void)SetValue(write.area, write.address, element);
    HandOnWrite(write.area, write.address, element);
    return quality;
}

OpcQuality CVirtualPLCServer::StageWriteRef(DeviceWriteBatch& batch, const DeviceItemRef& ref, const char* itemId,
                                            const char* tagName, VARIANT value)
{
    // A coupled device answers for the quality of a write (a bit's byte comes from it).
    if (ref.form == 0 || m_processDevice.load() != nullptr || m_controllerDevice.load() != nullptr)
        return WriteItemRef(ref, itemId, tagName, std::move(value));
    CClearOnExit clear(value);
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    // The checks and answers of WriteParsed; a bit lands on its byte as the call's earlier
    // writes leave it.
    DeviceWriteBatch::Write write;
    const OpcQuality quality = ElementWriteOf(ref, value, m_start, m_count, write);
    if (quality == OPCQ_GOOD)
        batch.writes.push_back(write);
    return quality;
}

void CVirtualPLCServer::LandWrites(DeviceWriteBatch& batch)
{
    LandImageWrites(batch);
    for (size_t i = 0; i < batch.writes.size(); ++i) {
        if (batch.landed[i] >= 0)
            HandOnWrite(batch.writes[i].area, batch.writes[i].address, static_cast<DWORD>(batch.landed[i]));
    }
}

void CVirtualPLCServer::HandOnWrite(IoArea area, LONG address, DWORD value)
{
    // Inputs go to the controller, outputs to the process.
    const LONG index = address - m_start[GroupOfArea(area)];
    switch (area) {
    case IOAREA_INPUT:
        if (CDeviceServer* controller = m_controllerDevice.load())
            controller->WriteDigital(IOAREA_INPUT, index, static_cast<BYTE>(value));
        Notify(NOTIFY_INPUT_BYTE, HighByte(address), LowByte(address), static_cast<BYTE>(value));
        break;
    case IOAREA_OUTPUT:
        if (CDeviceServer* process = m_processDevice.load())
            process->WriteDigital(PROCESS_OUTPUT_AREA, index, static_cast<BYTE>(value));
        Notify(NOTIFY_OUTPUT_BYTE, HighByte(address), LowByte(address), static_cast<BYTE>(value));
        break;
    case IOAREA_ANALOG_IN:
    case IOAREA_ANALOG_OUT: {
        const bool input = area == IOAREA_ANALOG_IN;
        if (CDeviceServer* device = input ? m_controllerDevice.load() : m_processDevice.load())
            device->WriteAnalog(area, index, value);
        Notify(input ? NOTIFY_ANALOG_IN : NOTIFY_ANALOG_OUT, HighByte(address), LowByte(address),
               static_cast<WORD>(value & 0xFFFF));
        break;
    }
    }
}

OpcQuality CVirtualPLCServer::WriteAnalogItem(const char* /*itemId*/, const char* tagName, VARIANT value)
{
    CClearOnExit clear(value);
    if (m_state.load() == DS_LOCKED)
        return OPCQ_CONFIG_ERROR;
    DeviceItemRef ref;
    (void)ParseAnalogName(tagName, ref);
    return WriteParsed(ref, value);
}

void CVirtualPLCServer::MirrorValue(IoArea area, LONG index, DWORD value)
{
    const IoGroup group = GroupOfArea(area);
    if (group == IOGROUP_ALL)
        return;
    const std::int64_t wide = std::int64_t{m_start[group]} + index;
    const LONG address = static_cast<LONG>(static_cast<DWORD>(wide));
    // SetValue drops an address outside the window; the page is told all the same.
    if (wide == address)
        (void)SetValue(area, address, value);
    Notify(static_cast<NotifyCode>(area + 2), HighByte(address), LowByte(address), static_cast<WORD>(value & 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Version mode

bool CVirtualPLCServer::IsServerInstanceUsed(LONG serverInstance)
{
    CServerManager* manager = GetServerManager();
    return manager != nullptr && manager->IsServerInstanceUsed(serverInstance);
}

LONG CVirtualPLCServer::SetActMode(LONG mode)
{
    UINT message = 0;
    LONG result = 1;
    {
        std::lock_guard<std::mutex> lock(m_modeLock);
        if (mode == m_mode.load())
            return 1;
        if (mode != 0 && mode != 1) {
            m_mode.store(mode);
            return 1;
        }
        const bool version4 = mode == 1;
        if (IsServerInstanceUsed(version4 ? 0 : 1)) {
            SetState(DS_LOCKED);
            message = version4 ? IDS_MODE4_REFUSED : IDS_MODE5_REFUSED;
            result = 0;
        } else {
            const LONG start = version4 ? 1 : 0;
            m_lowest[IOGROUP_DIGITAL] = start;
            if (m_start[IOGROUP_DIGITAL] != start) {
                m_start[IOGROUP_DIGITAL] = start;
                MarkContextChanged();
                if (HWND wnd = GetNotifyWindow())
                    (void)PostMessage(wnd, WM_RANGES_CHANGED, 0, 0);
                message = version4 ? IDS_MODE4_SET : IDS_MODE5_SET;
            }
            m_mode.store(mode);
        }
    }
    // The box is modal; the client's connection waits for it, with no lock held.
    if (message != 0)
        ShowTopmostMessage(message);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Address space

LONG CVirtualPLCServer::BuildAddressSpace()
{
    CAddressSpaceBuilder builder;
    // Instance 0: the full tree for clients of version 5.
    CDeviceNode* plc0 = builder.AddNode("VirtualPLC", {builder.Root(0)});
    CDeviceNode* analog0 = builder.AddNode("Analog", {plc0});
    CDeviceNode* bits0 = builder.AddNode("Bits", {plc0});
    // Instance 1: branches of its own for clients of version 4, without byte 0 and analog tags.
    CDeviceNode* plc1 = builder.AddNode("VirtualPLC", {builder.Root(1)});
    CDeviceNode* bits1 = builder.AddNode("Bits", {plc1});

    for (int b = 0; b < DIGITAL_IMAGE_SIZE; ++b) {
        // Bytes 1 to 255 are one tag object in both trees.
        CDeviceNode* plcs1 = b != 0 ? plc1 : nullptr;
        CDeviceNode* bitBranch1 = b != 0 ? bits1 : nullptr;
        (void)builder.AddTag(this, FormatTagName("EB%i", b).c_str(), TAG_READ_WRITE, VT_UI1, {plc0, plcs1});
        (void)builder.AddTag(this, FormatTagName("AB%i", b).c_str(), TAG_READ_WRITE, VT_UI1, {plc0, plcs1});
        for (int n = 0; n < 8; ++n) {
            (void)builder.AddTag(this, FormatTagName("EB%iBit%02i", b, n).c_str(), TAG_READ_WRITE, VT_BOOL,
                                 {bits0, bitBranch1});
            (void)builder.AddTag(this, FormatTagName("AB%iBit%02i", b, n).c_str(), TAG_READ_WRITE, VT_BOOL,
                                 {bits0, bitBranch1});
        }
    }
    for (int a = 0; a < ANALOG_IMAGE_SIZE; ++a) {
        (void)builder.AddTag(this, FormatTagName("ANIN%i", a).c_str(), TAG_READ_WRITE, VT_I2, {analog0});
        (void)builder.AddTag(this, FormatTagName("ANOUT%i", a).c_str(), TAG_READ_WRITE, VT_I2, {analog0});
    }
    return 1;
}
