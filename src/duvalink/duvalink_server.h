// CDuvalinkServer: the back-end of up to four Duvalink devices (device id 3), reached through
// one Duvalink control (CDuvalink) that it owns as a hidden, disabled child of the main window.
//
// It opens the devices when it gets its first client and closes them after the last one; its
// page's "Search Duvalinks" opens them again. Inputs arrive as control events; outputs go to
// the device at once. The image: device d (1 to 4) has input and output bytes 2(d-1) (port 1)
// and 2(d-1)+1 (port 2), analog inputs 4(d-1)+n (n 0 to 3) and analog outputs 2(d-1)+n (n 0, 1).
//
// Threads: Init, Exit, Cycle, Rescan, OnInputChanged and the page's operations run on the GUI
// thread; Connect and Disconnect (through AddClient/RemoveClient) and the item reads and writes
// on client and kit threads, the coupling operations also on the GUI thread. The control is
// called only on the GUI thread: an output write from another thread is queued and carried to
// the GUI thread by a posted message, so the writer never waits for the GUI thread (it may hold
// the Virtual Controller's lock). Writes keep their order.
#pragma once

#include "device/device_server.h"
#include "win/msgqueue.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

class CDuvalink;
class CWnd;

// The model code the control reports per device.
enum DuvalinkModel : SHORT {
    DUVALINK_NONE = 0,          // "Not connected": no device at this position
    DUVALINK_DIGITAL_NOX = 1,   // "Digital Nox"
    DUVALINK_ANALOG_NOXA = 2,   // "Analog Noxa", with analog channels
    DUVALINK_ANALOG_VEX = 3,    // "Analog/Digital Vex", with analog channels
    DUVALINK_MODEL_4 = 4,       // no name
    DUVALINK_DIGITAL_PIM = 5,   // "Digital Pim"
};

// Whether a model has analog channels (codes 2 and 3).
[[nodiscard]] inline bool HasAnalogChannels(LONG model)
{
    return model == DUVALINK_ANALOG_NOXA || model == DUVALINK_ANALOG_VEX;
}

class CDuvalinkServer : public CDeviceServer
{
public:
    // Number of devices the back-end serves.
    static constexpr int DEVICE_COUNT = 4;
    // Cycles in state "Connected" between two reports of the analog inputs to the page.
    static constexpr LONG ANALOG_POST_CYCLES = 30;

    CDuvalinkServer();
    ~CDuvalinkServer() override;

    LONG Cycle() override;
    // Creates the control and checks its installation and version. 1 on success.
    LONG Init() override;
    LONG Exit() override;
    LONG Connect() override;
    LONG Disconnect() override;
    LONG BuildAddressSpace() override;
    OpcQuality ReadAnalog(IoArea area, LONG index, DWORD* value) override;
    void WriteAnalog(IoArea area, LONG index, DWORD value) override;
    OpcQuality ReadItem(const char* itemId, const char* tagName, VARIANT* value) override;
    OpcQuality WriteItem(const char* itemId, const char* tagName, VARIANT value) override;
    OpcQuality ReadDigital(IoArea area, LONG index, BYTE* value) override;
    void WriteDigital(IoArea area, LONG index, BYTE value) override;
    void GetStateText(std::string& text) override;

    // The analog halves of ReadItem and WriteItem, for device d (1 to 4).
    OpcQuality ReadAnalogItem(LONG device, const char* tagName, VARIANT* value);
    OpcQuality WriteAnalogItem(LONG device, const char* tagName, const VARIANT& value);

    // One input event of the control: device 1 to 4, port 0 (digital word) or 1 to 4 (analog
    // input 0 to 3), the value's low 16 bits. GUI thread.
    void OnInputChanged(SHORT device, SHORT port, WORD value);
    // The page's "Search Duvalinks": closes the devices and opens them again on the next cycle.
    void Rescan();

    // The page's operations; i is the device index 0 to 3.
    LONG SetAnalogActivated(int i, LONG flag);
    [[nodiscard]] LONG IsAnalogActivated(int i) const;
    LONG SetRangeFlag(int i, int group, LONG flag);
    [[nodiscard]] bool GetRangeFlag(int i, int group) const;
    void GetPortsAndModels(WORD ports[DEVICE_COUNT], SHORT models[DEVICE_COUNT]) const;
    void ClearImages();
    void PostAnalogInputs();

    // The control wrapper (null until Init) and whether it has a window.
    [[nodiscard]] CDuvalink* GetControl() const { return m_control; }
    [[nodiscard]] bool HasControlWindow() const;
    // The control's version text " (V2.1)"; empty until Init succeeds.
    [[nodiscard]] std::string GetVersionText() const;

    // Runs the output writes that other threads queued. GUI thread.
    void RunQueuedWrites();
    // Number of output writes waiting for the GUI thread.
    [[nodiscard]] size_t QueuedWriteCount() const;

    // The persistent per-device analog settings (settings section "Duvalink"), entry d-1 for
    // device d. Read at start-up before Init, written back at exit.
    LONG m_useAnalog[DEVICE_COUNT]{}; // analog inputs activated
    SHORT m_inRange[DEVICE_COUNT]{};  // 1: analog inputs use the "+/- 10 V" range
    SHORT m_outRange[DEVICE_COUNT]{}; // 1: analog outputs use the "+/- 10 V" range

protected:
    // Makes the wrapper object of the control; tests hand in a double of the control.
    virtual CDuvalink* NewControl();
    // The path of the control's file from its class registration; false when the control is
    // not installed.
    bool ReadControlPath(std::string& path) const;

    // Queues one output write for the control (under m_outputLock, so that the order of the
    // queue is the order of the image changes).
    void QueueOutput(SHORT device, SHORT channel, LONG value);
    // On the GUI thread runs the queued writes at once; on any other thread wakes the GUI
    // thread to run them, without waiting.
    void RunOrWakeOutputs();

    CDuvalink* m_control = nullptr; // owned; GUI thread
    std::atomic<bool> m_controlAlive{false}; // the control has its window (for client threads)
    std::string m_versionText;      // GUI thread; read through GetVersionText
    mutable std::mutex m_versionLock; // guards m_versionText for readers on other threads
    std::atomic<bool> m_busy{false};
    std::atomic<WORD> m_comPort[DEVICE_COUNT]{};
    std::atomic<SHORT> m_model[DEVICE_COUNT]{};

private:
    // The output word of device d (1 to 4) from its two output bytes.
    [[nodiscard]] WORD OutputWord(LONG device) const;

    // Carries queued output writes to the GUI thread.
    class CWriteCourier : public CMessageTarget
    {
    public:
        explicit CWriteCourier(CDuvalinkServer& server);
        ~CWriteCourier() override;
        LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
        HWND hwnd = nullptr;

    private:
        CDuvalinkServer& m_server;
    };

    struct QueuedWrite
    {
        SHORT device;
        SHORT channel;
        LONG value;
    };

    std::mutex m_outputLock;        // an output change and its queued write are one step
    mutable std::mutex m_writeLock; // guards m_writes
    std::deque<QueuedWrite> m_writes;
    std::atomic<bool> m_wakePending{false}; // a wake-up of the courier is on its way
    CWriteCourier m_courier{*this};
};
