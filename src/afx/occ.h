// Hosting of ActiveX controls: parameter descriptions of dispatch calls and event sink maps.
//
// A control is an in-process component (com) with IDispatch, created by CWnd::CreateControl
// into a child window of its own (hidden unless WS_VISIBLE). The window keeps the control's
// IDispatch; CWnd::InvokeHelper, SetProperty and GetProperty call it by dispatch id, and
// DestroyWindow releases it. When the control offers events (IConnectionPointContainer), the
// window advises a sink; each event reaches the event sink map of the control's parent
// window, on the GUI thread, whatever thread raised it: raised on the GUI thread it is handled
// at once, raised elsewhere it is queued to the control's window and handled in order by the
// GUI thread's message loop (also under modal loops and pumping waits).
//
//   BEGIN_EVENTSINK_MAP(CMyFrame, CFrameWnd)
//       ON_EVENT(CMyFrame, IDC_MY_CONTROL, 1, OnInput, VTS_I2 VTS_I2 VTS_I4)
//   END_EVENTSINK_MAP()
//   void CMyFrame::OnInput(SHORT device, SHORT port, LONG value);   // declared with DECLARE_EVENTSINK_MAP()
#pragma once

#include "com/dispatch.h"
#include "win/types.h"

#include <string>
#include <type_traits>
#include <vector>

class CWnd;
class CString;

// Parameter descriptions: one byte per argument, the argument's VARTYPE, with 0x40 for a
// pointer (by reference). Concatenate them: VTS_I2 VTS_I2 VTS_I4.
// InvokeHelper takes for each: VTS_I2/VTS_I4/VTS_UI1/VTS_BOOL an int-sized integer (BOOL for
// VTS_BOOL), VTS_R4/VTS_R8 a real, VTS_BSTR/VTS_LPCSTR a const char*, VTS_VARIANT a
// const VARIANT*, VTS_PVARIANT a VARIANT* (by reference: the control may change it),
// VTS_PI2/VTS_PI4 a SHORT*/LONG*.
#define VTS_NONE ""
#define VTS_I2 "\x02"
#define VTS_I4 "\x03"
#define VTS_R4 "\x04"
#define VTS_R8 "\x05"
#define VTS_BSTR "\x08"
#define VTS_BOOL "\x0B"
#define VTS_VARIANT "\x0C"
#define VTS_UI1 "\x11"
#define VTS_LPCSTR "\x1E"
#define VTS_PI2 "\x42"
#define VTS_PI4 "\x43"
#define VTS_PVARIANT "\x4C"

inline constexpr BYTE VTS_BYREF_FLAG = 0x40;
// VT_LPSTR: an 8-bit string argument, sent as VT_BSTR.
inline constexpr VARTYPE VT_LPSTR = 30;

// The HRESULT of the calling thread's last InvokeHelper, SetProperty or GetProperty (S_OK when
// it worked). InvokeHelper itself reports a failure only as a trace line and a zero result.
[[nodiscard]] HRESULT AfxGetLastInvokeResult();

// ---- event sink maps ----------------------------------------------------------------------------

// Calls the handler with the event's arguments (call order); FALSE when they do not fit.
using AFX_EVENTSINK_THUNK = BOOL (*)(CWnd* target, const BYTE* pbParams, std::vector<Variant>& args);

struct AFX_EVENTSINKMAP_ENTRY
{
    UINT nCtrlID;          // child id of the control
    DISPID dispid;         // the event
    const BYTE* pbParams;  // VTS_* of the handler's parameters
    AFX_EVENTSINK_THUNK pfn; // null ends the table
};

struct AFX_EVENTSINKMAP
{
    const AFX_EVENTSINKMAP* (*pfnGetBaseMap)();
    const AFX_EVENTSINKMAP_ENTRY* lpEntries;
};

// Converts an event argument to the handler's parameter type `vts` (0: as it comes) in place;
// then AfxEventArgTo hands it over as T. FALSE (and a trace line) when it does not convert.
BOOL AfxCoerceEventArg(Variant& arg, BYTE vts, std::size_t index);

template <class T>
T AfxEventArgTo(Variant& v)
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Variant*> || std::is_same_v<U, const Variant*>) {
        return &v;
    } else if constexpr (std::is_same_v<U, Variant>) {
        return v;
    } else if constexpr (std::is_same_v<U, const char*>) {
        return v.bstrVal().c_str();
    } else if constexpr (std::is_same_v<U, std::string>) {
        return v.bstrVal();
    } else if constexpr (std::is_class_v<U>) { // CString
        return U(v.bstrVal());
    } else if constexpr (std::is_floating_point_v<U>) {
        Variant r;
        return SUCCEEDED(v.ChangeTypeTo(r, VT_R8)) ? static_cast<U>(r.dblVal()) : U{};
    } else {
        static_assert(std::is_integral_v<U>, "an event handler parameter must be a number, text or VARIANT");
        if (v.vt() == VT_BOOL)
            return static_cast<U>(v.boolVal() != 0 ? TRUE : FALSE);
        Variant r;
        return SUCCEEDED(v.ChangeTypeTo(r, VT_I8)) ? static_cast<U>(r.llVal()) : U{};
    }
}

template <class T>
struct AfxEventHandlerTraits;
template <class R, class C, class... A>
struct AfxEventHandlerTraits<R (C::*)(A...)>
{
    using Class = C;
    using Result = R;
    static constexpr std::size_t Count = sizeof...(A);
    template <auto F, std::size_t... I>
    static R Call(CWnd* w, std::vector<Variant>& args, std::index_sequence<I...>)
    {
        return (static_cast<C*>(w)->*F)(AfxEventArgTo<A>(args[I])...);
    }
};

// Traces and answers FALSE for an event whose argument count does not fit its handler.
BOOL AfxEventCountMismatch(std::size_t expected, std::size_t got);

template <auto F>
BOOL AfxEventThunk(CWnd* w, const BYTE* pbParams, std::vector<Variant>& args)
{
    using Traits = AfxEventHandlerTraits<decltype(F)>;
    if (args.size() != Traits::Count)
        return AfxEventCountMismatch(Traits::Count, args.size());
    const std::size_t described = pbParams ? std::char_traits<char>::length(reinterpret_cast<const char*>(pbParams)) : 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!AfxCoerceEventArg(args[i], i < described ? pbParams[i] : 0, i))
            return FALSE;
    }
    if constexpr (std::is_void_v<typename Traits::Result>) {
        Traits::template Call<F>(w, args, std::make_index_sequence<Traits::Count>{});
        return TRUE;
    } else {
        return Traits::template Call<F>(w, args, std::make_index_sequence<Traits::Count>{}) ? TRUE : FALSE;
    }
}

#define DECLARE_EVENTSINK_MAP()                                                                    \
protected:                                                                                         \
    static const AFX_EVENTSINKMAP* GetThisEventSinkMap();                                          \
    const AFX_EVENTSINKMAP* GetEventSinkMap() const override;

#define BEGIN_EVENTSINK_MAP(theClass, baseClass)                                                   \
    const AFX_EVENTSINKMAP* theClass::GetEventSinkMap() const { return GetThisEventSinkMap(); }    \
    const AFX_EVENTSINKMAP* theClass::GetThisEventSinkMap()                                        \
    {                                                                                              \
        using TheSinkBaseClass = baseClass;                                                        \
        static const AFX_EVENTSINKMAP_ENTRY entries[] = {

#define ON_EVENT(theClass, id, dispid, pfnHandler, vtsParams)                                      \
    {static_cast<UINT>(id), static_cast<DISPID>(dispid), reinterpret_cast<const BYTE*>(vtsParams),  \
     &AfxEventThunk<&theClass::pfnHandler>},

#define END_EVENTSINK_MAP()                                                                        \
    {0, 0, nullptr, nullptr}                                                                       \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_EVENTSINKMAP map = {&TheSinkBaseClass::GetThisEventSinkMap, &entries[0]};     \
    return &map;                                                                                   \
    }
