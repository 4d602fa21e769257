// CVirtualPLCServer: the Virtual Controller, an in-memory controller image (device id 6).
//
// OPC clients read and write the image through the "VirtualPLC" tags. The Virtual Controller
// can couple a process device and a controller device to the image: it passes its client count
// on to them and its cycle exchanges the image with them every 10 ms. Its digital start
// address follows the version mode of the latest client (0 version 5, 1 version 4).
//
// Threads: Init, Exit, Cycle and SetDataFlow run on the GUI thread; AddClient/RemoveClient
// (with Connect/Disconnect), ReadItem/WriteItem and SetActMode on client and kit threads;
// MirrorValue on the PLC library's threads. The image, the state, the selections and the
// device pointers are atomics. AddClient, RemoveClient and the re-coupling of SetDataFlow run
// under the client lock, taken before a coupled device's own (lock order: the Virtual
// Controller before a coupled device). SetActMode holds no lock while its message box is open.
#pragma once

#include "device/device_server.h"

#include <atomic>
#include <mutex>
#include <string>

// The data-flow choice of the process side.
enum ProcessSelection : LONG {
    PROCESS_NONE = 0,       // nothing chosen yet
    PROCESS_SIMULATION = 1, // process simulation in Kanto or Perilux, an OPC client
    PROCESS_TAVROLEX = 2,   // process simulation in Tavrolex, an OPC client
    PROCESS_DUVALINK = 3,   // process through a Duvalink device
};

// The data-flow choice of the controller side.
enum ControllerSelection : LONG {
    CONTROLLER_NONE = 0,     // nothing chosen yet
    CONTROLLER_TAVROLEX = 2, // controller in Tavrolex, an OPC client
    CONTROLLER_DUVALINK = 3, // a PLC through a Duvalink device
    CONTROLLER_PLCSIM = 4,   // S7-PLCSIM
    CONTROLLER_CODESYS = 5,  // CoDeSys
};

// The areas on which the process device hands over its input bytes and takes the output bytes.
// The process device numbers its areas from the process side: area 1 answers with its inputs
// (the sensors that feed the controller's inputs) and area 0 takes its outputs (driven by the
// controller's outputs). This is the Duvalink back-end's numbering: ReadDigital area 1 its
// input byte, WriteDigital area 0 its output byte.
inline constexpr IoArea PROCESS_INPUT_AREA = IOAREA_OUTPUT; // 1
inline constexpr IoArea PROCESS_OUTPUT_AREA = IOAREA_INPUT; // 0

// The client name under which the Virtual Controller counts its clients at a coupled device.
inline constexpr const char* VIRTUALPLC_CLIENT_NAME = "VIRTUALPLC";

class CVirtualPLCServer : public CDeviceServer
{
public:
    CVirtualPLCServer();
    ~CVirtualPLCServer() override;

    // Client counting, passed on to the coupled devices (process device first).
    LONG AddClient(const char* name, LONG n) override;
    LONG RemoveClient(const char* name, LONG n) override;
    // The state machine of the coupling and the exchange with the coupled devices. Returns 1.
    LONG Cycle() override;
    // State 2, the overview's radio buttons, and the loaded data-flow choice coupled. Returns 1.
    LONG Init() override;
    // State 1. Returns 1.
    LONG Exit() override;
    // State 3 ("Starting..."); the cycle waits for the coupled devices. Returns 1.
    LONG Connect() override;
    // State 5; the cycle completes it. Returns 1.
    LONG Disconnect() override;
    // The "VirtualPLC" branches of server instances 0 and 1. Returns 1.
    LONG BuildAddressSpace() override;
    OpcQuality ReadItem(const char* itemId, const char* tagName, VARIANT* value) override;
    // The tag names parsed once: the digital and analog forms, kept in the reference.
    bool ParseItem(const char* tagName, DeviceItemRef& ref) override;
    OpcQuality ReadItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName, VARIANT* value) override;
    // An item read from the image (its side has no coupled device) changes only with its
    // image element or with what every read depends on (state, windows, coupling); an item
    // read from a coupled device is not known (0).
    [[nodiscard]] ULONGLONG ItemGeneration(const DeviceItemRef& ref, DeviceItemStamps* stamps) override;
    // The pass's copy of the image is taken now.
    void BeginPass(ULONGLONG pass) override;
    // An item read from the image (its side has no coupled device) is answered from the
    // pass's copy of the image; any other as ReadItemRef.
    OpcQuality ReadItemInPass(ULONGLONG pass, const DeviceItemRef& ref, const char* itemId, const char* tagName,
                              VARIANT* value, ULONGLONG& generation, DeviceItemStamps* stamps) override;
    // As ItemGeneration, of the pass's copy for the items ReadItemInPass answers from it.
    [[nodiscard]] ULONGLONG ItemGenerationInPass(ULONGLONG pass, const DeviceItemRef& ref) override;
    OpcQuality WriteItem(const char* itemId, const char* tagName, VARIANT value) override;
    // WriteItem of a name parsed once (ParseItem).
    OpcQuality WriteItemRef(const DeviceItemRef& ref, const char* itemId, const char* tagName, VARIANT value) override;
    // A write of a call held back to land with the call's others, when neither side has a
    // coupled device (the image is then all there is to write); else written at once.
    OpcQuality StageWriteRef(DeviceWriteBatch& batch, const DeviceItemRef& ref, const char* itemId,
                             const char* tagName, VARIANT value) override;
    // Lands the call's writes at once, then hands them to the coupled devices and the page in
    // their order, as single writes do.
    void LandWrites(DeviceWriteBatch& batch) override;
    // "Starting..." in state 3, or "Execution suspended" while a coupled device is not available.
    void GetStateText(std::string& text) override;

    // The analog halves of ReadItem and WriteItem.
    OpcQuality ReadAnalogItem(const char* itemId, const char* tagName, VARIANT* value);
    OpcQuality WriteAnalogItem(const char* itemId, const char* tagName, VARIANT value);

    // A value received from the CoDeSys controller, index counted from the area's start:
    // stored when inside the window, notified in every case, in every state.
    void MirrorValue(IoArea area, LONG index, DWORD value);

    // The data-flow choice of the process and the controller side.
    void GetDataFlow(LONG& process, LONG& controller) const
    {
        process = m_processSelection.load();
        controller = m_controllerSelection.load();
    }
    // Takes the choice stored in the settings file, before Init couples the devices.
    void LoadDataFlow(LONG process, LONG controller)
    {
        m_processSelection.store(process);
        m_controllerSelection.store(controller);
    }
    // Couples the devices of the choice and moves the client count to them. Unless forced,
    // an unchanged choice or a 0 on either side changes nothing. GUI thread.
    void SetDataFlow(LONG process, LONG controller, BOOL forced);
    // Counts the Virtual Controller as one client of its own while set. Returns the flag.
    LONG SetSelfCoupled(LONG flag);
    [[nodiscard]] LONG IsSelfCoupled() const { return m_selfCoupled.load(); }

    [[nodiscard]] CDeviceServer* GetProcessDevice() const { return m_processDevice.load(); }
    [[nodiscard]] CDeviceServer* GetControllerDevice() const { return m_controllerDevice.load(); }

    // The back-ends that the data-flow choices 3, 4 and 5 couple. Unset (all null), they are
    // the server manager's; tests put their own devices here.
    void SetCouplingDevices(CDeviceServer* duvalink, CDeviceServer* plcsim, CDeviceServer* codesys);

    // The version mode: 0 mode of version 5, 1 mode of version 4.
    [[nodiscard]] LONG GetActMode() const { return m_mode.load(); }
    // Switches the version mode and with it the digital start address, or locks the Virtual
    // Controller when clients of the other server instance are connected. Returns 1 when the
    // mode is in force afterwards, 0 when refused. Shows its message top-most and returns when
    // the box has been closed.
    LONG SetActMode(LONG mode);

protected:
    std::atomic<CDeviceServer*> m_processDevice{nullptr};    // not owned
    std::atomic<CDeviceServer*> m_controllerDevice{nullptr}; // not owned
    std::atomic<LONG> m_mode{0};
    std::atomic<LONG> m_selfCoupled{0};
    std::atomic<LONG> m_processSelection{0};
    std::atomic<LONG> m_controllerSelection{0};

private:
    // An item a pass reads from its copy of the image (pass not 0; an image item of a side
    // without a coupled device), with its area.
    bool CopiedItem(ULONGLONG pass, const DeviceItemRef& ref, IoArea& area) const;
    // The device of a data-flow choice (3 Duvalink, 4 S7-PLCSIM, 5 CoDeSys), else null.
    CDeviceServer* CouplingDevice(LONG deviceId) const;
    // A parsed item read.
    OpcQuality ReadParsed(const DeviceItemRef& ref, VARIANT* value);
    OpcQuality ReadParsedAnalog(const DeviceItemRef& ref, VARIANT* value);
    // A parsed item write (the state checked by the caller).
    OpcQuality WriteParsed(const DeviceItemRef& ref, const VARIANT& value);
    OpcQuality WriteParsedAnalog(const DeviceItemRef& ref, const VARIANT& value);
    // One input or output byte for an item: from the coupled device (stored into the image),
    // else from the image.
    OpcQuality FetchByte(char letter, LONG address, BYTE* value);
    // Moves the state from one value to another, only when it still holds the first.
    bool MoveState(DeviceState from, DeviceState to);
    // Clears the configured windows of all four areas.
    void ZeroImages();
    // One exchange of the image with the coupled devices.
    void Exchange(CDeviceServer* process, CDeviceServer* controller);
    void ExchangeAnalog(IoArea area, CDeviceServer* source, CDeviceServer* destination);
    // TRUE when clients of the server instance are connected.
    static bool IsServerInstanceUsed(LONG serverInstance);

    std::atomic<CDeviceServer*> m_coupling[3]{}; // Duvalink, S7-PLCSIM, CoDeSys, when set
    std::atomic<bool> m_couplingSet{false};      // false: the server manager's back-ends
    std::mutex m_modeLock; // guards the decision and the changes of SetActMode (mode, start, lowest)
};
