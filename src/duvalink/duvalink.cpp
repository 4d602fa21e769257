/*
 * Passes typed C++ calls on to an OLE control through its dispatch interface. Two functions host
 * the control as a window of one fixed class; after that, a method hands InvokeHelper a dispatch
 * id, the return type, the address for the result and a string with one type code per argument.
 * The control has to exist before a method is called, since the calls go to the control this
 * window holds. InvokeHelper takes a variable argument list, so the compiler cannot check codes,
 * result type and arguments against each other: change them together.
 */
#include "duvalink/duvalink.h"

#include "afx/occ.h"

// Gives the class a run-time record with CWnd as its base, from which MFC can create an object;
// this is why a constructor without arguments is needed.
IMPLEMENT_DYNCREATE(CDuvalink, CWnd)

CDuvalink::CDuvalink() = default;

CDuvalink::~CDuvalink() = default;

BOOL CDuvalink::Create(LPCTSTR, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID,
                       void*)
{
    return CreateControl(CLSID_DuvalinkControl, lpszWindowName, dwStyle, rect, pParentWnd, nID);
}

BOOL CDuvalink::CreateControlWindow(CWnd* pParent)
{
    return CreateControl(CLSID_DuvalinkControl, nullptr, WS_DISABLED, RECT{0, 0, 0, 0}, pParent,
                         IDC_DUVALINK_CONTROL_ID);
}

// ---- the methods the program calls

short CDuvalink::OpenDevices()
{
    short result = 0;
    // VT_I2 makes the helper store a short through the pointer, so the type of result must match
    // it. A null parameter string means that no arguments follow.
    InvokeHelper(DISPID_DUVALINK_OPEN_DEVICES, DISPATCH_METHOD, VT_I2, &result, nullptr);
    return result;
}

void CDuvalink::CloseDevices() { InvokeHelper(DISPID_DUVALINK_CLOSE_DEVICES, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr); }

short CDuvalink::GetComPort(short device)
{
    // The VTS macros are string literals, while InvokeHelper wants bytes, hence the cast.
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2);
    short result = 0;
    InvokeHelper(DISPID_DUVALINK_GET_COM_PORT, DISPATCH_METHOD, VT_I2, &result, params, device);
    return result;
}

short CDuvalink::GetDeviceType(short device)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2);
    short result = 0;
    InvokeHelper(DISPID_DUVALINK_GET_DEVICE_TYPE, DISPATCH_METHOD, VT_I2, &result, params, device);
    return result;
}

void CDuvalink::WriteOutput(short device, short channel, long value)
{
    // Adjacent literals join into one string of three codes, which must stand in the order of the
    // arguments: device, channel, value.
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I4);
    // The cast fixes the argument at 32 bits, the width that VTS_I4 stands for.
    InvokeHelper(DISPID_DUVALINK_WRITE_OUTPUT, DISPATCH_METHOD, VT_EMPTY, nullptr, params, device, channel, static_cast<int>(value));
}

void CDuvalink::SetAnalogRange(short device, short group, short flag)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I2);
    InvokeHelper(DISPID_DUVALINK_SET_ANALOG_RANGE, DISPATCH_METHOD, VT_EMPTY, nullptr, params, device, group, flag);
}

void CDuvalink::EnableAnalogInputs(short device, short mask)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2);
    InvokeHelper(DISPID_DUVALINK_ENABLE_ANALOG_INPUTS, DISPATCH_METHOD, VT_EMPTY, nullptr, params, device, mask);
}

// ---- the control's further methods, which the program does not call

void CDuvalink::AboutBox() { InvokeHelper(DISPID_ABOUTBOX, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr); }

// Fits only dispatch ids whose method takes no arguments and returns nothing; the id itself is not
// checked here.
void CDuvalink::CallNone(DISPID dispid) { InvokeHelper(dispid, DISPATCH_METHOD, VT_EMPTY, nullptr, nullptr); }

short CDuvalink::CallShort(DISPID dispid)
{
    short result = 0;
    InvokeHelper(dispid, DISPATCH_METHOD, VT_I2, &result, nullptr);
    return result;
}

void CDuvalink::CallWithShort(DISPID dispid, short a)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2);
    // A short is promoted to int in a variable argument list; the VTS_I2 code has it narrowed
    // again.
    InvokeHelper(dispid, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a);
}

short CDuvalink::Method15(short a)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2);
    short result = 0;
    InvokeHelper(15, DISPATCH_METHOD, VT_I2, &result, params, a);
    return result;
}

void CDuvalink::Method17(const char* text)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_LPCSTR);
    InvokeHelper(17, DISPATCH_METHOD, VT_EMPTY, nullptr, params, text);
}

long CDuvalink::CallLongOfTwo(DISPID dispid, short a, short b)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2);
    long result = 0;
    // VT_I4 stores four bytes, so the result is a long here and not a short as in CallShort.
    InvokeHelper(dispid, DISPATCH_METHOD, VT_I4, &result, params, a, b);
    return result;
}

short CDuvalink::Method21(short a, short b, short c)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I2);
    short result = 0;
    InvokeHelper(21, DISPATCH_METHOD, VT_I2, &result, params, a, b, c);
    return result;
}

void CDuvalink::Method23(short a, short b, short c, short d)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I2 VTS_I2);
    InvokeHelper(23, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a, b, c, d);
}

void CDuvalink::CallWithTwo(DISPID dispid, short a, short b)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2);
    InvokeHelper(dispid, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a, b);
}

void CDuvalink::CallWithThree(DISPID dispid, short a, short b, short c)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I2);
    InvokeHelper(dispid, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a, b, c);
}

void CDuvalink::Method27(short a, short b, float value)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_R4);
    // A float travels through a variable argument list as a double; the cast writes that promotion
    // out, and VTS_R4 still sends a float.
    InvokeHelper(27, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a, b, static_cast<double>(value));
}

void CDuvalink::Method37(short a, const char* text)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_LPCSTR);
    InvokeHelper(37, DISPATCH_METHOD, VT_EMPTY, nullptr, params, a, text);
}

CString CDuvalink::Method39(short a, const char* text)
{
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_LPCSTR);
    CString result;
    // For VT_BSTR the helper expects the address of a CString and fills it from the returned
    // string, so there is no BSTR to free here.
    InvokeHelper(39, DISPATCH_METHOD, VT_BSTR, &result, params, a, text);
    return result;
}
