// The kit's in-process client interface: the OPC DA 2.05/3.0 operations of a client
// connection, one to one with the D-Bus contract (opc.da.Server and opc.da.Group).
//
//   opcda::Connection::create(instance, clientIdentity, sink) makes the server object of one
//   client connection (through the program's factory, counted like any connection); its
//   methods are the client's calls, group calls take the server group handle. Release()
//   gives the server object up (its groups and items go with it, the destructors run on
//   the calling thread); destroying the Connection does the same.
//   opcda::CallbackSink receives the callbacks of that connection (data change, read, write
//   and cancel completions, shutdown request) on the kit's threads, and answers the kit's
//   client check (IsClientAlive).
//
// Every call is thread-safe. Batch calls give each item its own HRESULT and answer S_FALSE
// as a whole when any item failed. The kit's out-of-memory exception becomes E_OUTOFMEMORY.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/opcerror.h"
#include "win/variant.h"

// The most entries (items or elements, and their properties) one GetProperties or Browse
// reply holds: a reply grows with the product of two inputs, and one too large takes the
// server's memory and the client's bus connection with it.
inline constexpr size_t SODAS_MAX_REPLY_ENTRIES = 100000;
// Asynchronous transactions (AsyncRead, AsyncWrite, Refresh) a server object keeps queued
// and not yet run, at most, and their items together (one transaction always fits); beyond
// them a call answers E_OUTOFMEMORY.
inline constexpr size_t SODAS_MAX_QUEUED_TRANSACTIONS = 4096;
inline constexpr size_t SODAS_MAX_QUEUED_ITEMS = 1000000;

class SODaSServer;

namespace opcda {

struct ConnectionLink;

// FILETIME as one number: 100-ns intervals since 1601-01-01 UTC.
using FileTime = ULONGLONG;

struct ServerStatus {
    FileTime startTime = 0;
    FileTime currentTime = 0;
    FileTime lastUpdateTime = 0;
    DWORD serverState = OPC_STATUS_RUNNING;
    DWORD groupCount = 0;
    DWORD bandWidth = 0xFFFFFFFF;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    WORD buildNumber = 0;
    std::string vendorInfo;
};

struct GroupState {
    DWORD updateRate = 0;
    BOOL active = FALSE;
    std::string name;
    LONG timeBias = 0;
    double percentDeadband = 0;
    DWORD localeId = 0;
    DWORD clientGroup = 0;
    DWORD serverGroup = 0;
};

struct ItemDef {
    std::string accessPath;
    std::string itemId;
    BOOL active = TRUE;
    DWORD clientHandle = 0;
    VARTYPE requestedDataType = VT_EMPTY;
};

struct ItemResult {
    DWORD serverHandle = 0;
    VARTYPE canonicalDataType = VT_EMPTY;
    DWORD accessRights = 0;
    HRESULT error = S_OK;
};

struct ItemValue {
    Variant value;
    FileTime timeStamp = 0;
    WORD quality = OPC_QUALITY_BAD;
    HRESULT error = S_OK;
};

// One item's answer of a read with its value as a VARTYPE and 64 bits instead of a Variant,
// for a transport that sends the values of many items as columns (a Variant per item is most
// of the cost of such a read). The bits: integers, VT_BOOL and VT_ERROR as a 64-bit integer
// (signed ones sign-extended), VT_R4, VT_R8 and VT_DATE as the bits of a double, VT_BSTR the
// index of its text in the read's texts, VT_EMPTY 0 (see ValueBits).
struct ItemBits {
    ULONGLONG bits = 0;
    FileTime timeStamp = 0;
    HRESULT error = S_OK;
    WORD quality = OPC_QUALITY_BAD;
    VARTYPE vt = VT_EMPTY;
};

// A value's bits as ItemBits holds them; textIndex for VT_BSTR.
[[nodiscard]] ULONGLONG ValueBits(const Variant& value, ULONGLONG textIndex);

struct ItemVQT {
    Variant value;
    BOOL qualitySpecified = FALSE;
    WORD quality = OPC_QUALITY_GOOD;
    BOOL timeStampSpecified = FALSE;
    FileTime timeStamp = 0;
};

struct ItemProperty {
    DWORD id = 0;
    HRESULT error = S_OK;
    std::string description;
    VARTYPE dataType = VT_EMPTY;
    Variant value; // empty unless values were asked for
};

struct ItemProperties {
    HRESULT error = S_OK;
    std::vector<ItemProperty> properties;
};

struct BrowseElement {
    std::string name;
    std::string itemId;
    BOOL hasChildren = FALSE;
    BOOL isItem = FALSE;
    std::vector<ItemProperty> properties;
};

struct BrowseResult {
    BOOL moreElements = FALSE;
    std::string continuationPoint;
    std::vector<BrowseElement> elements;
};

struct CallbackItem {
    DWORD clientHandle = 0;
    Variant value;
    FileTime timeStamp = 0;
    WORD quality = OPC_QUALITY_BAD;
    HRESULT error = S_OK;
};

struct WriteCompleteItem {
    DWORD clientHandle = 0;
    HRESULT error = S_OK;
};

// Callbacks of one connection. Called on the kit's threads (the connection's work thread,
// the entry's main thread or its pool), never with a kit lock held, so a sink may call back
// into its Connection. serverGroup names the group the callback belongs to.
class CallbackSink {
public:
    virtual ~CallbackSink() = default;
    // transactionId 0: a cyclic update.
    virtual void OnDataChange(DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                              HRESULT masterQuality, HRESULT masterError,
                              const std::vector<CallbackItem>& items) = 0;
    virtual void OnReadComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                                HRESULT masterQuality, HRESULT masterError,
                                const std::vector<CallbackItem>& items) = 0;
    virtual void OnWriteComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                                 HRESULT masterError, const std::vector<WriteCompleteItem>& items) = 0;
    virtual void OnCancelComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup) = 0;
    virtual void ShutdownRequest(const std::string& reason) = 0;
    // The client check asks this on the entry's main thread; false releases the connection.
    virtual bool IsClientAlive() { return true; }
};

class Connection {
public:
    // A new server object of the server instance for a client (identity: the client's name
    // on its transport, for traces and GetStatus; sink: may be null for one-shot use, kept
    // until Release). E_INVALIDARG for an instance above 9, CO_E_SERVER_STOPPING-like E_FAIL
    // while the entry does not run, E_OUTOFMEMORY when an allocation fails.
    [[nodiscard]] static HRESULT create(BYTE serverInstance, const std::string& clientIdentity,
                                        std::shared_ptr<CallbackSink> sink,
                                        std::unique_ptr<Connection>* connection);
    // The same for one call of the server object's own (GetStatus, Browse, GetProperties,
    // Read, WriteVQT) and its release: no callbacks, no work thread; AddGroup answers
    // E_UNEXPECTED. The server object is made and counted like any other.
    [[nodiscard]] static HRESULT createOneShot(BYTE serverInstance, const std::string& clientIdentity,
                                               std::unique_ptr<Connection>* connection);
    ~Connection(); // Release()
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] BYTE serverInstance() const { return m_instance; }
    [[nodiscard]] const std::string& clientIdentity() const { return m_identity; }
    // The kit's server object, with a reference; null after Release.
    [[nodiscard]] SODaSServer* serverObject() const;

    // opc.da.Server
    HRESULT GetStatus(ServerStatus* status);
    HRESULT AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate,
                     DWORD clientGroup, LONG timeBias, double percentDeadband, DWORD localeId,
                     DWORD* serverGroup, DWORD* revisedUpdateRate);
    HRESULT RemoveGroup(DWORD serverGroup, BOOL force);
    HRESULT GetGroupByName(const std::string& name, DWORD* serverGroup);
    HRESULT GetErrorString(HRESULT error, DWORD localeId, std::string* text);
    HRESULT SetLocaleID(DWORD localeId);
    HRESULT GetLocaleID(DWORD* localeId);
    HRESULT QueryAvailableLocaleIDs(std::vector<DWORD>* localeIds);
    HRESULT SetClientName(const std::string& name);
    HRESULT Browse(const std::string& itemId, const std::string& continuationPoint,
                   DWORD maxElements, DWORD browseFilter, const std::string& elementNameFilter,
                   const std::string& vendorFilter, BOOL returnAllProperties,
                   BOOL returnPropertyValues, const std::vector<DWORD>& propertyIds,
                   BrowseResult* result);
    // Every item ID below itemId ("" = the whole address space), for flat browsing.
    HRESULT BrowseFlat(const std::string& itemId, const std::string& elementNameFilter,
                       std::vector<std::string>* itemIds);
    HRESULT GetProperties(const std::vector<std::string>& itemIds, BOOL returnPropertyValues,
                          const std::vector<DWORD>& propertyIds, std::vector<ItemProperties>* results);
    HRESULT Read(const std::vector<std::string>& itemIds, const std::vector<DWORD>& maxAge,
                 std::vector<ItemValue>* values);
    HRESULT WriteVQT(const std::vector<std::string>& itemIds, const std::vector<ItemVQT>& vqts,
                     std::vector<HRESULT>* errors);
    // Gives the server object up; later calls answer E_FAIL (RPC_E_DISCONNECTED-like).
    HRESULT Release();

    // opc.da.Group (by server group handle; E_INVALIDARG for an unknown one)
    HRESULT GetState(DWORD serverGroup, GroupState* state);
    HRESULT SetState(DWORD serverGroup, DWORD mask, DWORD requestedUpdateRate, BOOL active,
                     LONG timeBias, double percentDeadband, DWORD localeId, DWORD clientGroup,
                     DWORD* revisedUpdateRate);
    HRESULT SetName(DWORD serverGroup, const std::string& name);
    HRESULT AddItems(DWORD serverGroup, const std::vector<ItemDef>& items, std::vector<ItemResult>* results);
    HRESULT ValidateItems(DWORD serverGroup, const std::vector<ItemDef>& items, BOOL blobUpdate,
                          std::vector<ItemResult>* results);
    HRESULT RemoveItems(DWORD serverGroup, const std::vector<DWORD>& serverHandles, std::vector<HRESULT>* errors);
    HRESULT SetActiveState(DWORD serverGroup, const std::vector<DWORD>& serverHandles, BOOL active,
                           std::vector<HRESULT>* errors);
    HRESULT SetClientHandles(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                             const std::vector<DWORD>& clientHandles, std::vector<HRESULT>* errors);
    HRESULT SetDatatypes(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                         const std::vector<VARTYPE>& requestedDataTypes, std::vector<HRESULT>* errors);
    HRESULT SyncRead(DWORD serverGroup, DWORD source, const std::vector<DWORD>& serverHandles,
                     std::vector<ItemValue>* values);
    // SyncRead with the values as bits: the same answer item for item, texts (VT_BSTR) in item order.
    HRESULT SyncReadBits(DWORD serverGroup, DWORD source, const std::vector<DWORD>& serverHandles,
                         std::vector<ItemBits>* values, std::vector<std::string>* texts);
    HRESULT SyncWrite(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                      const std::vector<Variant>& values, std::vector<HRESULT>* errors);
    HRESULT ReadMaxAge(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                       const std::vector<DWORD>& maxAge, std::vector<ItemValue>* values);
    HRESULT WriteVQT(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                     const std::vector<ItemVQT>& vqts, std::vector<HRESULT>* errors);
    HRESULT AsyncRead(DWORD serverGroup, DWORD transactionId, const std::vector<DWORD>& serverHandles,
                      DWORD* cancelId, std::vector<HRESULT>* errors);
    HRESULT AsyncWrite(DWORD serverGroup, DWORD transactionId, const std::vector<DWORD>& serverHandles,
                       const std::vector<Variant>& values, DWORD* cancelId, std::vector<HRESULT>* errors);
    HRESULT Refresh(DWORD serverGroup, DWORD source, DWORD transactionId, DWORD* cancelId);
    HRESULT Cancel(DWORD serverGroup, DWORD cancelId);
    HRESULT SetEnable(DWORD serverGroup, BOOL enable);
    HRESULT GetEnable(DWORD serverGroup, BOOL* enable);

    // For tests and tools: waits (real time, up to timeoutMs) until this connection's work
    // thread has done everything due at the kit clock's current time. FALSE on timeout.
    bool WaitIdle(DWORD timeoutMs);

private:
    Connection(BYTE instance, std::string identity);
    static HRESULT make(BYTE serverInstance, const std::string& clientIdentity, std::shared_ptr<CallbackSink> sink,
                        bool workThread, std::unique_ptr<Connection>* connection);
    template <class F>
    HRESULT call(F&& f);

    BYTE m_instance;
    std::string m_identity;
    // Shared with the server object, so that the kit's client check can release the
    // connection while the client still holds this object.
    std::shared_ptr<ConnectionLink> m_link;
};

} // namespace opcda
