// The stand-in Duvalink control as a registered component: created by its class, called by
// dispatch id with the argument orders the program uses, its InputChanged event raised on the
// GUI thread after the call, and its test interface.
#include "duvalink_control.h"

#include "com/com.h"
#include "duvalink_test_util.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace duvalink_control;

namespace {

// Receives InputChanged.
class CSink final : public CComObjectImpl<CSink, CDispatchDefaults<IDispatch>>
{
public:
    HRESULT Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        // Anything that is not an InputChanged with exactly three arguments is refused and leaves
        // no record, so the size of events counts well-formed input events only.
        if (dispid != EVENT_INPUT_CHANGED || params == nullptr || DispArgCount(*params) != 3)
            return DISP_E_MEMBERNOTFOUND;
        Event e;
        // DispArg counts in call order: 0 is the device, 1 the port, 2 the value. Get copes with
        // how the argument was passed, and the tests check the resulting type as well as the
        // number.
        e.device = DispArg(*params, 0)->Get();
        e.port = DispArg(*params, 1)->Get();
        e.value = DispArg(*params, 2)->Get();
        e.gui = std::this_thread::get_id() == gui;
        events.push_back(e);
        return S_OK;
    }
    struct Event
    {
        Variant device, port, value;
        bool gui = false;
    };
    std::vector<Event> events;
    // Taken when the sink is constructed in SetUp, on the thread that runs the test. Invoke
    // compares its own thread with this one, so the sink must be created on the GUI thread.
    std::thread::id gui = std::this_thread::get_id();
};

class StandInControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // COM has to be up on this thread before the control can be created, and TearDown gives it
        // back last.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        duvalink_test::RegisterControlFile(STANDIN_PLUGIN);
        // Two boxes, each pair being COM port and device type: device 1 is {3, 3}, device 2 is {3,
        // 2}. Positions 3 and 4 stay empty.
        duvalink_test::WriteSimSettings({{3, 3}, {3, 2}});
        ASSERT_EQ(CoCreateInstance(CLSID_StandIn, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(&control)),
                  S_OK);
        CComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(control->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container)), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), S_OK);
        // The fixture keeps a plain pointer to read the events and gives up its own reference in
        // TearDown.
        sink = new CSink;
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion stopped SetUp half-way, hence the checks. The sink
        // is unadvised first, and every interface pointer is dropped before CoUninitialize, since
        // none may be used after it.
        if (point)
            point->Unadvise(cookie);
        point = nullptr;
        if (sink)
            sink->Release();
        control = nullptr;
        duvalink_test::RegisterControlFile("");
        duvalink_test::RemoveSimSettings();
        CoUninitialize();
    }

    // One method call: arguments in call order.
    Variant Call(DISPID id, std::vector<Variant> args = {})
    {
        // DISPPARAMS holds the arguments last first, so a call (1, 0, 0x8103) is stored as
        // {0x8103, 0, 1}. The vector must live until Invoke returns because rgvarg points into it.
        std::vector<VARIANTARG> reversed(args.rbegin(), args.rend());
        DISPPARAMS p;
        p.rgvarg = reversed.empty() ? nullptr : reversed.data();
        p.cArgs = static_cast<UINT>(reversed.size());
        Variant result;
        // EXPECT rather than ASSERT, because a function that returns a value cannot contain a
        // fatal gtest assertion. After a failed call the result is still returned.
        EXPECT_EQ(control->Invoke(id, DISPATCH_METHOD, &p, &result, nullptr, nullptr), S_OK) << "dispid " << id;
        return result;
    }
    void Settle()
    {
        // Several rounds, so that an event which queues a further one is followed through to its
        // end.
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
    }

    CComPtr<IDispatch> control;
    CComPtr<IConnectionPoint> point;
    CSink* sink = nullptr;
    DWORD cookie = 0;
};

TEST_F(StandInControl, OpensTheDevicesOfTheSettingsFileAndDescribesThem)
{
    const Variant opened = Call(OPEN_DEVICES);
    EXPECT_EQ(opened.vt(), VT_I2);
    EXPECT_NE(opened.iVal(), 0);
    // Devices count from 1, so this reads the first pair of the settings.
    EXPECT_EQ(Call(GET_COM_PORT, {Variant(SHORT{1})}).iVal(), 3);
    EXPECT_EQ(Call(GET_DEVICE_TYPE, {Variant(SHORT{1})}).iVal(), 3);
    EXPECT_EQ(Call(GET_DEVICE_TYPE, {Variant(SHORT{2})}).iVal(), 2);
    // A position without a box answers 0, and so does every position once the devices are closed.
    EXPECT_EQ(Call(GET_COM_PORT, {Variant(SHORT{3})}).iVal(), 0);
    EXPECT_EQ(Call(GET_DEVICE_TYPE, {Variant(SHORT{4})}).iVal(), 0);
    Call(CLOSE_DEVICES);
    EXPECT_EQ(Call(GET_DEVICE_TYPE, {Variant(SHORT{1})}).iVal(), 0);
    duvalink_test::RemoveSimSettings();
    EXPECT_EQ(Call(OPEN_DEVICES).iVal(), 0) << "no settings file: no box answers";
}

TEST_F(StandInControl, AWrittenWordComesBackAsAnInputEventOnTheGuiThreadAfterTheCall)
{
    Call(OPEN_DEVICES);
    // Opening may raise events of its own; they are delivered and dropped here, so the single
    // event counted below belongs to the write.
    Settle();
    sink->events.clear();
    Call(WRITE_OUTPUT, {Variant(SHORT{1}), Variant(SHORT{0}), Variant(LONG{0x8103})});
    EXPECT_TRUE(sink->events.empty()) << "raised after the call has returned";
    Settle();
    // One event carries the whole 16-bit word; there is no separate event for each of its two
    // bytes.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].device.vt(), VT_I2);
    EXPECT_EQ(sink->events[0].device.iVal(), 1);
    EXPECT_EQ(sink->events[0].port.iVal(), 0);
    EXPECT_EQ(sink->events[0].value.vt(), VT_I4);
    EXPECT_EQ(sink->events[0].value.lVal(), 0x8103);
    EXPECT_TRUE(sink->events[0].gui);
    EXPECT_EQ(Call(TEST_OUTPUT_WORD, {Variant(SHORT{1})}).lVal(), 0x8103);
}

TEST_F(StandInControl, TestInterfaceSetsInputsAndReportsTheCalls)
{
    Call(OPEN_DEVICES);
    // Drops OpenDevices from the log. The test methods are not logged themselves, so the three
    // calls below get the indexes 0 to 2.
    Call(TEST_CLEAR_CALLS);
    Call(SET_ANALOG_RANGE, {Variant(SHORT{2}), Variant(SHORT{1}), Variant(SHORT{1})});
    // The optional third argument is left out, and the log shows it as 0.
    Call(ENABLE_ANALOG_INPUTS, {Variant(SHORT{2}), Variant(SHORT{15})});
    // Port 0 is the digital word and the analog outputs follow it, so port 2 is analog output 1,
    // which is read back below.
    Call(WRITE_OUTPUT, {Variant(SHORT{2}), Variant(SHORT{2}), Variant(LONG{4464})});
    EXPECT_EQ(Call(TEST_CALL_COUNT).lVal(), 3);
    EXPECT_EQ(Call(TEST_CALL, {Variant(LONG{0})}).bstrVal(), "SetAnalogRange 2 1 1");
    EXPECT_EQ(Call(TEST_CALL, {Variant(LONG{1})}).bstrVal(), "EnableAnalogInputs 2 15 0");
    EXPECT_EQ(Call(TEST_CALL, {Variant(LONG{2})}).bstrVal(), "WriteOutput 2 2 4464");
    EXPECT_EQ(Call(TEST_ANALOG_OUTPUT, {Variant(SHORT{2}), Variant(SHORT{1})}).lVal(), 4464);
    EXPECT_EQ(Call(TEST_ANALOG_MASK, {Variant(SHORT{2})}).lVal(), 15);
    Settle();
    sink->events.clear();
    EXPECT_EQ(Call(TEST_SET_INPUT, {Variant(SHORT{1}), Variant(SHORT{0}), Variant(LONG{0x00F0})}).lVal(), 1);
    Settle();
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].value.lVal(), 0xF0);
}

TEST_F(StandInControl, WrongArgumentsAreRefused)
{
    // The same empty argument list is used twice: a known method complains about the count, an
    // unknown id about the member.
    DISPPARAMS none;
    Variant result;
    EXPECT_EQ(control->Invoke(WRITE_OUTPUT, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(control->Invoke(4711, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
