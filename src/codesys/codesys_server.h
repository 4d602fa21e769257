// CCoDeSysServer: the back-end of a CoDeSys controller (device id 5), reached through
// CCoDeSysHandler and PLCHandlerDll.
//
// Values arrive through the handler's callback on the library's thread; OPC reads answer
// from the image; writes go to the controller synchronously. An address can be read and
// written only while a controller variable is mapped to it.
//
// Threads: Init, Exit, Cycle, SetRanges, Reconnect and the by-index operations run on the GUI
// thread; Connect and Disconnect on the thread of the first or last client (under the client
// lock); ReadItem and WriteItem on client and kit threads; the handler's callbacks on the
// library's thread. The handler pointer changes only on the GUI thread (Init, Exit) while no
// client is connected; the project name has a lock of its own; everything else is the base's
// atomics or the handler's own serialisation.
#pragma once

#include "device/device_server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CCoDeSysHandler;
class CVirtualPLCServer;

class CCoDeSysServer : public CDeviceServer
{
public:
    // The longest project name kept.
    static constexpr size_t PROJECT_NAME_MAX = 255;
    // The longest the reconnect waits for "Disconnected", in milliseconds.
    static constexpr DWORD RECONNECT_WAIT_MS = 5000;

    CCoDeSysServer();
    ~CCoDeSysServer() override;

    LONG SetRanges(const IoTriple& starts, const IoTriple& counts) override;
    LONG Cycle() override;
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

    // The analog halves of ReadItem and WriteItem.
    OpcQuality ReadAnalogItem(const char* tagName, VARIANT* value);
    OpcQuality WriteAnalogItem(const char* tagName, VARIANT value);

    // Disconnects, waits behind the wait box until "Disconnected", connects again with the
    // current version flag. GUI thread.
    void Reconnect();

    // Symbol-map access by absolute address. The name from GetSymbolName stays valid until
    // the same thread asks for the next one.
    OpcQuality GetSymbolName(IoArea area, LONG address, const char** name);
    // The same name as a shared text, which stays valid as long as the caller holds it.
    OpcQuality GetSymbolRef(IoArea area, LONG address, std::shared_ptr<const std::string>& name);
    OpcQuality GetMappedValue(IoArea area, LONG address, DWORD* value);
    OpcQuality MapSymbol(IoArea area, LONG address, const char* name);
    OpcQuality SetImageValue(IoArea area, LONG address, DWORD value);

    // 0: CoDeSys V2.3, 1: CoDeSys V3 (settings "CoDeSys", "Version"; the CoDeSys page).
    [[nodiscard]] LONG GetVersionFlag() const { return m_versionFlag.load(); }
    void SetVersionFlag(LONG flag) { m_versionFlag.store(flag); }

    // The controller's project name as the handler last set it (at most 255 characters).
    [[nodiscard]] std::string GetProjectName() const;
    void SetProjectName(const std::string& name);

    // The host the library connects to ("Address"/"IpAddress"): settings "CoDeSys", "Host",
    // default "localhost"; the V3 state text shows it.
    [[nodiscard]] std::string GetHostName() const;
    void SetHostName(const std::string& host);

    // The handler, shared with the callers that use it at this moment; null before Init and
    // after Exit.
    [[nodiscard]] std::shared_ptr<CCoDeSysHandler> LoadHandler() const;
    [[nodiscard]] CCoDeSysHandler* GetHandler() const { return LoadHandler().get(); }

    // The Virtual Controller that every received value is mirrored into. Unset (null), the
    // server manager's; tests put their own here.
    void SetMirrorTarget(CVirtualPLCServer* target) { m_mirrorTarget.store(target); }
    [[nodiscard]] CVirtualPLCServer* GetMirrorTarget() const;

protected:
    mutable std::mutex m_handlerLock;            // guards the m_handler pointer itself
    std::shared_ptr<CCoDeSysHandler> m_handler;  // owned; destroyed on the GUI thread by Exit
    std::atomic<LONG> m_versionFlag{0};
    std::atomic<CVirtualPLCServer*> m_mirrorTarget{nullptr};

private:
    // A controller write with its image store and notification (by-index and item writes).
    bool WriteMapped(IoArea area, LONG address, DWORD value);
    bool AddressOfIndex(IoGroup group, LONG index, LONG& address) const;

    mutable std::mutex m_textLock; // guards m_projectName and m_hostName
    std::string m_projectName;
    std::string m_hostName = "localhost";
};
