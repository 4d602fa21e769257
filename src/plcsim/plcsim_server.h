// CPLCSIMServer: the back-end of a simulated Siemens controller (device id 4), reached
// through CIProsim in one of three access modes (ActiveX control, COM object, PLCSIM Advanced
// runtime). OPC reads and writes touch only the process image; writes mark what changed in
// dirty flags. The 10 ms cycle polls the simulator's output bytes and analog-output words,
// writes the marked input bytes and analog-input words, checks that the simulator is still
// there and reconnects when it is not.
//
// Addresses: digital addresses are byte addresses; analog addresses are byte addresses of
// 16-bit words: word i of an analog group lies at start + 2 * i, the analog counts count words
// and the image keeps word i in entry i (TranslateAddress).
//
// Threads: Init, Exit and Cycle run on the GUI thread, the only thread that touches the
// simulator (CIProsim). Connect and Disconnect run on client threads (under the client lock
// of AddClient/RemoveClient) and only change the state; the cycle moves between states with
// compare-and-swap so that a newer state set by a client thread wins. ReadItem, WriteItem and
// the by-index operations run on kit, client and GUI threads. The image and the dirty flags are
// atomics: a writer stores the value before it sets the flag, and the cycle clears a flag
// before it reads the value, so no write is lost. m_writeLock makes each item write's
// compare-and-store one step (bit writes change one bit of a shared byte).
#pragma once

#include "afx/afxstr.h"
#include "device/device_server.h"
#include "plcsim/iprosim.h"

#include <atomic>
#include <mutex>
#include <string>

// A write that the S7-PLCSIM components answer with this result has reached the simulator.
inline constexpr HRESULT PLCSIM_WRITE_BUSY = hresult(0x80040204);

class CPLCSIMServer : public CDeviceServer
{
public:
    CPLCSIMServer();
    ~CPLCSIMServer() override;

    // 0 in state 1, else 1.
    LONG Cycle() override;
    // Opens the access mode of the PLCSIM Advanced flag: state 2 with the mode text, or state
    // 1 when nothing can be opened. Returns 1.
    LONG Init() override;
    // Closes the access object: state 1, no mode text. Returns 1.
    LONG Exit() override;
    // State 2 -> 3 (1), else nothing (0). The cycle attaches.
    LONG Connect() override;
    // State 3 or 4 -> 5 (1), else nothing (0). The cycle detaches.
    LONG Disconnect() override;
    // The "PLCSIM" branch, the same object in both server instances. Returns 1.
    LONG BuildAddressSpace() override;
    OpcQuality ReadAnalog(IoArea area, LONG index, DWORD* value) override;
    void WriteAnalog(IoArea area, LONG index, DWORD value) override;
    OpcQuality ReadItem(const char* itemId, const char* tagName, VARIANT* value) override;
    OpcQuality WriteItem(const char* itemId, const char* tagName, VARIANT value) override;
    OpcQuality ReadDigital(IoArea area, LONG index, BYTE* value) override;
    void WriteDigital(IoArea area, LONG index, BYTE value) override;
    // The base's text; when connected followed by " (" instance name ")".
    void GetStateText(std::string& text) override;
    // Word units for the analog areas: (address - start) / 2.
    OpcQuality TranslateAddress(IoArea area, LONG& address) override;

    // The analog forms "EW%i" and "AW%i".
    OpcQuality ReadAnalogItem(const char* tagName, VARIANT* value);
    OpcQuality WriteAnalogItem(const char* tagName, VARIANT value);

    // The flag of the analog-input word at an absolute address; 0 outside the window.
    [[nodiscard]] LONG IsAnalogDirty(LONG address) const;
    // Marks the analog-input word at an absolute address; nothing outside the window.
    void SetAnalogDirty(LONG address);
    // The flag of an input byte (absolute address 0 to 255); 0 for any other address.
    [[nodiscard]] LONG IsInputDirty(LONG address) const;

    // 1: use the PLCSIM Advanced runtime at the next Init (settings "PLCSIM", "Version";
    // the page's check box). Any nonzero value given sets it to 1.
    [[nodiscard]] LONG GetAdvancedFlag() const { return m_advanced.load(); }
    void SetAdvancedFlag(LONG flag) { m_advanced.store(flag != 0 ? 1 : 0); }

    // Empty until Init opens an access mode; the overview shows it after the driver name.
    [[nodiscard]] CString GetModeText() const;
    [[nodiscard]] CIProsim& GetProsim() { return m_prosim; }

protected:
    std::atomic<LONG> m_advanced{0};

private:
    // Moves the state only when it still holds the first value (see the head of the file).
    bool MoveState(DeviceState from, DeviceState to);
    // Sets every configured address of the four areas to 0.
    void ZeroImage();
    // One cycle in state 4.
    void CycleConnected();
    // The digital window holds the address.
    [[nodiscard]] bool InDigitalWindow(LONG address) const;
    // The analog window of the group holds the byte address of a word.
    [[nodiscard]] bool InAnalogWindow(int group, LONG address) const;

    CIProsim m_prosim; // GUI thread only
    std::atomic<LONG> m_inputDirty[DIGITAL_IMAGE_SIZE]{}; // by absolute input byte address
    std::atomic<LONG> m_analogDirty[ANALOG_IMAGE_SIZE]{}; // by word index in the analog-input window
    mutable std::mutex m_textLock; // guards m_modeText and m_instanceName
    CString m_modeText;
    // The attached instance's name as the GUI thread last read it, for state texts asked for
    // on other threads; m_instanceNameOk tells whether that read succeeded.
    CString m_instanceName;
    bool m_instanceNameOk = false;
    std::mutex m_writeLock; // makes each item write's compare-and-store one step
};
