#include "kit/server.h"

#include "kit/pass_share.h"

#include <chrono>
#include <thread>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "kit/entry.h"
#include "kit/io.h"
#include "kit/worker.h"

namespace {

// How many items ahead a sync call asks for the lines of the items it will read or write.
constexpr size_t AHEAD = 8;

SOCmnPointer<SODaSEntry> entry()
{
    return SOCmnPointer<SODaSEntry>(SODaSEntry::singleton());
}

HRESULT batchResult(const std::vector<HRESULT>& errors)
{
    for (HRESULT e : errors)
        if (FAILED(e))
            return S_FALSE;
    return S_OK;
}

bool numeric(const Variant& v, double& d)
{
    Variant r;
    if (v.IsEmpty() || v.vt() == VT_BSTR || FAILED(v.ChangeTypeTo(r, VT_R8)))
        return false;
    d = r.dblVal();
    return true;
}

} // namespace

// Items.

SODaSItem::SODaSItem() = default;

SODaSItem::~SODaSItem()
{
    if (m_tag)
        m_tag->release();
}

DWORD SODaSItem::clientHandle() const { return m_clientHandle; }
VARTYPE SODaSItem::requestedType() const { return m_requestedType; }
BOOL SODaSItem::isActive() const { return m_active; }

SODaSItemTag* SODaSItem::itemTag() const
{
    if (m_tag)
        m_tag->addRef();
    return m_tag;
}

SOCmnText SODaSItem::itemId() const
{
    return m_tag ? m_tag->itemPath() : SOCmnText();
}

SODaSItemDefault::SODaSItemDefault() = default;
SODaSItemDefault::~SODaSItemDefault() = default;

// Groups.

SODaSGroup::SODaSGroup() = default;

SODaSGroup::~SODaSGroup()
{
    std::map<DWORD, SODaSItem*> items;
    std::shared_ptr<const CycleItems> cycleItems;
    {
        std::lock_guard lock(m_lock);
        items.swap(m_items);
        cycleItems.swap(m_cycleItems);
        m_cycleShare.reset();
    }
    if (m_confirmation)
        m_confirmation->live.store(false, std::memory_order_release);
    cycleItems.reset();
    for (auto& [h, item] : items)
        item->release();
}

SODaSGroupDefault::SODaSGroupDefault() = default;
SODaSGroupDefault::~SODaSGroupDefault() = default;

SODaSServer* SODaSGroup::server() const
{
    std::lock_guard lock(m_lock);
    if (m_server)
        m_server->addRef();
    return m_server;
}

void SODaSGroup::detachFromServer()
{
    std::lock_guard lock(m_lock);
    m_server = nullptr;
}

DWORD SODaSGroup::updateRate() const
{
    std::lock_guard lock(m_lock);
    return m_updateRate;
}

BOOL SODaSGroup::isActive() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

DWORD SODaSGroup::clientHandle() const
{
    std::lock_guard lock(m_lock);
    return m_clientHandle;
}

BOOL SODaSGroup::isEnabled() const
{
    std::lock_guard lock(m_lock);
    return m_enabled;
}

std::vector<SOCmnPointer<SODaSItem>> SODaSGroup::items() const
{
    std::vector<SOCmnPointer<SODaSItem>> out;
    std::lock_guard lock(m_lock);
    for (auto& [h, item] : m_items)
        out.push_back(SOCmnPointer<SODaSItem>::share(item));
    return out;
}

SOCmnPointer<SODaSItem> SODaSGroup::findItemNoLock(DWORD handle) const
{
    auto it = m_items.find(handle);
    return it == m_items.end() ? SOCmnPointer<SODaSItem>() : SOCmnPointer<SODaSItem>::share(it->second);
}

HRESULT SODaSGroup::changeUpdateRate(DWORD updateRate, DWORD* revisedUpdateRate)
{
    DWORD minimum = entry()->minimumUpdateRate();
    DWORD revised = std::max(updateRate, minimum);
    SOCmnPointer<SODaSServer> srv;
    {
        std::lock_guard lock(m_lock);
        m_updateRate = revised;
        m_nextDue = dueOnGrid(SOCmnGetClock()->tickMs(), revised); // the new rate starts now
        quietChangedNoLock();
        srv = SOCmnPointer<SODaSServer>::share(m_server);
    }
    if (srv)
        srv->wakeWork();
    if (revisedUpdateRate)
        *revisedUpdateRate = revised;
    return revised == updateRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT SODaSGroup::checkItemSpec(const char* itemId, const char* accessPath, VARTYPE requestedType,
                                  VARTYPE* nativeType, DWORD* accessRights, SODaSItemTag** tag)
{
    if (tag)
        *tag = nullptr;
    SOCmnPointer<SODaSServer> srv(server());
    if (!srv)
        return E_FAIL;
    SOCmnPointer<SODaSNameSpaceRoot> root(entry()->addressSpaceRoot(srv->serverInstance()));
    if (!root)
        return OPC_E_UNKNOWNITEMID;
    SODaSItemTag* found = nullptr;
    HRESULT hr = root->findTag(itemId, &found);
    if (FAILED(hr))
        return hr;
    SOCmnPointer<SODaSItemTag> t(found);
    if (accessPath && *accessPath)
        return OPC_E_UNKNOWNPATH; // the kit knows no access paths
    hr = SOCmnCheckType(t->canonicalType(), requestedType);
    if (FAILED(hr))
        return hr;
    if (nativeType)
        *nativeType = t->canonicalType();
    if (accessRights)
        *accessRights = t->accessRights();
    if (tag)
        *tag = t.detach();
    return S_OK;
}

void SODaSGroup::getState(opcda::GroupState* state) const
{
    std::lock_guard lock(m_lock);
    state->updateRate = m_updateRate;
    state->active = m_active;
    state->name = currentName();
    state->timeBias = m_timeBias;
    state->percentDeadband = m_deadband;
    state->localeId = m_locale;
    state->clientGroup = m_clientHandle;
    state->serverGroup = m_serverHandle;
}

HRESULT SODaSGroup::setState(DWORD mask, DWORD requestedUpdateRate, BOOL active, LONG timeBias,
                             double percentDeadband, DWORD localeId, DWORD clientGroup, DWORD* revisedUpdateRate)
{
    if ((mask & OPC_GROUPSTATE_DEADBAND) && (percentDeadband < 0 || percentDeadband > 100 || std::isnan(percentDeadband)))
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    if (mask & OPC_GROUPSTATE_UPDATERATE)
        hr = changeUpdateRate(requestedUpdateRate, nullptr);
    SOCmnPointer<SODaSServer> srv;
    {
        std::lock_guard lock(m_lock);
        if ((mask & OPC_GROUPSTATE_ACTIVE) && (active != FALSE) != m_active) {
            m_active = active != FALSE;
            if (m_active) {
                // Every active item reports its value again at the next update.
                for (auto& [h, item] : m_items)
                    item->m_sent = false;
                m_nextDue = dueOnGrid(SOCmnGetClock()->tickMs(), m_updateRate);
            }
        }
        if (mask & OPC_GROUPSTATE_TIMEBIAS)
            m_timeBias = timeBias;
        if (mask & OPC_GROUPSTATE_DEADBAND)
            m_deadband = percentDeadband;
        if (mask & OPC_GROUPSTATE_LOCALE)
            m_locale = localeId;
        // The comparison of every item may end otherwise now.
        if (mask & (OPC_GROUPSTATE_DEADBAND | OPC_GROUPSTATE_LOCALE)) {
            for (auto& [h, item] : m_items)
                item->m_seenVersion = 0;
        }
        if (mask & OPC_GROUPSTATE_CLIENTHANDLE)
            m_clientHandle = clientGroup;
        quietChangedNoLock();
        if (revisedUpdateRate)
            *revisedUpdateRate = m_updateRate;
        srv = SOCmnPointer<SODaSServer>::share(m_server);
    }
    if (srv)
        srv->wakeWork();
    return hr;
}

HRESULT SODaSGroup::setName(const std::string& name)
{
    if (name.empty())
        return E_INVALIDARG;
    SOCmnPointer<SODaSServer> srv(server());
    if (!srv)
        return E_FAIL;
    std::lock_guard lock(srv->m_lock);
    for (auto& [h, g] : srv->m_groups)
        if (g != this && g->currentName() == name)
            return OPC_E_DUPLICATENAME;
    assignName(name.c_str());
    return S_OK;
}

HRESULT SODaSGroup::addOrValidate(const std::vector<opcda::ItemDef>& defs, bool add,
                                  std::vector<opcda::ItemResult>* results)
{
    if (defs.empty())
        return E_INVALIDARG;
    SOCmnPointer<SODaSServer> srv(server());
    if (!srv)
        return E_FAIL;
    results->assign(defs.size(), {});
    std::vector<HRESULT> errors(defs.size(), S_OK);
    SOCmnPointer<SODaSCreator> creator;
    if (add)
        creator.reset(entry()->factory());
    std::vector<std::pair<size_t, SODaSItem*>> madeItems; // result index, item with its reference
    madeItems.reserve(defs.size());
    try {
        for (size_t i = 0; i < defs.size(); ++i) {
            const opcda::ItemDef& d = defs[i];
            opcda::ItemResult& r = (*results)[i];
            VARTYPE native = VT_EMPTY;
            DWORD rights = 0;
            SODaSItemTag* found = nullptr;
            HRESULT hr = checkItemSpec(d.itemId.c_str(), d.accessPath.c_str(), d.requestedDataType, &native, &rights,
                                       &found);
            SOCmnPointer<SODaSItemTag> tag(found);
            if (SUCCEEDED(hr) && !tag)
                hr = OPC_E_UNKNOWNITEMID;
            if (FAILED(hr)) {
                r.error = errors[i] = hr;
                continue;
            }
            r.canonicalDataType = native;
            r.accessRights = rights;
            if (!add)
                continue;
            SODaSItem* made = nullptr;
            try {
                made = creator ? creator->makeItem(this, tag.get()) : nullptr;
            } catch (const SOCmnException&) {
                made = nullptr;
            }
            if (!made) {
                r.error = errors[i] = E_OUTOFMEMORY;
                continue;
            }
            made->m_tag = tag.detach();
            made->m_clientHandle = d.clientHandle;
            made->m_requestedType = d.requestedDataType;
            made->m_active = d.active != FALSE;
            madeItems.emplace_back(i, made);
        }
    } catch (...) {
        for (auto& [i, made] : madeItems) // not published yet
            made->release();
        throw;
    }
    if (!madeItems.empty()) {
        // In one step: a cyclic pass sees all items of the call or none of them.
        std::lock_guard lock(m_lock);
        for (auto& [i, made] : madeItems) {
            made->m_serverHandle = m_nextItemHandle++;
            m_items[made->m_serverHandle] = made;
            (*results)[i].serverHandle = made->m_serverHandle;
        }
        m_cycleItemsStale = true;
    }
    if (add)
        srv->wakeWork();
    return batchResult(errors);
}

HRESULT SODaSGroup::addItems(const std::vector<opcda::ItemDef>& items, std::vector<opcda::ItemResult>* results)
{
    return addOrValidate(items, true, results);
}

HRESULT SODaSGroup::validateItems(const std::vector<opcda::ItemDef>& items, std::vector<opcda::ItemResult>* results)
{
    return addOrValidate(items, false, results);
}

HRESULT SODaSGroup::removeItems(const std::vector<DWORD>& handles, std::vector<HRESULT>* errors)
{
    if (handles.empty())
        return E_INVALIDARG;
    errors->assign(handles.size(), S_OK);
    std::vector<SODaSItem*> removed;
    {
        std::lock_guard lock(m_lock);
        for (size_t i = 0; i < handles.size(); ++i) {
            auto it = m_items.find(handles[i]);
            if (it == m_items.end()) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            removed.push_back(it->second);
            m_items.erase(it);
        }
        if (!removed.empty())
            rebuildCycleItemsNoLock();
    }
    // A cyclic pass running now may still hold some of them: it lets go first, so that the
    // items' destructors run here, outside the lock.
    bool held = false;
    for (SODaSItem* item : removed)
        held = held || item->refCount() > 1;
    if (held) {
        SOCmnPointer<SODaSServer> srv(server());
        if (srv)
            srv->waitWorkLetGo();
    }
    for (SODaSItem* item : removed)
        item->release();
    return batchResult(*errors);
}

HRESULT SODaSGroup::setActiveState(const std::vector<DWORD>& handles, BOOL active, std::vector<HRESULT>* errors)
{
    if (handles.empty())
        return E_INVALIDARG;
    errors->assign(handles.size(), S_OK);
    SOCmnPointer<SODaSServer> srv;
    {
        std::lock_guard lock(m_lock);
        for (size_t i = 0; i < handles.size(); ++i) {
            auto it = m_items.find(handles[i]);
            if (it == m_items.end()) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            SODaSItem* item = it->second;
            if (active && !item->m_active)
                item->m_sent = false; // its value goes out at the next update
            item->m_active = active != FALSE;
        }
        quietChangedNoLock();
        srv = SOCmnPointer<SODaSServer>::share(m_server);
    }
    if (srv)
        srv->wakeWork();
    return batchResult(*errors);
}

HRESULT SODaSGroup::setClientHandles(const std::vector<DWORD>& handles, const std::vector<DWORD>& clientHandles,
                                     std::vector<HRESULT>* errors)
{
    if (handles.empty() || handles.size() != clientHandles.size())
        return E_INVALIDARG;
    errors->assign(handles.size(), S_OK);
    std::lock_guard lock(m_lock);
    for (size_t i = 0; i < handles.size(); ++i) {
        auto it = m_items.find(handles[i]);
        if (it == m_items.end())
            (*errors)[i] = OPC_E_INVALIDHANDLE;
        else
            it->second->m_clientHandle = clientHandles[i];
    }
    return batchResult(*errors);
}

HRESULT SODaSGroup::setDatatypes(const std::vector<DWORD>& handles, const std::vector<VARTYPE>& types,
                                 std::vector<HRESULT>* errors)
{
    if (handles.empty() || handles.size() != types.size())
        return E_INVALIDARG;
    errors->assign(handles.size(), S_OK);
    std::lock_guard lock(m_lock);
    for (size_t i = 0; i < handles.size(); ++i) {
        auto it = m_items.find(handles[i]);
        if (it == m_items.end()) {
            (*errors)[i] = OPC_E_INVALIDHANDLE;
            continue;
        }
        HRESULT hr = SOCmnCheckType(it->second->m_tag->canonicalType(), types[i]);
        if (FAILED(hr)) {
            (*errors)[i] = hr;
            continue;
        }
        it->second->m_requestedType = types[i];
        it->second->m_sent = false;
    }
    quietChangedNoLock();
    return batchResult(*errors);
}

// What an I/O call needs of one item, taken under the group's lock.
struct SODaSGroup::Snapshot {
    SOCmnPointer<SODaSItem> item;
    SODaSItemTag* tag = nullptr; // held through item, or through heldTag
    // Queued jobs hold the tag, not the item: an item the client removes meanwhile goes on
    // the client's thread.
    SOCmnPointer<SODaSItemTag> heldTag;
    DWORD clientHandle = 0;
    VARTYPE requestedType = VT_EMPTY;
    bool active = false;
    HRESULT error = S_OK;

    // Takes item under the group's lock. queued: the snapshot holds the tag, not the item.
    static Snapshot takeNoLock(SODaSItem* item, bool queued)
    {
        Snapshot s;
        if (queued)
            s.heldTag = SOCmnPointer<SODaSItemTag>::share(item->m_tag);
        else
            s.item = SOCmnPointer<SODaSItem>::share(item);
        s.tag = item->m_tag;
        s.clientHandle = item->m_clientHandle;
        s.requestedType = item->m_requestedType;
        s.active = item->m_active;
        return s;
    }

    // Takes item under the group's lock for a sync call that holds the group's item list
    // (which keeps the item alive): no count change.
    static Snapshot takeListedNoLock(SODaSItem* item)
    {
        Snapshot s;
        s.tag = item->m_tag;
        s.clientHandle = item->m_clientHandle;
        s.requestedType = item->m_requestedType;
        s.active = item->m_active;
        return s;
    }

    // The entry of handle in the group's item list (in handle order, the same items as
    // m_items), or null. next: where to look first, moved on past a find; a client mostly asks
    // for its items in the order it added them, so the look-up seldom walks.
    static const CycleEntry* findListed(const CycleItems& list, DWORD handle, size_t& next)
    {
        if (next < list.size() && list[next].item->m_serverHandle == handle)
            return &list[next++];
        auto it = std::lower_bound(list.begin(), list.end(), handle, [](const CycleEntry& e, DWORD h) {
            return e.item->m_serverHandle < h;
        });
        if (it == list.end() || it->item->m_serverHandle != handle)
            return nullptr;
        next = static_cast<size_t>(it - list.begin()) + 1;
        return &*it;
    }

    // Asks ahead for the lines a sync read or write of an entry looks at: the item, the tag's
    // request fields and the cache past its pass line (only a hint; a wrong guess costs a load).
    static void askAhead(const CycleEntry& e)
    {
        __builtin_prefetch(e.tag->requestLine());
        const char* line = static_cast<const char*>(e.cache->cycleLine()) + 64;
        const char* end = reinterpret_cast<const char*>(e.cache) + sizeof(SODaSCache);
        for (; line < end; line += 64)
            __builtin_prefetch(line);
    }

    // The same for a read: the tag's request fields and the line of the cache's lock-free copy
    // (a read of a number looks at nothing else).
    static void askAheadToRead(const CycleEntry& e)
    {
        __builtin_prefetch(e.tag->requestLine());
        __builtin_prefetch(e.cache->readLine());
    }

    // Takes the item of each handle of a sync call from the group's item list under the group's
    // lock: snap[i] and entries[i] for a known handle, OPC_E_INVALIDHANDLE in snap[i] else.
    static void takeHandlesNoLock(const CycleItems& listed, const std::vector<DWORD>& handles,
                                  std::vector<Snapshot>& snap, std::vector<const CycleEntry*>& entries)
    {
        size_t next = 0;
        for (size_t i = 0; i < handles.size(); ++i) {
            const CycleEntry* e = findListed(listed, handles[i], next);
            if (e == nullptr) {
                snap[i].error = OPC_E_INVALIDHANDLE;
                continue;
            }
            if (next + AHEAD < listed.size())
                __builtin_prefetch(listed[next + AHEAD].item.get());
            entries[i] = e;
            snap[i] = takeListedNoLock(e->item.get());
        }
    }

    // Asks ahead for the entries from..from+count-1 that exist (null: an unknown handle).
    // toRead: only what a read looks at.
    static void askAheadFrom(const std::vector<const CycleEntry*>& entries, size_t from, size_t count,
                             bool toRead = false)
    {
        for (size_t i = from; i < from + count && i < entries.size(); ++i)
            if (entries[i] != nullptr)
                toRead ? askAheadToRead(*entries[i]) : askAhead(*entries[i]);
    }

    // Reads every snapshot for a read or refresh callback; values gets what was read.
    static std::vector<opcda::CallbackItem> readForCallback(const std::vector<Snapshot>& snap, bool device,
                                                            LCID locale, std::vector<opcda::ItemValue>& values,
                                                            HRESULT& masterQuality, HRESULT& masterError)
    {
        SOCmnTransaction transaction;
        std::lock_guard requests(transaction.requestListLock);
        std::vector<opcda::CallbackItem> items(snap.size());
        values.assign(snap.size(), {});
        masterError = masterQuality = S_OK;
        for (size_t i = 0; i < snap.size(); ++i) {
            SOCmnReadTagNoLock(transaction, snap[i].tag, device, snap[i].requestedType, locale, values[i]);
            items[i] = {snap[i].clientHandle, values[i].value, values[i].timeStamp, values[i].quality, values[i].error};
            if (FAILED(values[i].error))
                masterError = S_FALSE;
            if (!OPCQualityIsGood(values[i].quality))
                masterQuality = S_FALSE;
        }
        return items;
    }
};

HRESULT SODaSGroup::syncRead(DWORD source, const std::vector<DWORD>& handles, std::vector<opcda::ItemValue>* values)
{
    return readMaxAge(handles, std::vector<DWORD>(handles.size(), source == OPC_DS_DEVICE ? 0u : 0xFFFFFFFFu),
                      values);
}

HRESULT SODaSGroup::readMaxAge(const std::vector<DWORD>& handles, const std::vector<DWORD>& maxAge,
                               std::vector<opcda::ItemValue>* values)
{
    if (handles.empty() || handles.size() != maxAge.size())
        return E_INVALIDARG;
    values->resize(handles.size());
    std::vector<Snapshot> snap(handles.size());
    // The item list's entry of each snapshot (null for an unknown handle).
    std::vector<const CycleEntry*> entries(handles.size(), nullptr);
    std::shared_ptr<const CycleItems> listed; // keeps every item of the call alive
    bool groupActive;
    LCID locale;
    {
        std::lock_guard lock(m_lock);
        groupActive = m_active;
        locale = m_locale;
        listed = listedItemsNoLock();
        Snapshot::takeHandlesNoLock(*listed, handles, snap, entries);
    }
    SOCmnTransaction transaction;
    std::lock_guard requests(transaction.requestListLock);
    ULONGLONG now = SOCmnGetClock()->fileTimeNow();
    std::vector<HRESULT> errors(handles.size(), S_OK);
    Snapshot::askAheadFrom(entries, 0, AHEAD, true);
    for (size_t i = 0; i < handles.size(); ++i) {
        Snapshot::askAheadFrom(entries, i + AHEAD, 1, true);
        opcda::ItemValue& v = (*values)[i];
        if (FAILED(snap[i].error)) {
            v = opcda::ItemValue{};
            v.error = errors[i] = snap[i].error;
            continue;
        }
        bool device = SOCmnMaxAgeWantsDevice(snap[i].tag, maxAge[i], now);
        SOCmnReadTagNoLock(transaction, snap[i].tag, device, snap[i].requestedType, locale, v);
        // A cache read of an inactive item or group is out of service.
        if (!device && maxAge[i] == 0xFFFFFFFFu && (!groupActive || !snap[i].active) && SUCCEEDED(v.error))
            v.quality = OPC_QUALITY_OUT_OF_SERVICE;
        errors[i] = v.error;
    }
    return batchResult(errors);
}

HRESULT SODaSGroup::syncReadBits(DWORD source, const std::vector<DWORD>& handles,
                                 std::vector<opcda::ItemBits>* values, std::vector<std::string>* texts)
{
    // readMaxAge of a sync read, item for item: a number read from the cache goes straight
    // into its bits; any other item (text, converted, a device read, an error) is read the
    // usual way and then turned into bits.
    if (handles.empty())
        return E_INVALIDARG;
    const bool device = source == OPC_DS_DEVICE;
    values->assign(handles.size(), opcda::ItemBits{});
    texts->clear();
    // What the read needs of each item, taken under the group's lock (entry null: an unknown
    // handle); the list holds the items.
    struct Taken {
        const CycleEntry* entry;
        VARTYPE requestedType;
        bool active;
    };
    std::vector<Taken> taken(handles.size());
    std::shared_ptr<const CycleItems> listed; // keeps every item of the call alive
    bool groupActive;
    LCID locale;
    {
        std::lock_guard lock(m_lock);
        groupActive = m_active;
        locale = m_locale;
        listed = listedItemsNoLock();
        size_t next = 0;
        for (size_t i = 0; i < handles.size(); ++i) {
            const CycleEntry* e = Snapshot::findListed(*listed, handles[i], next);
            if (next + AHEAD < listed->size())
                __builtin_prefetch((*listed)[next + AHEAD].item.get());
            if (e == nullptr) {
                taken[i] = Taken{nullptr, VT_EMPTY, false};
                continue;
            }
            // The cache's line is asked for now: it has arrived by the time the read comes to it.
            __builtin_prefetch(e->cache->readLine());
            taken[i] = Taken{e, e->item->m_requestedType, e->item->m_active};
        }
    }
    SOCmnTransaction transaction;
    std::lock_guard requests(transaction.requestListLock);
    bool failed = false;
    opcda::ItemValue v;
    for (size_t i = 0; i < handles.size(); ++i) {
        opcda::ItemBits& b = (*values)[i];
        const Taken& t = taken[i];
        if (t.entry == nullptr) {
            b.error = OPC_E_INVALIDHANDLE;
            failed = true;
            continue;
        }
        if (device || !SOCmnReadCachedBits(t.entry->cache, t.requestedType, b)) {
            SOCmnReadTagNoLock(transaction, t.entry->tag, device, t.requestedType, locale, v);
            b.vt = v.value.vt();
            b.bits = opcda::ValueBits(v.value, texts->size());
            if (b.vt == VT_BSTR)
                texts->push_back(v.value.bstrVal());
            b.timeStamp = v.timeStamp;
            b.quality = v.quality;
            b.error = v.error;
        }
        // A cache read of an inactive item or group is out of service.
        if (!device && (!groupActive || !t.active) && SUCCEEDED(b.error))
            b.quality = OPC_QUALITY_OUT_OF_SERVICE;
        failed = failed || FAILED(b.error);
    }
    return failed ? S_FALSE : S_OK;
}

HRESULT SODaSGroup::syncWrite(const std::vector<DWORD>& handles, const std::vector<Variant>& values,
                              std::vector<HRESULT>* errors)
{
    std::vector<opcda::ItemVQT> vqts(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        vqts[i].value = values[i];
    return writeVQT(handles, vqts, errors);
}

HRESULT SODaSGroup::writeVQT(const std::vector<DWORD>& handles, const std::vector<opcda::ItemVQT>& vqts,
                             std::vector<HRESULT>* errors)
{
    if (handles.empty() || handles.size() != vqts.size())
        return E_INVALIDARG;
    errors->assign(handles.size(), S_OK);
    std::vector<Snapshot> snap(handles.size());
    std::vector<const CycleEntry*> entries(handles.size(), nullptr);
    std::shared_ptr<const CycleItems> listed; // keeps every item of the call alive
    LCID locale;
    {
        std::lock_guard lock(m_lock);
        locale = m_locale;
        listed = listedItemsNoLock();
        Snapshot::takeHandlesNoLock(*listed, handles, snap, entries);
    }
    SOCmnTransaction transaction;
    {
        std::lock_guard requests(transaction.requestListLock);
        // The items land together (see SOCmnWriteCall).
        SOCmnWriteCall call(transaction, locale);
        call.reserve(handles.size());
        Snapshot::askAheadFrom(entries, 0, AHEAD);
        for (size_t i = 0; i < handles.size(); ++i) {
            Snapshot::askAheadFrom(entries, i + AHEAD, 1);
            if (FAILED(snap[i].error)) {
                (*errors)[i] = snap[i].error;
                continue;
            }
            (*errors)[i] = call.write(i, snap[i].tag, vqts[i].value, &vqts[i]);
        }
        for (const auto& refused : call.finish())
            (*errors)[refused.item] = refused.error;
    }
    return batchResult(*errors);
}

HRESULT SODaSGroup::callbackServer(SOCmnPointer<SODaSServer>& srv) const
{
    srv.reset(server());
    if (!srv)
        return E_FAIL;
    if (!srv->sink())
        return CONNECT_E_NOCONNECTION;
    return S_OK;
}

HRESULT SODaSGroup::asyncRead(DWORD transactionId, const std::vector<DWORD>& handles, DWORD* cancelId,
                              std::vector<HRESULT>* errors)
{
    if (handles.empty())
        return E_INVALIDARG;
    SOCmnPointer<SODaSServer> srv;
    if (HRESULT hr = callbackServer(srv); FAILED(hr))
        return hr;
    errors->assign(handles.size(), S_OK);
    auto snap = std::make_shared<std::vector<Snapshot>>();
    DWORD clientGroup;
    LCID locale;
    {
        std::lock_guard lock(m_lock);
        clientGroup = m_clientHandle;
        locale = m_locale;
        for (size_t i = 0; i < handles.size(); ++i) {
            auto it = m_items.find(handles[i]);
            if (it == m_items.end()) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            snap->push_back(Snapshot::takeNoLock(it->second, true));
        }
    }
    if (snap->empty())
        return S_FALSE;
    const size_t count = snap->size();
    DWORD id = 0;
    if (!srv->addPending({m_serverHandle, transactionId, clientGroup}, count, &id))
        return E_OUTOFMEMORY;
    *cancelId = id;
    // The job holds no group or item: what the client removes goes on the client's thread.
    DWORD group = m_serverHandle;
    SODaSServer* s = srv.get();
    srv->postWork([s, group, snap, id, count, transactionId, clientGroup, locale] {
        if (!s->startPending(id, count))
            return;
        std::vector<opcda::ItemValue> values;
        HRESULT masterError, masterQuality;
        auto items = Snapshot::readForCallback(*snap, true, locale, values, masterQuality, masterError);
        if (auto sink = s->sink())
            sink->OnReadComplete(group, transactionId, clientGroup, masterQuality, masterError, items);
    });
    return batchResult(*errors);
}

HRESULT SODaSGroup::asyncWrite(DWORD transactionId, const std::vector<DWORD>& handles,
                               const std::vector<Variant>& values, DWORD* cancelId, std::vector<HRESULT>* errors)
{
    if (handles.empty() || handles.size() != values.size())
        return E_INVALIDARG;
    SOCmnPointer<SODaSServer> srv;
    if (HRESULT hr = callbackServer(srv); FAILED(hr))
        return hr;
    errors->assign(handles.size(), S_OK);
    auto snap = std::make_shared<std::vector<std::pair<Snapshot, Variant>>>();
    DWORD clientGroup;
    LCID locale;
    {
        std::lock_guard lock(m_lock);
        clientGroup = m_clientHandle;
        locale = m_locale;
        for (size_t i = 0; i < handles.size(); ++i) {
            auto it = m_items.find(handles[i]);
            if (it == m_items.end()) {
                (*errors)[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            Snapshot s = Snapshot::takeNoLock(it->second, true);
            // A read-only item is refused at once, before any handler.
            if (!(s.tag->accessRights() & OPC_WRITEABLE)) {
                (*errors)[i] = OPC_E_BADRIGHTS;
                continue;
            }
            snap->emplace_back(std::move(s), values[i]);
        }
    }
    if (snap->empty())
        return S_FALSE;
    const size_t count = snap->size();
    DWORD id = 0;
    if (!srv->addPending({m_serverHandle, transactionId, clientGroup}, count, &id))
        return E_OUTOFMEMORY;
    *cancelId = id;
    // The job holds no group or item: what the client removes goes on the client's thread.
    DWORD group = m_serverHandle;
    SODaSServer* s = srv.get();
    srv->postWork([s, group, snap, id, count, transactionId, clientGroup, locale] {
        if (!s->startPending(id, count))
            return;
        SOCmnTransaction transaction;
        std::vector<opcda::WriteCompleteItem> items(snap->size());
        HRESULT masterError = S_OK;
        {
            std::lock_guard requests(transaction.requestListLock);
            SOCmnWriteCall call(transaction, locale);
            for (size_t i = 0; i < snap->size(); ++i) {
                HRESULT hr = call.write(i, (*snap)[i].first.tag, (*snap)[i].second, nullptr);
                items[i] = {(*snap)[i].first.clientHandle, hr};
                if (FAILED(hr))
                    masterError = S_FALSE;
            }
            for (const auto& refused : call.finish()) {
                items[refused.item].error = refused.error;
                masterError = S_FALSE;
            }
        }
        if (auto sink = s->sink())
            sink->OnWriteComplete(group, transactionId, clientGroup, masterError, items);
    });
    return batchResult(*errors);
}

HRESULT SODaSGroup::refresh(DWORD source, DWORD transactionId, DWORD* cancelId)
{
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)
        return E_INVALIDARG;
    SOCmnPointer<SODaSServer> srv;
    if (HRESULT hr = callbackServer(srv); FAILED(hr))
        return hr;
    DWORD clientGroup;
    size_t count = 0; // the active items
    {
        std::lock_guard lock(m_lock);
        if (!m_active)
            return E_FAIL;
        // The group's item list holds the items of m_items side by side: their lines are asked
        // for ahead (a walk of the map would wait for each node and then each item).
        const std::shared_ptr<const CycleItems> listed = listedItemsNoLock();
        const CycleItems& list = *listed;
        for (size_t i = 0; i < list.size(); ++i) {
            if (i + AHEAD < list.size())
                __builtin_prefetch(list[i + AHEAD].item.get());
            count += list[i].item->m_active.load(std::memory_order_relaxed) ? 1 : 0;
        }
        if (count == 0)
            return E_FAIL;
        clientGroup = m_clientHandle;
    }
    DWORD id = 0;
    if (!srv->addPending({m_serverHandle, transactionId, clientGroup}, count, &id))
        return E_OUTOFMEMORY;
    *cancelId = id;
    DWORD group = m_serverHandle;
    SODaSServer* s = srv.get();
    srv->postWork([s, group, id, count, source, transactionId] {
        if (!s->startPending(id, count))
            return;
        // Looked up when it runs: a removed group is not refreshed.
        SOCmnPointer<SODaSGroup> self(s->findGroup(group));
        if (!self)
            return;
        // The group's item list keeps the items alive for the job (no count per item).
        std::shared_ptr<const CycleItems> listed;
        std::vector<const CycleEntry*> active;
        std::vector<Snapshot> snap;
        DWORD clientGroup;
        LCID locale;
        {
            std::lock_guard lock(self->m_lock);
            clientGroup = self->m_clientHandle;
            locale = self->m_locale;
            listed = self->listedItemsNoLock();
            active.reserve(listed->size());
            snap.reserve(listed->size());
            const CycleItems& list = *listed;
            for (size_t i = 0; i < list.size(); ++i) {
                if (i + AHEAD < list.size())
                    __builtin_prefetch(list[i + AHEAD].item.get());
                const CycleEntry& e = list[i];
                if (!e.item->m_active.load(std::memory_order_relaxed))
                    continue;
                active.push_back(&e);
                snap.push_back(Snapshot::takeListedNoLock(e.item.get()));
            }
        }
        std::vector<opcda::ItemValue> values(snap.size());
        HRESULT masterError = S_OK, masterQuality = S_OK;
        {
            SOCmnTransaction transaction;
            std::lock_guard requests(transaction.requestListLock);
            const bool device = source == OPC_DS_DEVICE;
            Snapshot::askAheadFrom(active, 0, AHEAD, true);
            for (size_t i = 0; i < snap.size(); ++i) {
                Snapshot::askAheadFrom(active, i + AHEAD, 1, true);
                SOCmnReadTagNoLock(transaction, snap[i].tag, device, snap[i].requestedType, locale, values[i]);
                if (FAILED(values[i].error))
                    masterError = S_FALSE;
                if (!OPCQualityIsGood(values[i].quality))
                    masterQuality = S_FALSE;
            }
        }
        {
            // What a refresh sent counts as sent for the cyclic updates. Under the group's lock;
            // the passes that look without it need no order among these (relaxed stores, which
            // leave the items' misses to overlap).
            std::lock_guard lock(self->m_lock);
            for (size_t i = 0; i < snap.size(); ++i) {
                if (i + AHEAD < snap.size())
                    __builtin_prefetch(active[i + AHEAD]->item.get(), 1);
                SODaSItem* item = active[i]->item.get();
                item->m_sent.store(true, std::memory_order_relaxed);
                item->m_seenVersion.store(0, std::memory_order_relaxed);
                item->m_lastValue = values[i].value;
                item->m_lastQuality = values[i].quality;
            }
            self->quietChangedNoLock();
        }
        // The values move into the callback.
        std::vector<opcda::CallbackItem> items(snap.size());
        for (size_t i = 0; i < snap.size(); ++i)
            items[i] = {snap[i].clientHandle, std::move(values[i].value), values[i].timeStamp, values[i].quality,
                        values[i].error};
        if (auto sink = s->sink())
            sink->OnDataChange(self->serverHandle(), transactionId, clientGroup, masterQuality, masterError, items);
    });
    return S_OK;
}

HRESULT SODaSGroup::cancel(DWORD cancelId)
{
    SOCmnPointer<SODaSServer> srv(server());
    if (!srv)
        return E_FAIL;
    SODaSServer::Pending p;
    {
        std::lock_guard lock(srv->m_lock);
        auto it = srv->m_pending.find(cancelId);
        if (it == srv->m_pending.end() || it->second.serverGroup != m_serverHandle)
            return E_FAIL; // unknown, done or already running
        p = it->second;
        srv->m_pending.erase(it);
    }
    SODaSServer* s = srv.get();
    DWORD group = m_serverHandle;
    srv->postWork([s, p, group] {
        if (auto sink = s->sink())
            sink->OnCancelComplete(group, p.transactionId, p.clientGroup);
    });
    return S_OK;
}

HRESULT SODaSGroup::setEnable(BOOL enable)
{
    SOCmnPointer<SODaSServer> srv;
    if (HRESULT hr = callbackServer(srv); FAILED(hr))
        return hr;
    {
        std::lock_guard lock(m_lock);
        if (enable && !m_enabled) {
            for (auto& [h, item] : m_items)
                item->m_sent = false;
            m_nextDue = dueOnGrid(SOCmnGetClock()->tickMs(), m_updateRate);
        }
        m_enabled = enable != FALSE;
        quietChangedNoLock();
    }
    srv->wakeWork();
    return S_OK;
}

std::shared_ptr<const SODaSGroup::CycleItems> SODaSGroup::listedItemsNoLock()
{
    if (m_cycleItemsStale)
        rebuildCycleItemsNoLock();
    return m_cycleItems;
}

void SODaSGroup::rebuildCycleItemsNoLock()
{
    auto list = std::make_shared<CycleItems>();
    list->reserve(m_items.size());
    std::vector<const SODaSItemTag*> tags;
    tags.reserve(m_items.size());
    for (auto& [h, item] : m_items) {
        list->push_back({SOCmnPointer<SODaSItem>::share(item), item->m_tag, item->m_tag->heldCache()});
        tags.push_back(item->m_tag);
    }
    // Groups (of any client) whose lists name the same tags in the same order share the
    // answers of a slot's reads.
    m_cycleShare = SODaSPassShare::of(tags);
    m_shareMember = m_cycleShare ? m_cycleShare->join() : 0;
    // The old list's references are never the last: m_items or the remover still holds each.
    m_cycleItems = std::move(list);
    m_cycleItemsStale = false;
    quietChangedNoLock();
}

ULONGLONG SODaSGroup::cycle(ULONGLONG now, ULONGLONG pass, DWORD halfSlot)
{
    std::shared_ptr<const CycleItems> list;
    std::shared_ptr<SODaSPassShare> share;
    uint32_t member = 0;
    DWORD clientGroup;
    LCID locale;
    ULONGLONG next;
    ULONGLONG epoch;
    {
        std::lock_guard lock(m_lock);
        if (!m_active || !m_enabled || !m_server)
            return ~0ULL;
        // A new, re-activated or re-rated group has its first update at the next point of
        // its rate's grid.
        if (m_nextDue == 0) {
            m_nextDue = dueOnGrid(now, m_updateRate, gridOffsetNoLock(halfSlot));
            return m_nextDue;
        }
        if (now < m_nextDue)
            return m_nextDue;
        // Due: the next update at the next point of the grid; a late cycle does not pile up.
        // (A group that has just become large moves to its grid: one interval shorter.)
        m_nextDue = dueOnGrid(now, m_updateRate, gridOffsetNoLock(halfSlot));
        next = m_nextDue;
        clientGroup = m_clientHandle;
        locale = m_locale;
        if (m_cycleItemsStale)
            rebuildCycleItemsNoLock();
        list = m_cycleItems;
        share = m_cycleShare;
        member = m_shareMember;
        epoch = m_quietEpoch;
    }
    if (!list || list->empty())
        return next;
    // Before the pass looks at any cache: its back-end's instant (see passBegins).
    list->front().tag->passBegins(pass);
    if (passQuietly(*list, pass, epoch))
        return next;
    // The list holds the items and they hold their tags; handles, types and the active state
    // are atomic, so the reads need no lock.
    const size_t n = list->size();
    const CycleEntry* entries = list->data();
    SOCmnTransaction transaction;
    // The pass's device reads see each back-end as it was at the pass's first read of it.
    transaction.cyclePass = pass;
    // The items to compare, each with the value its read left (values, in the same order),
    // the forced count and the cache version of that value (0: read by the request road).
    // The vectors are the group's, kept from pass to pass (only this work thread runs them).
    std::vector<PassCandidate>& candidates = m_passCandidates;
    std::vector<opcda::ItemValue>& values = m_passValues;
    candidates.clear();
    values.clear();
    if (candidates.capacity() < n) {
        candidates.reserve(n);
        values.reserve(n);
    }
    ULONGLONG stamp = 0; // the pass's time, for reads that the generation spares
    // The pass is bound by memory, not by work: the objects of the items a few places on are
    // asked for ahead.
    // The clients' passes of a slot start their walks at different places of their lists
    // (see walkStart), so that each reads its own share of the tags first and takes the
    // others' reads afterwards instead of meeting them on the same tags; the update keeps
    // the order of the items. With a shared list the walk goes by whole chunks and begins at
    // the list's own place in the share (see SODaSPassShare::firstChunk).
    // A share that only this group holds (the group's and this pass's references) has nobody
    // to answer: the pass walks as a list of its own.
    SODaSPassShare* shared = share.use_count() > 2 ? share.get() : nullptr;
    const size_t chunks = shared != nullptr ? shared->chunks() : 0;
    const size_t start = shared != nullptr ? shared->firstChunk(member) * SODaSPassShare::CHUNK : walkStart(pass, n);
    constexpr size_t AHEAD = 12;
    auto ahead = [entries, n](size_t i, bool line) {
        if (i >= n)
            i -= n;
        // An item's cyclic state spans two lines.
        __builtin_prefetch(entries[i].item.get());
        __builtin_prefetch(reinterpret_cast<const char*>(entries[i].item.get()) + 64);
        if (line)
            __builtin_prefetch(entries[i].cache->cycleLine());
    };
    for (size_t j = 0; j < std::min(n, AHEAD); ++j)
        ahead(start + j, true);
    // A tag that another client's pass claimed in this slot but has not read yet is left for
    // the end of the walk (its place in the update kept) rather than waited for: the clients'
    // passes of one slot then share the reads instead of queueing behind one reader. The same
    // for a chunk of a shared list that another pass is answering.
    std::vector<uint32_t>& deferred = m_passDeferred;
    deferred.clear();
    m_passDeferredChunks.clear();
    // The comparison with what the client was last sent (under the group lock) follows the
    // walk chunk by chunk, while the items' lines are still at hand; places left for the end
    // are compared there. The update is put together in item order at the end.
    bool anyToCompare = false;
    HRESULT masterError = S_OK, masterQuality = S_OK;
    double deadband = 0;
    auto compareOneNoLock = [&](size_t k) {
        PassCandidate& p = candidates[k];
        if (p.state != PassCandidate::OPEN)
            return;
        anyToCompare = true;
        p.state = PassCandidate::SILENT;
        SODaSItem* item = entries[p.index].item.get();
        if (!item->m_active.load(std::memory_order_relaxed))
            return;
        if (p.version != 0 && item->m_sent.load(std::memory_order_relaxed) &&
            p.forced == item->m_lastForced.load(std::memory_order_relaxed) &&
            p.version == item->m_seenVersion.load(std::memory_order_relaxed))
            return;
        // Relaxed stores: written under the lock, and read without it only by this work
        // thread's passes (which look again under the lock); a full barrier per field and
        // item would cost more than the comparison.
        item->m_seenVersion.store(p.version, std::memory_order_relaxed);
        opcda::ItemValue& v = values[k];
        bool report = !item->m_sent.load(std::memory_order_relaxed) || item->m_lastQuality != v.quality ||
                      p.forced != item->m_lastForced.load(std::memory_order_relaxed);
        if (!report && !(item->m_lastValue == v.value)) {
            double lo, hi, x, y;
            if (deadband > 0 && item->m_tag->euRange(lo, hi) && numeric(item->m_lastValue, x) && numeric(v.value, y))
                report = std::fabs(y - x) > deadband / 100.0 * (hi - lo);
            else
                report = true;
        }
        if (!report)
            return;
        item->m_sent.store(true, std::memory_order_relaxed);
        item->m_lastValue = v.value;
        item->m_lastQuality = v.quality;
        item->m_lastForced.store(p.forced, std::memory_order_relaxed);
        if (FAILED(v.error))
            masterError = S_FALSE;
        if (!OPCQualityIsGood(v.quality))
            masterQuality = S_FALSE;
        p.clientHandle = item->m_clientHandle.load(std::memory_order_relaxed);
        p.state = PassCandidate::REPORT;
    };
    size_t compared = 0; // the places before it were compared (unless left for the end)
    auto compareUpToHere = [&] {
        bool open = false;
        for (size_t k = compared; k < candidates.size() && !open; ++k)
            open = candidates[k].state == PassCandidate::OPEN;
        if (open) {
            std::lock_guard lock(m_lock);
            deadband = m_deadband;
            for (size_t k = compared; k < candidates.size(); ++k)
                compareOneNoLock(k);
        }
        compared = candidates.size();
    };
    // One item the pass reads through its tag's cache.
    auto walkItem = [&](size_t i) {
        SODaSCache* cache = entries[i].cache;
        // A tag already read in this cycle is answered from its cache.
        const bool first = cache->claimCyclePass(pass);
        opcda::ItemValue& v = values.emplace_back();
        PassCandidate& c = candidates.emplace_back();
        c.index = static_cast<uint32_t>(i);
        if (!first && !cache->cyclePassDone(pass)) {
            c.state = PassCandidate::PENDING;
            deferred.push_back(static_cast<uint32_t>(candidates.size() - 1));
            return false;
        }
        if (!examineItem(entries[i], first, pass, stamp, transaction, locale, v, c)) {
            values.pop_back();
            candidates.pop_back();
        } else {
            c.state = PassCandidate::OPEN;
        }
        return true;
    };
    auto active = [entries](size_t i) { return entries[i].item->m_active.load(std::memory_order_relaxed); };
    if (shared == nullptr) {
        for (size_t j = 0; j < n; ++j) {
            const size_t i = start + j < n ? start + j : start + j - n;
            if (j + AHEAD < n)
                ahead(i + AHEAD, true);
            if (active(i))
                walkItem(i);
            if (j % SODaSPassShare::CHUNK == SODaSPassShare::CHUNK - 1)
                compareUpToHere();
        }
        compareUpToHere();
    } else {
        SODaSPassShare::Answer* answers = m_passAnswers.data();
        for (size_t k = 0; k < chunks; ++k) {
            size_t c = start / SODaSPassShare::CHUNK + k;
            if (c >= chunks)
                c -= chunks;
            const size_t from = c * SODaSPassShare::CHUNK;
            const size_t to = std::min(n, from + SODaSPassShare::CHUNK);
            switch (shared->claim(c, pass)) {
            case SODaSPassShare::Chunk::Mine:
                // This pass answers the chunk for the others: the first read of each tag, as
                // a pass of a list of its own would (an item inactive here: no answer).
                for (size_t i = from; i < to; ++i) {
                    ahead(i + AHEAD, true);
                    SODaSPassShare::Answer a;
                    if (active(i) && walkItem(i)) {
                        a.answered = entries[i].cache->passAnswer(pass, a.read);
                        a.forced = entries[i].cache->forcedGeneration();
                    }
                    shared->put(i, a);
                }
                shared->end(c, pass);
                break;
            case SODaSPassShare::Chunk::Done:
                if (shared->take(c, pass, from, to, answers)) {
                    for (size_t i = from; i < to; ++i) {
                        ahead(i + AHEAD, false);
                        if (!active(i))
                            continue;
                        opcda::ItemValue& v = values.emplace_back();
                        PassCandidate& pc = candidates.emplace_back();
                        pc.index = static_cast<uint32_t>(i);
                        const Take t = followItem(entries[i], answers[i - from], locale, v, pc);
                        if (t == Take::Compare) {
                            pc.state = PassCandidate::OPEN;
                            continue;
                        }
                        values.pop_back();
                        candidates.pop_back();
                        if (t == Take::Unusable)
                            walkItem(i);
                    }
                    break;
                }
                [[fallthrough]];
            case SODaSPassShare::Chunk::Elsewhere:
                for (size_t i = from; i < to; ++i) {
                    ahead(i + AHEAD, true);
                    if (active(i))
                        walkItem(i);
                }
                break;
            case SODaSPassShare::Chunk::Busy: {
                // Places kept for the chunk's active items; taken at the end of the walk.
                const auto k0 = static_cast<uint32_t>(candidates.size());
                for (size_t i = from; i < to; ++i) {
                    if (!active(i))
                        continue;
                    values.emplace_back();
                    PassCandidate& pc = candidates.emplace_back();
                    pc.index = static_cast<uint32_t>(i);
                    pc.state = PassCandidate::PENDING;
                }
                m_passDeferredChunks.push_back({static_cast<uint32_t>(c), k0, static_cast<uint32_t>(candidates.size())});
                break;
            }
            }
            compareUpToHere();
        }
    }
    bool patient = true;
    // A place left for the walk's end: by now the first read has nearly always ended. One that
    // has not is waited for up to a bound of real time (a reader that lost the processor may
    // be gone for milliseconds); after one wait in vain the pass reads such tags itself.
    auto late = [&](uint32_t k) {
        PassCandidate& c = candidates[k];
        SODaSCache* cache = entries[c.index].cache;
        const bool first = cache->claimCyclePass(pass);
        if (!first && patient && !awaitFirstRead(*cache, pass))
            patient = false;
        c.state = examineItem(entries[c.index], first, pass, stamp, transaction, locale, values[k], c)
                      ? PassCandidate::OPEN
                      : PassCandidate::DROPPED;
    };
    for (const DeferredChunk& d : m_passDeferredChunks) {
        const size_t from = d.chunk * SODaSPassShare::CHUNK;
        const size_t to = std::min(n, from + SODaSPassShare::CHUNK);
        if (patient && !awaitChunk(*shared, d.chunk, pass))
            patient = false;
        const bool taken = shared->take(d.chunk, pass, from, to, m_passAnswers.data());
        for (uint32_t k = d.first; k < d.last; ++k) {
            PassCandidate& c = candidates[k];
            const Take t = taken ? followItem(entries[c.index], m_passAnswers[c.index - from], locale, values[k], c)
                                 : Take::Unusable;
            if (t == Take::Nothing)
                c.state = PassCandidate::DROPPED;
            else if (t == Take::Compare)
                c.state = PassCandidate::OPEN;
            else
                late(k);
        }
    }
    for (uint32_t k : deferred)
        late(k);
    if (!deferred.empty() || !m_passDeferredChunks.empty()) {
        std::lock_guard lock(m_lock);
        deadband = m_deadband;
        for (const DeferredChunk& d : m_passDeferredChunks)
            for (uint32_t k = d.first; k < d.last; ++k)
                compareOneNoLock(k);
        for (uint32_t k : deferred)
            compareOneNoLock(k);
    }
    noteWalk(!anyToCompare);
    // The update in the order of the items: the walk's second part (before start) goes first.
    std::vector<opcda::CallbackItem>& changed = m_passChanged;
    changed.clear();
    const size_t split =
        start == 0 ? 0
                   : static_cast<size_t>(std::find_if(candidates.begin(), candidates.end(),
                                                      [start](const PassCandidate& c) { return c.index < start; }) -
                                         candidates.begin());
    auto emit = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (candidates[k].state != PassCandidate::REPORT)
                continue;
            opcda::ItemValue& v = values[k];
            changed.push_back({candidates[k].clientHandle, std::move(v.value), v.timeStamp, v.quality, v.error});
        }
    };
    emit(split, candidates.size());
    emit(0, split);
    values.clear();
    // The callback carries copies: the pass lets the items go first, so that a removal
    // meanwhile neither waits for the client's callback nor leaves an item to this thread.
    list.reset();
    if (changed.empty())
        return next;
    SOCmnPointer<SODaSServer> srv(server());
    if (!srv)
        return next;
    if (auto sink = srv->sink()) {
        srv->noteUpdate();
        sink->OnDataChange(m_serverHandle, 0, clientGroup, masterQuality, masterError, changed);
    }
    changed.clear();
    return next;
}

bool SODaSGroup::awaitFirstRead(const SODaSCache& cache, ULONGLONG pass)
{
    if (cache.cyclePassDone(pass, 1024))
        return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        if (cache.cyclePassDone(pass, 64))
            return true;
    }
    return false;
}

size_t SODaSGroup::walkStart(ULONGLONG pass, size_t n)
{
    if (n < 2)
        return 0;
    // The passes of a slot take tickets in turn: 0, 1, 2, ... start at 0, 1/2, 1/4, 3/4, 1/8,
    // ... of the list (the ticket's bits reversed), so any number of them spread evenly.
    static std::atomic<ULONGLONG> s_tickets{0}; // the slot (high 48 bits) and its tickets taken
    ULONGLONG seen = s_tickets.load(std::memory_order_relaxed);
    ULONGLONG ticket;
    for (;;) {
        const bool sameSlot = (seen >> 16) == (pass & 0xFFFFFFFFFFFFULL);
        ticket = sameSlot ? (seen & 0xFFFF) : 0;
        const ULONGLONG next = ((pass & 0xFFFFFFFFFFFFULL) << 16) | ((ticket + 1) & 0xFFFF);
        if (s_tickets.compare_exchange_weak(seen, next, std::memory_order_relaxed))
            break;
    }
    uint32_t reversed = 0;
    for (int b = 0; b < 16; ++b)
        reversed |= static_cast<uint32_t>((ticket >> b) & 1) << (15 - b);
    return static_cast<size_t>((static_cast<unsigned __int128>(n) * reversed) >> 16);
}

bool SODaSGroup::judgeAnswer(SODaSItem* item, Variant& raw, ULONGLONG version, DWORD forced, LCID locale,
                             opcda::ItemValue& v, PassCandidate& c)
{
    if (item->m_sent.load(std::memory_order_relaxed) && forced == item->m_lastForced.load(std::memory_order_relaxed) &&
        version == item->m_seenVersion.load(std::memory_order_relaxed))
        return false;
    // The value as it is when the client asked for no other type (a move, not a copy).
    const VARTYPE requested = item->m_requestedType.load(std::memory_order_relaxed);
    if (requested == VT_EMPTY || raw.IsEmpty() || raw.vt() == requested) {
        v.value = std::move(raw);
        v.error = S_OK;
    } else {
        v.error = SOCmnConvertForClient(raw, requested, locale, v.value);
    }
    if (FAILED(v.error)) {
        v.quality = OPC_QUALITY_BAD;
        v.value.Clear();
    }
    c.forced = forced;
    c.version = version;
    return true;
}

SODaSGroup::Take SODaSGroup::followItem(const CycleEntry& entry, const SODaSPassShare::Answer& answer, LCID locale,
                                        opcda::ItemValue& v, PassCandidate& c)
{
    Variant raw;
    ULONGLONG version;
    if (!answer.answered || !SODaSCache::answerValue(answer.read, raw, v.quality, v.timeStamp, version))
        return Take::Unusable;
    return judgeAnswer(entry.item.get(), raw, version, answer.forced, locale, v, c) ? Take::Compare : Take::Nothing;
}

bool SODaSGroup::awaitChunk(const SODaSPassShare& share, size_t chunk, ULONGLONG pass)
{
    auto busy = [&](int tries) {
        for (int i = 0; i < tries; ++i) {
            if (share.look(chunk, pass) != SODaSPassShare::Chunk::Busy)
                return false;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return true;
    };
    if (!busy(1024))
        return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        if (!busy(64))
            return true;
    }
    return false;
}

bool SODaSGroup::examineItem(const CycleEntry& entry, bool first, ULONGLONG pass, ULONGLONG& stamp,
                             SOCmnTransaction& transaction, LCID locale, opcda::ItemValue& v, PassCandidate& c)
{
    SODaSItem* item = entry.item.get();
    SODaSItemTag* tag = entry.tag;
    SODaSCache* cache = entry.cache;
    if (!first) {
        // The answer of the slot's first read, as that read left it (a later write must not
        // slip into this update; a tag that cannot be read has none). Nothing to compare while
        // its version, the forced count and what was sent stay; looked at again under the lock.
        Variant raw;
        ULONGLONG version;
        if (cache->passRead(pass, raw, v.quality, v.timeStamp, version))
            return judgeAnswer(item, raw, version, cache->forcedGeneration(), locale, v, c);
    }
    // The cache's own stamps tell whether it still holds what a read would answer; else
    // the first reader of the slot asks the tag for its change generation. A tag that has
    // changed, or whose back-end does not know, is read as it always was.
    bool moved = false;
    ULONGLONG generation = cache->heldGeneration(&moved);
    // A pass that a later one overtook on this tag reads it at its own instant instead.
    if (generation != 0 && cache->overtaken(pass)) {
        generation = 0;
        moved = true;
    }
    // So does a pass that finds a read newer than its instant in the cache (a client's device
    // read, a late pass of an earlier slot): the cache holds more than this pass may show.
    if (generation != 0 && tag->passGeneration(pass) != generation) {
        generation = 0;
        moved = true;
    }
    bool spared = !first && generation != 0;
    // The answer the pass takes from the cache, taken with its check of the generation: a
    // store after the check (a write call landing after the pass's instant) must not slip in.
    SODaSReadAnswer held;
    if (first) {
        if (generation == 0 && !moved)
            generation = (tag->accessRights() & OPC_READABLE) ? tag->passGeneration(pass) : 0;
        if (generation != 0) {
            // Unchanged since the cache's read: the read would answer what the cache
            // holds, so it only takes the time of this read.
            if (stamp == 0)
                stamp = SOCmnGetClock()->fileTimeNow();
            spared = cache->confirmRead(generation, stamp, &held);
            if (spared)
                cache->endCyclePass(pass, held);
        }
    }
    if (spared) {
        const DWORD forced = cache->forcedGeneration();
        // Nothing to compare while the cache, the forced count and what was sent stay;
        // looked at again under the lock.
        if (item->m_sent.load(std::memory_order_relaxed) &&
            forced == item->m_lastForced.load(std::memory_order_relaxed) &&
            cache->version() == item->m_seenVersion.load(std::memory_order_relaxed))
            return false;
        // To be compared: the cache must hold this pass's time, as a read of its own would.
        if (!first && !cache->cyclePassDone(pass, 256)) {
            opcda::ItemValue ignored;
            SOCmnReadTag(transaction, tag, true, VT_EMPTY, locale, ignored);
        }
        // The value as this pass read it (a later write must not slip into this update); a
        // cache that moved on since the check is left for a read of the pass's own.
        if (first || cache->heldAnswer(generation, held)) {
            v.quality = held.quality;
            v.timeStamp = held.timeStamp;
            v.error = SOCmnConvertForClient(held.value, item->m_requestedType, locale, v.value);
            if (FAILED(v.error)) {
                v.quality = OPC_QUALITY_BAD;
                v.value.Clear();
            }
            c.forced = cache->forcedGeneration();
            c.version = held.version;
            return true;
        }
        SOCmnReadTag(transaction, tag, true, item->m_requestedType, locale, v);
        c.forced = cache->forcedGeneration();
        c.version = 0;
        return true;
    }
    // A later reader of the slot whose first read left no answer it can take reads the cache,
    // unless the tag's back-end tells the pass's instant: the cache may then hold more than
    // the pass may show (a write call that landed after it), and the tag answers as of it.
    const bool fromDevice = first || !cache->cyclePassDone(pass, 256) || tag->passGeneration(pass) != 0;
    SOCmnReadTag(transaction, tag, fromDevice, item->m_requestedType, locale, v);
    if (first && transaction.readAnswered)
        cache->endCyclePass(pass, transaction.readAnswer); // as read, whatever a store left since
    else if (first)
        cache->endCyclePass(pass, (tag->accessRights() & OPC_READABLE) != 0);
    c.forced = cache->forcedGeneration();
    c.version = 0;
    return true;
}

bool SODaSGroup::passQuietly(const CycleItems& list, ULONGLONG pass, ULONGLONG epoch)
{
    switch (m_quietPhase) {
    case QuietPhase::Walk: return false;
    case QuietPhase::Arm:
        m_quietPhase = armQuiet(list, pass, epoch) ? QuietPhase::Quiet : QuietPhase::Walk;
        return m_quietPhase == QuietPhase::Quiet;
    case QuietPhase::Quiet: break;
    }
    // The pass's time is taken first: a change that the looks below miss came after it.
    const ULONGLONG stamp = SOCmnGetClock()->fileTimeNow();
    bool quiet = epoch == m_quietArmedEpoch && !m_confirmation->spoiled.load(std::memory_order_acquire);
    for (size_t i = 0; quiet && i < m_quietLimits.size(); ++i)
        quiet = m_quietLimits[i].stamp->load(std::memory_order_acquire) <= m_quietLimits[i].limit;
    for (size_t i = 0; quiet && i < m_quietAsked.size(); ++i)
        quiet = m_quietAsked[i].tag->changeGeneration() == m_quietAsked[i].generation;
    if (!quiet) {
        m_quietPhase = QuietPhase::Walk;
        return false;
    }
    m_confirmation->stamp.store(stamp, std::memory_order_release); // read by caches without their lock
    m_confirmation->passes.fetch_add(1, std::memory_order_release);
    return true;
}

bool SODaSGroup::armQuiet(const CycleItems& list, ULONGLONG pass, ULONGLONG epoch)
{
    if (m_confirmation)
        m_confirmation->live.store(false, std::memory_order_release);
    m_confirmation = SODaSConfirmation::make();
    const ULONGLONG stamp = SOCmnGetClock()->fileTimeNow();
    m_quietLimits.clear();
    m_quietAsked.clear();
    // Many tags share a stamp (the bits of a byte, the back-end's context): one look each.
    std::unordered_map<const std::atomic<ULONGLONG>*, size_t> limitOf;
    auto limit = [&](const std::atomic<ULONGLONG>* cell, ULONGLONG generation) {
        auto [it, fresh] = limitOf.try_emplace(cell, m_quietLimits.size());
        if (fresh)
            m_quietLimits.push_back({cell, generation});
        else
            m_quietLimits[it->second].limit = std::min(m_quietLimits[it->second].limit, generation);
    };
    for (const CycleEntry& e : list) {
        SODaSItem* item = e.item.get();
        if (!item->m_active.load(std::memory_order_relaxed))
            continue;
        SODaSCache* cache = e.cache;
        ULONGLONG generation = cache->heldGeneration();
        if (generation == 0 && (e.tag->accessRights() & OPC_READABLE))
            generation = e.tag->changeGeneration();
        // Only what a walk would leave alone: held, sent, and nothing to compare (looked at
        // again by the cache under its lock, where a later change spoils the confirmation).
        if (generation == 0 || !item->m_sent.load(std::memory_order_relaxed))
            return false;
        const std::atomic<ULONGLONG>* a = nullptr;
        const std::atomic<ULONGLONG>* b = nullptr;
        if (!cache->armConfirmation(m_confirmation, generation, item->m_lastForced.load(std::memory_order_relaxed),
                                    item->m_seenVersion.load(std::memory_order_relaxed), pass, stamp, &a, &b))
            return false;
        if (a == nullptr) {
            m_quietAsked.push_back({e.tag, generation});
            continue;
        }
        // The generation is the larger of the two stamps: it stays while neither goes above it.
        limit(a, generation);
        if (b != nullptr)
            limit(b, generation);
    }
    m_quietArmedEpoch = epoch;
    return true;
}

// Server objects.

SOSrvServer::SOSrvServer(BOOL publicGroups, BYTE serverInstance)
    : m_publicGroups(publicGroups), m_instance(serverInstance)
{
}

SOSrvServer::~SOSrvServer() = default;

opcda::Connection* SOSrvServer::comObject() const
{
    std::lock_guard lock(m_clientLock);
    return m_comObject;
}

SOCmnText SOSrvServer::clientName() const
{
    std::lock_guard lock(m_clientLock);
    return m_clientName;
}

SOCmnText SOSrvServer::clientIdentity() const
{
    std::lock_guard lock(m_clientLock);
    return m_clientIdentity;
}

SODaSServer::SODaSServer(BOOL publicGroups, BYTE serverInstance, DWORD workThreadIdleTime)
    : SOSrvServer(publicGroups, serverInstance), m_idleTime(workThreadIdleTime)
{
}

SODaSServer::~SODaSServer()
{
    // Normally done by the connection's release; a server object that never had a client
    // (or the public-groups server) lets its groups go here.
    if (m_worker)
        m_worker->stop(SOCMN_INFINITE);
    std::map<DWORD, SODaSGroup*> groups;
    {
        std::lock_guard lock(m_lock);
        groups.swap(m_groups);
    }
    for (auto& [h, g] : groups) {
        g->detachFromServer();
        g->release();
    }
}

std::shared_ptr<opcda::CallbackSink> SODaSServer::sink() const
{
    std::lock_guard lock(m_clientLock);
    return m_sink;
}

std::shared_ptr<opcda::ConnectionLink> SODaSServer::link() const
{
    std::lock_guard lock(m_clientLock);
    return m_link;
}

void SODaSServer::connectClient(opcda::Connection* connection, std::shared_ptr<opcda::ConnectionLink> link,
                                const std::string& identity, std::shared_ptr<opcda::CallbackSink> sink,
                                bool workThread)
{
    {
        std::lock_guard lock(m_clientLock);
        m_comObject = connection;
        m_link = std::move(link);
        m_clientIdentity = identity;
        m_sink = std::move(sink);
    }
    m_singleCall = !workThread;
    if (m_singleCall)
        return;
    m_worker = std::make_unique<SOCmnWorker>("work", [this](ULONGLONG now) { return runCycles(now); },
                                             m_idleTime == SOCMN_INFINITE ? SOCmnWorker::SOCMN_INFINITE_WAIT : m_idleTime);
    m_worker->start();
}

void SODaSServer::disconnectClient()
{
    if (m_worker)
        m_worker->stop(SOCMN_INFINITE);
    std::map<DWORD, SODaSGroup*> groups;
    {
        std::lock_guard lock(m_lock);
        groups.swap(m_groups);
        m_pending.clear();
        m_queued = 0; // the stopped work thread runs none of them
        m_queuedItems = 0;
    }
    std::shared_ptr<opcda::CallbackSink> sink;
    {
        std::lock_guard lock(m_clientLock);
        m_comObject = nullptr;
        m_link.reset();
        sink.swap(m_sink);
    }
    for (auto& [h, g] : groups) {
        g->detachFromServer();
        g->release();
    }
}

bool SODaSServer::sendShutdownOnce(const std::string& reason)
{
    std::shared_ptr<opcda::CallbackSink> sink = claimShutdown();
    if (!sink)
        return false;
    sink->ShutdownRequest(reason);
    return true;
}

std::shared_ptr<opcda::CallbackSink> SODaSServer::claimShutdown()
{
    std::lock_guard lock(m_clientLock);
    if (m_shutdownSent || !m_sink || !m_comObject)
        return nullptr;
    m_shutdownSent = true;
    return m_sink;
}

void SODaSServer::waitWorkLetGo()
{
    if (m_worker)
        m_worker->waitCurrentUnit();
}

void SODaSServer::postWork(std::function<void()> job)
{
    if (m_worker)
        m_worker->post(std::move(job));
}

void SODaSServer::wakeWork()
{
    if (m_worker)
        m_worker->wake();
}

bool SODaSServer::waitIdle(DWORD timeoutMs)
{
    return m_worker && m_worker->waitIdle(timeoutMs);
}

bool SODaSServer::addPending(const Pending& pending, size_t items, DWORD* cancelId)
{
    std::lock_guard lock(m_lock);
    // One transaction always fits, however many items it has.
    if (m_queued > 0 && (m_queued >= SODAS_MAX_QUEUED_TRANSACTIONS || m_queuedItems + items > SODAS_MAX_QUEUED_ITEMS))
        return false;
    ++m_queued;
    m_queuedItems += items;
    *cancelId = m_nextCancelId.fetch_add(1);
    m_pending[*cancelId] = pending;
    return true;
}

bool SODaSServer::startPending(DWORD cancelId, size_t items)
{
    std::lock_guard lock(m_lock);
    if (m_queued > 0) {
        --m_queued;
        m_queuedItems -= std::min(items, m_queuedItems);
    }
    return m_pending.erase(cancelId) != 0;
}

void SODaSServer::noteUpdate()
{
    m_lastUpdate.store(SOCmnGetClock()->fileTimeNow());
}

ULONGLONG SODaSServer::runCycles(ULONGLONG now)
{
    // The large groups' grids lie half a slot off the others'.
    const DWORD minimumRate = entry()->minimumUpdateRate();
    const DWORD halfSlot = SODaSHalfSlot(minimumRate);
    const ULONGLONG pass = SODaSPassAt(now, minimumRate);
    std::vector<SOCmnPointer<SODaSGroup>> list = groups();
    ULONGLONG next = ~0ULL;
    for (auto& g : list)
        next = std::min(next, g->cycle(now, pass, halfSlot));
    return next;
}

SOCmnPointer<SODaSNameSpaceRoot> SODaSServer::nameSpaceRoot() const
{
    return SOCmnPointer<SODaSNameSpaceRoot>(entry()->addressSpaceRoot(serverInstance()));
}

std::vector<SOCmnPointer<SODaSGroup>> SODaSServer::groups() const
{
    std::vector<SOCmnPointer<SODaSGroup>> out;
    std::lock_guard lock(m_lock);
    for (auto& [h, g] : m_groups)
        out.push_back(SOCmnPointer<SODaSGroup>::share(g));
    return out;
}

SODaSGroup* SODaSServer::findGroup(DWORD serverGroup) const
{
    std::lock_guard lock(m_lock);
    auto it = m_groups.find(serverGroup);
    if (it == m_groups.end())
        return nullptr;
    it->second->addRef();
    return it->second;
}

HRESULT SODaSServer::getStatus(opcda::ServerStatus* status) const
{
    SOCmnPointer<SODaSEntry> e = entry();
    status->startTime = e->startTime();
    status->currentTime = SOCmnGetClock()->fileTimeNow();
    status->lastUpdateTime = m_lastUpdate.load();
    status->serverState = e->isRunning() ? OPC_STATUS_RUNNING : OPC_STATUS_SUSPENDED;
    {
        std::lock_guard lock(m_lock);
        status->groupCount = static_cast<DWORD>(m_groups.size());
    }
    status->bandWidth = 0xFFFFFFFF;
    e->versionNumbers(&status->majorVersion, &status->minorVersion, &status->buildNumber);
    status->vendorInfo = e->vendorText();
    return S_OK;
}

HRESULT SODaSServer::addGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate, DWORD clientGroup,
                              LONG timeBias, double percentDeadband, DWORD localeId, DWORD* serverGroup,
                              DWORD* revisedUpdateRate)
{
    if (m_singleCall)
        return E_UNEXPECTED; // no work thread to run the group's updates
    if (percentDeadband < 0 || percentDeadband > 100 || std::isnan(percentDeadband))
        return E_INVALIDARG;
    SOCmnPointer<SODaSEntry> e = entry();
    SOCmnPointer<SODaSCreator> creator(e->factory());
    SOCmnPointer<SODaSGroup> group(creator ? creator->makeGroup(this) : nullptr);
    if (!group)
        return E_OUTOFMEMORY;
    DWORD revised = std::max(requestedUpdateRate, e->minimumUpdateRate());
    {
        std::lock_guard lock(group->m_lock);
        group->m_server = this;
        group->m_clientHandle = clientGroup;
        group->m_updateRate = revised;
        group->m_active = active != FALSE;
        group->m_timeBias = timeBias;
        group->m_deadband = percentDeadband;
        group->m_locale = localeId;
        group->m_nextDue = SODaSGroup::dueOnGrid(SOCmnGetClock()->tickMs(), revised);
    }
    {
        std::lock_guard lock(m_lock);
        std::string groupName = name;
        auto taken = [&](const std::string& n) {
            for (auto& [h, g] : m_groups)
                if (g->currentName() == n)
                    return true;
            return false;
        };
        if (groupName.empty()) {
            DWORD n = m_nextGroupHandle;
            do
                groupName = "Group" + std::to_string(n++);
            while (taken(groupName));
        } else if (taken(groupName)) {
            return OPC_E_DUPLICATENAME;
        }
        group->assignName(groupName.c_str());
        group->m_serverHandle = m_nextGroupHandle++;
        m_groups[group->m_serverHandle] = group.getWithRef();
        *serverGroup = group->m_serverHandle;
    }
    if (revisedUpdateRate)
        *revisedUpdateRate = revised;
    wakeWork();
    return revised == requestedUpdateRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT SODaSServer::removeGroup(DWORD serverGroup, BOOL /*force*/)
{
    SODaSGroup* group = nullptr;
    {
        std::lock_guard lock(m_lock);
        auto it = m_groups.find(serverGroup);
        if (it == m_groups.end())
            return E_INVALIDARG;
        group = it->second;
        m_groups.erase(it);
        for (auto p = m_pending.begin(); p != m_pending.end();)
            p = p->second.serverGroup == serverGroup ? m_pending.erase(p) : std::next(p);
    }
    group->detachFromServer();
    // The client holds no reference of its own: the group and its items go here. A pass of
    // the work thread that holds the group now lets go first (at once when called from a
    // callback on the work thread: then they go there, when the callback returns).
    if (group->refCount() > 1)
        waitWorkLetGo();
    group->release();
    return S_OK;
}

HRESULT SODaSServer::getGroupByName(const std::string& name, DWORD* serverGroup) const
{
    std::lock_guard lock(m_lock);
    for (auto& [h, g] : m_groups) {
        if (g->currentName() == name) {
            *serverGroup = h;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

namespace {
struct ErrorText {
    HRESULT code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {S_OK, "The operation succeeded."},
    {S_FALSE, "The operation succeeded for some items only."},
    {E_FAIL, "Unspecified error."},
    {E_INVALIDARG, "The value of one or more parameters was not valid."},
    {E_OUTOFMEMORY, "Not enough memory to complete the operation."},
    {E_NOTIMPL, "Not implemented."},
    {E_ACCESSDENIED, "Access denied."},
    {CONNECT_E_NOCONNECTION, "The client has no callback connection."},
    {OPC_E_INVALIDHANDLE, "The value of the handle is invalid."},
    {OPC_E_BADTYPE, "The server cannot convert the data between the requested data type and the canonical data type."},
    {OPC_E_PUBLIC, "The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, "The item's access rights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, "The item is no longer available in the server address space."},
    {OPC_E_INVALIDITEMID, "The item definition does not conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, "The filter string is not valid."},
    {OPC_E_UNKNOWNPATH, "The item's access path is not known to the server."},
    {OPC_E_RANGE, "The value was out of range."},
    {OPC_E_DUPLICATENAME, "Duplicate name not allowed."},
    {OPC_S_UNSUPPORTEDRATE, "The server does not support the requested data rate but will use the closest available rate."},
    {OPC_S_CLAMP, "A value passed to write was accepted but the output was clamped."},
    {OPC_S_INUSE, "The operation cannot be performed because the object is being referenced."},
    {OPC_E_INVALIDCONFIGFILE, "The server's configuration file is an invalid format."},
    {OPC_E_NOTFOUND, "The requested object was not found."},
    {OPC_E_INVALID_PID, "The specified property ID is not valid for the item."},
    {OPC_E_DEADBANDNOTSET, "The item deadband has not been set for this item."},
    {OPC_E_DEADBANDNOTSUPPORTED, "The item does not support deadband."},
    {OPC_E_NOBUFFERING, "The server does not support buffering of data items that are collected at a faster rate than the group update rate."},
    {OPC_E_INVALIDCONTINUATIONPOINT, "The continuation point is not valid."},
    {OPC_S_DATAQUEUEOVERFLOW, "Not every detected change has been returned since the server's buffer reached its limit."},
    {OPC_E_RATENOTSET, "There is no sampling rate set for the specified item."},
    {OPC_E_NOTSUPPORTED, "The server does not support writing of quality and/or timestamp."},
};
} // namespace

HRESULT SODaSServer::getErrorString(HRESULT error, DWORD localeId, std::string* text) const
{
    if (localeId != SOCMN_LOCALE_NEUTRAL && localeId != SOCMN_LOCALE_USER_DEFAULT &&
        localeId != SOCMN_LOCALE_SYSTEM_DEFAULT && localeId != SOCMN_LOCALE_ENGLISH_US)
        return E_INVALIDARG;
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == error) {
            *text = e.text;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT SODaSServer::setLocaleID(DWORD localeId)
{
    if (localeId != SOCMN_LOCALE_NEUTRAL && localeId != SOCMN_LOCALE_USER_DEFAULT &&
        localeId != SOCMN_LOCALE_SYSTEM_DEFAULT && localeId != SOCMN_LOCALE_ENGLISH_US)
        return E_INVALIDARG;
    std::lock_guard lock(m_lock);
    m_locale = localeId;
    return S_OK;
}

DWORD SODaSServer::localeID() const
{
    std::lock_guard lock(m_lock);
    return m_locale;
}

HRESULT SODaSServer::setClientName(const std::string& name)
{
    std::lock_guard lock(m_clientLock);
    m_clientName = name;
    return S_OK;
}

// Factory.

SODaSCreator::SODaSCreator() = default;
SODaSCreator::~SODaSCreator() = default;

SODaSServer* SODaSCreator::makeServer(BOOL publicGroups, BYTE serverInstance)
{
    return SOCmnNew<SODaSServer>(publicGroups, serverInstance);
}

SODaSGroup* SODaSCreator::makeGroup(SODaSServer* /*server*/)
{
    return SOCmnNew<SODaSGroupDefault>();
}

SODaSItem* SODaSCreator::makeItem(SODaSGroup* /*group*/, SODaSItemTag* /*tag*/)
{
    return SOCmnNew<SODaSItemDefault>();
}

SODaSTag* SODaSCreator::makeTag(const char* /*itemId*/)
{
    return SOCmnNew<SODaSTag>();
}
