// The kit's I/O paths against the bare handler work they wrap.
//
//   BM_HandlerDirect/1000   baseline: 1000 requests straight into a trivial handler
//   BM_SyncReadDevice/1000  one SyncRead (device) of 1000 items through the same handler
//   BM_CycleHandlerDirect   baseline: 100 cycles x 5000 handler calls, no kit
//   BM_CyclicUpdate/changing|steady  100 cyclic updates (1 s at 10 ms) of 5000 items
//   BM_HandlerWriteDirect/640  baseline: 640 write requests straight into the handler
//   BM_GroupWriteVQT/640    one group WriteVQT of 640 items through the same handler
//   BM_ServerWriteVQT/640   one server-level WriteVQT of 640 items by item ID
//   BM_ServerRead/1000      one server-level Read (device) of 1000 items by item ID
//
// items_per_second gives ns per item; the cyclic figures are CPU time of the whole process
// per second of updates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "kit/kit.h"

namespace {

// A trivial device: the value is a counter, the quality good.
class TrivialTag : public SODaSTag {
public:
    explicit TrivialTag(const std::string& name)
    {
        assignName(name.c_str());
        defineAccess(OPC_READABLE | OPC_WRITEABLE);
        setCanonicalType(VT_I4);
        setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
        setServeReadsFromCache(FALSE);
    }
    BOOL serveRequest(SODaSRequest* request) override
    {
        SOCmnPointer<SODaSCache> cache(request->targetCache());
        LONG v = changing.load(std::memory_order_relaxed) ? ++m_value : m_value;
        cache->storeValue(Variant(v), 0, 0x800);
        cache->storeQuality(OPC_QUALITY_GOOD, 0);
        request->finish(S_OK, TRUE, OPC_QUALITY_GOOD, FALSE, TRUE);
        return TRUE;
    }
    static std::atomic<bool> changing;

private:
    LONG m_value = 0;
};
std::atomic<bool> TrivialTag::changing{true};

class NullSink : public opcda::CallbackSink {
public:
    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>& items) override
    {
        updates += items.size();
    }
    void OnReadComplete(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnWriteComplete(DWORD, DWORD, DWORD, HRESULT, const std::vector<opcda::WriteCompleteItem>&) override {}
    void OnCancelComplete(DWORD, DWORD, DWORD) override {}
    void ShutdownRequest(const std::string&) override {}
    std::atomic<size_t> updates{0};
};

// A running kit with n tags under "Bench" on a manual clock.
struct Kit {
    explicit Kit(int n)
    {
        clock = new SOCmnManualClock();
        SOCmnSetClock(clock);
        SOCmnKitStartup();
        entry.reset(SODaSEntry::singleton());
        entry->prepareServer(SOSRV_APPTYPE_OUTPROC, GuidLiteral("{6F1D2A10-0000-4000-8000-0000000BE0C0}"), nullptr, 2);
        entry->minimumUpdateRate(10);
        entry->launch();
        SOCmnPointer<SODaSNameSpaceRoot> root(entry->addressSpaceRoot(0));
        SOCmnPointer<SODaSNodeDefault> node(new SODaSNodeDefault());
        node->assignName("Bench");
        root->attachBranch(node.get());
        for (int i = 0; i < n; ++i) {
            std::string name = "T" + std::to_string(i);
            SOCmnPointer<TrivialTag> tag(new TrivialTag(name));
            node->attachLeaf(tag.get());
            tags.push_back(tag);
            ids.push_back("Bench." + name);
        }
        sink = std::make_shared<NullSink>();
        if (opcda::Connection::create(0, "bench", sink, &connection) != S_OK)
            std::abort();
    }
    ~Kit()
    {
        connection.reset();
        tags.clear();
        entry.reset();
        SOCmnKitShutdown();
        SOCmnSetClock(nullptr);
        clock->release();
    }
    // A group with every tag as an item.
    DWORD addGroup(BOOL active, std::vector<DWORD>* handles)
    {
        DWORD g = 0, revised = 0;
        connection->AddGroup("", active, 10, 0, 0, 0, 0x800, &g, &revised);
        std::vector<opcda::ItemDef> defs;
        for (size_t i = 0; i < ids.size(); ++i)
            defs.push_back({"", ids[i], TRUE, static_cast<DWORD>(i), VT_EMPTY});
        std::vector<opcda::ItemResult> results;
        connection->AddItems(g, defs, &results);
        for (auto& r : results)
            handles->push_back(r.serverHandle);
        return g;
    }

    SOCmnManualClock* clock;
    SOCmnPointer<SODaSEntry> entry;
    std::vector<SOCmnPointer<TrivialTag>> tags;
    std::vector<std::string> ids;
    std::shared_ptr<NullSink> sink;
    std::unique_ptr<opcda::Connection> connection;
};

void BM_HandlerDirect(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (auto& tag : kit.tags) {
            SOCmnPointer<SODaSRequest> request(new SODaSRequest(SODASREQUEST_READ, tag.get()));
            tag->serveRequest(request.get());
            benchmark::DoNotOptimize(request->result());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandlerDirect)->Arg(1000);

void BM_SyncReadDevice(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    std::vector<DWORD> handles;
    DWORD g = kit.addGroup(FALSE, &handles);
    std::vector<opcda::ItemValue> values;
    for (auto _ : state) {
        kit.connection->SyncRead(g, OPC_DS_DEVICE, handles, &values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SyncReadDevice)->Arg(1000);

// 100 cycles of 5000 handler calls without the kit: the floor for the cyclic update.
void BM_CycleHandlerDirect(benchmark::State& state)
{
    Kit kit(5000);
    for (auto _ : state) {
        for (int cycle = 0; cycle < 100; ++cycle) {
            for (auto& tag : kit.tags) {
                SOCmnPointer<SODaSRequest> request(new SODaSRequest(SODASREQUEST_READ, tag.get()));
                tag->serveRequest(request.get());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 100 * 5000);
}
BENCHMARK(BM_CycleHandlerDirect)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// One second of cyclic updates at 10 ms (100 cycles) of 5000 active items; range 1: every
// value changes each cycle, 0: nothing changes after the first values.
void BM_CyclicUpdate(benchmark::State& state)
{
    TrivialTag::changing = state.range(0) != 0;
    Kit kit(5000);
    std::vector<DWORD> handles;
    kit.addGroup(TRUE, &handles);
    kit.connection->WaitIdle(10000);
    kit.clock->advance(10); // first values
    kit.connection->WaitIdle(10000);
    for (auto _ : state) {
        for (int cycle = 0; cycle < 100; ++cycle) {
            kit.clock->advance(10);
            kit.connection->WaitIdle(10000);
        }
    }
    state.SetItemsProcessed(state.iterations() * 100 * 5000);
    state.counters["updates_sent"] = benchmark::Counter(static_cast<double>(kit.sink->updates.load()));
    TrivialTag::changing = true;
}
BENCHMARK(BM_CyclicUpdate)->Arg(1)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// 640 write requests straight into the handler, no kit: the floor for the writes below.
void BM_HandlerWriteDirect(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    LONG n = 0;
    for (auto _ : state) {
        for (auto& tag : kit.tags) {
            SOCmnPointer<SODaSRequest> request(new SODaSRequest(SODASREQUEST_WRITE, tag.get()));
            request->setValueToWrite(Variant(++n));
            tag->serveRequest(request.get());
            benchmark::DoNotOptimize(request->result());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandlerWriteDirect)->Arg(640);

std::vector<opcda::ItemVQT> vqtsOf(size_t n, LONG value)
{
    std::vector<opcda::ItemVQT> vqts(n);
    for (auto& v : vqts)
        v.value = Variant(value);
    return vqts;
}

void BM_GroupWriteVQT(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    std::vector<DWORD> handles;
    DWORD g = kit.addGroup(FALSE, &handles);
    std::vector<HRESULT> errors;
    LONG n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto vqts = vqtsOf(handles.size(), ++n);
        state.ResumeTiming();
        kit.connection->WriteVQT(g, handles, vqts, &errors);
        benchmark::DoNotOptimize(errors.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupWriteVQT)->Arg(640);

void BM_ServerWriteVQT(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    std::vector<HRESULT> errors;
    LONG n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto vqts = vqtsOf(kit.ids.size(), ++n);
        state.ResumeTiming();
        kit.connection->WriteVQT(kit.ids, vqts, &errors);
        benchmark::DoNotOptimize(errors.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerWriteVQT)->Arg(640);

void BM_ServerRead(benchmark::State& state)
{
    Kit kit(static_cast<int>(state.range(0)));
    std::vector<DWORD> maxAge(kit.ids.size(), 0);
    std::vector<opcda::ItemValue> values;
    for (auto _ : state) {
        kit.connection->Read(kit.ids, maxAge, &values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerRead)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
