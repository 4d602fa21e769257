// The test component: what the tests and the test plugin (plugin/test_plugin.cpp) share.
//
// CTestObject is a dual object laid out like a simulator's access object: ITestSim is called
// by function-table position (slots 9, 10, 12, 13 and 19 carry the members a caller uses by
// position) and the same object answers dispatch calls and raises an event. ITestControl lets
// a test look inside and steer it.
#pragma once

#include "com/dispatch.h"

#include <vector>

inline constexpr CLSID CLSID_TestObject = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A001}");
// Its factory refuses every object with TEST_E_REFUSED.
inline constexpr CLSID CLSID_TestRefusing = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A002}");
// Its factory throws.
inline constexpr CLSID CLSID_TestThrowing = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A003}");
// Registered with the plugin's path, but the plugin does not know it.
inline constexpr CLSID CLSID_TestUnknownToPlugin = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A004}");
inline constexpr IID IID_ITestSim = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A011}");
inline constexpr IID IID_ITestControl = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A012}");
// An interface nobody implements.
inline constexpr IID IID_ITestMissing = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A013}");

inline constexpr HRESULT TEST_E_REFUSED = hresult(0x80040999);

// Dispatch ids of CTestObject.
inline constexpr DISPID TESTDISP_INPUTCHANGED = 1; // event (short device, short port, long value)
inline constexpr DISPID TESTDISP_BOOLOPTION = 2;   // property VT_BOOL
inline constexpr DISPID TESTDISP_ATTACHOPTION = 3; // property VT_I4
inline constexpr DISPID TESTDISP_PEEK = 6;         // (I4 byte, I4 bit, I4 type, VARIANT byref) -> I4
inline constexpr DISPID TESTDISP_POKE = 7;         // (I4 byte, I4 bit, VARIANT) -> I4
inline constexpr DISPID TESTDISP_ATTACH = 10;      // () -> I4
inline constexpr DISPID TESTDISP_RECORD = 30;      // any arguments -> the result set by SetNextResult
inline constexpr DISPID TESTDISP_NAME = 31;        // property VT_BSTR

// Peek data-type codes.
inline constexpr LONG TEST_TYPE_BYTE = 2;
inline constexpr LONG TEST_TYPE_WORD = 3;

class ITestSim : public IDispatch
{
public:
    static constexpr IID kIID = IID_ITestSim;

    virtual HRESULT get_Counter(LONG* value) = 0;                                      // slot 7
    virtual HRESULT put_Counter(LONG value) = 0;                                       // slot 8
    virtual HRESULT PeekOutputs(LONG byteAddr, LONG bitAddr, LONG dataType, VARIANT* value) = 0; // slot 9
    virtual HRESULT PokeInputs(LONG byteAddr, LONG bitAddr, VARIANT* value) = 0;       // slot 10
    virtual HRESULT get_Attached(LONG* value) = 0;                                     // slot 11
    virtual HRESULT AttachSimulator() = 0;                                             // slot 12
    virtual HRESULT DetachSimulator() = 0;                                             // slot 13
    virtual HRESULT Reserved14() = 0;                                                  // slot 14
    virtual HRESULT Reserved15() = 0;                                                  // slot 15
    virtual HRESULT Reserved16() = 0;                                                  // slot 16
    virtual HRESULT Reserved17() = 0;                                                  // slot 17
    virtual HRESULT get_AttachOption(LONG* value) = 0;                                 // slot 18
    virtual HRESULT put_AttachOption(LONG value) = 0;                                  // slot 19

protected:
    ~ITestSim() = default;
};

// One dispatch call as the object saw it (arguments in call order, references followed).
struct TestCall
{
    DISPID dispid = 0;
    WORD flags = 0;
    std::vector<Variant> args;
    std::vector<bool> byRef;
};

class ITestControl : public IUnknown
{
public:
    static constexpr IID kIID = IID_ITestControl;

    virtual HRESULT GetLastCall(TestCall* call) = 0;
    virtual HRESULT SetNextResult(const Variant& result) = 0;
    // The next Invoke fails with hr (then calls work again).
    virtual HRESULT FailNextInvoke(HRESULT hr) = 0;
    // Raises InputChanged(device, port, value + i) count times on a thread of the object's own.
    virtual HRESULT RaiseFromThread(SHORT device, SHORT port, LONG value, LONG count) = 0;
    // Raises one InputChanged on the calling thread.
    virtual HRESULT RaiseNow(SHORT device, SHORT port, LONG value) = 0;
    // Waits until the thread of RaiseFromThread is done.
    virtual HRESULT JoinRaiser() = 0;
    virtual LONG SinkCount() = 0;
    // The output image byte at an address (what PokeInputs changed: inputs mirror to outputs).
    virtual HRESULT SetImageByte(LONG address, BYTE value) = 0;

protected:
    ~ITestControl() = default;
};
