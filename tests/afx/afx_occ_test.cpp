// Hosting a control: creation into a child window, dispatch calls with each parameter
// description, properties, failed calls, events on the GUI thread and release of the control.
#include "afx/afx.h"
#include "com/com.h"
#include "com/com_test_util.h"
#include "com/test_component.h"
#include "win/msgqueue.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace comtest;

namespace {

// Hosts a test control in a child window and checks calls into it, events out of it and its
// release. The fixture registers the control's plugin and creates a parent window;
// CreateTestControl then puts the control into m_control and keeps a direct interface in m_test.
// Calls go through InvokeHelper and the property functions, while m_test prepares the answers and
// reads back what arrived. Events take the other way, from m_test through the parent's event sink
// map into its vectors. These ids choose the handler there: one takes the plain parameters, one
// takes them converted, and the last has no entry.
constexpr UINT IDC_TEST_CONTROL = 1113;
constexpr UINT IDC_TEXT_CONTROL = 1114;
constexpr UINT IDC_NO_HANDLER = 1115;

// Waits by running an event loop, so events queued for this thread are delivered meanwhile; a
// plain sleep would hold them up. The condition is tried about every millisecond until it holds or
// the time is over.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    // The loop is the receiver, so a timer still pending when the function returns goes away with
    // it.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A condition that already holds needs no loop.
    if (!done())
        loop.exec();
    // Success and timeout both end the loop through quit, so the condition is asked once more to
    // tell them apart.
    return done();
}

struct Input
{
    SHORT device;
    SHORT port;
    LONG value;
    // The thread the handler ran on, to show that events raised elsewhere are handled on the GUI
    // thread.
    std::thread::id thread;
};

// The container: the parent window whose event sink map takes the controls' events.
class CTestContainer : public CWnd
{
public:
    std::vector<Input> m_inputs;
    std::vector<std::string> m_texts;
    // Runs inside the event handler, after the input is stored; a test can destroy the control
    // from here.
    std::function<void()> m_onInput;

    void OnInput(SHORT device, SHORT port, LONG value)
    {
        m_inputs.push_back({device, port, value, std::this_thread::get_id()});
        if (m_onInput)
            m_onInput();
    }
    // The same event taken with other parameter descriptions.
    BOOL OnInputAsText(CString device, double port, Variant* value)
    {
        // Puts all three converted values into one text: 3, 2 and 77 become "3/2.000000/VT_I4 77",
        // as std::to_string writes a double with six decimals.
        m_texts.push_back(std::string(device.GetString()) + "/" + std::to_string(port) + "/" + value->Describe());
        return TRUE;
    }

    DECLARE_EVENTSINK_MAP()
};

// An entry is found by control id and event dispid together. The VTS list has to agree with the
// handler's parameters in number, order and type, since the arguments are converted by it.
BEGIN_EVENTSINK_MAP(CTestContainer, CWnd)
    ON_EVENT(CTestContainer, IDC_TEST_CONTROL, TESTDISP_INPUTCHANGED, OnInput, VTS_I2 VTS_I2 VTS_I4)
    ON_EVENT(CTestContainer, IDC_TEXT_CONTROL, TESTDISP_INPUTCHANGED, OnInputAsText, VTS_BSTR VTS_R8 VTS_PVARIANT)
END_EVENTSINK_MAP()

class AfxOccTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterInproc(CLSID_TestObject, BEXOR_TEST_PLUGIN);
        ASSERT_TRUE(m_parent.Create(nullptr, "container", WS_VISIBLE, RECT{0, 0, 200, 100}, nullptr, 0));
    }
    // The control goes before its parent, and events still queued are processed before unused
    // plugins are unloaded. m_test is a member and lives until the fixture is destroyed, so it can
    // still hold the plugin here.
    void TearDown() override
    {
        m_control.DestroyWindow();
        m_parent.DestroyWindow();
        QCoreApplication::processEvents();
        CoFreeUnusedLibraries();
    }

    void CreateTestControl(UINT id = IDC_TEST_CONTROL)
    {
        // Without WS_VISIBLE and with an empty rectangle the window stays hidden; the control is
        // reached through calls, not through the screen.
        ASSERT_TRUE(m_control.CreateControl(CLSID_TestObject, nullptr, WS_DISABLED, RECT{0, 0, 0, 0}, &m_parent, id));
        IUnknown* unk = m_control.GetControlUnknown();
        ASSERT_NE(unk, nullptr);
        ASSERT_EQ(unk->QueryInterface(&m_test), S_OK);
    }
    // Fetches the control's own record of the last dispatch call: dispid, flags, arguments and
    // which of them came by reference.
    TestCall LastCall()
    {
        TestCall call;
        m_test->GetLastCall(&call);
        return call;
    }

    CTestContainer m_parent;
    CWnd m_control;
    CComPtr<ITestControl> m_test;
};

TEST_F(AfxOccTest, ControlGetsAHiddenDisabledChildWindowWithItsId)
{
    CreateTestControl();
    EXPECT_EQ(m_parent.GetDlgItem(IDC_TEST_CONTROL), &m_control);
    EXPECT_EQ(m_control.GetParent(), &m_parent);
    EXPECT_FALSE(m_control.IsWindowVisible());
    EXPECT_FALSE(m_control.IsWindowEnabled());
    // The container has connected to the control's events exactly once; a second sink would
    // deliver each event twice.
    EXPECT_EQ(m_test->SinkCount(), 1);
    // One window, one control.
    EXPECT_FALSE(m_control.CreateControl(CLSID_TestObject, nullptr, 0, RECT{}, &m_parent, IDC_TEST_CONTROL));
}

TEST_F(AfxOccTest, UnregisteredControlGivesNoWindowAndNoCalls)
{
    TraceCapture trace;
    // A class id that is not registered, so creation has to fail and leave neither a window nor a
    // child entry in the parent.
    const CLSID missing = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A0EE}");
    EXPECT_FALSE(m_control.CreateControl(missing, nullptr, WS_DISABLED, RECT{}, &m_parent, IDC_TEST_CONTROL));
    EXPECT_EQ(m_control.GetSafeHwnd(), nullptr);
    EXPECT_EQ(m_parent.GetDlgItem(IDC_TEST_CONTROL), nullptr);
    EXPECT_EQ(m_control.GetControlUnknown(), nullptr);
    EXPECT_TRUE(trace.Contains(COM_TRACE_INF, "cannot be created")) << trace.All();
}

TEST_F(AfxOccTest, ControlWithoutParentIsCreatedToo)
{
    CWnd orphan;
    ASSERT_TRUE(orphan.CreateControl(CLSID_TestObject, nullptr, WS_DISABLED, RECT{}, nullptr, 4096));
    EXPECT_EQ(orphan.GetDlgCtrlID(), 4096);
    EXPECT_FALSE(orphan.IsWindowVisible());
    // Its events have nobody to go to.
    CComPtr<ITestControl> test;
    ASSERT_EQ(orphan.GetControlUnknown()->QueryInterface(&test), S_OK);
    // Raising the event still succeeds, although there is no parent whose sink map could take it.
    EXPECT_EQ(test->RaiseNow(1, 0, 5), S_OK);
    orphan.DestroyWindow();
}

// ---- InvokeHelper: every parameter description and result type ------------------------------

struct VtsRow
{
    const char* name;
    // What the control hands back, before InvokeHelper converts it to the type the caller asked
    // for.
    Variant nextResult;
    // Makes the call; checks what it returned.
    std::function<void(CWnd& control)> call;
    // The arguments as the control saw them, in the order of the call. Their types count too:
    // SHORT{-3} has to arrive as a SHORT.
    std::vector<Variant> expectedArgs;
};

class InvokeHelperTest : public AfxOccTest, public ::testing::WithParamInterface<VtsRow>
{
};

TEST_P(InvokeHelperTest, ArgumentsArriveConvertedAndTheResultComesBack)
{
    CreateTestControl();
    TraceCapture trace;
    // The answer must be set before the call, because the control returns it from the next
    // TESTDISP_RECORD.
    m_test->SetNextResult(GetParam().nextResult);
    GetParam().call(m_control);
    const TestCall call = LastCall();
    EXPECT_EQ(call.dispid, TESTDISP_RECORD);
    EXPECT_EQ(call.flags, DISPATCH_METHOD);
    EXPECT_EQ(call.args, GetParam().expectedArgs);
    EXPECT_EQ(AfxGetLastInvokeResult(), S_OK);
    EXPECT_FALSE(trace.Contains(COM_TRACE_ERR, "InvokeHelper")) << trace.All();
}

// The rows cover the VTS descriptions one by one. In several of them the control answers in
// another type than the caller wants, so the result has to be converted on the way back.
INSTANTIATE_TEST_SUITE_P(
    Rows, InvokeHelperTest,
    ::testing::Values(
        VtsRow{"NoArgumentsNoResult", Variant(LONG{5}),
               [](CWnd& c) { c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr); },
               {}},
        VtsRow{"I2ArgumentShortResult", Variant(LONG{7}),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_I2;
                   // A start value that differs from the expected 7, so a result that was never
                   // written fails the test.
                   SHORT result = 99;
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_I2, &result, parms, SHORT{-3});
                   EXPECT_EQ(result, 7);
               },
               {Variant(SHORT{-3})}},
        VtsRow{"I4ArgumentLongResultFromText", Variant("123456"),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_I4;
                   LONG result = 0;
                   // 70000 does not fit into 16 bits, so the argument would arrive changed if it
                   // were cut to a SHORT. The result is the text "123456" read as a number.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_I4, &result, parms, LONG{70000});
                   EXPECT_EQ(result, 123456);
               },
               {Variant(LONG{70000})}},
        VtsRow{"R4Argument", Variant(2.25),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_I2 VTS_I2 VTS_R4;
                   float result = 0;
                   // 1.5 and 2.25 are exact in a float, so they can be compared without a
                   // tolerance.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_R4, &result, parms, SHORT{1}, SHORT{2}, 1.5f);
                   EXPECT_EQ(result, 2.25f);
               },
               {Variant(SHORT{1}), Variant(SHORT{2}), Variant(1.5f)}},
        VtsRow{"BoolArgumentBoolResult", Variant(SHORT{-1}),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_BOOL VTS_BOOL;
                   BOOL result = FALSE;
                   // TRUE is 1 in a BOOL but -1 in a VARIANT. The control answers -1, and the
                   // caller must get 1 back.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_BOOL, &result, parms, TRUE, FALSE);
                   EXPECT_EQ(result, TRUE);
               },
               {Variant(true), Variant(false)}},
        VtsRow{"BstrArgumentStringResult", Variant(LONG{42}),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_I2 VTS_BSTR;
                   CString result;
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_BSTR, &result, parms, SHORT{3}, "COM3");
                   EXPECT_EQ(result, "42");
               },
               {Variant(SHORT{3}), Variant("COM3")}},
        VtsRow{"LpcstrArgumentAndNullText", Variant(),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_LPCSTR VTS_LPCSTR;
                   // A null text pointer is allowed and arrives as an empty string.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_EMPTY, nullptr, parms, "device file",
                                  static_cast<const char*>(nullptr));
               },
               {Variant("device file"), Variant("")}},
        VtsRow{"Ui1Argument", Variant(BYTE{200}),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_UI1;
                   BYTE result = 0;
                   // 255 and 200 lie above 127, so a byte treated as signed would show up as a
                   // negative number.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_UI1, &result, parms, BYTE{255});
                   EXPECT_EQ(result, 200);
               },
               {Variant(BYTE{255})}},
        VtsRow{"VariantArgumentVariantResult", Variant("as it is"),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_I4 VTS_VARIANT;
                   const Variant value(static_cast<SHORT>(-2));
                   Variant result;
                   // The VARIANT is passed by its address but arrives as a plain value. With
                   // VT_VARIANT as the result type the answer is handed over without conversion.
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_VARIANT, &result, parms, LONG{4}, &value);
                   EXPECT_EQ(result, Variant("as it is"));
               },
               {Variant(LONG{4}), Variant(SHORT{-2})}},
        VtsRow{"R8ArgumentDoubleResult", Variant(SHORT{3}),
               [](CWnd& c) {
                   static BYTE parms[] = VTS_R8;
                   double result = 0;
                   c.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_R8, &result, parms, 0.125);
                   EXPECT_EQ(result, 3.0);
               },
               {Variant(0.125)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AfxOccTest, ReferenceArgumentsComeBackChanged)
{
    CreateTestControl();
    m_test->SetImageByte(3, 0x42);
    // These two bytes tell the byte order of a word: high byte first gives 0xFFFE, which is -2,
    // and low byte first would give 0xFEFF, which is -257. The test expects -2.
    m_test->SetImageByte(8, 0xFF);
    m_test->SetImageByte(9, 0xFE);
    static BYTE peek[] = VTS_I4 VTS_I4 VTS_I4 VTS_PVARIANT;

    // Starts as a BYTE of 0, so the 0x42 found in it later must have been written by the call.
    Variant byte(static_cast<BYTE>(0));
    LONG result = -1;
    m_control.InvokeHelper(TESTDISP_PEEK, DISPATCH_METHOD, VT_I4, &result, peek, LONG{3}, LONG{0},
                           LONG{TEST_TYPE_BYTE}, &byte);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(byte, Variant(static_cast<BYTE>(0x42)));
    // Of the four arguments only the VTS_PVARIANT one reaches the control by reference.
    EXPECT_EQ(LastCall().byRef, (std::vector<bool>{false, false, false, true}));

    Variant word(static_cast<SHORT>(0));
    m_control.InvokeHelper(TESTDISP_PEEK, DISPATCH_METHOD, VT_I4, &result, peek, LONG{8}, LONG{0},
                           LONG{TEST_TYPE_WORD}, &word);
    EXPECT_EQ(word, Variant(static_cast<SHORT>(-2)));

    // Integers by reference go through a VARIANT and come back as their own type.
    static BYTE peekShort[] = VTS_I4 VTS_I4 VTS_I4 VTS_PI2;
    SHORT s = 0;
    m_control.InvokeHelper(TESTDISP_PEEK, DISPATCH_METHOD, VT_I4, &result, peekShort, LONG{3}, LONG{0},
                           LONG{TEST_TYPE_BYTE}, &s);
    EXPECT_EQ(s, 0x42);
    static BYTE peekLong[] = VTS_I4 VTS_I4 VTS_I4 VTS_PI4;
    LONG l = 0;
    m_control.InvokeHelper(TESTDISP_PEEK, DISPATCH_METHOD, VT_I4, &result, peekLong, LONG{8}, LONG{0},
                           LONG{TEST_TYPE_WORD}, &l);
    // The 16-bit -2 has to keep its sign when it is widened to a LONG; without that it would be
    // 65534.
    EXPECT_EQ(l, -2);

    // A value argument leaves the caller's variable alone.
    static BYTE poke[] = VTS_I4 VTS_I4 VTS_VARIANT;
    const Variant value(static_cast<BYTE>(0x17));
    m_control.InvokeHelper(TESTDISP_POKE, DISPATCH_METHOD, VT_I4, &result, poke, LONG{20}, LONG{0}, &value);
    EXPECT_EQ(result, 0);
    // Reads the byte back from address 20, which shows that the poke stored 0x17 in the control.
    m_control.InvokeHelper(TESTDISP_PEEK, DISPATCH_METHOD, VT_I4, &result, peek, LONG{20}, LONG{0},
                           LONG{TEST_TYPE_BYTE}, &byte);
    EXPECT_EQ(byte, value);
}

TEST_F(AfxOccTest, PropertiesArePutAndGot)
{
    CreateTestControl();
    // A put is an ordinary dispatch call with another flag, so the control records the new value
    // as its single argument.
    m_control.SetProperty(TESTDISP_BOOLOPTION, VT_BOOL, FALSE);
    TestCall call = LastCall();
    EXPECT_EQ(call.flags, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(call.args, std::vector<Variant>{Variant(false)});
    // Starts as the opposite of the value just put, so the FALSE has to come from the control.
    BOOL flag = TRUE;
    m_control.GetProperty(TESTDISP_BOOLOPTION, VT_BOOL, &flag);
    EXPECT_EQ(flag, FALSE);
    EXPECT_EQ(LastCall().flags, DISPATCH_PROPERTYGET);

    // A standard property with a negative dispid, which has to pass through like the control's own
    // positive ones.
    m_control.SetProperty(DISPID_ENABLED, VT_BOOL, TRUE);
    m_control.GetProperty(DISPID_ENABLED, VT_BOOL, &flag);
    EXPECT_EQ(flag, TRUE);

    m_control.SetProperty(TESTDISP_ATTACHOPTION, VT_I4, LONG{1});
    LONG option = 0;
    m_control.GetProperty(TESTDISP_ATTACHOPTION, VT_I4, &option);
    EXPECT_EQ(option, 1);

    m_control.SetProperty(TESTDISP_NAME, VT_BSTR, "PLC 1");
    CString name;
    m_control.GetProperty(TESTDISP_NAME, VT_BSTR, &name);
    EXPECT_EQ(name, "PLC 1");
    EXPECT_EQ(AfxGetLastInvokeResult(), S_OK);
}

// ---- a failing call ends in the trace, not in the program's end ----------------------------------

struct FailRow
{
    const char* name;
    // Prepares the fault in the control before the call; rows whose dispid or argument count is
    // wrong already need nothing here.
    std::function<void(ITestControl* test)> arrange;
    DISPID dispid;
    HRESULT expected;
    // A piece of text that the error trace must contain besides the dispid and the result code.
    const char* traced;
};

class FailingInvokeTest : public AfxOccTest, public ::testing::WithParamInterface<FailRow>
{
};

TEST_P(FailingInvokeTest, TracesDispidAndResultAndReturnsZero)
{
    CreateTestControl();
    GetParam().arrange(m_test.Get());
    TraceCapture trace;
    static BYTE parms[] = VTS_I2;
    // The 99 must be gone after the failed call: a caller that ignores the error gets 0 and not
    // its old value.
    SHORT result = 99;
    m_control.InvokeHelper(GetParam().dispid, DISPATCH_METHOD, VT_I2, &result, parms, SHORT{1});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(AfxGetLastInvokeResult(), GetParam().expected);
    char code[16];
    // The cast prints the negative HRESULT as eight hex digits; DISP_E_TYPEMISMATCH, for example,
    // becomes 0x80020005.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(GetParam().expected));
    // The space at the end keeps a longer number from matching: "dispid 999 " is not found in
    // "dispid 9990 ".
    const std::string dispid = "dispid " + std::to_string(GetParam().dispid) + " ";
    EXPECT_TRUE(trace.Contains(COM_TRACE_ERR, dispid)) << trace.All();
    EXPECT_TRUE(trace.Contains(COM_TRACE_ERR, code)) << trace.All();
    EXPECT_TRUE(trace.Contains(COM_TRACE_ERR, GetParam().traced)) << trace.All();

    // The control still answers.
    m_test->SetNextResult(Variant(SHORT{8}));
    m_control.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_I2, &result, parms, SHORT{1});
    EXPECT_EQ(result, 8);
}

// In the last two rows the control itself succeeds and the conversion of its answer fails: a text
// that is no number gives a type mismatch, and 100000 is above the 32767 a SHORT can hold.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailingInvokeTest,
    ::testing::Values(
        FailRow{"ExceptionInTheControl", [](ITestControl* t) { t->FailNextInvoke(DISP_E_EXCEPTION); }, TESTDISP_RECORD,
                DISP_E_EXCEPTION, "the test asked for a fault"},
        FailRow{"UnknownMember", [](ITestControl*) {}, 999, DISP_E_MEMBERNOTFOUND, "method"},
        FailRow{"WrongArgumentCount", [](ITestControl*) {}, TESTDISP_PEEK, DISP_E_BADPARAMCOUNT, "method"},
        FailRow{"ResultOfAnotherType", [](ITestControl* t) { t->SetNextResult(Variant("not a number")); },
                TESTDISP_RECORD, DISP_E_TYPEMISMATCH, "is no VT_I2"},
        FailRow{"ResultOutOfRange", [](ITestControl* t) { t->SetNextResult(Variant(LONG{100000})); }, TESTDISP_RECORD,
                DISP_E_OVERFLOW, "is no VT_I2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AfxOccTest, CallsToAWindowWithoutControlFailTheSameWay)
{
    TraceCapture trace;
    CString text = "old";
    // The parent is a window that hosts no control. The call must fail with E_FAIL, write a trace
    // and still clear the result, so "old" becomes an empty text.
    m_parent.InvokeHelper(19, DISPATCH_METHOD, VT_BSTR, &text, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_EQ(AfxGetLastInvokeResult(), E_FAIL);
    EXPECT_TRUE(trace.Contains(COM_TRACE_ERR, "dispid 19 ")) << trace.All();
    LONG value = 5;
    m_parent.GetProperty(3, VT_I4, &value);
    EXPECT_EQ(value, 0);
}

// ---- events -------------------------------------------------------------------------------------

TEST_F(AfxOccTest, EventsFromAnotherThreadReachTheHandlerOnTheGuiThreadInOrder)
{
    CreateTestControl();
    constexpr LONG kCount = 50;
    // Raises 50 events whose values count up from 1000 to 1049, so a lost, doubled or swapped
    // event shows in the comparison below.
    ASSERT_EQ(m_test->RaiseFromThread(2, 1, 1000, kCount), S_OK);
    ASSERT_TRUE(WaitFor([&] { return m_parent.m_inputs.size() >= static_cast<std::size_t>(kCount); }));
    // Joined after the wait, so the raising thread is finished before the entries are counted and
    // compared.
    m_test->JoinRaiser();
    ASSERT_EQ(m_parent.m_inputs.size(), static_cast<std::size_t>(kCount));
    for (LONG i = 0; i < kCount; ++i) {
        const Input& in = m_parent.m_inputs[static_cast<std::size_t>(i)];
        EXPECT_EQ(in.device, 2);
        EXPECT_EQ(in.port, 1);
        EXPECT_EQ(in.value, 1000 + i);
        EXPECT_EQ(in.thread, std::this_thread::get_id());
    }
}

TEST_F(AfxOccTest, EventRaisedOnTheGuiThreadIsHandledAtOnce)
{
    CreateTestControl();
    // Nothing pumps messages between this call and the checks, so the handler must have run before
    // RaiseNow returned.
    ASSERT_EQ(m_test->RaiseNow(4, 0, 0x1234), S_OK);
    ASSERT_EQ(m_parent.m_inputs.size(), 1u);
    EXPECT_EQ(m_parent.m_inputs[0].value, 0x1234);
    EXPECT_EQ(m_parent.m_inputs[0].device, 4);
}

TEST_F(AfxOccTest, EventsArePumpedByAWaitThatDispatchesMessages)
{
    CreateTestControl();
    ASSERT_EQ(m_test->RaiseFromThread(1, 0, 1, 3), S_OK);
    // Joining before any message is dispatched works because the raising thread does not wait for
    // the handler. All three events are queued when the loop starts.
    m_test->JoinRaiser();
    MSG msg;
    // Stops at the third input, or as soon as the queue is empty, so a lost event fails the count
    // and does not hang the test.
    while (m_parent.m_inputs.size() < 3 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD))
        DispatchMessage(&msg);
    EXPECT_EQ(m_parent.m_inputs.size(), 3u);
}

TEST_F(AfxOccTest, HandlerParametersFollowTheirDescriptions)
{
    // The same event as in the other tests, but this id leads to OnInputAsText; m_inputs must stay
    // empty.
    CreateTestControl(IDC_TEXT_CONTROL);
    ASSERT_EQ(m_test->RaiseNow(3, 2, 77), S_OK);
    ASSERT_EQ(m_parent.m_texts.size(), 1u);
    EXPECT_EQ(m_parent.m_texts[0], "3/2.000000/VT_I4 77");
    EXPECT_TRUE(m_parent.m_inputs.empty());
}

TEST_F(AfxOccTest, EventWithoutHandlerIsDropped)
{
    CreateTestControl(IDC_NO_HANDLER);
    // The control sees success even though the sink map has no entry for this id.
    ASSERT_EQ(m_test->RaiseNow(3, 2, 77), S_OK);
    EXPECT_TRUE(m_parent.m_inputs.empty());
    EXPECT_TRUE(m_parent.m_texts.empty());
}

TEST_F(AfxOccTest, HandlerMayDestroyTheControl)
{
    CreateTestControl();
    // Destroys the control while one of its own events is being handled, so the delivery must not
    // touch the control after the handler returns.
    m_parent.m_onInput = [&] { m_control.DestroyWindow(); };
    ASSERT_EQ(m_test->RaiseFromThread(1, 0, 1, 10), S_OK);
    m_test->JoinRaiser();
    ASSERT_TRUE(WaitFor([&] { return !m_parent.m_inputs.empty(); }));
    // Gives the nine events that are left a chance to arrive; the count must stay at 1.
    QCoreApplication::processEvents();
    // The rest waited for a control that is gone.
    EXPECT_EQ(m_parent.m_inputs.size(), 1u);
    EXPECT_EQ(m_control.GetControlUnknown(), nullptr);
}

// ---- release ------------------------------------------------------------------------------------

TEST_F(AfxOccTest, DestroyWindowReleasesTheControlAndItsPlugin)
{
    // Unloads a plugin left by an earlier test, whose m_test may have been released only after
    // TearDown had made this call.
    CoFreeUnusedLibraries();
    CreateTestControl();
    ASSERT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN));
    // Events raised and still waiting when the window goes are dropped.
    ASSERT_EQ(m_test->RaiseFromThread(1, 0, 1, 5), S_OK);
    // After the join all five events have been raised, and none is handled yet because this thread
    // has not pumped.
    m_test->JoinRaiser();
    EXPECT_TRUE(m_control.DestroyWindow());
    EXPECT_EQ(m_control.GetSafeHwnd(), nullptr);
    EXPECT_EQ(m_control.GetControlUnknown(), nullptr);
    // m_test still refers to the control, so it can be asked whether the container has
    // disconnected its sink.
    EXPECT_EQ(m_test->SinkCount(), 0);
    // Events that had survived the window would be delivered here and show up in m_inputs.
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_parent.m_inputs.empty());

    // Our own reference was the last one.
    EXPECT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN));
    // Drops the last reference; only then may CoFreeUnusedLibraries unload the plugin.
    m_test.Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));
}

TEST_F(AfxOccTest, DestroyingTheParentReleasesTheControl)
{
    CreateTestControl();
    // m_control is not owned by the parent as a C++ object, yet its window and control go too.
    // TearDown calls DestroyWindow on both again, so a second call has to be harmless.
    m_parent.DestroyWindow();
    EXPECT_EQ(m_control.GetControlUnknown(), nullptr);
    EXPECT_EQ(m_test->SinkCount(), 0);
}

// Calls from other threads (as OPC writes make them) while the control raises events.
TEST_F(AfxOccTest, CallsFromOtherThreadsWhileEventsArrive)
{
    CreateTestControl();
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    ASSERT_EQ(m_test->RaiseFromThread(1, 0, 0, 100), S_OK);
    std::vector<std::thread> threads;
    // Atomic because the worker threads count in it; the comparison itself is left to the test's
    // own thread.
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            static BYTE parms[] = VTS_I2 VTS_I2 VTS_I4;
            for (int i = 0; i < kCalls; ++i)
                m_control.InvokeHelper(TESTDISP_RECORD, DISPATCH_METHOD, VT_EMPTY, nullptr, parms, SHORT(t), SHORT{0},
                                       LONG{i});
            // Read once per thread, after its 50 calls, so it tells how the last of them ended and
            // wrong can reach 4 at most.
            if (AfxGetLastInvokeResult() != S_OK)
                ++wrong;
        });
    }
    // This thread pumps events before it joins the workers, so the 200 calls can overlap with the
    // 100 events.
    ASSERT_TRUE(WaitFor([&] { return m_parent.m_inputs.size() >= 100; }));
    for (auto& th : threads)
        th.join();
    m_test->JoinRaiser();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(m_parent.m_inputs.size(), 100u);
}

} // namespace
