// Hosting of ActiveX controls: creation, dispatch calls by id, events to the parent's sink map.
#include "afx/occ.h"

#include "afx/afxstr.h"
#include "afx/occ_p.h"
#include "afx/wnd.h"
#include "com/comtrace.h"

#include <cstdarg>
#include <cstring>

namespace {

// Guards every CWnd's m_pCtrlSite against InvokeHelper on other threads: the GUI thread
// changes it under this lock; another thread takes the control's IDispatch under it.
std::mutex g_siteLock;

thread_local HRESULT t_lastInvokeResult = S_OK;

// The IDispatch of a window's control, counted, or null.
CComPtr<IDispatch> ControlDispatch(COleControlSite* const& site)
{
    // The pointer comes in by reference so that it is read here, under the lock; passed by value,
    // it would be read before the lock and could name a deleted site. The counted copy keeps the
    // control alive after the lock is released.
    std::lock_guard lock(g_siteLock);
    return site ? site->m_pDispatch : CComPtr<IDispatch>();
}

// Writes the zero or empty value of vtRet.
void StoreEmptyResult(VARTYPE vtRet, void* pvRet)
{
    if (!pvRet)
        return;
    switch (vtRet) {
    case VT_I2: *static_cast<SHORT*>(pvRet) = 0; break;
    case VT_I4: *static_cast<LONG*>(pvRet) = 0; break;
    case VT_UI1: *static_cast<BYTE*>(pvRet) = 0; break;
    case VT_R4: *static_cast<float*>(pvRet) = 0; break;
    case VT_R8: *static_cast<double*>(pvRet) = 0; break;
    case VT_BOOL: *static_cast<BOOL*>(pvRet) = FALSE; break;
    case VT_BSTR: static_cast<CString*>(pvRet)->Empty(); break;
    case VT_VARIANT: static_cast<Variant*>(pvRet)->Clear(); break;
    default: break;
    }
}

// Stores the call's result as vtRet; an HRESULT when it does not convert.
HRESULT StoreResult(const Variant& result, VARTYPE vtRet, void* pvRet)
{
    if (vtRet == VT_EMPTY || !pvRet)
        return S_OK;
    if (vtRet == VT_VARIANT) {
        *static_cast<Variant*>(pvRet) = result;
        return S_OK;
    }
    Variant v;
    // Converts into a second Variant, so that InvokeHelperV can still describe the original result
    // when this fails.
    const HRESULT hr = result.ChangeTypeTo(v, vtRet);
    if (FAILED(hr))
        return hr;
    switch (vtRet) {
    case VT_I2: *static_cast<SHORT*>(pvRet) = v.iVal(); break;
    case VT_I4: *static_cast<LONG*>(pvRet) = v.lVal(); break;
    case VT_UI1: *static_cast<BYTE*>(pvRet) = v.bVal(); break;
    case VT_R4: *static_cast<float*>(pvRet) = v.fltVal(); break;
    case VT_R8: *static_cast<double*>(pvRet) = v.dblVal(); break;
    case VT_BOOL: *static_cast<BOOL*>(pvRet) = v.boolVal() != 0 ? TRUE : FALSE; break;
    case VT_BSTR: *static_cast<CString*>(pvRet) = v.bstrVal().c_str(); break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// One argument read from the caller's list as its description says. A by-reference integer
// goes through a Variant that is written back after the call.
struct ArgSlot
{
    VARIANTARG arg;
    Variant temp;     // the Variant a VTS_PI2/VTS_PI4 argument refers to
    void* target = nullptr;
    BYTE vts = 0;
};

// Reads one argument and advances args, which is taken by reference so that the next call goes on
// from there. For example, 0x43 has the flag 0x40 and leaves 3, VT_I4, so a LONG* is read. An
// unknown byte must stop the reading, as the size of its argument is not known.
HRESULT ReadArg(BYTE vts, va_list& args, ArgSlot& slot)
{
    slot.vts = vts;
    const bool byRef = (vts & VTS_BYREF_FLAG) != 0;
    const VARTYPE vt = static_cast<VARTYPE>(vts & ~VTS_BYREF_FLAG);
    if (byRef) {
        switch (vt) {
        case VT_VARIANT: {
            Variant* p = va_arg(args, Variant*);
            slot.arg = p ? VARIANTARG::ByRef(p) : VARIANTARG();
            return S_OK;
        }
        case VT_I2: {
            auto* p = va_arg(args, SHORT*);
            slot.target = p;
            // temp starts with the caller's value, because the control may read it before changing
            // it; a null pointer gives 0.
            slot.temp = Variant(p ? *p : SHORT{0});
            slot.arg = VARIANTARG::ByRef(&slot.temp);
            return S_OK;
        }
        case VT_I4: {
            auto* p = va_arg(args, LONG*);
            slot.target = p;
            slot.temp = Variant(p ? *p : LONG{0});
            slot.arg = VARIANTARG::ByRef(&slot.temp);
            return S_OK;
        }
        default: return DISP_E_BADVARTYPE;
        }
    }
    switch (vt) {
    // Small integers pass through an ellipsis as int, so they are read as int and narrowed: 70000
    // sent as VT_I2 arrives as 4464.
    case VT_I2: slot.arg = Variant(static_cast<SHORT>(va_arg(args, int))); return S_OK;
    case VT_I4: slot.arg = Variant(static_cast<LONG>(va_arg(args, int))); return S_OK;
    case VT_UI1: slot.arg = Variant(static_cast<BYTE>(va_arg(args, int))); return S_OK;
    case VT_BOOL: slot.arg = Variant(va_arg(args, int) != 0); return S_OK;
    case VT_R4: slot.arg = Variant(static_cast<float>(va_arg(args, double))); return S_OK;
    case VT_R8: slot.arg = Variant(va_arg(args, double)); return S_OK;
    case VT_BSTR:
    case VT_LPSTR: {
        const char* text = va_arg(args, const char*);
        slot.arg = Variant(text ? text : "");
        return S_OK;
    }
    case VT_VARIANT: {
        const Variant* p = va_arg(args, const Variant*);
        slot.arg = p ? *p : Variant();
        return S_OK;
    }
    default: return DISP_E_BADVARTYPE;
    }
}

// The control may have changed the type in temp too, hence the conversion back. When it fails, the
// caller's integer keeps its value.
void WriteBack(const ArgSlot& slot)
{
    if (!slot.target)
        return;
    Variant v;
    const VARTYPE vt = static_cast<VARTYPE>(slot.vts & ~VTS_BYREF_FLAG);
    if (FAILED(slot.temp.ChangeTypeTo(v, vt)))
        return;
    if (vt == VT_I2)
        *static_cast<SHORT*>(slot.target) = v.iVal();
    else if (vt == VT_I4)
        *static_cast<LONG*>(slot.target) = v.lVal();
}

const char* FlagsText(WORD wFlags)
{
    if (wFlags & DISPATCH_PROPERTYPUT)
        return "property put";
    if (wFlags & DISPATCH_PROPERTYGET)
        return "property get";
    return "method";
}

} // namespace

HRESULT AfxGetLastInvokeResult() { return t_lastInvokeResult; }

// ---- the event sink -----------------------------------------------------------------------

HRESULT CAfxEventSink::Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*)
{
    // The arguments are copied because params is valid only during this call, while the event may
    // wait in the queue.
    Event e{dispid, {}};
    if (params) {
        for (UINT i = 0; i < DispArgCount(*params); ++i)
            e.args.push_back(DispArg(*params, i)->Get());
    }
    HWND hWnd = nullptr;
    {
        // m_closed is tested and the event queued under one lock, so Close cannot slip in between.
        // hWnd is copied because Close clears m_hWnd.
        std::lock_guard lock(m_lock);
        if (m_closed)
            return S_OK;
        m_queue.push_back(std::move(e));
        hWnd = m_hWnd;
    }
    // With A waiting from another thread and B raised here, Deliver hands over A, then B; the
    // message posted for A then finds an empty queue.
    if (IsGuiThread()) {
        // Raised on the GUI thread: handled now, after any that wait.
        if (CWnd* pCtrl = CWnd::FromHandle(hWnd))
            Deliver(pCtrl);
        return S_OK;
    }
    // A post to a window that is gone fails; Close drops what waits.
    (void)::PostMessage(hWnd, COleControlSite::EventMessage(), 0, 0);
    return S_OK;
}

// Takes one event at a time and runs its handler with the lock released, since a handler may raise
// another event or destroy the window, and both Invoke and Close take m_lock. Both conditions are
// tested again in each round, so after a Close in a handler pCtrl is not used again.
void CAfxEventSink::Deliver(CWnd* pCtrl)
{
    for (;;) {
        Event e;
        {
            std::lock_guard lock(m_lock);
            if (m_closed || m_queue.empty())
                return;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        DeliverOne(pCtrl, e);
    }
}

void CAfxEventSink::DeliverOne(CWnd* pCtrl, Event& e)
{
    CWnd* parent = pCtrl->GetParent();
    if (parent)
        parent->OnEvent(static_cast<UINT>(pCtrl->GetDlgCtrlID()), e.dispid, e.args);
}

void CAfxEventSink::Close()
{
    // Declared before the lock and so destroyed after its release: freeing the dropped arguments
    // may run code that calls back into this sink.
    std::deque<Event> dropped;
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_hWnd = nullptr;
    dropped.swap(m_queue);
}

// ---- the site -----------------------------------------------------------------------------

UINT COleControlSite::EventMessage()
{
    static const UINT message = RegisterWindowMessage("BexorControlEvents");
    return message;
}

HRESULT COleControlSite::CreateControl(REFCLSID clsid)
{
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&m_pObject));
    if (FAILED(hr))
        return hr;
    hr = m_pObject.QueryInterface(m_pDispatch);
    if (FAILED(hr))
        m_pObject.Release();
    return hr;
}

// Needs the control's window, whose handle the sink keeps. No failure here is passed on: the
// control then works without events.
void COleControlSite::ConnectEvents()
{
    CComPtr<IConnectionPointContainer> container;
    if (FAILED(m_pObject.QueryInterface(container)))
        return; // a control without events
    if (FAILED(container->FindConnectionPoint(IID_IDispatch, &m_pEventPoint)))
        return;
    m_pSink.Attach(new CAfxEventSink(m_pWndCtrl->m_hWnd));
    if (FAILED(m_pEventPoint->Advise(m_pSink.Get(), &m_dwEventCookie))) {
        ComTrace(COM_TRACE_WRN, "control %d: its events cannot be connected", m_pWndCtrl->GetDlgCtrlID());
        m_pEventPoint.Release();
        m_pSink.Release();
    }
}

COleControlSite::~COleControlSite()
{
    // Closed first, so that events raised during Unadvise or on another thread are dropped.
    if (m_pSink)
        m_pSink->Close();
    if (m_pEventPoint)
        (void)m_pEventPoint->Unadvise(m_dwEventCookie);
    m_pEventPoint.Release();
    m_pSink.Release();
    m_pDispatch.Release();
    m_pObject.Release();
}

// ---- CWnd's members for controls ------------------------------------------------------------

BOOL CWnd::CreateControl(REFCLSID clsid, LPCTSTR pszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                         UINT nID, CFile*, BOOL, const char*)
{
    if (m_pHost || m_pCtrlSite)
        return FALSE;
    // The container's thread is in an apartment from its first control on, as an
    // application that hosts controls initialises OLE once and keeps it.
    if (!CoIsThreadInitialized())
        (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    // Created before the window, so a class that is not registered leaves no window behind. Until
    // release, the early returns delete the site.
    auto site = std::make_unique<COleControlSite>(this);
    const HRESULT hr = site->CreateControl(clsid);
    if (FAILED(hr)) {
        ComTrace(hr == REGDB_E_CLASSNOTREG ? COM_TRACE_INF : COM_TRACE_WRN,
                 "control %u: class %s cannot be created: 0x%08X", nID, FormatGuid(clsid).c_str(),
                 static_cast<unsigned>(hr));
        return FALSE;
    }
    // The base class's window: a derived Create may itself call CreateControl.
    if (!CWnd::Create(nullptr, pszWindowName, dwStyle, rect, pParentWnd, nID)) {
        site.reset();
        CoFreeUnusedLibraries();
        return FALSE;
    }
    {
        std::lock_guard lock(g_siteLock);
        m_pCtrlSite = site.release();
    }
    // Connected after the site is set, so a handler for an event raised during Advise can already
    // call the control.
    m_pCtrlSite->ConnectEvents();
    return TRUE;
}

// Takes the pointer away under the lock but deletes the site outside it: the destructor runs the
// control's code, and a call from there to InvokeHelper would wait for g_siteLock for ever. Later
// calls fail with "no control", while one under way on another thread holds its own reference.
void CWnd::ReleaseControlSite()
{
    COleControlSite* site = nullptr;
    {
        std::lock_guard lock(g_siteLock);
        site = std::exchange(m_pCtrlSite, nullptr);
    }
    if (!site)
        return;
    delete site;
    CoFreeUnusedLibraries();
}

IUnknown* CWnd::GetControlUnknown() const
{
    std::lock_guard lock(g_siteLock);
    return m_pCtrlSite ? m_pCtrlSite->m_pObject.Get() : nullptr;
}

void CWnd::InvokeHelper(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo, ...)
{
    va_list args;
    va_start(args, pbParamInfo);
    InvokeHelperV(dwDispID, wFlags, vtRet, pvRet, pbParamInfo, args);
    va_end(args);
}

void CWnd::InvokeHelperV(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo,
                         va_list argList)
{
    // A fault is reported here and the caller gets a zero result: no caller is prepared for
    // an exception, which would end the program.
    auto fail = [&](HRESULT hr, const char* why) {
        t_lastInvokeResult = hr;
        StoreEmptyResult(vtRet, pvRet);
        ComTrace(COM_TRACE_ERR, "InvokeHelper: %s dispid %d of control %d failed: 0x%08X%s%s",
                 FlagsText(wFlags), static_cast<int>(dwDispID), GetDlgCtrlID(), static_cast<unsigned>(hr),
                 why && *why ? ", " : "", why ? why : "");
    };

    // Held to the end of the function, so the control outlives a DestroyWindow that happens during
    // Invoke.
    CComPtr<IDispatch> disp = ControlDispatch(m_pCtrlSite);
    if (!disp) {
        fail(E_FAIL, "no control");
        return;
    }

    // The zero byte ends the description, so its length is the number of arguments: VTS_I2 VTS_I4
    // gives 2.
    const std::size_t count = pbParamInfo ? std::strlen(reinterpret_cast<const char*>(pbParamInfo)) : 0;
    // Sized once and not grown afterwards, because a by-reference integer's argument points at
    // temp in its own slot.
    std::vector<ArgSlot> slots(count);
    va_list args;
    // Where va_list is an array type, the parameter argList is really a pointer and would not bind
    // to ReadArg's reference; a local copy does.
    va_copy(args, argList);
    for (std::size_t i = 0; i < count; ++i) {
        if (FAILED(ReadArg(pbParamInfo[i], args, slots[i]))) {
            va_end(args);
            fail(DISP_E_BADVARTYPE, "unknown parameter description");
            return;
        }
    }
    va_end(args);

    // Automation wants the arguments last first; a property put names its value.
    std::vector<VARIANTARG> rg;
    rg.reserve(count);
    // Arguments a, b, c become c, b, a.
    for (std::size_t i = count; i-- > 0;)
        rg.push_back(slots[i].arg);
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params;
    params.rgvarg = rg.empty() ? nullptr : rg.data();
    params.cArgs = static_cast<UINT>(rg.size());
    // The value to put is the caller's last argument and so rg[0], where a named argument belongs.
    // For a put with an index, the index follows unnamed as rg[1].
    if (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }

    Variant result;
    EXCEPINFO excep;
    UINT argErr = 0;
    HRESULT hr = disp->Invoke(dwDispID, wFlags, &params, vtRet != VT_EMPTY ? &result : nullptr, &excep, &argErr);
    if (FAILED(hr)) {
        std::string why = excep.bstrDescription;
        // argErr counts in the reversed array, so it is turned back to the caller's order: of
        // three arguments, argErr 0 is argument 2, counted from 0.
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)
            why = "argument " + std::to_string(count - 1 - argErr);
        fail(hr, why.c_str());
        return;
    }
    // Reached after a successful call; a failed one leaves the caller's by-reference integers
    // alone. They are updated even if the result then does not convert.
    for (const ArgSlot& s : slots)
        WriteBack(s);
    hr = StoreResult(result, vtRet, pvRet);
    if (FAILED(hr)) {
        fail(hr, ("result " + result.Describe() + " is no " + VarTypeName(vtRet)).c_str());
        return;
    }
    t_lastInvokeResult = S_OK;
}

void CWnd::SetProperty(DISPID dwDispID, VARTYPE vtProp, ...)
{
    // One description byte and the ending zero, so VT_I4 gives {3, 0}. The value must have the
    // form ReadArg reads for that type, such as a const char* for VT_BSTR.
    const BYTE info[2] = {static_cast<BYTE>(vtProp == VT_VARIANT ? VT_VARIANT : vtProp), 0};
    va_list args;
    va_start(args, vtProp);
    InvokeHelperV(dwDispID, DISPATCH_PROPERTYPUT, VT_EMPTY, nullptr, info, args);
    va_end(args);
}

void CWnd::GetProperty(DISPID dwDispID, VARTYPE vtProp, void* pvProp) const
{
    const_cast<CWnd*>(this)->InvokeHelper(dwDispID, DISPATCH_PROPERTYGET, vtProp, pvProp, nullptr);
}

// ---- event sink maps ------------------------------------------------------------------------

const AFX_EVENTSINKMAP* CWnd::GetThisEventSinkMap()
{
    static const AFX_EVENTSINKMAP_ENTRY entries[] = {{0, 0, nullptr, nullptr}};
    static const AFX_EVENTSINKMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_EVENTSINKMAP* CWnd::GetEventSinkMap() const { return GetThisEventSinkMap(); }

// Starts with the map of the most derived class, so its entry hides a base entry for the same
// control and event. The first match decides: when its thunk returns FALSE, the search does not go
// on.
BOOL CWnd::OnEvent(UINT idCtrl, DISPID dispid, std::vector<Variant>& args)
{
    for (const AFX_EVENTSINKMAP* map = GetEventSinkMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_EVENTSINKMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nCtrlID == idCtrl && e->dispid == dispid)
                return e->pfn(this, e->pbParams, args);
        }
    }
    return FALSE;
}

BOOL AfxCoerceEventArg(Variant& arg, BYTE vts, std::size_t index)
{
    if (vts == 0)
        return TRUE;
    VARTYPE vt = static_cast<VARTYPE>(vts & ~VTS_BYREF_FLAG);
    if (vt == VT_VARIANT)
        return TRUE;
    // AfxEventArgTo reads text through bstrVal, so both text types end as VT_BSTR.
    if (vt == VT_LPSTR)
        vt = VT_BSTR;
    // Changed in place, so that a const char* taken from it stays valid while the handler runs.
    const HRESULT hr = arg.ChangeType(vt);
    if (FAILED(hr)) {
        ComTrace(COM_TRACE_ERR, "event argument %zu (%s) is no %s: 0x%08X", index, arg.Describe().c_str(),
                 VarTypeName(vt).c_str(), static_cast<unsigned>(hr));
        return FALSE;
    }
    return TRUE;
}

BOOL AfxEventCountMismatch(std::size_t expected, std::size_t got)
{
    ComTrace(COM_TRACE_ERR, "event with %zu arguments for a handler of %zu", got, expected);
    return FALSE;
}
