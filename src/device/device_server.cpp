/*
 * Keeps a back-end's process image in atomics and maps absolute addresses onto it through a
 * configurable window per I/O group. A write passes the window and image checks, replaces the
 * element and, if the value differs, raises that element's change stamp, so readers can tell
 * whether a value moved. Cyclic reads can share one copy of the image per pass, while batched
 * writes land under the same lock that the copy is taken under. Locks nest in the order client,
 * state notice, image, and the copy lock is also taken before the image lock. The base class
 * answers most device operations with neutral results; CDataOnlyServer adds a small state machine
 * in which Connect and Disconnect only request a change and Cycle completes it.
 */
#include "device/device_server.h"

#include "win/strings.h"

#include "resource.h"

#include <algorithm>
#include <cstdint>

namespace {

// String id of the text of a state.
UINT StateTextId(LONG state)
{
    // DS_UNDEFINED has no case of its own and shares the default text with numbers outside the
    // enumeration.
    switch (state) {
    case DS_NOT_AVAILABLE: return IDS_STATE_NOT_AVAILABLE;
    case DS_DISCONNECTED: return IDS_STATE_DISCONNECTED;
    case DS_CONNECTING: return IDS_STATE_CONNECTING;
    case DS_CONNECTED: return IDS_STATE_CONNECTED;
    case DS_DISCONNECTING: return IDS_STATE_DISCONNECTING;
    case DS_SUSPENDED: return IDS_STATE_SUSPENDED;
    case DS_LOCKED: return IDS_STATE_LOCKED;
    default: return IDS_STATE_UNDEFINED;
    }
}

// Shared by all back-ends of the process. Notify may load it on whichever thread changed a state,
// hence the atomic.
std::atomic<DeviceStateObserver> g_stateObserver{nullptr};

// Sums without signed overflow: the counts wrap as 32-bit values would.
LONG AddWrapping(LONG a, LONG b)
{
    // The addition is done unsigned because signed overflow is undefined. For example 2147483647 +
    // 1 gives -2147483648 here instead of undefined behaviour.
    return static_cast<LONG>(static_cast<DWORD>(a) + static_cast<DWORD>(b));
}

}  // namespace

// The result is used as an index into a triple, and IOGROUP_ALL is -1, so a caller must test for
// it before indexing, as TranslateAddress does.
IoGroup GroupOfArea(IoArea area)
{
    switch (area) {
    case IOAREA_INPUT:
    case IOAREA_OUTPUT: return IOGROUP_DIGITAL;
    case IOAREA_ANALOG_IN: return IOGROUP_ANALOG_IN;
    case IOAREA_ANALOG_OUT: return IOGROUP_ANALOG_OUT;
    default: return IOGROUP_ALL;
    }
}

DeviceStateObserver SetDeviceStateObserver(DeviceStateObserver observer)
{
    // The exchange swaps and returns the old observer in one step, so two callers cannot both get
    // the same predecessor. A notice that has already loaded the old pointer may still call it
    // after this returns.
    return g_stateObserver.exchange(observer);
}

// ---------------------------------------------------------------------------------------------
// CDeviceServer

CDeviceServer::CDeviceServer() = default;

CDeviceServer::~CDeviceServer() = default;

// Connect runs while the count is still 0 and under the client lock, so a second thread's first
// client waits and then finds the count raised. With a count of 0, adding 2 connects and gives 2;
// adding 1 more gives 3 without another Connect. An n of 0 or less never connects.
LONG CDeviceServer::AddClient(const char* /*name*/, LONG n)
{
    std::lock_guard<std::recursive_mutex> lock(m_clientLock);
    if (m_clients.load() == 0 && n > 0)
        Connect();
    // Read after Connect, which may change the count.
    const LONG count = AddWrapping(m_clients.load(), n);
    m_clients.store(count);
    return count;
}

// Removing 1 of 3 clients returns 2 and leaves the connection alone. Removing 5 of 2 sets the
// count to 0 and disconnects, since a count below 0 would keep AddClient from seeing the next
// first client.
LONG CDeviceServer::RemoveClient(const char* /*name*/, LONG n)
{
    std::lock_guard<std::recursive_mutex> lock(m_clientLock);
    const LONG count = m_clients.load();
    if (count >= n) {
        const LONG rest = AddWrapping(count, -n);
        m_clients.store(rest);
        if (rest != 0)
            return rest;
    } else {
        m_clients.store(0);
    }
    // Reached only with the count at 0. A call that removes nobody must not trigger a Disconnect.
    if (n < 1)
        return 0;
    // The count is 0: the last client has gone, or there was none left to remove.
    Disconnect();
    // Read again instead of returning 0, because an override of Disconnect may have changed the
    // count under the recursive lock.
    return m_clients.load();
}

// The raw values are stored first and then corrected in place, so the windows in force can differ
// from the ones passed in. GetRanges tells the caller what was kept.
LONG CDeviceServer::SetRanges(const IoTriple& starts, const IoTriple& counts)
{
    StoreWindows(starts, counts);
    FitWindows();
    return 1;
}

LONG CDeviceServer::GetRanges(IoTriple& starts, IoTriple& counts)
{
    starts = m_start.Load();
    counts = m_count.Load();
    return 1;
}

LONG CDeviceServer::Cycle() { return 1; }
LONG CDeviceServer::Init() { return 0; }
LONG CDeviceServer::Exit() { return 0; }
LONG CDeviceServer::Connect() { return 0; }
LONG CDeviceServer::Disconnect() { return 0; }
LONG CDeviceServer::BuildAddressSpace() { return 0; }

OpcQuality CDeviceServer::ReadAnalog(IoArea, LONG, DWORD*) { return OPCQ_BAD; }
void CDeviceServer::WriteAnalog(IoArea, LONG, DWORD) {}

OpcQuality CDeviceServer::ReadItem(const char*, const char*, VARIANT*) { return OPCQ_BAD; }

// The value arrives by value and belongs to this call, so it is cleared even though nothing is
// written; otherwise a string inside it would leak.
OpcQuality CDeviceServer::WriteItem(const char*, const char*, VARIANT value)
{
    VariantClear(&value);
    return OPCQ_BAD;
}

OpcQuality CDeviceServer::ReadDigital(IoArea, LONG, BYTE*) { return OPCQ_BAD; }
void CDeviceServer::WriteDigital(IoArea, LONG, BYTE) {}

void CDeviceServer::GetStateText(std::string& text)
{
    text = LoadStringText(StateTextId(m_state.load()));
}

void CDeviceServer::SpecialFunction() {}

// A window covers start up to but not including start + count. With start 752 and count 64,
// address 760 becomes index 8 and address 816 is refused. A count of 0 refuses every address.
OpcQuality CDeviceServer::TranslateAddress(IoArea area, LONG& address)
{
    const IoGroup group = GroupOfArea(area);
    if (group == IOGROUP_ALL)
        return OPCQ_CONFIG_ERROR;
    // Held in 64 bits so that start + count cannot overflow when a window lies near the top of the
    // 32-bit range.
    const std::int64_t start = m_start[group];
    const std::int64_t count = m_count[group];
    if (address < start || address >= start + count)
        return OPCQ_CONFIG_ERROR;
    address = static_cast<LONG>(address - start);
    return OPCQ_GOOD;
}

// Works on a copy of the address, since TranslateAddress changes its argument in place.
// TranslateAddress is virtual, so an override may map addresses differently; the range test below
// therefore does not rely on what it returned.
OpcQuality CDeviceServer::ImageIndex(IoArea area, LONG address, LONG& index)
{
    index = address;
    if (LOWORD(TranslateAddress(area, index)) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    // The windows are kept within the image; the index test is the last guard of the image.
    const LONG size = area == IOAREA_INPUT || area == IOAREA_OUTPUT ? DIGITAL_IMAGE_SIZE : ANALOG_IMAGE_SIZE;
    return index >= 0 && index < size ? OPCQ_GOOD : OPCQ_CONFIG_ERROR;
}

// The output is zeroed before the address is checked, so a refused read leaves 0 and not an old
// value. A null pointer is accepted and turns the call into a pure address check.
OpcQuality CDeviceServer::GetValue(IoArea area, LONG address, DWORD* value)
{
    if (value)
        *value = 0;
    LONG index;
    if (ImageIndex(area, address, index) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    if (value)
        *value = ElementAt(area, index);
    return OPCQ_GOOD;
}

// Does not look at the connection state or at DS_LOCKED; only the address can refuse the write.
// Callers that depend on the state test it themselves.
OpcQuality CDeviceServer::SetValue(IoArea area, LONG address, DWORD value)
{
    LONG index;
    if (ImageIndex(area, address, index) != OPCQ_GOOD)
        return OPCQ_CONFIG_ERROR;
    StoreElement(area, index, value);
    return OPCQ_GOOD;
}

DWORD CDeviceServer::ElementAt(IoArea area, LONG index) const
{
    switch (area) {
    case IOAREA_INPUT: return m_inputs[index].load();
    case IOAREA_OUTPUT: return m_outputs[index].load();
    case IOAREA_ANALOG_IN: return m_analogIn[index].load();
    case IOAREA_ANALOG_OUT: return m_analogOut[index].load();
    default: return 0;
    }
}

// Storing the value an element already holds takes no new stamp, so readers that compare stamps
// are not woken for nothing. The index must already have been checked by ImageIndex.
void CDeviceServer::StoreElement(IoArea area, LONG index, DWORD value)
{
    // Exchanged, so that of two writers racing on one element the one that changed it knows.
    bool changed = false;
    switch (area) {
    // Both sides are cut to a byte before comparing. Writing 0x1FF over 0xFF therefore counts as
    // no change, whereas comparing with the full value would report one on every such write.
    case IOAREA_INPUT: changed = m_inputs[index].exchange(static_cast<BYTE>(value)) != static_cast<BYTE>(value); break;
    case IOAREA_OUTPUT: changed = m_outputs[index].exchange(static_cast<BYTE>(value)) != static_cast<BYTE>(value); break;
    case IOAREA_ANALOG_IN: changed = m_analogIn[index].exchange(value) != value; break;
    case IOAREA_ANALOG_OUT: changed = m_analogOut[index].exchange(value) != value; break;
    default: break;
    }
    if (changed)
        MarkElementChanged(area, index);
}

namespace {

// Raises a stamp to at least s; a stamp never goes back.
void RaiseStamp(std::atomic<ULONGLONG>& stamp, ULONGLONG s)
{
    ULONGLONG current = stamp.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once the stamp is at least s. If two
    // writers hold stamps 8 and 9 and 9 lands first, the writer with 8 sees 9 and leaves it.
    while (current < s && !stamp.compare_exchange_weak(current, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Must run after the value is stored. Were the stamp raised first, a reader could pair the new
// stamp with the old value and never notice the change.
void CDeviceServer::MarkElementChanged(IoArea area, LONG index)
{
    // fetch_add returns the number before the increment, so 1 is added to get this change's own
    // stamp. The counter starts at 1, which makes the first stamp handed out 2.
    const ULONGLONG s = m_changeCounter.fetch_add(1) + 1;
    switch (area) {
    case IOAREA_INPUT: RaiseStamp(m_inputStamps[index], s); break;
    case IOAREA_OUTPUT: RaiseStamp(m_outputStamps[index], s); break;
    case IOAREA_ANALOG_IN: RaiseStamp(m_analogInStamps[index], s); break;
    case IOAREA_ANALOG_OUT: RaiseStamp(m_analogOutStamps[index], s); break;
    default: break;
    }
}

void CDeviceServer::MarkContextChanged()
{
    RaiseStamp(m_contextStamp, m_changeCounter.fetch_add(1) + 1);
}

// Returns the address of the live stamp inside this object, so a reader can poll it later without
// another call. The pointer is valid only as long as the back-end exists.
const std::atomic<ULONGLONG>* CDeviceServer::ElementStampCell(IoArea area, LONG index) const
{
    const bool digital = area == IOAREA_INPUT || area == IOAREA_OUTPUT;
    if (index < 0 || index >= (digital ? DIGITAL_IMAGE_SIZE : ANALOG_IMAGE_SIZE))
        return nullptr;
    switch (area) {
    case IOAREA_INPUT: return &m_inputStamps[index];
    case IOAREA_OUTPUT: return &m_outputStamps[index];
    case IOAREA_ANALOG_IN: return &m_analogInStamps[index];
    case IOAREA_ANALOG_OUT: return &m_analogOutStamps[index];
    default: return nullptr;
    }
}

// The index is not checked here. Digital bytes are widened to a DWORD, so they come back as 0 to
// 255.
DWORD DeviceImageCopy::Value(IoArea area, LONG index) const
{
    switch (area) {
    case IOAREA_INPUT: return inputs[index];
    case IOAREA_OUTPUT: return outputs[index];
    case IOAREA_ANALOG_IN: return analogIn[index];
    case IOAREA_ANALOG_OUT: return analogOut[index];
    default: return 0;
    }
}

ULONGLONG DeviceImageCopy::Stamp(IoArea area, LONG index) const
{
    switch (area) {
    case IOAREA_INPUT: return inputStamps[index];
    case IOAREA_OUTPUT: return outputStamps[index];
    case IOAREA_ANALOG_IN: return analogInStamps[index];
    case IOAREA_ANALOG_OUT: return analogOutStamps[index];
    default: return 0;
    }
}

ULONGLONG CDeviceServer::NextCopyOwner()
{
    static std::atomic<ULONGLONG> owners{0};
    // Numbers start at 1, so the owner 0 of an unused memo matches no back-end. Only uniqueness
    // matters, which is why relaxed order is enough.
    return owners.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Looks in three places in turn: the calling thread's memo, the kept copies, and finally the live
// image. The copy lock stays held while a copy is made, so threads asking for the same new pass
// wait and share one copy instead of each making their own.
const DeviceImageCopy& CDeviceServer::ImageCopy(ULONGLONG pass)
{
    // A pass's reads run on few threads: each keeps the copy it used last and asks the lock
    // only for another pass or another back-end. A pass under way keeps its copy however
    // many copies are made meanwhile.
    struct Memo
    {
        ULONGLONG pass = 0;
        ULONGLONG owner = 0;
        std::shared_ptr<const DeviceImageCopy> copy;
    };
    // One memo per thread serves all back-ends, so a thread that alternates between two of them
    // goes through the lock at each switch.
    thread_local Memo memo;
    // The copy pointer is tested as well because a fresh memo holds pass 0 and has nothing to
    // return.
    if (memo.copy && memo.pass == pass && memo.owner == m_copyOwner)
        return *memo.copy;
    std::shared_ptr<const DeviceImageCopy> copy;
    {
        std::lock_guard<std::mutex> lock(m_copyLock);
        for (const auto& c : m_copies) {
            if (c && c->pass == pass)
                copy = c;
        }
        if (!copy) {
            auto made = std::make_shared<DeviceImageCopy>();
            made->pass = pass;
            {
                // Keeps out LandImageWrites and state changes, which hold the same lock, so the
                // copy falls wholly before or after them.
                std::lock_guard<std::mutex> image(m_imageLock);
                // The stamps before the values: an element written meanwhile (outside a call)
                // then shows an older stamp than its value, never the reverse, and is read
                // again at the next pass.
                made->context = m_contextStamp.load(std::memory_order_acquire);
                made->state = GetState();
                made->start = m_start.Load();
                made->count = m_count.Load();
                for (int i = 0; i < DIGITAL_IMAGE_SIZE; ++i) {
                    made->inputStamps[i] = m_inputStamps[i].load(std::memory_order_acquire);
                    made->outputStamps[i] = m_outputStamps[i].load(std::memory_order_acquire);
                }
                for (int i = 0; i < ANALOG_IMAGE_SIZE; ++i) {
                    made->analogInStamps[i] = m_analogInStamps[i].load(std::memory_order_acquire);
                    made->analogOutStamps[i] = m_analogOutStamps[i].load(std::memory_order_acquire);
                }
                for (int i = 0; i < DIGITAL_IMAGE_SIZE; ++i) {
                    made->inputs[i] = m_inputs[i].load(std::memory_order_acquire);
                    made->outputs[i] = m_outputs[i].load(std::memory_order_acquire);
                }
                for (int i = 0; i < ANALOG_IMAGE_SIZE; ++i) {
                    made->analogIn[i] = m_analogIn[i].load(std::memory_order_acquire);
                    made->analogOut[i] = m_analogOut[i].load(std::memory_order_acquire);
                }
            }
            // In place of the copy made longest ago (a reader still using it keeps its own
            // reference); a late pass's copy thus stays for the passes after it.
            int slot = 0;
            // The first empty slot wins; otherwise the smallest creation number does. With all 16
            // slots filled by copies 1 to 16, the next copy replaces number 1 in slot 0 and
            // becomes 17, and the one after replaces number 2 in slot 1.
            for (int i = 0; i < COPIES_KEPT; ++i) {
                if (!m_copies[i]) {
                    slot = i;
                    break;
                }
                if (m_copyMade[i] < m_copyMade[slot])
                    slot = i;
            }
            m_copies[slot] = made;
            m_copyMade[slot] = ++m_copiesMade;
            copy = std::move(made);
        }
    }
    // Filled after the copy lock is released. Overwriting memo.copy drops this thread's reference
    // to its previous copy, so a reference returned by an earlier call must not be used past this
    // point.
    memo.pass = pass;
    memo.owner = m_copyOwner;
    memo.copy = std::move(copy);
    return *memo.copy;
}

void CDeviceServer::BeginPass(ULONGLONG /*pass*/) {}

ULONGLONG CDeviceServer::ItemGenerationInPass(ULONGLONG /*pass*/, const DeviceItemRef& ref)
{
    return ItemGeneration(ref, nullptr);
}

// The generation is taken before the value. A change between the two then leaves a new value with
// an old generation, which costs one extra read; the other order could hide the change.
OpcQuality CDeviceServer::ReadItemInPass(ULONGLONG /*pass*/, const DeviceItemRef& ref, const char* itemId,
                                         const char* tagName, VARIANT* value, ULONGLONG& generation,
                                         DeviceItemStamps* stamps)
{
    generation = ItemGeneration(ref, stamps);
    return ReadItemRef(ref, itemId, tagName, value);
}

// Writes at once and puts nothing in the batch, so LandWrites later finds no entry for this item.
// The quality returned is that of the finished write.
OpcQuality CDeviceServer::StageWriteRef(DeviceWriteBatch& /*batch*/, const DeviceItemRef& ref, const char* itemId,
                                        const char* tagName, VARIANT value)
{
    return WriteItemRef(ref, itemId, tagName, std::move(value));
}

void CDeviceServer::LandWrites(DeviceWriteBatch& batch) { LandImageWrites(batch); }

void CDeviceServer::LandImageWrites(DeviceWriteBatch& batch)
{
    // Every entry starts as refused, so the early return and the skipped writes below need no
    // marking. A landed value is an unsigned 32-bit number held in 64 bits and so can never be
    // mistaken for -1.
    batch.landed.assign(batch.writes.size(), -1);
    std::lock_guard<std::mutex> lock(m_imageLock);
    // The writes were checked when staged; a lock since then (stored under this lock) refuses
    // them all.
    if (m_state.load() == DS_LOCKED)
        return;
    for (size_t i = 0; i < batch.writes.size(); ++i) {
        const DeviceWriteBatch::Write& w = batch.writes[i];
        LONG index;
        // The address is translated again because the window may have moved since staging. One
        // refused write does not stop those after it.
        if (ImageIndex(w.area, w.address, index) != OPCQ_GOOD)
            continue;
        // As SetValue (only this call lands under the lock; a single write outside a call may
        // still race, as between two SetValue). Bytes keep the low 8 bits.
        DWORD next = (ElementAt(w.area, index) & w.keep) | w.set;
        // keep has its upper bits set for a bit write, and set may be wider than a byte. The cut
        // makes the value reported in landed equal to the one stored.
        if (w.area == IOAREA_INPUT || w.area == IOAREA_OUTPUT)
            next &= 0xFF;
        StoreElement(w.area, index, next);
        batch.landed[i] = next;
    }
}

bool CDeviceServer::ParseItem(const char* /*tagName*/, DeviceItemRef& /*ref*/) { return false; }

OpcQuality CDeviceServer::ReadItemRef(const DeviceItemRef& /*ref*/, const char* itemId, const char* tagName,
                                      VARIANT* value)
{
    return ReadItem(itemId, tagName, value);
}

OpcQuality CDeviceServer::WriteItemRef(const DeviceItemRef& /*ref*/, const char* itemId, const char* tagName,
                                       VARIANT value)
{
    return WriteItem(itemId, tagName, std::move(value));
}

// The stamps are reset even though none are known, so a caller that reuses its structure does not
// go on polling cells of an earlier item.
ULONGLONG CDeviceServer::ItemGeneration(const DeviceItemRef& /*ref*/, DeviceItemStamps* stamps)
{
    if (stamps != nullptr)
        *stamps = DeviceItemStamps();
    return 0;
}

LONG CDeviceServer::GetLimits(IoTriple& lowest, IoTriple& highest) const
{
    lowest = m_lowest.Load();
    highest = m_highest.Load();
    return 1;
}

// Only a state notice reaches the observer; the window message is posted for every code.
// PostMessage queues and returns, so the calling thread does not wait for the page.
void CDeviceServer::Notify(NotifyCode code, BYTE high, BYTE low, WORD value)
{
    if (code == NOTIFY_STATE) {
        // The texts are formed from the state and handed on in the order of the state
        // changes, so the overview row ends on the text of the state the back-end is in.
        std::lock_guard<std::recursive_mutex> guard(m_stateNoticeLock);
        const UINT driverId = GetState() == DS_NOT_AVAILABLE ? IDS_NOT_INSTALLED : IDS_INSTALLED;
        const std::string driverText = LoadStringText(driverId);
        std::string stateText;
        GetStateText(stateText);
        // Loaded once into a local, so an observer removed between the test and the call cannot
        // turn it into a call through null.
        if (DeviceStateObserver observer = g_stateObserver.load())
            observer(m_deviceId.load(), driverText.c_str(), stateText.c_str());
    }
    if (HWND wnd = m_notifyWnd.load()) {
        // A page that has gone makes the post fail; nobody has to hear about it.
        (void)PostMessage(wnd, WM_DEVICE_NOTIFY, static_cast<WPARAM>(code), MakeNotifyParam(high, low, value));
    }
}

// A repeated state is dropped without a new stamp or notice. The image lock covers only the store
// and is released before Notify, so the observer never runs while landing writes or image copies
// are held up by it.
void CDeviceServer::SetState(DeviceState state)
{
    // The change and its notice are one step: a change on another thread waits until this
    // notice has been handed on.
    std::lock_guard<std::recursive_mutex> guard(m_stateNoticeLock);
    const LONG current = m_state.load();
    if (current == DS_LOCKED || current == state)
        return;
    {
        // A call's writes land before or after the change, never across it.
        std::lock_guard<std::mutex> image(m_imageLock);
        m_state.store(state);
    }
    // Raised after the store, so a reader that sees the new stamp also finds the new state.
    MarkContextChanged();
    Notify(NOTIFY_STATE, 0, 0, 0);
}

// Takes the values as they are, even outside the limits. Until FitWindows has run, the index test
// in ImageIndex is what keeps accesses inside the image.
void CDeviceServer::StoreWindows(const IoTriple& starts, const IoTriple& counts)
{
    m_start.Store(starts);
    m_count.Store(counts);
    MarkContextChanged();
}

// Moves the start within the limits first and then cuts the count to the room left above it. With
// limits 0 to 63, start 60, count 64 and unit 1, the room is 63 - 60 + 1 = 4, so the count becomes
// 4. With unit 2 the same window keeps 2 values.
void CDeviceServer::FitWindows()
{
    for (int group = IOGROUP_DIGITAL; group <= IOGROUP_ANALOG_OUT; ++group) {
        const std::int64_t imageSize = group == IOGROUP_DIGITAL ? DIGITAL_IMAGE_SIZE : ANALOG_IMAGE_SIZE;
        // At least 1, because the unit is a divisor below.
        const std::int64_t unit = group == IOGROUP_DIGITAL ? 1 : std::max(1, m_analogUnit);
        const std::int64_t lowest = m_lowest[group];
        // Raised to lowest if the limits are reversed, since std::clamp is undefined when its
        // lower bound exceeds its upper one. It also keeps room from going negative, which the
        // second clamp needs for the same reason.
        const std::int64_t highest = std::max<std::int64_t>(m_highest[group], lowest);
        const std::int64_t start = std::clamp<std::int64_t>(m_start[group], lowest, highest);
        const std::int64_t room = (highest - start + 1) / unit;
        const std::int64_t count = std::clamp<std::int64_t>(m_count[group], 0, std::min(imageSize, room));
        m_start[group] = static_cast<LONG>(start);
        m_count[group] = static_cast<LONG>(count);
    }
    MarkContextChanged();
}

// ---------------------------------------------------------------------------------------------
// CDataOnlyServer

CDataOnlyServer::CDataOnlyServer()
{
    SetState(DS_NOT_AVAILABLE);
    m_lowest = IoTriple{0, 0, 0};
    // The limits are inclusive, hence the - 1: start 0 and highest 255 leave room for exactly 256
    // bytes, so the full windows set below pass FitWindows unchanged.
    m_highest = IoTriple{DIGITAL_IMAGE_SIZE - 1, ANALOG_IMAGE_SIZE - 1, ANALOG_IMAGE_SIZE - 1};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{DIGITAL_IMAGE_SIZE, ANALOG_IMAGE_SIZE, ANALOG_IMAGE_SIZE};
}

// Each call completes at most one pending transition, and the other states pass through untouched.
// After Connect the back-end therefore answers as not connected until the next Cycle.
LONG CDataOnlyServer::Cycle()
{
    switch (m_state.load()) {
    case DS_CONNECTING: {
        // A fresh connection starts from a clear image.
        static constexpr struct {
            IoArea area;
            IoGroup group;
        } windows[] = {{IOAREA_INPUT, IOGROUP_DIGITAL},
                       {IOAREA_OUTPUT, IOGROUP_DIGITAL},
                       {IOAREA_ANALOG_IN, IOGROUP_ANALOG_IN},
                       {IOAREA_ANALOG_OUT, IOGROUP_ANALOG_OUT}};
        for (const auto& w : windows) {
            const LONG start = m_start[w.group];
            const LONG count = m_count[w.group];
            // SetValue takes absolute addresses, so the window start is added. With start 10 and
            // count 4 this clears addresses 10 to 13, which are image indexes 0 to 3.
            for (LONG i = 0; i < count; ++i)
                (void)SetValue(w.area, start + i, 0);
        }
        // Comes after the clearing, because the reads of this class are refused until DS_CONNECTED
        // and so do not show values left from the last connection.
        SetState(DS_CONNECTED);
        break;
    }
    case DS_DISCONNECTING: SetState(DS_DISCONNECTED); break;
    default: break;
    }
    return 1;
}

LONG CDataOnlyServer::Init()
{
    SetState(DS_DISCONNECTED);
    return 1;
}

LONG CDataOnlyServer::Exit()
{
    SetState(DS_NOT_AVAILABLE);
    return 1;
}

LONG CDataOnlyServer::Connect()
{
    SetState(DS_CONNECTING);
    return 1;
}

LONG CDataOnlyServer::Disconnect()
{
    SetState(DS_DISCONNECTING);
    return 1;
}

LONG CDataOnlyServer::BuildAddressSpace() { return 1; }

// Any area other than IOAREA_ANALOG_IN is read as analog output. On failure the caller's value is
// left as it was, unlike in GetValue, which zeroes it.
OpcQuality CDataOnlyServer::ReadAnalog(IoArea area, LONG index, DWORD* value)
{
    const IoArea analog = area == IOAREA_ANALOG_IN ? IOAREA_ANALOG_IN : IOAREA_ANALOG_OUT;
    const int group = analog == IOAREA_ANALOG_IN ? IOGROUP_ANALOG_IN : IOGROUP_ANALOG_OUT;
    if (GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    if (index >= m_count[group])
        return OPCQ_CONFIG_ERROR;
    DWORD v = 0;
    // A negative index passes the upper test above but is refused here: with start 10, index -1
    // becomes address 9, which lies below the window.
    const OpcQuality q = GetValue(analog, AddWrapping(m_start[group], index), &v);
    if (q == OPCQ_GOOD && value)
        *value = v;
    return q;
}

// A write while not connected or beyond the window is dropped without a sign, as there is no
// return value.
void CDataOnlyServer::WriteAnalog(IoArea area, LONG index, DWORD value)
{
    const IoArea analog = area == IOAREA_ANALOG_IN ? IOAREA_ANALOG_IN : IOAREA_ANALOG_OUT;
    const int group = analog == IOAREA_ANALOG_IN ? IOGROUP_ANALOG_IN : IOGROUP_ANALOG_OUT;
    if (GetState() != DS_CONNECTED || index >= m_count[group])
        return;
    (void)SetValue(analog, AddWrapping(m_start[group], index), value);
}

OpcQuality CDataOnlyServer::ReadDigital(IoArea area, LONG index, BYTE* value)
{
    if (GetState() != DS_CONNECTED)
        return OPCQ_NOT_CONNECTED;
    // Digital reads check the area strictly, where the analog ones fall back to outputs, because
    // an analog area would otherwise be tested against the digital window's count.
    if (area != IOAREA_INPUT && area != IOAREA_OUTPUT)
        return OPCQ_CONFIG_ERROR;
    if (index >= m_count[IOGROUP_DIGITAL])
        return OPCQ_CONFIG_ERROR;
    DWORD v = 0;
    const OpcQuality q = GetValue(area, AddWrapping(m_start[IOGROUP_DIGITAL], index), &v);
    if (q == OPCQ_GOOD && value)
        *value = static_cast<BYTE>(v);
    return q;
}

void CDataOnlyServer::WriteDigital(IoArea area, LONG index, BYTE value)
{
    if (GetState() != DS_CONNECTED || index >= m_count[IOGROUP_DIGITAL])
        return;
    if (area != IOAREA_INPUT && area != IOAREA_OUTPUT)
        return;
    (void)SetValue(area, AddWrapping(m_start[IOGROUP_DIGITAL], index), value);
}

// An empty value counts as 0 and succeeds. On a failed conversion bits is left unset, so the
// caller must test the result before using it.
bool ValueBits(const VARIANT& value, LONGLONG& bits)
{
    switch (value.vt()) {
    case VT_EMPTY: bits = 0; return true;
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL: bits = value.llVal(); return true;
    default: break;
    }
    Variant converted;
    if (FAILED(value.ChangeTypeTo(converted, VT_I8)))
        return false;
    bits = converted.llVal();
    return true;
}
