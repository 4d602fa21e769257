// Automation: IDispatch, the arguments of a dispatch call, and the event connection.
//
// A dispatch call names a member by its dispatch id and passes its arguments in a DISPPARAMS
// whose array holds them LAST FIRST, as automation does: in a call f(a, b, c), rgvarg[0] is c
// and rgvarg[2] is a. A property put passes its value as rgvarg[0] with the named argument
// DISPID_PROPERTYPUT. DispArg() reads the arguments in call order.
//
// An argument is a Variant by value, or (VT_BYREF | VT_VARIANT) a reference to the caller's
// Variant, which the callee may change: that is how a method hands a value back through an
// argument.
#pragma once

#include "com/unknown.h"
#include "win/variant.h"

#include <string>

using DISPID = LONG;

// Invoke flags.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Dispatch ids with a fixed meaning.
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_ENABLED = -514;
inline constexpr DISPID DISPID_ABOUTBOX = -552;

// One argument of a dispatch call.
struct VARIANTARG
{
    VARIANTARG() = default;
    VARIANTARG(Variant v) : value(std::move(v)) {}
    // A reference to the caller's Variant.
    [[nodiscard]] static VARIANTARG ByRef(Variant* target)
    {
        VARIANTARG a;
        a.pvarVal = target;
        return a;
    }

    [[nodiscard]] bool IsByRef() const { return pvarVal != nullptr; }
    // VT_BYREF | VT_VARIANT for a reference, else the value's type.
    [[nodiscard]] VARTYPE vt() const { return pvarVal ? static_cast<VARTYPE>(VT_BYREF | VT_VARIANT) : value.vt(); }
    // The value, seen through the reference when there is one.
    [[nodiscard]] const Variant& Get() const { return pvarVal ? *pvarVal : value; }
    [[nodiscard]] Variant& Get() { return pvarVal ? *pvarVal : value; }

    Variant value;              // the argument, when passed by value
    Variant* pvarVal = nullptr; // the caller's Variant, when passed by reference
};

struct DISPPARAMS
{
    VARIANTARG* rgvarg = nullptr;        // arguments, last first
    DISPID* rgdispidNamedArgs = nullptr; // ids of the first cNamedArgs entries of rgvarg
    UINT cArgs = 0;
    UINT cNamedArgs = 0;
};

// What a member that failed with DISP_E_EXCEPTION says about the fault.
struct EXCEPINFO
{
    WORD wCode = 0;
    std::string bstrSource;
    std::string bstrDescription;
    SCODE scode = 0;
};

struct ITypeInfo; // never defined: no type information is offered

class IDispatch : public IUnknown
{
public:
    static constexpr IID kIID = GuidLiteral("{00020400-0000-0000-C000-000000000046}");

    // slot 3: 0, there is no type information.
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    // slot 4
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    // slot 5: may answer E_NOTIMPL; callers use the dispatch ids they know.
    virtual HRESULT GetIDsOfNames(REFIID riid, const char** rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    // slot 6: calls member dispIdMember. pVarResult may be null when the caller wants no
    // result; pExcepInfo and puArgErr may be null. A bad argument gives DISP_E_TYPEMISMATCH
    // or DISP_E_PARAMNOTFOUND with its index (in rgvarg) in *puArgErr.
    virtual HRESULT Invoke(DISPID dispIdMember, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = IDispatch::kIID;

// Number of positional (unnamed) arguments.
[[nodiscard]] inline UINT DispArgCount(const DISPPARAMS& p) { return p.cArgs - p.cNamedArgs; }

// Positional argument i in call order (0 = first), null when there is none.
[[nodiscard]] VARIANTARG* DispArg(const DISPPARAMS& p, UINT i);

// The value of a property put (the argument named DISPID_PROPERTYPUT), null when missing.
[[nodiscard]] VARIANTARG* DispPutValue(const DISPPARAMS& p);

// Positional argument `position` (call order) converted to vtTarg into *pvarResult.
// DISP_E_PARAMNOTFOUND when missing, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW when it does not
// convert; then *puArgErr (may be null) gets its index in rgvarg.
[[nodiscard]] HRESULT DispGetParam(const DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, Variant* pvarResult,
                                   UINT* puArgErr);

// Checks that a call has exactly `count` positional arguments: DISP_E_BADPARAMCOUNT if not.
[[nodiscard]] inline HRESULT DispCheckArgCount(const DISPPARAMS* p, UINT count)
{
    return p && DispArgCount(*p) == count ? S_OK : DISP_E_BADPARAMCOUNT;
}

// ---- events -----------------------------------------------------------------------------------
//
// A control raises its events by calling Invoke (DISPATCH_METHOD, the event's dispatch id and
// arguments) on every IDispatch that has been advised to its connection point. The host asks
// the control for its IConnectionPointContainer, finds the connection point of IID_IDispatch
// (which stands for the control's default event interface) and advises its sink there.

class IConnectionPoint : public IUnknown
{
public:
    static constexpr IID kIID = GuidLiteral("{B196B286-BAB4-101A-B69C-00AA00341D07}");

    // slot 3: connects a sink (asked for IDispatch); *pdwCookie names the connection.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    // slot 4: CONNECT_E_NOCONNECTION for an unknown cookie.
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown
{
public:
    static constexpr IID kIID = GuidLiteral("{B196B284-BAB4-101A-B69C-00AA00341D07}");

    // slot 3: CONNECT_E_NOCONNECTION when the object has no connection point of riid.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;
