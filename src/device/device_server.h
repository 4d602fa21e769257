// CDeviceServer: the base of every back-end, and the types the back-ends share with the
// OPC objects, the server manager and the device pages.
//
// Threads: the GUI thread cycles the back-ends and runs the pages; client threads add and
// remove clients and read and write items; library threads of a back-end may write its image.
// So every element of the image, the state, the counters and the windows is a std::atomic and
// is read without tearing, and AddClient/RemoveClient run under the client lock.
#pragma once

#include "win/msgqueue.h"
#include "win/types.h"
#include "win/variant.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Shared types

// The I/O groups, the index into an IoTriple. The device page's display operations take
// IOGROUP_ALL for all three.
enum IoGroup : int {
    IOGROUP_ALL = -1,
    IOGROUP_DIGITAL = 0,    // digital bytes: the inputs and outputs of one address together
    IOGROUP_ANALOG_IN = 1,  // analog inputs
    IOGROUP_ANALOG_OUT = 2, // analog outputs
};

// One signed 32-bit value per I/O group, in the order digital, analog inputs, analog outputs:
// limits, start addresses, counts and display steps. IoTriple t{0, 752, 752} fills all three.
struct IoTriple
{
    LONG value[3]{};

    LONG& operator[](int group) { return value[group]; }
    LONG operator[](int group) const { return value[group]; }
    friend bool operator==(const IoTriple&, const IoTriple&) = default;
};

// A triple that several threads read and write (the windows and limits of a back-end).
// m[g] hands out the element itself, so "LONG s = m_start[IOGROUP_DIGITAL];" and
// "m_start[IOGROUP_DIGITAL] = 1;" read and write one element indivisibly; Load and Store
// move the three elements one after the other.
class AtomicIoTriple
{
public:
    AtomicIoTriple() = default;
    AtomicIoTriple(const AtomicIoTriple&) = delete;
    AtomicIoTriple& operator=(const AtomicIoTriple&) = delete;

    std::atomic<LONG>& operator[](int group) { return m_value[group]; }
    LONG operator[](int group) const { return m_value[group].load(); }

    [[nodiscard]] IoTriple Load() const
    {
        return IoTriple{m_value[0].load(), m_value[1].load(), m_value[2].load()};
    }
    void Store(const IoTriple& t)
    {
        for (int g = 0; g < 3; ++g)
            m_value[g].store(t[g]);
    }
    AtomicIoTriple& operator=(const IoTriple& t)
    {
        Store(t);
        return *this;
    }

private:
    std::atomic<LONG> m_value[3]{};
};

// The I/O areas as a controller sees them. Areas 0 and 1 share the digital group's window.
enum IoArea : int {
    IOAREA_INPUT = 0,      // digital inputs, item prefix "EB"
    IOAREA_OUTPUT = 1,     // digital outputs, "AB"
    IOAREA_ANALOG_IN = 2,  // analog inputs, "ANIN"
    IOAREA_ANALOG_OUT = 3, // analog outputs, "ANOUT"
};

// The group whose window an area uses; IOGROUP_ALL for a value that names no area.
[[nodiscard]] IoGroup GroupOfArea(IoArea area);

// The back-end's row on the overview page, and the data-flow choices' device numbers.
enum DeviceId : LONG {
    DEVID_SIMULATION = 1, // process simulation that reaches the Virtual Controller as OPC client
    DEVID_TAVROLEX = 2,   // process or controller in Tavrolex, also an OPC client
    DEVID_DUVALINK = 3,
    DEVID_PLCSIM = 4,
    DEVID_CODESYS = 5,
    DEVID_VIRTUALPLC = 6,
    DEVID_OPC = 8, // the OPC row of the overview page
};

// State of a back-end. Any other value shows "String table ID undefined".
enum DeviceState : LONG {
    DS_UNDEFINED = 0, // right after construction of the base
    DS_NOT_AVAILABLE = 1,
    DS_DISCONNECTED = 2,
    DS_CONNECTING = 3,
    DS_CONNECTED = 4,
    DS_DISCONNECTING = 5,
    DS_SUSPENDED = 6,
    DS_LOCKED = 7, // final: SetState never leaves it
};

// OPC quality of a device read, write or address check (16 bits).
using OpcQuality = WORD;
inline constexpr OpcQuality OPCQ_GOOD = 0xC0;
inline constexpr OpcQuality OPCQ_CONFIG_ERROR = 0x04;  // no item form, outside the window, locked
inline constexpr OpcQuality OPCQ_NOT_CONNECTED = 0x08;
inline constexpr OpcQuality OPCQ_BAD = 0x00;           // what the base operations answer
inline constexpr OpcQuality OPCQ_UNCERTAIN = 0x40;     // finishes property requests only

// The wParam of WM_DEVICE_NOTIFY.
enum NotifyCode : int {
    NOTIFY_REFRESH_ALL = 0,
    NOTIFY_STATE = 1,
    NOTIFY_INPUT_BYTE = 2,
    NOTIFY_OUTPUT_BYTE = 3,
    NOTIFY_ANALOG_IN = 4,
    NOTIFY_ANALOG_OUT = 5,
};

// Window messages between the back-ends, the frame and the pages.
inline constexpr UINT WM_DEVICE_NOTIFY = WM_USER + 1000;  // wParam NotifyCode, lParam below
inline constexpr UINT WM_RANGES_CHANGED = WM_USER + 1001; // the Virtual Controller's start moved
inline constexpr UINT WM_NOTIFY_ENABLE = WM_USER + 1002;  // wParam 0 minimised, 1 any other size

// lParam of WM_DEVICE_NOTIFY: address high byte in bits 24-31, low byte in bits 16-23, the
// value's low 16 bits in bits 0-15.
inline constexpr LPARAM MakeNotifyParam(BYTE high, BYTE low, WORD value)
{
    return static_cast<LPARAM>(
        (static_cast<DWORD>(high) << 24) | (static_cast<DWORD>(low) << 16) | value);
}
inline constexpr int NotifyAddress(LPARAM lParam)
{
    return static_cast<int>((static_cast<DWORD>(lParam) >> 16) & 0xFFFF);
}
inline constexpr WORD NotifyValue(LPARAM lParam) { return static_cast<WORD>(lParam & 0xFFFF); }

// Size of the process image: bytes per digital area, values per analog area.
inline constexpr int DIGITAL_IMAGE_SIZE = 256;
inline constexpr int ANALOG_IMAGE_SIZE = 64;

// Receives every accepted state change (device id, driver text, state text); the server
// manager connects its ShowDeviceState here. Called on the thread that changed the state,
// possibly under a back-end's client lock: it must never wait for the GUI thread.
using DeviceStateObserver = void (*)(LONG deviceId, const char* driverText, const char* stateText);
// Sets the observer (null: none) and returns the previous one.
DeviceStateObserver SetDeviceStateObserver(DeviceStateObserver observer);

// Helpers of the back-ends' item writes, which take the value to write by value and own it.

// Clears a value handed over by value on every way out of a write.
class CClearOnExit
{
public:
    explicit CClearOnExit(VARIANT& value) : m_value(value) {}
    ~CClearOnExit() { VariantClear(&m_value); }
    CClearOnExit(const CClearOnExit&) = delete;
    CClearOnExit& operator=(const CClearOnExit&) = delete;

private:
    VARIANT& m_value;
};

// The integer behind a value to write: integers and booleans by their bits, other types
// converted. False when the value has no integer meaning.
bool ValueBits(const VARIANT& value, LONGLONG& bits);

// A tag's item name as a back-end worked it out once (ParseItem): the meaning of the fields is
// the back-end's own; form 0 means "not worked out", and the back-end then reads by name.
struct DeviceItemRef
{
    LONG form = 0;
    LONG a = 0;
    LONG b = 0;
    LONG c = 0;
};

// Two change stamps of a back-end; a reader's generation is the larger of them.
struct DeviceItemStamps
{
    const std::atomic<ULONGLONG>* context = nullptr;
    const std::atomic<ULONGLONG>* element = nullptr;
};

// The writes of one call to a back-end, held back to land together (StageWriteRef,
// LandWrites). Each changes one image element by absolute address: element = (element & keep)
// | set (a whole value: keep 0; a bit: keep every other bit).
struct DeviceWriteBatch
{
    struct Write
    {
        IoArea area;
        LONG address;
        DWORD keep;
        DWORD set;
    };
    std::vector<Write> writes;
    // After LandWrites: the value each write's element holds then, or -1 where the write did
    // not land (the back-end locked, or its address outside the window by then).
    std::vector<LONGLONG> landed;
};

// The image of a back-end as it was at one instant, for the reads of one cyclic pass: every
// element with its change stamp, and the context stamp with the state and windows.
struct DeviceImageCopy
{
    ULONGLONG pass = 0; // the pass it was taken for
    ULONGLONG context = 0;
    DeviceState state = DS_UNDEFINED;
    IoTriple start;
    IoTriple count;
    BYTE inputs[DIGITAL_IMAGE_SIZE]{};
    BYTE outputs[DIGITAL_IMAGE_SIZE]{};
    DWORD analogIn[ANALOG_IMAGE_SIZE]{};
    DWORD analogOut[ANALOG_IMAGE_SIZE]{};
    ULONGLONG inputStamps[DIGITAL_IMAGE_SIZE]{};
    ULONGLONG outputStamps[DIGITAL_IMAGE_SIZE]{};
    ULONGLONG analogInStamps[ANALOG_IMAGE_SIZE]{};
    ULONGLONG analogOutStamps[ANALOG_IMAGE_SIZE]{};

    // An element by image index (0 .. image size - 1 of the area; the caller checks) and its stamp.
    [[nodiscard]] DWORD Value(IoArea area, LONG index) const;
    [[nodiscard]] ULONGLONG Stamp(IoArea area, LONG index) const;
};

// ---------------------------------------------------------------------------------------------

class CDeviceServer
{
public:
    CDeviceServer();
    CDeviceServer(const CDeviceServer&) = delete;
    CDeviceServer& operator=(const CDeviceServer&) = delete;

    // The 20 virtual operations, in the order the rest of the program relies on.

    // Counts n clients in; the first client of a back-end connects it. Returns the new count.
    virtual LONG AddClient(const char* name, LONG n);
    // Counts n clients out (never below 0); the last one disconnects. Returns the new count.
    virtual LONG RemoveClient(const char* name, LONG n);
    // Sets the configured windows (the page's range dialog). Returns 1.
    virtual LONG SetRanges(const IoTriple& starts, const IoTriple& counts);
    // Copies the configured windows out. Returns 1.
    virtual LONG GetRanges(IoTriple& starts, IoTriple& counts);
    // The connection state machine, every 10 ms on the GUI thread.
    virtual LONG Cycle();
    virtual LONG Init();
    virtual LONG Exit();
    virtual LONG Connect();
    virtual LONG Disconnect();
    // Creates the back-end's OPC branches and tags, once at start-up.
    virtual LONG BuildAddressSpace();
    // One value by index counted from the start of the area's window (the coupling).
    virtual OpcQuality ReadAnalog(IoArea area, LONG index, DWORD* value);
    virtual void WriteAnalog(IoArea area, LONG index, DWORD value);
    // One OPC read or write of a tag. WriteItem owns its copy of the value.
    virtual OpcQuality ReadItem(const char* itemId, const char* tagName, VARIANT* value);
    virtual OpcQuality WriteItem(const char* itemId, const char* tagName, VARIANT value);
    virtual OpcQuality ReadDigital(IoArea area, LONG index, BYTE* value);
    virtual void WriteDigital(IoArea area, LONG index, BYTE value);
    // The text of the current state, from the string table.
    virtual void GetStateText(std::string& text);
    virtual void SpecialFunction();
    // Absolute address to index in the area's window: OPCQ_GOOD, or OPCQ_CONFIG_ERROR with
    // the address left as it was.
    virtual OpcQuality TranslateAddress(IoArea area, LONG& address);
    virtual ~CDeviceServer();

    // The read road of a tag whose name was worked out once. The address space never changes
    // after start-up, so a tag parses its name a single time.
    // Works out a tag's name; false (the default) when the back-end reads by name only.
    virtual bool ParseItem(const char* tagName, DeviceItemRef& ref);
    // ReadItem of a worked-out name. Default: ReadItem.
    virtual OpcQuality ReadItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName,
                                   VARIANT* value);
    // WriteItem of a worked-out name (owns its copy of the value, as WriteItem). Default: WriteItem.
    virtual OpcQuality WriteItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName, VARIANT value);
    // The change generation of what ReadItemRef answers: while it stays the same, a read
    // answers the same value and quality. Taken before the read it vouches for. 0 (the
    // default): not known, every read asks the device. stamps (may be null) gets the two
    // stamps the generation is the larger of, when it is that (else both null), so that a
    // reader can tell a change without asking again.
    [[nodiscard]] virtual ULONGLONG ItemGeneration(const DeviceItemRef& ref, DeviceItemStamps* stamps);
    // A read of a cyclic pass (see SODaSRequest::cyclePass): ReadItemRef, with generation set as
    // ItemGeneration sets it, both for the same instant. Default: ItemGeneration, then
    // ReadItemRef of the image as it is now.
    virtual OpcQuality ReadItemInPass(ULONGLONG pass, const DeviceItemRef& ref, const char* itemId,
                                      const char* tagName, VARIANT* value, ULONGLONG& generation,
                                      DeviceItemStamps* stamps);
    // A cyclic pass begins: a back-end that answers ReadItemInPass from a copy takes the
    // pass's copy now (the pass's instant). Default: nothing.
    virtual void BeginPass(ULONGLONG pass);
    // The generation ReadItemInPass gives for the pass, without the read. Default: ItemGeneration.
    [[nodiscard]] virtual ULONGLONG ItemGenerationInPass(ULONGLONG pass, const DeviceItemRef& ref);
    // One item of a write call, held back in batch until the call lands every item it holds
    // (LandWrites): a reader of the image then sees all of the call's writes or none. Owns
    // its copy of the value and answers the quality the write has when it lands. Default:
    // written at once (WriteItemRef), nothing held back.
    virtual OpcQuality StageWriteRef(DeviceWriteBatch& batch, const DeviceItemRef& ref, const char* itemId,
                                     const char* tagName, VARIANT value);
    // Lands the writes batch holds, in their order, at one instant for a copy of the image,
    // and tells in batch.landed which did. Default: LandImageWrites.
    virtual void LandWrites(DeviceWriteBatch& batch);

    // Non-virtual operations.

    [[nodiscard]] DeviceState GetState() const
    {
        return static_cast<DeviceState>(static_cast<WORD>(m_state.load()));
    }
    // One image element by absolute address; 0x04 and a value of 0 outside the window.
    OpcQuality GetValue(IoArea area, LONG address, DWORD* value);
    // Stores one image element by absolute address (bytes keep the low 8 bits).
    OpcQuality SetValue(IoArea area, LONG address, DWORD value);
    // Copies the lowest and highest allowed addresses out. Returns 1.
    LONG GetLimits(IoTriple& lowest, IoTriple& highest) const;
    // Tells the overview (state changes) and the page about a change; never waits.
    void Notify(NotifyCode code, BYTE high, BYTE low, WORD value);
    // Changes the state and notifies; refused once the state is DS_LOCKED.
    void SetState(DeviceState state);
    // The window that receives WM_DEVICE_NOTIFY; null: none.
    void SetNotifyWindow(HWND wnd) { m_notifyWnd.store(wnd); }
    [[nodiscard]] HWND GetNotifyWindow() const { return m_notifyWnd.load(); }

    [[nodiscard]] LONG GetDeviceId() const { return m_deviceId.load(); }
    [[nodiscard]] LONG GetClientCount() const { return m_clients.load(); }
    [[nodiscard]] LONG GetCycleCount() const { return m_cycleCount.load(); }

    // Writes the configured windows without any override and without checks, as the settings
    // file does at start-up before Init; FitWindows then brings them within the image.
    void StoreWindows(const IoTriple& starts, const IoTriple& counts);
    // Brings every window within the data model: a count within 0 .. image size, the start
    // within the limits and the window's last address at or below the highest allowed
    // address, so that every index stays inside the image.
    void FitWindows();

protected:
    // The client lock: AddClient and RemoveClient with their Connect and Disconnect run under
    // it. Recursive, so an override may hold it across a call of the base operation.
    // Lock order: the Virtual Controller's before a coupled device's.
    std::recursive_mutex& GetClientLock() { return m_clientLock; }

    // Stores the state without notification (a back-end that sets it silently).
    void StoreStateNoNotify(DeviceState state)
    {
        {
            std::lock_guard<std::mutex> image(m_imageLock);
            m_state.store(state);
        }
        MarkContextChanged();
    }

    // The copy of the image for pass: taken by the pass's first read under the image lock (so
    // with all of a landed call's writes or none), then shared by the pass's other reads.
    // The calling thread holds it until its next ImageCopy: a read takes no reference of its
    // own, so the work threads do not bounce one count per tag.
    [[nodiscard]] const DeviceImageCopy& ImageCopy(ULONGLONG pass);

    // Applies the writes of batch to the image under the image lock, in their order;
    // batch.landed gets the value each element holds afterwards, or -1 for a write that a
    // single write at this instant would have been refused: the back-end locked meanwhile, or
    // the address now outside the window.
    void LandImageWrites(DeviceWriteBatch& batch);

    // Change stamps of the image. Every change of an image element (SetValue storing a
    // different value) and of what the reads depend on besides it (state, windows, coupling:
    // MarkContextChanged, after the change is stored) takes a new stamp from one counter.
    // A stamp only grows, so "the same stamp" means "no change since".
    void MarkContextChanged();
    [[nodiscard]] ULONGLONG ContextStamp() const { return m_contextStamp.load(std::memory_order_acquire); }
    // The stamp of an element by image index (0 .. image size - 1 of the area); null outside.
    [[nodiscard]] const std::atomic<ULONGLONG>* ElementStampCell(IoArea area, LONG index) const;
    [[nodiscard]] const std::atomic<ULONGLONG>* ContextStampCell() const { return &m_contextStamp; }

    AtomicIoTriple m_lowest;  // smallest address at which a window may start
    AtomicIoTriple m_highest; // largest address a window may reach (inclusive)
    AtomicIoTriple m_start;   // configured start address of each window
    AtomicIoTriple m_count;   // configured count: bytes, analog values
    std::atomic<LONG> m_deviceId{0};
    std::atomic<LONG> m_state{DS_UNDEFINED};
    std::atomic<HWND> m_notifyWnd{nullptr};
    std::atomic<LONG> m_clients{0};    // changed only under m_clientLock
    std::atomic<LONG> m_cycleCount{0}; // the back-ends' own cycle counter
    std::atomic<BYTE> m_inputs[DIGITAL_IMAGE_SIZE]{};    // IOAREA_INPUT
    std::atomic<BYTE> m_outputs[DIGITAL_IMAGE_SIZE]{};   // IOAREA_OUTPUT
    std::atomic<DWORD> m_analogIn[ANALOG_IMAGE_SIZE]{};  // IOAREA_ANALOG_IN
    std::atomic<DWORD> m_analogOut[ANALOG_IMAGE_SIZE]{}; // IOAREA_ANALOG_OUT
    // Addresses per analog element, for fitting the analog windows: 1, or 2 where analog
    // addresses are byte addresses of 16-bit words. Set by the constructor only.
    int m_analogUnit = 1;

private:
    void MarkElementChanged(IoArea area, LONG index);
    // An element by image index (0 .. image size - 1 of the area; the caller checks), and its
    // store (bytes keep the low 8 bits), which raises its stamp when the element changed.
    [[nodiscard]] DWORD ElementAt(IoArea area, LONG index) const;
    void StoreElement(IoArea area, LONG index, DWORD value);

    // Stamps start at 1: a generation made of them is never 0 ("not known").
    std::atomic<ULONGLONG> m_changeCounter{1};
    std::atomic<ULONGLONG> m_contextStamp{1};
    std::atomic<ULONGLONG> m_inputStamps[DIGITAL_IMAGE_SIZE]{};
    std::atomic<ULONGLONG> m_outputStamps[DIGITAL_IMAGE_SIZE]{};
    std::atomic<ULONGLONG> m_analogInStamps[ANALOG_IMAGE_SIZE]{};
    std::atomic<ULONGLONG> m_analogOutStamps[ANALOG_IMAGE_SIZE]{};

    // The index into the area's image of an absolute address: OPCQ_GOOD, or OPCQ_CONFIG_ERROR
    // outside the window or the image.
    OpcQuality ImageIndex(IoArea area, LONG address, LONG& index);

    // Held while a call's writes land (LandImageWrites) and while a copy of the image is
    // taken: a copy holds all of a call's writes or none. Single element changes outside a
    // call do not take it (an element is one atomic).
    std::mutex m_imageLock;
    // The copies of the latest passes: a pass late by a few slots (a busy work thread) still
    // reads its own, and asking for it drops none of the copies later passes read. Pass
    // numbers only grow while the program runs; a pass whose copy is gone (later than 16
    // others) gets one as the image is now, and the copy made longest ago gives way.
    static constexpr int COPIES_KEPT = 16;
    std::mutex m_copyLock; // guards m_copies and m_copiesMade
    std::shared_ptr<const DeviceImageCopy> m_copies[COPIES_KEPT];
    ULONGLONG m_copyMade[COPIES_KEPT]{}; // when each copy was made, by m_copiesMade
    ULONGLONG m_copiesMade = 0;
    // Unique in the process, so that a thread's remembered copy is never taken for another
    // back-end's (one made later at the same address included).
    static ULONGLONG NextCopyOwner();
    const ULONGLONG m_copyOwner{NextCopyOwner()};
    std::recursive_mutex m_clientLock; // guards the client count's changes with Connect/Disconnect
    // Guards the order of the state changes and their texts: SetState's change with its
    // notice, and the forming and handing on of every state notice. Taken after the client
    // lock; nothing that waits for the GUI thread runs under it.
    std::recursive_mutex m_stateNoticeLock;
};

// A back-end without a device: keeps every value in its image. Nothing in the program
// creates it; it serves tests and as the smallest example of a back-end.
class CDataOnlyServer : public CDeviceServer
{
public:
    CDataOnlyServer();

    LONG Cycle() override;
    LONG Init() override;
    LONG Exit() override;
    LONG Connect() override;
    LONG Disconnect() override;
    LONG BuildAddressSpace() override;
    OpcQuality ReadAnalog(IoArea area, LONG index, DWORD* value) override;
    void WriteAnalog(IoArea area, LONG index, DWORD value) override;
    OpcQuality ReadDigital(IoArea area, LONG index, BYTE* value) override;
    void WriteDigital(IoArea area, LONG index, BYTE value) override;

    void SetDeviceId(LONG id) { m_deviceId.store(id); }
};
