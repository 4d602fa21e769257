// Interfaces called by function-table position, dispatch calls with by-reference arguments
// and properties, and events raised from another thread.
#include "com/com.h"
#include "com/com_test_util.h"
#include "com/test_component.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

using namespace comtest;

namespace {

// Gives each test one fresh test object, held through three interfaces that share a single
// reference count.
class ComDispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SUCCEEDED also lets S_FALSE pass, the answer on a thread that is already in such an
        // apartment.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        RegisterInproc(CLSID_TestObject, BEXOR_TEST_PLUGIN);
        ASSERT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &m_sim), S_OK);
        ASSERT_EQ(m_sim.QueryInterface(m_control), S_OK);
        ASSERT_EQ(m_sim.QueryInterface(m_disp), S_OK);
    }
    void TearDown() override
    {
        // The members outlive TearDown, so without these calls their references would be dropped
        // only after the thread has left its apartment.
        m_disp.Release();
        m_control.Release();
        m_sim.Release();
        CoUninitialize();
    }

    CComPtr<ITestSim> m_sim;
    CComPtr<ITestControl> m_control;
    CComPtr<IDispatch> m_disp;
};

// Entry `slot` of an object's function table as a plain function taking the object first:
// how a caller that knows only positions reaches a member.
template <class Fn>
Fn Slot(void* object, int slot)
{
    // The first word of the object is the pointer to its function table. Calling an entry as a
    // plain function works because the platform's C++ ABI passes the object as the first argument;
    // Fn must match the member's real signature, as nothing checks it.
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

// One table position to test; check gets borrowed pointers and must leave the reference count as
// it found it.
struct SlotRow
{
    const char* name;
    std::function<void(ITestSim* sim, ITestControl* control)> check;
};

class ComSlotTest : public ComDispatchTest, public ::testing::WithParamInterface<SlotRow>
{
};

TEST_P(ComSlotTest, PositionReachesTheMember)
{
    GetParam().check(m_sim.Get(), m_control.Get());
}

using PeekFn = HRESULT (*)(void*, LONG, LONG, LONG, VARIANT*);
using PokeFn = HRESULT (*)(void*, LONG, LONG, VARIANT*);
using NoArgFn = HRESULT (*)(void*);
using LongFn = HRESULT (*)(void*, LONG);
using CountFn = ULONG (*)(void*);
using QueryFn = HRESULT (*)(void*, REFIID, void**);
using TypeInfoCountFn = HRESULT (*)(void*, UINT*);
using InvokeFn = HRESULT (*)(void*, DISPID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*);

// Positions 0 to 2 belong to IUnknown, 3 to 6 to IDispatch, and the interface's own members start
// at 7. Inserting or reordering a virtual function in ITestSim moves the later ones and makes
// these rows call the wrong member.
INSTANTIATE_TEST_SUITE_P(
    Rows, ComSlotTest,
    ::testing::Values(
        SlotRow{"Slot0QueryInterface",
                [](ITestSim* sim, ITestControl*) {
                    void* p = nullptr;
                    EXPECT_EQ(Slot<QueryFn>(sim, 0)(sim, IID_IDispatch, &p), S_OK);
                    // ITestSim derives from IDispatch, so asking for the base must give the same
                    // address. The query added a reference, which the Release below gives back.
                    EXPECT_EQ(p, static_cast<IDispatch*>(sim));
                    sim->Release();
                }},
        SlotRow{"Slot1AddRefSlot2Release",
                [](ITestSim* sim, ITestControl*) {
                    // AddRef returns the new count, so one less is the count before it. With the
                    // fixture's three references, before is 3, position 1 then returns 4 and
                    // position 2 returns 3 again.
                    const ULONG before = sim->AddRef() - 1;
                    sim->Release();
                    EXPECT_EQ(Slot<CountFn>(sim, 1)(sim), before + 1);
                    EXPECT_EQ(Slot<CountFn>(sim, 2)(sim), before);
                }},
        SlotRow{"Slot3GetTypeInfoCount",
                [](ITestSim* sim, ITestControl*) {
                    // Starts at 7 so that the expected 0 can only come from the call.
                    UINT n = 7;
                    EXPECT_EQ(Slot<TypeInfoCountFn>(sim, 3)(sim, &n), S_OK);
                    EXPECT_EQ(n, 0u);
                }},
        SlotRow{"Slot6Invoke",
                [](ITestSim* sim, ITestControl*) {
                    Variant result;
                    DISPPARAMS none;
                    EXPECT_EQ(Slot<InvokeFn>(sim, 6)(sim, TESTDISP_ATTACH, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
                              S_OK);
                    // The effect is read through the normal member, which shows that Invoke by
                    // position reached the same object state.
                    LONG attached = 0;
                    sim->get_Attached(&attached);
                    EXPECT_EQ(attached, 1);
                }},
        SlotRow{"Slot9PeekOutputsByte",
                [](ITestSim* sim, ITestControl* control) {
                    control->SetImageByte(5, 0xAB);
                    Variant v(static_cast<BYTE>(0));
                    EXPECT_EQ(Slot<PeekFn>(sim, 9)(sim, 5, 0, TEST_TYPE_BYTE, &v), S_OK);
                    EXPECT_EQ(v, Variant(static_cast<BYTE>(0xAB)));
                }},
        SlotRow{"Slot9PeekOutputsWordKeepsItsSign",
                [](ITestSim* sim, ITestControl* control) {
                    // The byte at the lower address is the high one: 0xFF and 0xFE make 0xFFFE,
                    // which is -2 as a SHORT. The opposite byte order would give 0xFEFF, or -257.
                    control->SetImageByte(10, 0xFF);
                    control->SetImageByte(11, 0xFE);
                    Variant v(static_cast<SHORT>(0));
                    EXPECT_EQ(Slot<PeekFn>(sim, 9)(sim, 10, 0, TEST_TYPE_WORD, &v), S_OK);
                    EXPECT_EQ(v, Variant(static_cast<SHORT>(-2)));
                }},
        SlotRow{"Slot10PokeInputs",
                [](ITestSim* sim, ITestControl*) {
                    Variant byte(static_cast<BYTE>(0x5A));
                    EXPECT_EQ(Slot<PokeFn>(sim, 10)(sim, 7, 0, &byte), S_OK);
                    Variant back;
                    // The poked byte is read back with PeekOutputs, so this relies on the test
                    // object using one image for both directions.
                    EXPECT_EQ(sim->PeekOutputs(7, 0, TEST_TYPE_BYTE, &back), S_OK);
                    EXPECT_EQ(back, byte);
                }},
        SlotRow{"Slot12AttachSimulator",
                [](ITestSim* sim, ITestControl*) {
                    EXPECT_EQ(Slot<NoArgFn>(sim, 12)(sim), S_OK);
                    LONG attached = 0;
                    sim->get_Attached(&attached);
                    EXPECT_EQ(attached, 1);
                }},
        SlotRow{"Slot13DetachSimulator",
                [](ITestSim* sim, ITestControl*) {
                    // Attached first, since a fresh object could report 0 without the call having
                    // done anything.
                    sim->AttachSimulator();
                    EXPECT_EQ(Slot<NoArgFn>(sim, 13)(sim), S_OK);
                    LONG attached = 1;
                    sim->get_Attached(&attached);
                    EXPECT_EQ(attached, 0);
                }},
        SlotRow{"Slot19PutAttachOption",
                [](ITestSim* sim, ITestControl*) {
                    EXPECT_EQ(Slot<LongFn>(sim, 19)(sim, 1), S_OK);
                    LONG option = 0;
                    sim->get_AttachOption(&option);
                    EXPECT_EQ(option, 1);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- dispatch calls ---------------------------------------------------------------------------

TEST_F(ComDispatchTest, MethodHandsItsValueBackThroughAReferenceArgument)
{
    m_control->SetImageByte(3, 0x42);
    Variant value(static_cast<BYTE>(0));
    // PeekOutputs(3, 0, 2, &value): last argument first.
    VARIANTARG args[] = {VARIANTARG::ByRef(&value), Variant(LONG{TEST_TYPE_BYTE}), Variant(LONG{0}), Variant(LONG{3})};
    // Four arguments, none named: args[3] is the first one of the call and args[0] the last, the
    // reference to value.
    DISPPARAMS params{args, nullptr, 4, 0};
    Variant result;
    ASSERT_EQ(m_disp->Invoke(TESTDISP_PEEK, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    // The two ways out are separate: the method's return value lands in result, the byte that was
    // read lands in value.
    EXPECT_EQ(result, Variant(LONG{0}));
    EXPECT_EQ(value, Variant(static_cast<BYTE>(0x42)));

    // The object records arguments in call order, so the 3 that was passed in args[3] is
    // call.args[0] here, and the by-reference flag comes last.
    TestCall call;
    m_control->GetLastCall(&call);
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0], Variant(LONG{3}));
    EXPECT_EQ(call.byRef, (std::vector<bool>{false, false, false, true}));
}

TEST_F(ComDispatchTest, PropertyPutThenGet)
{
    VARIANTARG value(Variant(true));
    // A property put passes its new value as a named argument with this id, so the one argument
    // counts both as an argument and as a named one.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value, &named, 1, 1};
    ASSERT_EQ(m_disp->Invoke(TESTDISP_BOOLOPTION, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS none;
    Variant got;
    ASSERT_EQ(m_disp->Invoke(TESTDISP_BOOLOPTION, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr), S_OK);
    EXPECT_EQ(got, Variant(true));
    // Checks the raw value too: VARIANT_TRUE is -1, not the 1 a C++ bool would turn into.
    EXPECT_EQ(got.boolVal(), VARIANT_TRUE);
}

TEST_F(ComDispatchTest, UnknownMemberAndBadArgumentsAreCodes)
{
    DISPPARAMS none;
    EXPECT_EQ(m_disp->Invoke(999, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    // A known member called with no arguments fails on the count, before any argument is looked
    // at.
    EXPECT_EQ(m_disp->Invoke(TESTDISP_PEEK, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_BADPARAMCOUNT);

    Variant target;
    VARIANTARG args[] = {VARIANTARG::ByRef(&target), Variant(LONG{2}), Variant(LONG{0}), Variant("three")};
    DISPPARAMS params{args, nullptr, 4, 0};
    // The index reported is the one within args, not the position in the call: "three" is the
    // first argument of four and therefore index 3.
    UINT argErr = 99;
    EXPECT_EQ(m_disp->Invoke(TESTDISP_PEEK, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 3u); // the first argument sits last

    UINT n = 0;
    EXPECT_EQ(m_disp->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 0u);
    const char* name = "PeekOutputs";
    DISPID id = 0;
    // Looking up members by name is not offered, so callers have to know the dispatch ids.
    EXPECT_EQ(m_disp->GetIDsOfNames(IID_IUnknown, &name, 1, 0, &id), E_NOTIMPL);
}

// One conversion by DispGetParam. The field converted is compared only when expected is a success
// code, so failing rows leave it empty.
struct ParamRow
{
    const char* name;
    Variant arg;
    VARTYPE to;
    HRESULT expected;
    Variant converted;
};

class DispGetParamTest : public ::testing::TestWithParam<ParamRow>
{
};

TEST_P(DispGetParamTest, ConvertsTheArgumentAtItsPosition)
{
    // Call f(arg, "x"): arg is position 0 and sits at rgvarg[1].
    VARIANTARG args[] = {Variant("x"), GetParam().arg};
    // Two unnamed arguments, so position 0 is index 2 - 1 - 0 = 1. The "x" beside it would be
    // picked if the order were not reversed.
    DISPPARAMS params{args, nullptr, 2, 0};
    Variant out;
    UINT argErr = 99;
    EXPECT_EQ(DispGetParam(&params, 0, GetParam().to, &out, &argErr), GetParam().expected);
    if (SUCCEEDED(GetParam().expected)) {
        EXPECT_EQ(out, GetParam().converted);
        // On success the error index is not written and keeps its starting value.
        EXPECT_EQ(argErr, 99u);
    } else {
        EXPECT_EQ(argErr, 1u);
    }
}

// The rows cover widening, parsing and truth values as well as two different failures: 70000 is a
// number but exceeds the 32767 a SHORT can hold, while "seven" is no number at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispGetParamTest,
    ::testing::Values(ParamRow{"ShortToLong", Variant(SHORT{-5}), VT_I4, S_OK, Variant(LONG{-5})},
                      ParamRow{"TextToShort", Variant("17"), VT_I2, S_OK, Variant(SHORT{17})},
                      ParamRow{"LongOverflowsShort", Variant(LONG{70000}), VT_I2, DISP_E_OVERFLOW, Variant()},
                      ParamRow{"WordsAreNoNumber", Variant("seven"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
                      ParamRow{"RealToBool", Variant(1.0), VT_BOOL, S_OK, Variant(true)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DispArgTest, PositionsCountFromTheFirstArgumentAndSkipNamedOnes)
{
    VARIANTARG args[] = {Variant("put value"), Variant(LONG{2}), Variant(LONG{1})};
    DISPID named = DISPID_PROPERTYPUT;
    // Of the three arguments one is named, and named ones come first in the array. That leaves 3 -
    // 1 = 2 positions: position 0 is args[2] and position 1 is args[1].
    DISPPARAMS params{args, &named, 3, 1};
    EXPECT_EQ(DispArgCount(params), 2u);
    EXPECT_EQ(DispArg(params, 0)->Get(), Variant(LONG{1}));
    EXPECT_EQ(DispArg(params, 1)->Get(), Variant(LONG{2}));
    // Counting on to position 2 would reach args[0], the put value, so the limit has to be the
    // count without named arguments.
    EXPECT_EQ(DispArg(params, 2), nullptr);
    EXPECT_EQ(DispPutValue(params)->Get(), Variant("put value"));
    Variant missing;
    // Passing null for the error index is allowed here.
    EXPECT_EQ(DispGetParam(&params, 2, VT_I4, &missing, nullptr), DISP_E_PARAMNOTFOUND);
}

// ---- events -----------------------------------------------------------------------------------

// A sink that records the events it gets and on which thread.
class CRecordingSink final : public CComObjectImpl<CRecordingSink, CDispatchDefaults<IDispatch>>
{
public:
    struct Event
    {
        DISPID dispid;
        std::vector<Variant> args;
        std::thread::id thread;
    };

    HRESULT Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        Event e{dispid, {}, std::this_thread::get_id()};
        // The arguments are copied in call order during the call, because the caller's array need
        // not exist once Invoke returns.
        for (UINT i = 0; i < DispArgCount(*params); ++i)
            e.args.push_back(DispArg(*params, i)->Get());
        // Taken only after the event is built, so the lock covers just the append and the wake-up.
        std::lock_guard lock(m_lock);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
        return S_OK;
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        // The condition is checked before sleeping too, so events that came before the wait are
        // not missed. False means fewer than count arrived within 20 s.
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_events.size() >= count; });
    }
    // Hands out a copy, so the caller can go through the events without the lock while more may
    // arrive.
    std::vector<Event> Events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock; // guards m_events
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

TEST_F(ComDispatchTest, AdvisedSinkGetsEventsFromTheRaisingThreadUntilUnadvised)
{
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(m_sim.QueryInterface(container), S_OK);
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID_ITestMissing, &point), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), S_OK);

    CComPtr<CRecordingSink> sink;
    // Attach takes over the new sink's first reference without adding another.
    sink.Attach(new CRecordingSink());
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(m_control->SinkCount(), 1);

    // Asks for five events whose values count up from 100, so the last one carries 104.
    ASSERT_EQ(m_control->RaiseFromThread(2, 0, 100, 5), S_OK);
    ASSERT_TRUE(sink->WaitFor(5));
    // Waits for the raising thread to end before the sink is disconnected, so no event is still
    // under way.
    m_control->JoinRaiser();
    const auto events = sink->Events();
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].dispid, TESTDISP_INPUTCHANGED);
        // The sink is called directly on the raising thread, even though the test's own thread is
        // in a single-threaded apartment. Sinks therefore need their own locking.
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
        EXPECT_EQ(events[i].args,
                  (std::vector<Variant>{Variant(SHORT{2}), Variant(SHORT{0}), Variant(static_cast<LONG>(100 + i))}));
    }

    // A cookie that was never given out is refused and leaves the real connection alone, as the
    // next call shows.
    EXPECT_EQ(point->Unadvise(cookie + 100), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(m_control->SinkCount(), 0);
    // With no sink connected, this event must not add a sixth entry.
    m_control->RaiseNow(1, 1, 1);
    EXPECT_EQ(sink->Events().size(), 5u);
}

TEST_F(ComDispatchTest, SinkWithoutDispatchCannotConnect)
{
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(m_sim.QueryInterface(container), S_OK);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), S_OK);
    // The test object's control interface is no IDispatch.
    CComPtr<IClassFactory> factory;
    // The class factory serves as a sink that is a real COM object but does not offer IDispatch.
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // Starts at 7 to show that a failed Advise clears the cookie.
    DWORD cookie = 7;
    EXPECT_EQ(point->Advise(factory.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
}

} // namespace
