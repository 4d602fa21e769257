// The server entry: SOSrvEntry (identity, COM registration, threads, client check,
// shutdown, life cycle) and the DA entry SODaSEntry (singleton, factory, server instances
// 0..9 with their address-space roots, minimum update rate, public-groups server), the
// event handler base SOSrvEventHandler (lastComObjectGone), the object root of the server
// objects (SOSrvObjectRoot), and SOSrvEntryListener: the hook through which a transport
// (the D-Bus layer) registers its class objects and adds its own registration files.
#pragma once

#include <array>
#include <memory>
#include <thread>

#include "kit/server.h"

#include "win/guid.h"

class SOSrvEntry;

// The program's event handler.
class SOSrvEventHandler : public SOCmnObject {
public:
    SOSrvEventHandler();
    // Called after the kit released one of its COM objects (a client connection) and none
    // is left, on the releasing thread.
    virtual void lastComObjectGone();

protected:
    ~SOSrvEventHandler() override;
};

// What a registration writes for one class.
struct SOSrvClassIdentity {
    BYTE serverInstance = 0;
    std::string clsid; // "{8-4-4-4-12}"
    std::string progId;
    std::string versionIndependentProgId;
    std::string description;
    std::string serviceName;
    std::string vendor;
    std::string programPath; // the program's absolute path
};

// A transport's hook. Not owned by the entry; remove it before it goes.
class SOSrvEntryListener {
public:
    virtual ~SOSrvEntryListener() = default;
    // At launch (on the launching thread): offer the class objects of the defined instances.
    virtual void registerClassObjects(SOSrvEntry* /*entry*/) {}
    // At withdrawClassFactories, halt and retireServer (once per registration).
    virtual void revokeClassObjects(SOSrvEntry* /*entry*/) {}
    // After writeComRegistration wrote the registry keys of a class.
    virtual void comRegistrationWritten(const SOSrvClassIdentity& /*identity*/) {}
    // After removeComRegistration removed the keys of a class.
    virtual void comRegistrationRemoved(const SOSrvClassIdentity& /*identity*/) {}
};

// The root of the server objects.
class SOSrvObjectRoot : public SOCmnElement {
public:
    SOSrvObjectRoot();
    [[nodiscard]] bool isRoot() const override { return true; }
    // Every server object with a reference, the public-groups server included.
    [[nodiscard]] std::vector<SOCmnPointer<SODaSServer>> servers() const;

protected:
    ~SOSrvObjectRoot() override;

private:
    friend class SOSrvEntry;
    friend class SODaSEntry;
    // Guards m_servers.
    mutable std::mutex m_lock;
    std::vector<SODaSServer*> m_servers; // one reference each
};

inline constexpr BYTE SOSRV_MAX_SERVER_INSTANCES = 10;
// The application type of a local (out-of-process) server whose class objects the kit offers.
inline constexpr DWORD SOSRV_APPTYPE_OUTPROC = 1;
inline constexpr DWORD SOSRV_APPTYPE_INPROC = 0;

// Component categories of OPC DA servers.
inline constexpr const char* CATID_OPCDAServer10_TEXT = "{63D5F430-CFE4-11d1-B2C8-0060083BA1FB}";
inline constexpr const char* CATID_OPCDAServer20_TEXT = "{63D5F432-CFE4-11d1-B2C8-0060083BA1FB}";
inline constexpr const char* CATID_OPCDAServer30_TEXT = "{CC603642-66D7-48f1-B69A-B625E73652D7}";

class SOSrvEntry : public SOCmnObject {
public:
    // The class of the instance whose CLSID this is (instance 0 when no defined instance has
    // it) becomes the prepared class: the identity texts set next and the next
    // writeComRegistration are about it. The first call also makes the object root and the
    // public-groups server (through the factory, (TRUE, 0)).
    BOOL prepareServer(DWORD appType, const GUID& clsid, HINSTANCE module, DWORD coInit);
    // Recorded once per process (the first call wins); the transport enforces per-owner
    // access itself.
    HRESULT applyComSecurity(DWORD authnLevel, DWORD impLevel, DWORD authnLevel2, DWORD impLevel2);
    [[nodiscard]] DWORD authenticationLevel() const;
    [[nodiscard]] DWORD impersonationLevel() const;

    // Identity of the prepared class.
    BOOL progIdText(const char* text);
    BOOL versionIndependentProgIdText(const char* text);
    BOOL descriptionText(const char* text);
    BOOL serviceNameText(const char* text);
    [[nodiscard]] SOCmnText progIdText() const;
    [[nodiscard]] SOCmnText versionIndependentProgIdText() const;
    [[nodiscard]] SOCmnText descriptionText() const;
    [[nodiscard]] SOCmnText serviceNameText() const;
    // The identity of any instance as last set for it (empty texts when never prepared).
    [[nodiscard]] SOCmnText classIdText(BYTE serverInstance) const;
    [[nodiscard]] SOSrvClassIdentity classIdentity(BYTE serverInstance) const;
    // 0: no registry script (the identity texts apply). The kit has no registry scripts.
    [[nodiscard]] DWORD registryScriptId() const { return 0; }
    // Vendor and version numbers for every instance (GetStatus).
    BOOL vendorText(const char* text);
    [[nodiscard]] SOCmnText vendorText() const;
    BOOL versionNumbers(WORD major, WORD minor, WORD build);
    void versionNumbers(WORD* major, WORD* minor, WORD* build) const;

    // The client check runs every period ms on the main thread (flag and timeout kept).
    BOOL configureClientCheck(DWORD periodMs, DWORD flag, DWORD timeoutMs);
    [[nodiscard]] DWORD clientCheckPeriod() const;
    // Keeps a reference (null: none).
    BOOL installEventHandler(SOSrvEventHandler* handler);

    // Starts the main thread and the pool and offers the class objects; TRUE when running.
    BOOL launch();
    [[nodiscard]] BOOL isRunning() const;
    // TRUE while new client connections are taken: running with the class objects offered.
    // Withdrawing the class objects or halting refuses new clients; connections made before
    // stay.
    [[nodiscard]] BOOL acceptsClients() const;
    // When launch started the entry (FILETIME); 0 before.
    [[nodiscard]] ULONGLONG startTime() const;
    // Stops the main thread (waiting up to timeoutMs for it) and the pool, revokes the class
    // objects. Client connections stay; new ones are refused.
    BOOL halt(DWORD timeoutMs = 10000);
    // halt, then releases every server object and the public-groups server.
    BOOL retireServer();
    BOOL withdrawClassFactories();
    // TRUE while a client connection (a COM object of the kit) exists.
    [[nodiscard]] BOOL comObjectsAlive() const;
    [[nodiscard]] LONG comObjectCount() const;
    // The object root, with a reference (null before prepareServer).
    [[nodiscard]] SOSrvObjectRoot* serverObjectRoot() const;
    // Sends the reason to every client with a callback, once per client connection; on the
    // main thread's pool when running, else on the calling thread.
    BOOL broadcastShutdown(const char* reason);

    // Registration of the prepared class in the registry (HKLM\SOFTWARE\Classes): CLSID with
    // description, LocalServer32, ProgID, VersionIndependentProgID, AppID; the ProgID keys;
    // the version-independent ProgID with CurVer. Results are Windows error codes as HRESULTs.
    HRESULT writeComRegistration();
    // "Implemented Categories" of the prepared class: OPC DA 1.0, 2.0, 3.0.
    HRESULT writeCategoryKeys();
    // Removes the category entries and the registration of every defined instance's class.
    HRESULT removeComRegistration();
    HRESULT removeCategoryKeys();
    // The path written as LocalServer32 (default: /proc/self/exe resolved).
    void setProgramPath(const std::string& path);

    void addListener(SOSrvEntryListener* listener);
    void removeListener(SOSrvEntryListener* listener);

    // Waits (real time) until the main thread has done everything due at the kit clock's
    // current time (client check, queued shutdown requests). For tests.
    bool waitIdle(DWORD timeoutMs);

protected:
    SOSrvEntry();
    ~SOSrvEntry() override;

    struct Impl;
    std::unique_ptr<Impl> m_impl;

private:
    friend class SODaSEntry;
    friend class opcda::Connection;
    friend class SODaSServer;
    ULONGLONG runMainDue(ULONGLONG now);
    void clientCheck();
    void comObjectReleased();
};

class SODaSEntry : public SOSrvEntry {
public:
    // The one DA entry, with a reference (made by SOCmnKitStartup or on first use).
    static SODaSEntry* singleton();

    // Keeps a reference on the factory (null: the kit's default).
    BOOL installFactory(SODaSCreator* creator);
    // The factory, with a reference.
    [[nodiscard]] SODaSCreator* factory() const;
    BOOL defineServerInstance(const GUID& clsid, BYTE serverInstance);
    // Groups asking for less get this rate (ms). Default 10.
    BOOL minimumUpdateRate(DWORD rateMs);
    [[nodiscard]] DWORD minimumUpdateRate() const;
    // The address-space root of instance 0..9, with a reference (null above 9).
    [[nodiscard]] SODaSNameSpaceRoot* addressSpaceRoot(BYTE serverInstance) const;
    // The public-groups server, with a reference; null before prepareServer and after retire.
    [[nodiscard]] SODaSServer* findPublicGroupsServer() const;

protected:
    SODaSEntry();
    ~SODaSEntry() override;

private:
    friend BOOL SOCmnKitStartup();
    friend void SOCmnKitShutdown();
    friend class opcda::Connection;
    friend struct opcda::ConnectionLink;
    friend class SOSrvEntry;
    // Makes a client's server object (counted as a COM object until it is released);
    // workThread false: one for a single server call, without a work thread.
    HRESULT connect(BYTE instance, const std::string& identity, std::shared_ptr<opcda::CallbackSink> sink,
                    opcda::Connection* connection, SODaSServer** server, bool workThread = true);
    void disconnect(SODaSServer* server);
};

// The queue of client-side callbacks the kit would run on the GUI thread. The kit serves no
// client side here, so nothing is queued; running it does nothing.
void runPendingClientCallbacks();
