// CCoDeSysHandler: the CoDeSys back-end's link to the controller through PLCHandlerDll, and
// CPLCCallback, the object the library calls back.
//
// Threads: the library runs its callbacks (state changes, changed values) on its dispatcher
// thread, so OnStateChanged, DefineCyclicList, LoadSymbolMap, ClearSymbolMap and
// OnValueChanged run there. The GUI thread calls RefreshCyclicList and IsNotRunning; client
// threads call ConnectToTarget, DisconnectTarget, WriteSymbol and read the maps.
//
// Serialisation:
//   - m_rebuildLock makes every rebuild of the maps and the cyclic list one step (the library
//     calls included) and guards the list handle. It is never taken inside a data callback, so
//     CycDeleteVarList may wait for the list's running callback while holding it.
//   - m_mapLock guards the four maps: readers share it, a rebuild holds it alone from the
//     clearing to the last mapped name, so no reader ever sees a half-built map.
//   - Map entries are shared texts: a name handed out stays alive while a write still uses it,
//     even when the map is rebuilt meanwhile.
// Nothing here waits for the GUI thread.
#pragma once

#include "device/device_server.h"

#include "PLCHandler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

class CCoDeSysServer;

class CPLCCallback : public CPLCHandlerCallback
{
public:
    CPLCCallback();
    ~CPLCCallback() override;
    // Kind 0 goes to the handler's OnStateChanged, kind 2 to its OnDataUpdate; the handler
    // argument is the CCoDeSysHandler the event belongs to. -1 for a null handler, else 0.
    long OnHandlerEvent(CPLCHandler* pPlcHandler, long lKind, void* pInfo) override;
};

class CCoDeSysHandler : public CEasyPLCHandler
{
public:
    static constexpr int DIGITAL_MAP_SIZE = 256;
    static constexpr int ANALOG_MAP_SIZE = 1024;

    // Keeps the server, makes the callback, installs it as the state callback. The library
    // argument goes to the base as a pointer ((void*)-1 from the server).
    CCoDeSysHandler(CCoDeSysServer* server, int libraryArgument);
    ~CCoDeSysHandler() override;

    // Builds the configuration for V3 (flag 1) or V2.3, hands it to the library and starts
    // the connection. The library's answer, 0 for success.
    long ConnectToTarget(int versionFlag);
    void DisconnectTarget();
    // True while the library is not connected (state 4).
    bool IsNotRunning();
    // After a change of the windows: rebuilds maps and list while connected, else empties the maps.
    void RefreshCyclicList();
    // Writes one variable synchronously: 2 bytes for an analog-input name, else 1.
    bool WriteSymbol(const char* name, DWORD value);

    void OnStateChanged(long state);
    void OnDataUpdate(void* list);
    void OnValueChanged(const char* name, const unsigned char* bytes);

    void LoadSymbolMap();
    void DefineCyclicList();
    void ClearSymbolMap();

    bool BuildConfig(int versionFlag, PlcConfig* config, PlcDeviceDesc* device);
    void FreeConfig(PlcConfig* config, PlcDeviceDesc* device);
    // Copies the controller's project name into buffer (256 characters); empty without one.
    char* GetProjectName(char* buffer);

    // Map access for CCoDeSysServer, by index into the map of the area.
    void StoreSymbol(IoArea area, LONG index, const char* name);
    [[nodiscard]] std::shared_ptr<const std::string> SymbolAt(IoArea area, LONG index) const;

    // The list handle (tests look at it).
    [[nodiscard]] void* GetCyclicList();

private:
    std::shared_ptr<const std::string>* MapOf(IoArea area, LONG& size);
    void ClearSymbolMapNoLock();
    // Parses a variable name into area and address; false for a name of no known form.
    bool ParseName(const char* name, IoArea& area, LONG& address) const;

    // The four symbol maps: EB, AB, ANIN, ANOUT. Guarded by m_mapLock.
    std::shared_ptr<const std::string> m_inputNames[DIGITAL_MAP_SIZE];
    std::shared_ptr<const std::string> m_outputNames[DIGITAL_MAP_SIZE];
    std::shared_ptr<const std::string> m_analogInNames[ANALOG_MAP_SIZE];
    std::shared_ptr<const std::string> m_analogOutNames[ANALOG_MAP_SIZE];
    CCoDeSysServer* m_server;       // not owned
    void* m_cyclicList = nullptr;   // guarded by m_rebuildLock
    CPLCCallback* m_callback;       // owned

    std::mutex m_rebuildLock;               // one rebuild at a time; the list handle
    mutable std::shared_mutex m_mapLock;    // the four maps
    std::atomic<std::thread::id> m_mapWriter{}; // the thread that holds m_mapLock alone
};
