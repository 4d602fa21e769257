// PLCHandlerDll: the PLC-communication library that the CoDeSys back-end links by name.
//
// A handler (CPLCHandler, or CEasyPLCHandler for the program) connects to one CoDeSys runtime
// over TCP. The caller hands it a configuration (PlcConfig, PlcDeviceDesc with the parameters
// "Address"/"IpAddress", "Port", "Motorola byteorder", "TargetId") and calls Connect, which
// returns at once: the handler connects, keeps the connection and reconnects on threads of its
// own. Every handler has two threads:
//   - the connection thread: connects, reads the runtime's messages, answers requests, notices
//     a runtime that has gone (closed socket, or nothing heard for the configured timeout);
//   - the dispatcher thread: runs every callback, one at a time, in the order of the events.
// Callbacks (CPLCHandlerCallback::OnHandlerEvent) arrive with kind 0 for a state change (info:
// the new PLCHANDLER_STATE) and kind 2 for changed values of a cyclic list (info: the list's
// handle). A callback may call back into the library; no lock of the library is held while it
// runs. Requests (LoadSymbolsFromPlc, SyncWriteVarsToPlc) wait at most the configured timeout.
//
// Lifetime of what the library hands out:
//   - the symbol records of GetAllItems: between EnterItemAccess and LeaveItemAccess;
//   - the project record of GetProjectInfo: until the next LoadSymbolsFromPlc or the handler's end;
//   - the arrays of CycReadChangedVars: until the next CycReadChangedVars of that list or the
//     list's deletion; the names of CycGetSymbolList: until the list's deletion.
// Stale list handles are refused, never followed.
//
// Record layouts keep the member order, types and meanings the program relies on; on this
// 64-bit platform pointers take 8 bytes, so the offsets move as the static_asserts at the end
// of this file state.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(PLCHANDLER_BUILD)
#define PLCHANDLER_API __attribute__((visibility("default")))
#else
#define PLCHANDLER_API
#endif

// Result codes of the operations that answer a long.
enum : long {
    RESULT_OK = 0,
    RESULT_FAILED = -1,
    RESULT_NOT_CONNECTED = 1,
    RESULT_INVALID_PARAMETER = 2,
    RESULT_TIMEOUT = 3,
    RESULT_NO_CONFIGURATION = 4,
    RESULT_REFUSED = 5,       // the runtime refused the request (for instance a read-only variable)
    RESULT_INVALID_HANDLE = 6, // a cyclic list handle that is unknown or deleted
    RESULT_NOT_IN_ACCESS = 7, // GetAllItems outside EnterItemAccess/LeaveItemAccess
    RESULT_NO_SYMBOLS = 8,    // no symbol table loaded
};

// The handler's state, from GetState and in kind-0 callbacks.
enum PLCHANDLER_STATE : long {
    STATE_TERMINATED = 0,      // idle: never connected, or Disconnect has completed
    STATE_CONFIGURED = 1,      // SetConfig accepted, not connecting
    STATE_CONNECTION_LOST = 2, // the runtime went away; the handler tries again
    STATE_CONNECTING = 3,      // connecting and logging in
    STATE_RUNNING = 4,         // connected to the runtime
    STATE_TERMINATING = 5,     // Disconnect is under way
};

// Kinds of OnHandlerEvent.
enum : long {
    HANDLER_EVENT_STATE_CHANGED = 0, // info: the new PLCHANDLER_STATE
    HANDLER_EVENT_SYNC_READY = 1,    // not sent by this library
    HANDLER_EVENT_DATA_CHANGED = 2,  // info: the cyclic list's handle
};

// Parameter types of PlcParameter.
enum : uint32_t {
    PARAM_TYPE_NUMBER = 1,
    PARAM_TYPE_TEXT = 4,
};

// Type codes of PlcSymbolDesc.
enum : uint32_t {
    SYMBOL_TYPE_BOOL = 0,
    SYMBOL_TYPE_BYTE = 3,
    SYMBOL_TYPE_WORD = 4, // 16 bits, INT or WORD
    SYMBOL_TYPE_DWORD = 6,
};

struct GatewayConnection
{
    char* pszGatewayName = nullptr;
    char* pszGatewayAddress = nullptr;
    uint32_t ulGatewayPort = 0;
};

// The connection configuration.
struct PLCHANDLER_API PlcConfig
{
    PlcConfig();
    ~PlcConfig();
    PlcConfig(const PlcConfig&) = delete;
    PlcConfig& operator=(const PlcConfig&) = delete;

    uint32_t ulId;                 // 0
    char* pszName;                 // configuration name, owned by the caller
    uint32_t ulRtsGeneration;      // 2: a V2.3 runtime, 7: a V3 runtime
    uint32_t ulConfigVersion;      // 0x10001
    uint8_t bLogEnable;            // 0: no trace lines of the requests
    uint8_t byReserved[3];         // set by the constructor
    uint32_t ulTimeout;            // ms a request or a silent runtime may take (1000)
    uint32_t ulLoginTries;         // logins tried per connection (3)
    uint32_t ulCycleTime;          // ms between the cyclic lists' updates (10)
    uint32_t ulReconnectTime;      // tens of ms between connection attempts (30: 300 ms)
    uint32_t ulReserved[5];        // 0
    GatewayConnection* pGateway;   // null: the runtime is reached directly
    uint32_t ulMaxLists;           // cyclic lists per handler (255)
};

// One value of a parameter.
struct PLCHANDLER_API PlcParameter
{
    PlcParameter();
    ~PlcParameter();
    PlcParameter(const PlcParameter&) = delete;
    PlcParameter& operator=(const PlcParameter&) = delete;

    uint32_t ulType; // PARAM_TYPE_TEXT or PARAM_TYPE_NUMBER
    union {
        char* pszValue;
        uint32_t ulValue;
    };
    uint32_t ulReserved;
};

struct PLCHANDLER_API PlcParameterDesc
{
    PlcParameterDesc();
    ~PlcParameterDesc();
    PlcParameterDesc(const PlcParameterDesc&) = delete;
    PlcParameterDesc& operator=(const PlcParameterDesc&) = delete;

    uint32_t ulReserved;
    char* pszName;
    PlcParameter* pParameter;
};

struct PLCHANDLER_API PlcDeviceDesc
{
    PlcDeviceDesc();
    ~PlcDeviceDesc();
    PlcDeviceDesc(const PlcDeviceDesc&) = delete;
    PlcDeviceDesc& operator=(const PlcDeviceDesc&) = delete;

    char* pszDeviceName; // "Tcp/Ip (Level 2 Route)" (V2.3) or "Tcp/Ip" (V3)
    uint32_t ulReserved1;
    uint32_t ulReserved2;
    uint32_t ulNumParams;
    PlcParameterDesc* ppd;
};

// One variable of the runtime's symbol table.
struct PlcSymbolDesc
{
    char* pszName;
    uint32_t ulTypeId; // SYMBOL_TYPE_...
    uint32_t ulSize;   // bytes
    uint32_t ulReserved[4];
};

// One changed value of a cyclic list: the bytes begin at offset 5, low byte first.
struct PlcVarValue
{
    uint32_t ulTimeStamp; // ms since the handler started
    uint8_t bQuality;     // 1: valid
    uint8_t byData[8];
    uint8_t bySize;       // bytes used of byData
};

struct ProjectInfoTag
{
    uint32_t ulReserved1;
    uint32_t ulReserved2;
    char* pszProject; // null when the runtime has no project
    char* pszAuthor;
    char* pszVersion;
};

class CPLCHandler;

class PLCHANDLER_API CPLCHandlerCallback
{
public:
    CPLCHandlerCallback(void* pReserved, int iReserved);
    virtual ~CPLCHandlerCallback();
    // The library's events; see the head of this file. The answer is not used.
    virtual long OnHandlerEvent(CPLCHandler* pPlcHandler, long lKind, void* pInfo);
    // Not called by this library (no encrypted connections); answers 0.
    virtual long VerifyPlcCertificate(CPLCHandler* pPlcHandler, void* pCertificate);
};

struct PlcHandlerImpl;

class PLCHANDLER_API CPLCHandler
{
public:
    // pReserved: (void*)-1 or null, both mean "no log file".
    explicit CPLCHandler(void* pReserved);
    virtual ~CPLCHandler();
    CPLCHandler(const CPLCHandler&) = delete;
    CPLCHandler& operator=(const CPLCHandler&) = delete;

    // Copies the configuration; the records may be freed right after. RESULT_OK or
    // RESULT_INVALID_PARAMETER (missing "Address"/"IpAddress" or "Port", unknown device).
    virtual long SetConfig(PlcConfig* pConfig, PlcDeviceDesc* pDevice);
    // Starts connecting and returns at once. ulTimeout: 0 returns at once, otherwise ms to
    // wait for STATE_RUNNING. pStateCallback (when not null) becomes the state callback.
    // bAutoReconnect: 1 keeps trying after a failed attempt and after a lost connection.
    virtual long Connect(unsigned long ulTimeout, CPLCHandlerCallback* pStateCallback, int bAutoReconnect);
    // Ends the connection: STATE_TERMINATING at once, STATE_TERMINATED when closed.
    virtual long Disconnect();
    virtual long GetState();
    // Installs the state callback; null removes it. Called off the dispatcher thread, it
    // returns once no state callback through the old one is running.
    virtual long SetStateChangedCallback(CPLCHandlerCallback* pCallback);

    virtual long LoadSymbolsFromPlc();
    virtual long EnterItemAccess();
    virtual long LeaveItemAccess();
    virtual long GetAllItems(PlcSymbolDesc** ppSymbols, unsigned long* pulCount);
    virtual long GetProjectInfo(ProjectInfoTag** ppInfo);

    // Defines a cyclic list; returns its handle (null on failure, the reason in *plResult).
    // ulFlags 1: only changed values are delivered. Changed values arrive as kind-2 events
    // on pDataCallback; pSyncCallback is not used.
    virtual void* CycDefineVarList(char** ppszSymbols, unsigned long ulNumOfSymbols, unsigned long ulFlags,
                                   CPLCHandlerCallback* pSyncCallback, CPLCHandlerCallback* pDataCallback,
                                   void* pReserved, unsigned long ulReserved, long* plResult);
    // bWait 1: called off the dispatcher thread, it returns once no callback of the list runs.
    virtual long CycDeleteVarList(void* hList, int bWait);
    virtual long CycReadChangedVars(void* hList, PlcVarValue*** pppValues, unsigned long** ppulIndices,
                                    unsigned long* pulCount);
    virtual long CycGetSymbolList(void* hList, char*** pppszSymbols);
    // Writes the variables and waits for the runtime's answer. RESULT_OK when all were written.
    virtual long SyncWriteVarsToPlc(char** ppszSymbols, unsigned long ulNumOfSymbols, unsigned char** ppValues,
                                    unsigned long* pulSizes);

protected:
    PlcHandlerImpl* m_pImpl;
};

class PLCHANDLER_API CEasyPLCHandler : public CPLCHandler
{
public:
    explicit CEasyPLCHandler(void* pReserved);
    ~CEasyPLCHandler() override;
};

// Layouts on this platform (the order and meaning of the fields are fixed).
static_assert(offsetof(PlcConfig, pszName) == 8);
static_assert(offsetof(PlcConfig, ulRtsGeneration) == 16);
static_assert(offsetof(PlcConfig, bLogEnable) == 24);
static_assert(offsetof(PlcConfig, ulTimeout) == 28);
static_assert(offsetof(PlcConfig, ulReserved) == 44);
static_assert(offsetof(PlcConfig, pGateway) == 64);
static_assert(offsetof(PlcConfig, ulMaxLists) == 72);
static_assert(offsetof(PlcDeviceDesc, ulNumParams) == 16);
static_assert(offsetof(PlcDeviceDesc, ppd) == 24);
static_assert(offsetof(PlcParameterDesc, pszName) == 8);
static_assert(offsetof(PlcParameterDesc, pParameter) == 16);
static_assert(offsetof(PlcParameter, pszValue) == 8);
static_assert(offsetof(PlcSymbolDesc, ulTypeId) == 8);
static_assert(offsetof(PlcVarValue, byData) == 5);
static_assert(offsetof(ProjectInfoTag, pszProject) == 8);
