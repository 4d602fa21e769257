// The DA server object model the program derives from: SOSrvServer/SODaSServer (one server
// object per client connection, plus the public-groups server), SODaSGroup/
// SODaSGroupDefault (groups with their state and the item check checkItemSpec),
// SODaSItem/SODaSItemDefault (items with handles, requested type and active state) and
// the object factory SODaSCreator (makeServer, makeGroup, makeItem, makeTag).
//
// The client operations behind opcda::Connection (client.h) are members here too; the
// program reaches them through the connection, the kit calls the virtual ones.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/client.h"
#include "kit/pass_share.h"
#include "kit/tag.h"

// Groups of at least this many items are large: their updates fall half a slot off those of
// the other groups (see SODaSGroup::gridOffsetNoLock).
inline constexpr size_t SODAS_LARGE_GROUP_ITEMS = 1000;

// Half the slot of the cyclic passes, the slot being the minimum update rate: the step of the
// pass numbers and the offset of the large groups' grid.
[[nodiscard]] inline DWORD SODaSHalfSlot(DWORD minimumUpdateRate)
{
    return std::max<DWORD>(1, minimumUpdateRate / 2);
}
// The pass of the cyclic updates run at tick now: one per half slot, the same for every server
// object (a tag is read from the device once in it; the others due in it take that read).
[[nodiscard]] inline ULONGLONG SODaSPassAt(ULONGLONG now, DWORD minimumUpdateRate)
{
    return now / SODaSHalfSlot(minimumUpdateRate) + 1;
}

class SODaSGroup;
class SODaSServer;
class SOCmnWorker;
struct SOCmnTransaction;

class SODaSItem : public SOCmnObject {
public:
    SODaSItem();

    [[nodiscard]] DWORD serverHandle() const { return m_serverHandle; }
    [[nodiscard]] DWORD clientHandle() const;
    [[nodiscard]] VARTYPE requestedType() const;
    [[nodiscard]] BOOL isActive() const;
    // The item's tag, with a reference.
    [[nodiscard]] SODaSItemTag* itemTag() const;
    // The tag's item ID.
    [[nodiscard]] SOCmnText itemId() const;

protected:
    ~SODaSItem() override;

private:
    friend class SODaSGroup;
    // Set once by the group before the item is published.
    DWORD m_serverHandle = 0;
    SODaSItemTag* m_tag = nullptr; // with a reference
    // Changed under the owning group's lock; atomic so that the getters may read them anywhere.
    std::atomic<DWORD> m_clientHandle{0};
    std::atomic<VARTYPE> m_requestedType{VT_EMPTY};
    std::atomic<bool> m_active{true};
    // Cyclic state, changed under the group's lock: what the client was last sent. m_sent,
    // m_lastForced and m_seenVersion are atomic so that a pass may look without the lock
    // whether the item needs its comparison at all.
    std::atomic<bool> m_sent{false};
    bool m_forceNext = false;
    // The cache version the last cyclic comparison saw (0: compare at the next pass). While
    // the cache's version, m_sent and the forced count stay, the comparison would end as
    // before, so a pass leaves the item alone.
    std::atomic<ULONGLONG> m_seenVersion{0};
    std::atomic<DWORD> m_lastForced{0};
    Variant m_lastValue;
    WORD m_lastQuality = 0;
};

class SODaSItemDefault : public SODaSItem {
public:
    SODaSItemDefault();

protected:
    ~SODaSItemDefault() override;
};

class SODaSGroup : public SOCmnElement {
public:
    SODaSGroup();

    // Checks one item of AddItems or ValidateItems: finds the tag by the ID in the server
    // instance's address space and reports its canonical type and access rights.
    // OPC_E_INVALIDITEMID (malformed ID), OPC_E_UNKNOWNITEMID (no tag), OPC_E_UNKNOWNPATH (an
    // access path: the kit knows none), OPC_E_BADTYPE (requested type not servable). Any
    // out argument may be null; *tag comes with a reference.
    virtual HRESULT checkItemSpec(const char* itemId, const char* accessPath, VARTYPE requestedType,
                                  VARTYPE* nativeType, DWORD* accessRights, SODaSItemTag** tag);

    // Sets the update rate, raised to the entry's minimum; returns OPC_S_UNSUPPORTEDRATE
    // when it was revised.
    HRESULT changeUpdateRate(DWORD updateRate, DWORD* revisedUpdateRate = nullptr);
    [[nodiscard]] DWORD updateRate() const;
    [[nodiscard]] BOOL isActive() const;
    [[nodiscard]] DWORD serverHandle() const { return m_serverHandle; }
    [[nodiscard]] DWORD clientHandle() const;
    // The server object, with a reference; null once the server object let the group go.
    [[nodiscard]] SODaSServer* server() const;
    [[nodiscard]] std::vector<SOCmnPointer<SODaSItem>> items() const;

    // Client operations (opcda::Connection).
    void getState(opcda::GroupState* state) const;
    HRESULT setState(DWORD mask, DWORD requestedUpdateRate, BOOL active, LONG timeBias,
                     double percentDeadband, DWORD localeId, DWORD clientGroup, DWORD* revisedUpdateRate);
    HRESULT setName(const std::string& name);
    HRESULT addItems(const std::vector<opcda::ItemDef>& items, std::vector<opcda::ItemResult>* results);
    HRESULT validateItems(const std::vector<opcda::ItemDef>& items, std::vector<opcda::ItemResult>* results);
    HRESULT removeItems(const std::vector<DWORD>& handles, std::vector<HRESULT>* errors);
    HRESULT setActiveState(const std::vector<DWORD>& handles, BOOL active, std::vector<HRESULT>* errors);
    HRESULT setClientHandles(const std::vector<DWORD>& handles, const std::vector<DWORD>& clientHandles,
                             std::vector<HRESULT>* errors);
    HRESULT setDatatypes(const std::vector<DWORD>& handles, const std::vector<VARTYPE>& types,
                         std::vector<HRESULT>* errors);
    HRESULT syncRead(DWORD source, const std::vector<DWORD>& handles, std::vector<opcda::ItemValue>* values);
    HRESULT syncReadBits(DWORD source, const std::vector<DWORD>& handles, std::vector<opcda::ItemBits>* values,
                         std::vector<std::string>* texts);
    HRESULT syncWrite(const std::vector<DWORD>& handles, const std::vector<Variant>& values,
                      std::vector<HRESULT>* errors);
    HRESULT readMaxAge(const std::vector<DWORD>& handles, const std::vector<DWORD>& maxAge,
                       std::vector<opcda::ItemValue>* values);
    HRESULT writeVQT(const std::vector<DWORD>& handles, const std::vector<opcda::ItemVQT>& vqts,
                     std::vector<HRESULT>* errors);
    HRESULT asyncRead(DWORD transactionId, const std::vector<DWORD>& handles, DWORD* cancelId,
                      std::vector<HRESULT>* errors);
    HRESULT asyncWrite(DWORD transactionId, const std::vector<DWORD>& handles, const std::vector<Variant>& values,
                       DWORD* cancelId, std::vector<HRESULT>* errors);
    HRESULT refresh(DWORD source, DWORD transactionId, DWORD* cancelId);
    HRESULT cancel(DWORD cancelId);
    HRESULT setEnable(BOOL enable);
    [[nodiscard]] BOOL isEnabled() const;

protected:
    ~SODaSGroup() override;

private:
    friend class SODaSServer;
    struct Snapshot;
    HRESULT addOrValidate(const std::vector<opcda::ItemDef>& items, bool add,
                          std::vector<opcda::ItemResult>* results);
    SOCmnPointer<SODaSItem> findItemNoLock(DWORD handle) const;
    // The server for work answered by callback: E_FAIL once the server let the group go,
    // CONNECT_E_NOCONNECTION while no client sink is connected.
    HRESULT callbackServer(SOCmnPointer<SODaSServer>& srv) const;
    // Runs due cyclic work at now (work thread); returns the next due tick. halfSlot: half
    // the slot of the passes (the phase of large groups).
    ULONGLONG cycle(ULONGLONG now, ULONGLONG pass, DWORD halfSlot);
    // The first point after now of the grid of rate shifted by offset. Every group of one rate
    // and size class, whichever client it belongs to, is due at the same ticks: the clients'
    // passes then fall into the same slot and share its one read of each tag, and a source
    // that changes at a steady rate keeps its phase against all of them.
    [[nodiscard]] static ULONGLONG dueOnGrid(ULONGLONG now, DWORD rate, DWORD offset = 0)
    {
        const ULONGLONG r = rate != 0 ? rate : 1;
        if (now < offset)
            return offset;
        return ((now - offset) / r + 1) * r + offset;
    }
    // The offset of the group's grid: half a slot for a large group, none for the others. The
    // updates of large groups go out between those of the small ones, so that a small group's
    // signal does not wait on the bus behind the large signals of the same tick.
    [[nodiscard]] DWORD gridOffsetNoLock(DWORD halfSlot) const
    {
        return m_items.size() >= SODAS_LARGE_GROUP_ITEMS ? halfSlot : 0;
    }
    void detachFromServer();

    DWORD m_serverHandle = 0; // set once by the server before the group is published
    // Guards every field below and the mutable fields of the items.
    mutable std::mutex m_lock;
    SODaSServer* m_server = nullptr; // not owned; cleared when the server lets the group go
    DWORD m_clientHandle = 0;
    DWORD m_updateRate = 1000;
    bool m_active = true;
    bool m_enabled = true;
    LONG m_timeBias = 0;
    double m_deadband = 0;
    DWORD m_locale = SOCMN_LOCALE_SYSTEM_DEFAULT;
    ULONGLONG m_nextDue = 0;
    DWORD m_nextItemHandle = 1;
    std::map<DWORD, SODaSItem*> m_items; // one reference each
    // The items a cyclic pass walks, in handle order, each with a reference of the list: a
    // pass takes the list with one count change instead of one per item. Replaced, never
    // changed; rebuilt by the next pass after items were added, at once when items go (so
    // that the client's release of a removed item stays the last one).
    // Each entry also names the item's tag and its cache, so that a pass finds them without
    // going through the item. A sync read or write holds the list for its call in the same
    // way, so the list must hold every item of m_items once rebuilt.
    struct CycleEntry {
        SOCmnPointer<SODaSItem> item;
        SODaSItemTag* tag;
        SODaSCache* cache;
    };
    using CycleItems = std::vector<CycleEntry>;
    std::shared_ptr<const CycleItems> m_cycleItems;
    // The answers that the groups whose lists name the same tags share (null: a short list).
    std::shared_ptr<SODaSPassShare> m_cycleShare;
    uint32_t m_shareMember = 0; // this list's number in the share
    bool m_cycleItemsStale = true;
    void rebuildCycleItemsNoLock();
    // The current list (rebuilt first when stale), for a sync call to hold.
    std::shared_ptr<const CycleItems> listedItemsNoLock();

    // What a pass collects, kept from pass to pass so that a pass does not grow its vectors
    // again (only the server object's work thread runs the passes).
    struct PassCandidate {
        uint32_t index;    // in the item list
        DWORD forced;      // the cache's forced count
        ULONGLONG version; // the cache version of the value (0: read by the request road)
        DWORD clientHandle; // once it is to be reported
        // PENDING: a place left for the walk's end; OPEN: to be compared; DROPPED: nothing to
        // compare after all; REPORT / SILENT: compared, to be reported or not.
        enum State : uint8_t { PENDING, OPEN, DROPPED, REPORT, SILENT } state;
    };
    std::vector<PassCandidate> m_passCandidates;
    std::vector<opcda::ItemValue> m_passValues;
    std::vector<opcda::CallbackItem> m_passChanged;
    std::vector<uint32_t> m_passDeferred; // places in m_passCandidates left for the walk's end
    // Chunks of a shared list another pass was answering: their places [first, last) in
    // m_passCandidates, left for the walk's end.
    struct DeferredChunk {
        uint32_t chunk;
        uint32_t first;
        uint32_t last;
    };
    std::vector<DeferredChunk> m_passDeferredChunks;
    std::vector<SODaSPassShare::Answer> m_passAnswers = std::vector<SODaSPassShare::Answer>(SODaSPassShare::CHUNK);
    // Waits a little (real time) while another pass answers a chunk; FALSE when it did not end.
    static bool awaitChunk(const SODaSPassShare& share, size_t chunk, ULONGLONG pass);
    // An item compared with the answer of its tag's first read of the slot (raw, version and
    // the forced count): FALSE when there is nothing to compare, else v and c are filled (raw
    // may be moved into v).
    static bool judgeAnswer(SODaSItem* item, Variant& raw, ULONGLONG version, DWORD forced, LCID locale,
                            opcda::ItemValue& v, PassCandidate& c);
    enum class Take { Unusable, Nothing, Compare };
    // An active item of a chunk another pass answered: Unusable when the answer does not
    // serve (none, text, a confirmed cache): the pass then goes to the tag's cache.
    static Take followItem(const CycleEntry& entry, const SODaSPassShare::Answer& answer, LCID locale,
                           opcda::ItemValue& v, PassCandidate& c);
    // Waits a little (real time) for the first read of the pass to end; FALSE when it did not.
    static bool awaitFirstRead(const SODaSCache& cache, ULONGLONG pass);
    // Where in a list of n items this pass begins its walk.
    static size_t walkStart(ULONGLONG pass, size_t n);
    // One active item of a pass (first: this pass claimed the tag's slot): TRUE when it is to
    // be compared, with the value its read left in v and c's forced count and version.
    // stamp: the pass's time once taken (0 before).
    bool examineItem(const CycleEntry& entry, bool first, ULONGLONG pass, ULONGLONG& stamp,
                     SOCmnTransaction& transaction, LCID locale, opcda::ItemValue& v, PassCandidate& c);

    // Quiet passes: after a pass that found nothing changed, the next one arms a confirmation
    // at every cache of the group (armQuiet); from then on a pass that finds the caches, the
    // back-end's stamps of their reads and the group's items as they were stands for a read
    // of every tag with one time stamp (passQuietly), until something changes.
    // Counts the changes of the group's state and items that end the quiet passes (m_lock).
    ULONGLONG m_quietEpoch = 0;
    void quietChangedNoLock() { ++m_quietEpoch; }
    // The rest belongs to the work thread's passes.
    struct QuietLimit {
        const std::atomic<ULONGLONG>* stamp; // a stamp of a back-end that may not go above limit
        ULONGLONG limit;
    };
    struct QuietAsked {
        SODaSItemTag* tag; // held by the item list of the epoch
        ULONGLONG generation;
    };
    enum class QuietPhase { Walk, Arm, Quiet };
    QuietPhase m_quietPhase = QuietPhase::Walk;
    std::shared_ptr<SODaSConfirmation> m_confirmation;
    ULONGLONG m_quietArmedEpoch = 0;
    std::vector<QuietLimit> m_quietLimits;
    std::vector<QuietAsked> m_quietAsked;
    // TRUE when this pass stood for the reads (or armed them) and there is nothing to compare.
    bool passQuietly(const CycleItems& list, ULONGLONG pass, ULONGLONG epoch);
    bool armQuiet(const CycleItems& list, ULONGLONG pass, ULONGLONG epoch);
    // After a walk: whether it found nothing to compare.
    void noteWalk(bool nothingToCompare)
    {
        m_quietPhase = nothingToCompare ? QuietPhase::Arm : QuietPhase::Walk;
    }
};

class SODaSGroupDefault : public SODaSGroup {
public:
    SODaSGroupDefault();

protected:
    ~SODaSGroupDefault() override;
};

class SOSrvServer : public SOCmnElement {
public:
    SOSrvServer(BOOL publicGroups, BYTE serverInstance);

    [[nodiscard]] BOOL isPublicGroups() const { return m_publicGroups; }
    [[nodiscard]] BYTE serverInstance() const { return m_instance; }
    // The client's connection object while a client holds the server object; null for the
    // public-groups server and after the client let it go. Only for a test "set or not".
    [[nodiscard]] opcda::Connection* comObject() const;
    [[nodiscard]] SOCmnText clientName() const;
    [[nodiscard]] SOCmnText clientIdentity() const;

protected:
    ~SOSrvServer() override;

    // Guards the client fields.
    mutable std::mutex m_clientLock;
    opcda::Connection* m_comObject = nullptr;
    std::shared_ptr<opcda::ConnectionLink> m_link;
    std::shared_ptr<opcda::CallbackSink> m_sink;
    SOCmnText m_clientName;
    SOCmnText m_clientIdentity;
    bool m_shutdownSent = false;

private:
    BOOL m_publicGroups;
    BYTE m_instance;
};

class SODaSServer : public SOSrvServer {
public:
    // workThreadIdleTime: how long the work thread may sleep without work (SOCMN_INFINITE:
    // no cap).
    SODaSServer(BOOL publicGroups = FALSE, BYTE serverInstance = 0, DWORD workThreadIdleTime = SOCMN_INFINITE);

    [[nodiscard]] std::vector<SOCmnPointer<SODaSGroup>> groups() const;
    // The group with that server handle or name, with a reference; null when none.
    [[nodiscard]] SODaSGroup* findGroup(DWORD serverGroup) const;

    // Client operations (opcda::Connection).
    HRESULT getStatus(opcda::ServerStatus* status) const;
    HRESULT addGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate, DWORD clientGroup,
                     LONG timeBias, double percentDeadband, DWORD localeId, DWORD* serverGroup,
                     DWORD* revisedUpdateRate);
    HRESULT removeGroup(DWORD serverGroup, BOOL force);
    HRESULT getGroupByName(const std::string& name, DWORD* serverGroup) const;
    HRESULT getErrorString(HRESULT error, DWORD localeId, std::string* text) const;
    HRESULT setLocaleID(DWORD localeId);
    [[nodiscard]] DWORD localeID() const;
    HRESULT setClientName(const std::string& name);
    // A page holds at most SODAS_MAX_REPLY_ENTRIES elements and properties together; a
    // longer one ends early with a continuation point (at least one element per page).
    HRESULT browse(const std::string& itemId, const std::string& continuationPoint, DWORD maxElements,
                   DWORD browseFilter, const std::string& elementNameFilter, BOOL returnAllProperties,
                   BOOL returnPropertyValues, const std::vector<DWORD>& propertyIds,
                   opcda::BrowseResult* result) const;
    HRESULT browseFlat(const std::string& itemId, const std::string& elementNameFilter,
                       std::vector<std::string>* itemIds) const;
    // E_OUTOFMEMORY, before any property is read, when the reply would hold more than
    // SODAS_MAX_REPLY_ENTRIES items and properties together.
    HRESULT getProperties(const std::vector<std::string>& itemIds, BOOL returnPropertyValues,
                          const std::vector<DWORD>& propertyIds, std::vector<opcda::ItemProperties>* results) const;
    HRESULT read(const std::vector<std::string>& itemIds, const std::vector<DWORD>& maxAge,
                 std::vector<opcda::ItemValue>* values) const;
    HRESULT writeVQT(const std::vector<std::string>& itemIds, const std::vector<opcda::ItemVQT>& vqts,
                     std::vector<HRESULT>* errors) const;

    // Waits (real time) until the work thread has done everything due now. FALSE on timeout.
    bool waitIdle(DWORD timeoutMs);
    // The callback sink while a client is connected, else null.
    [[nodiscard]] std::shared_ptr<opcda::CallbackSink> sink() const;

protected:
    ~SODaSServer() override;

private:
    friend class SODaSGroup;
    friend class SODaSEntry;
    friend class SOSrvEntry;
    friend class opcda::Connection;
    friend struct opcda::ConnectionLink;

    // Connection life cycle (the entry and the connection call these).
    // workThread false: a server object for one call of its own, which never has groups.
    void connectClient(opcda::Connection* connection, std::shared_ptr<opcda::ConnectionLink> link,
                       const std::string& identity, std::shared_ptr<opcda::CallbackSink> sink, bool workThread);
    // The link to the client's connection (null when none), for the client check.
    std::shared_ptr<opcda::ConnectionLink> link() const;
    // Stops the work thread, drops the client and releases every group (destructors run on
    // the calling thread unless another thread still holds a reference).
    void disconnectClient();
    bool sendShutdownOnce(const std::string& reason);
    // Marks the shutdown request as sent and hands out the sink to send it to; null when it
    // was sent before or no client is connected.
    std::shared_ptr<opcda::CallbackSink> claimShutdown();
    // Waits until the work thread has ended the job or pass it is in, so that what that
    // held goes on the calling thread. Returns at once on the work thread itself.
    void waitWorkLetGo();
    void postWork(std::function<void()> job);
    void wakeWork();
    ULONGLONG runCycles(ULONGLONG now);
    void noteUpdate();
    SOCmnPointer<SODaSNameSpaceRoot> nameSpaceRoot() const;

    DWORD m_idleTime;
    // Both set once by connectClient, before the object is published.
    std::unique_ptr<SOCmnWorker> m_worker;
    bool m_singleCall = false; // made for one call: no work thread, no groups
    // Guards m_groups, m_nextGroupHandle and m_locale.
    mutable std::mutex m_lock;
    std::map<DWORD, SODaSGroup*> m_groups; // one reference each
    DWORD m_nextGroupHandle = 1;
    DWORD m_locale = SOCMN_LOCALE_SYSTEM_DEFAULT;
    struct Pending {
        DWORD serverGroup;
        DWORD transactionId;
        DWORD clientGroup;
    };
    std::map<DWORD, Pending> m_pending; // queued transactions by cancel id (m_lock)
    // Transactions queued on the work thread and not yet run (cancelled ones too), and their
    // items (m_lock): bounded, so that a client that asks faster than they run is refused
    // rather than the queue growing without end.
    size_t m_queued = 0;
    size_t m_queuedItems = 0;
    // Queues a transaction of `items` items and gives its cancel id; FALSE (nothing queued)
    // when the queue is full.
    bool addPending(const Pending& pending, size_t items, DWORD* cancelId);
    // Called once by each queued transaction when it runs: takes it out of the queue; FALSE
    // when it was cancelled.
    bool startPending(DWORD cancelId, size_t items);
    std::atomic<ULONGLONG> m_lastUpdate{0};
    std::atomic<DWORD> m_nextCancelId{1};
};

// The object factory. The kit makes every server, group, item (and, on request, tag)
// through the installed creator; the program overrides the operations.
class SODaSCreator : public SOCmnObject {
public:
    SODaSCreator();
    // (TRUE, 0) once for the public-groups server at prepareServer; (FALSE, instance) for
    // every client connection, on the thread that makes it.
    virtual SODaSServer* makeServer(BOOL publicGroups, BYTE serverInstance);
    virtual SODaSGroup* makeGroup(SODaSServer* server);
    // After the group's checkItemSpec found the tag.
    virtual SODaSItem* makeItem(SODaSGroup* group, SODaSItemTag* tag);
    virtual SODaSTag* makeTag(const char* itemId);

protected:
    ~SODaSCreator() override;
};
