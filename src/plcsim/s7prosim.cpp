/*
 * Reaches the control through IDispatch: the wrappers pass a dispatch id, a return type and, for
 * arguments, a VTS_ string that tells InvokeHelper how to read them. Peek, poke, attach and detach
 * calls send their answer through Result, which tells a failed invoke from a real answer. The
 * count, size and state queries and the property getters return their variable directly, so it is
 * preset to 0 or FALSE. Create must have made the control before a call can reach it.
 */
#include "plcsim/s7prosim.h"

IMPLEMENT_DYNCREATE(CS7ProSim, CWnd)

CS7ProSim::CS7ProSim() = default;

CS7ProSim::~CS7ProSim() = default;

BOOL CS7ProSim::Create(LPCTSTR /*lpszClassName*/, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                       CWnd* pParentWnd, UINT nID)
{
    return CreateControl(CLSID_S7ProSimControl, lpszWindowName, dwStyle, rect, pParentWnd, nID);
}

// Reads the status left by the latest invoke, so it must run before another invoke replaces it. On
// a failed HRESULT the answer is dropped; otherwise the caller's preset 0 would come back and look
// like success.
LONG CS7ProSim::Result(LONG answer) const
{
    const HRESULT hr = AfxGetLastInvokeResult();
    return SUCCEEDED(hr) ? answer : E_FAIL;
}

LONG CS7ProSim::PeekOutputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value)
{
    // Adjacent VTS_ literals join into one byte string with a code per argument. Their number and
    // order must match the variable arguments below, which the compiler cannot check.
    static const BYTE parms[] = VTS_I4 VTS_I4 VTS_I4 VTS_PVARIANT;
    LONG result = 0;
    InvokeHelper(S7CTL_PEEK_OUTPUTS, DISPATCH_METHOD, VT_I4, &result, parms, byteAddress, bitAddress, dataType, value);
    return Result(result);
}

LONG CS7ProSim::PokeInputs(LONG byteAddress, LONG bitAddress, const VARIANT& value)
{
    static const BYTE parms[] = VTS_I4 VTS_I4 VTS_VARIANT;
    LONG result = 0;
    // VTS_VARIANT stands for a pointer to a VARIANT, so the address is passed although the
    // parameter is a reference.
    InvokeHelper(S7CTL_POKE_INPUTS, DISPATCH_METHOD, VT_I4, &result, parms, byteAddress, bitAddress, &value);
    return Result(result);
}

LONG CS7ProSim::AttachSimulator()
{
    LONG result = 0;
    InvokeHelper(S7CTL_ATTACH, DISPATCH_METHOD, VT_I4, &result, reinterpret_cast<const BYTE*>(VTS_NONE));
    return Result(result);
}

LONG CS7ProSim::DetachSimulator()
{
    LONG result = 0;
    InvokeHelper(S7CTL_DETACH, DISPATCH_METHOD, VT_I4, &result, reinterpret_cast<const BYTE*>(VTS_NONE));
    return Result(result);
}

// With VT_BOOL the MFC helpers take a BOOL and convert it to the VARIANT_BOOL that Automation
// uses.
void CS7ProSim::SetBoolOption(BOOL value) { SetProperty(S7CTL_BOOL_OPTION, VT_BOOL, value); }

void CS7ProSim::SetAttachOption(LONG value) { SetProperty(S7CTL_ATTACH_OPTION, VT_I4, value); }

void CS7ProSim::SetEnabled(BOOL value) { SetProperty(DISPID_ENABLED, VT_BOOL, value); }

void CS7ProSim::AboutBox()
{
    InvokeHelper(DISPID_ABOUTBOX, DISPATCH_METHOD, VT_EMPTY, nullptr, reinterpret_cast<const BYTE*>(VTS_NONE));
}

LONG CS7ProSim::PeekInputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value)
{
    static const BYTE parms[] = VTS_I4 VTS_I4 VTS_I4 VTS_PVARIANT;
    LONG result = 0;
    InvokeHelper(S7CTL_PEEK_INPUTS, DISPATCH_METHOD, VT_I4, &result, parms, byteAddress, bitAddress, dataType, value);
    return Result(result);
}

LONG CS7ProSim::PokeOutputs(LONG byteAddress, const VARIANT& value)
{
    static const BYTE parms[] = VTS_I4 VTS_VARIANT;
    LONG result = 0;
    InvokeHelper(S7CTL_POKE_OUTPUTS, DISPATCH_METHOD, VT_I4, &result, parms, byteAddress, &value);
    return Result(result);
}

LONG CS7ProSim::ScanCount()
{
    // Result is not applied here, so a 0 can be a real count or an invoke that wrote nothing.
    LONG result = 0;
    InvokeHelper(S7CTL_SCAN_COUNT, DISPATCH_METHOD, VT_I4, &result, reinterpret_cast<const BYTE*>(VTS_NONE));
    return result;
}

LONG CS7ProSim::IsAttached()
{
    LONG result = 0;
    InvokeHelper(S7CTL_IS_ATTACHED, DISPATCH_METHOD, VT_I4, &result, reinterpret_cast<const BYTE*>(VTS_NONE));
    return result;
}

LONG CS7ProSim::Simulators()
{
    LONG result = 0;
    InvokeHelper(S7CTL_SIMULATORS, DISPATCH_METHOD, VT_I4, &result, reinterpret_cast<const BYTE*>(VTS_NONE));
    return result;
}

LONG CS7ProSim::InputSize(LONG area)
{
    static const BYTE parms[] = VTS_I4;
    LONG result = 0;
    InvokeHelper(S7CTL_INPUT_SIZE, DISPATCH_METHOD, VT_I4, &result, parms, area);
    return result;
}

LONG CS7ProSim::OutputSize(LONG area)
{
    static const BYTE parms[] = VTS_I4;
    LONG result = 0;
    InvokeHelper(S7CTL_OUTPUT_SIZE, DISPATCH_METHOD, VT_I4, &result, parms, area);
    return result;
}

BOOL CS7ProSim::GetValue()
{
    BOOL result = FALSE;
    GetProperty(DISPID_VALUE, VT_BOOL, &result);
    return result;
}

void CS7ProSim::SetValue(BOOL value) { SetProperty(DISPID_VALUE, VT_BOOL, value); }

BOOL CS7ProSim::GetBoolOption()
{
    BOOL result = FALSE;
    GetProperty(S7CTL_BOOL_OPTION, VT_BOOL, &result);
    return result;
}

LONG CS7ProSim::GetAttachOption()
{
    LONG result = 0;
    GetProperty(S7CTL_ATTACH_OPTION, VT_I4, &result);
    return result;
}

BOOL CS7ProSim::GetEnabled()
{
    BOOL result = FALSE;
    GetProperty(DISPID_ENABLED, VT_BOOL, &result);
    return result;
}
