/*
 * Forwards client operations to a server object that another thread may release at any moment.
 * Creation goes through make, which has the kit's entry connect a server and then keeps only that
 * server's link in the Connection. Operations run through call, which turns the link into a
 * counted pointer for the length of one call and maps memory exceptions to an HRESULT. Group
 * operations add withGroup, which looks the handle up before anything else happens. WaitIdle and
 * serverObject use the link directly.
 */
#include "kit/client.h"

#include <bit>
#include <new>

#include "kit/entry.h"
#include "kit/link.h"
#include "kit/trace.h"

namespace opcda {

// Packs a value by its type, but nothing in the result tells which type it was, so a reader needs
// the VARTYPE beside it. For example, VT_EMPTY, an integer 0 and a text with index 0 all give 0.
ULONGLONG ValueBits(const Variant& value, ULONGLONG textIndex)
{
    switch (value.vt()) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    case VT_BOOL:
    // The cast keeps the two's complement pattern: -1 becomes 0xFFFFFFFFFFFFFFFF, and casting back
    // to a signed 64-bit integer gives -1 again.
    case VT_ERROR: return static_cast<ULONGLONG>(value.llVal());
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: return value.ullVal();
    // Widened before the bits are taken, so a reader decodes every floating-point value as a
    // double: 1.5f becomes 1.5 and gives 0x3FF8000000000000. The float's own pattern, 0x3FC00000,
    // would read as a tiny double instead.
    case VT_R4: return std::bit_cast<ULONGLONG>(static_cast<double>(value.fltVal()));
    case VT_R8:
    case VT_DATE: return std::bit_cast<ULONGLONG>(value.dblVal());
    // Only the index is returned, so the caller has to store the text itself at that position.
    case VT_BSTR: return textIndex;
    default: return 0; // VT_EMPTY
    }
}

// Leaves m_link empty. Until make fills it, forwarded calls answer E_FAIL and the destructor has
// nothing to release, which is the state a failed connect leaves behind.
Connection::Connection(BYTE instance, std::string identity)
    : m_instance(instance), m_identity(std::move(identity)), m_link()
{
}

HRESULT Connection::create(BYTE serverInstance, const std::string& clientIdentity,
                           std::shared_ptr<CallbackSink> sink, std::unique_ptr<Connection>* connection)
{
    return make(serverInstance, clientIdentity, std::move(sink), true, connection);
}

HRESULT Connection::createOneShot(BYTE serverInstance, const std::string& clientIdentity,
                                  std::unique_ptr<Connection>* connection)
{
    return make(serverInstance, clientIdentity, nullptr, false, connection);
}

// Builds the Connection first, because connect is given its address, and hands it over only once
// everything has worked. If connect fails or memory runs out, the unfinished object is destroyed
// on the way out and *connection stays null.
HRESULT Connection::make(BYTE serverInstance, const std::string& clientIdentity, std::shared_ptr<CallbackSink> sink,
                         bool workThread, std::unique_ptr<Connection>* connection)
{
    // Drops a Connection the caller still had in this pointer, which releases its server object
    // before the new one is requested. It also makes null the result of every failure below.
    connection->reset();
    try {
        std::unique_ptr<Connection> c(new Connection(serverInstance, clientIdentity));
        SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
        SODaSServer* server = nullptr;
        // sink is moved from here, so it must not be used after this line.
        HRESULT hr = entry->connect(serverInstance, clientIdentity, std::move(sink), c.get(), &server, workThread);
        if (FAILED(hr))
            return hr;
        SOCmnPointer<SODaSServer> held(server);
        // Has to happen before the Connection is handed out. m_link is written only here and is
        // not cleared later, not even by Release, so concurrent calls can read the pointer without
        // a lock.
        c->m_link = held->link();
        *connection = std::move(c);
        return S_OK;
    } catch (const SOCmnException&) {
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// An explicit Release beforehand is allowed: the link is still there and is simply asked a second
// time. The result is dropped, as a destructor has no way to report it.
Connection::~Connection()
{
    Release();
}

// detach() passes the temporary pointer's reference on to the caller, who has to give it back.
// Without it the reference would end with the statement, and the returned pointer could outlive
// the server object.
SODaSServer* Connection::serverObject() const
{
    if (!m_link)
        return nullptr;
    return m_link->get().detach();
}

// Keeps m_link in place, so that later calls still reach the link, find no server behind it and
// answer E_FAIL.
HRESULT Connection::Release()
{
    if (!m_link)
        return E_FAIL;
    // Released already (the client check found the client gone): returns once that release is done.
    return m_link->release() ? S_OK : E_FAIL;
}

// Runs f(server) on the live server object; out-of-memory becomes E_OUTOFMEMORY.
template <class F>
HRESULT Connection::call(F&& f)
{
    if (!m_link)
        return E_FAIL;
    // This pointer keeps the server object alive until f returns, even if the connection is
    // released on another thread meanwhile. It is declared outside the try block because the
    // handler below still reads the trace ID from it.
    SOCmnPointer<SODaSServer> server = m_link->get();
    if (!server)
        return E_FAIL; // released by the client check
    // Just two exception types are translated; any other one passes through to the caller of the
    // public method.
    try {
        return f(server.get());
    } catch (const SOCmnException& e) {
        SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_MEMORY, server->objectTraceId().c_str(), "%s", e.text().c_str());
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {
// The group with that handle, or E_INVALIDARG.
template <class F>
HRESULT withGroup(SODaSServer* server, DWORD serverGroup, F&& f)
{
    // The smart pointer holds the group while f runs, so a RemoveGroup on another thread cannot
    // destroy it in mid-call. f gets a raw pointer and must not keep it.
    SOCmnPointer<SODaSGroup> group(server->findGroup(serverGroup));
    if (!group)
        return E_INVALIDARG;
    return f(group.get());
}
} // namespace

HRESULT Connection::GetStatus(ServerStatus* status)
{
    return call([&](SODaSServer* s) { return s->getStatus(status); });
}

HRESULT Connection::AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate, DWORD clientGroup,
                             LONG timeBias, double percentDeadband, DWORD localeId, DWORD* serverGroup,
                             DWORD* revisedUpdateRate)
{
    return call([&](SODaSServer* s) {
        return s->addGroup(name, active, requestedUpdateRate, clientGroup, timeBias, percentDeadband, localeId,
                           serverGroup, revisedUpdateRate);
    });
}

HRESULT Connection::RemoveGroup(DWORD serverGroup, BOOL force)
{
    return call([&](SODaSServer* s) { return s->removeGroup(serverGroup, force); });
}

HRESULT Connection::GetGroupByName(const std::string& name, DWORD* serverGroup)
{
    return call([&](SODaSServer* s) { return s->getGroupByName(name, serverGroup); });
}

HRESULT Connection::GetErrorString(HRESULT error, DWORD localeId, std::string* text)
{
    return call([&](SODaSServer* s) { return s->getErrorString(error, localeId, text); });
}

HRESULT Connection::SetLocaleID(DWORD localeId)
{
    return call([&](SODaSServer* s) { return s->setLocaleID(localeId); });
}

// *localeId is written only when a live server object was found; with E_FAIL the caller's value
// stays as it was.
HRESULT Connection::GetLocaleID(DWORD* localeId)
{
    return call([&](SODaSServer* s) {
        *localeId = s->localeID();
        return S_OK;
    });
}

// The list is fixed and does not depend on the server object. It still goes through call, so that
// a released connection answers E_FAIL and a failed allocation while filling the vector becomes
// E_OUTOFMEMORY.
HRESULT Connection::QueryAvailableLocaleIDs(std::vector<DWORD>* localeIds)
{
    return call([&](SODaSServer*) {
        *localeIds = {SOCMN_LOCALE_SYSTEM_DEFAULT, SOCMN_LOCALE_USER_DEFAULT, SOCMN_LOCALE_NEUTRAL,
                      SOCMN_LOCALE_ENGLISH_US};
        return S_OK;
    });
}

HRESULT Connection::SetClientName(const std::string& name)
{
    return call([&](SODaSServer* s) { return s->setClientName(name); });
}

// The vendor filter is accepted for the interface's sake but not passed on, so it has no effect on
// the result.
HRESULT Connection::Browse(const std::string& itemId, const std::string& continuationPoint, DWORD maxElements,
                           DWORD browseFilter, const std::string& elementNameFilter, const std::string& /*vendorFilter*/,
                           BOOL returnAllProperties, BOOL returnPropertyValues, const std::vector<DWORD>& propertyIds,
                           BrowseResult* result)
{
    return call([&](SODaSServer* s) {
        return s->browse(itemId, continuationPoint, maxElements, browseFilter, elementNameFilter, returnAllProperties,
                         returnPropertyValues, propertyIds, result);
    });
}

// Takes no element limit and no continuation point, so the whole answer arrives in one vector.
HRESULT Connection::BrowseFlat(const std::string& itemId, const std::string& elementNameFilter,
                               std::vector<std::string>* itemIds)
{
    return call([&](SODaSServer* s) { return s->browseFlat(itemId, elementNameFilter, itemIds); });
}

HRESULT Connection::GetProperties(const std::vector<std::string>& itemIds, BOOL returnPropertyValues,
                                  const std::vector<DWORD>& propertyIds, std::vector<ItemProperties>* results)
{
    return call([&](SODaSServer* s) { return s->getProperties(itemIds, returnPropertyValues, propertyIds, results); });
}

HRESULT Connection::Read(const std::vector<std::string>& itemIds, const std::vector<DWORD>& maxAge,
                         std::vector<ItemValue>* values)
{
    return call([&](SODaSServer* s) { return s->read(itemIds, maxAge, values); });
}

// This overload takes item IDs and goes straight to the server object. The one that starts with a
// serverGroup takes server handles and looks up a group first.
HRESULT Connection::WriteVQT(const std::vector<std::string>& itemIds, const std::vector<ItemVQT>& vqts,
                             std::vector<HRESULT>* errors)
{
    return call([&](SODaSServer* s) { return s->writeVQT(itemIds, vqts, errors); });
}

// Expands to a whole return statement and picks up the parameter named serverGroup from the method
// around it, so each user must have one. expr sees the group as g and must yield an HRESULT. A
// released connection answers E_FAIL before the handle is looked at; an unknown handle then
// answers E_INVALIDARG.
#define OPCDA_GROUP_CALL(expr)                                                                   \
    return call([&](SODaSServer* s) { return withGroup(s, serverGroup, [&](SODaSGroup* g) { return expr; }); })

HRESULT Connection::GetState(DWORD serverGroup, GroupState* state)
{
    // The comma expression supplies S_OK as the result after getState has filled the state. The
    // extra parentheses are needed, as the preprocessor would otherwise see two macro arguments.
    OPCDA_GROUP_CALL((g->getState(state), S_OK));
}

HRESULT Connection::SetState(DWORD serverGroup, DWORD mask, DWORD requestedUpdateRate, BOOL active, LONG timeBias,
                             double percentDeadband, DWORD localeId, DWORD clientGroup, DWORD* revisedUpdateRate)
{
    OPCDA_GROUP_CALL(g->setState(mask, requestedUpdateRate, active, timeBias, percentDeadband, localeId, clientGroup,
                                 revisedUpdateRate));
}

HRESULT Connection::SetName(DWORD serverGroup, const std::string& name)
{
    OPCDA_GROUP_CALL(g->setName(name));
}

HRESULT Connection::AddItems(DWORD serverGroup, const std::vector<ItemDef>& items, std::vector<ItemResult>* results)
{
    OPCDA_GROUP_CALL(g->addItems(items, results));
}

// blobUpdate is not passed on, so both of its values give the same answer.
HRESULT Connection::ValidateItems(DWORD serverGroup, const std::vector<ItemDef>& items, BOOL /*blobUpdate*/,
                                  std::vector<ItemResult>* results)
{
    OPCDA_GROUP_CALL(g->validateItems(items, results));
}

HRESULT Connection::RemoveItems(DWORD serverGroup, const std::vector<DWORD>& serverHandles, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->removeItems(serverHandles, errors));
}

HRESULT Connection::SetActiveState(DWORD serverGroup, const std::vector<DWORD>& serverHandles, BOOL active,
                                   std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->setActiveState(serverHandles, active, errors));
}

HRESULT Connection::SetClientHandles(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                                     const std::vector<DWORD>& clientHandles, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->setClientHandles(serverHandles, clientHandles, errors));
}

HRESULT Connection::SetDatatypes(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                                 const std::vector<VARTYPE>& requestedDataTypes, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->setDatatypes(serverHandles, requestedDataTypes, errors));
}

HRESULT Connection::SyncRead(DWORD serverGroup, DWORD source, const std::vector<DWORD>& serverHandles,
                             std::vector<ItemValue>* values)
{
    // Checked before the connection and the group, so a wrong source answers E_INVALIDARG even
    // after Release.
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)
        return E_INVALIDARG;
    OPCDA_GROUP_CALL(g->syncRead(source, serverHandles, values));
}

// values and texts belong together: a VT_BSTR item carries an index into texts, not its own
// position. If only the first and third of three items are strings, their bits are 0 and 1.
HRESULT Connection::SyncReadBits(DWORD serverGroup, DWORD source, const std::vector<DWORD>& serverHandles,
                                 std::vector<ItemBits>* values, std::vector<std::string>* texts)
{
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)
        return E_INVALIDARG;
    OPCDA_GROUP_CALL(g->syncReadBits(source, serverHandles, values, texts));
}

HRESULT Connection::SyncWrite(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                              const std::vector<Variant>& values, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->syncWrite(serverHandles, values, errors));
}

HRESULT Connection::ReadMaxAge(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                               const std::vector<DWORD>& maxAge, std::vector<ItemValue>* values)
{
    OPCDA_GROUP_CALL(g->readMaxAge(serverHandles, maxAge, values));
}

HRESULT Connection::WriteVQT(DWORD serverGroup, const std::vector<DWORD>& serverHandles,
                             const std::vector<ItemVQT>& vqts, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->writeVQT(serverHandles, vqts, errors));
}

// The values come later through the sink's OnReadComplete, under the caller's transactionId.
// cancelId receives a separate number, which is the one Cancel takes.
HRESULT Connection::AsyncRead(DWORD serverGroup, DWORD transactionId, const std::vector<DWORD>& serverHandles,
                              DWORD* cancelId, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->asyncRead(transactionId, serverHandles, cancelId, errors));
}

HRESULT Connection::AsyncWrite(DWORD serverGroup, DWORD transactionId, const std::vector<DWORD>& serverHandles,
                               const std::vector<Variant>& values, DWORD* cancelId, std::vector<HRESULT>* errors)
{
    OPCDA_GROUP_CALL(g->asyncWrite(transactionId, serverHandles, values, cancelId, errors));
}

HRESULT Connection::Refresh(DWORD serverGroup, DWORD source, DWORD transactionId, DWORD* cancelId)
{
    OPCDA_GROUP_CALL(g->refresh(source, transactionId, cancelId));
}

HRESULT Connection::Cancel(DWORD serverGroup, DWORD cancelId)
{
    OPCDA_GROUP_CALL(g->cancel(cancelId));
}

HRESULT Connection::SetEnable(DWORD serverGroup, BOOL enable)
{
    OPCDA_GROUP_CALL(g->setEnable(enable));
}

HRESULT Connection::GetEnable(DWORD serverGroup, BOOL* enable)
{
    // Parenthesised for the same reason as in GetState: an assignment followed by S_OK as the
    // result.
    OPCDA_GROUP_CALL((*enable = g->isEnabled(), S_OK));
}

#undef OPCDA_GROUP_CALL

// Does not go through call, since the answer is a bool: false can mean a timeout or a connection
// already released. The local pointer keeps the server object alive for the whole wait.
bool Connection::WaitIdle(DWORD timeoutMs)
{
    if (!m_link)
        return false;
    SOCmnPointer<SODaSServer> server = m_link->get();
    return server && server->waitIdle(timeoutMs);
}

} // namespace opcda
