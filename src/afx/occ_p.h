// Framework internals: the site of a hosted control and the sink of its events.
#pragma once

#include "afx/wnd.h"
#include "com/com.h"

#include <deque>
#include <memory>
#include <mutex>

// The sink advised to a control: it takes events on any thread and has them handled on the
// GUI thread (at once when raised there, else queued and posted to the control's window).
class CAfxEventSink final : public CComObjectImpl<CAfxEventSink, CDispatchDefaults<IDispatch>>
{
public:
    explicit CAfxEventSink(HWND hWndCtrl) : m_hWnd(hWndCtrl) {}

    HRESULT Invoke(DISPID dispid, WORD wFlags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override;

    // Hands the queued events to the control's window (GUI thread).
    void Deliver(CWnd* pCtrl);
    // Events after this are dropped; queued ones too.
    void Close();

private:
    struct Event
    {
        DISPID dispid;
        std::vector<Variant> args;
    };
    void DeliverOne(CWnd* pCtrl, Event& e);

    std::mutex m_lock;          // guards m_hWnd, m_closed and m_queue
    HWND m_hWnd;
    bool m_closed = false;
    std::deque<Event> m_queue;
};

class COleControlSite
{
public:
    // The registered message that tells a control's window that events wait.
    static UINT EventMessage();

    explicit COleControlSite(CWnd* pCtrl) : m_pWndCtrl(pCtrl) {}
    ~COleControlSite();

    // Creates the control and connects its events. GUI thread.
    HRESULT CreateControl(REFCLSID clsid);
    void ConnectEvents();
    void DeliverEvents()
    {
        // A handler may destroy the control's window and with it this site.
        CComPtr<CAfxEventSink> sink = m_pSink;
        if (sink)
            sink->Deliver(m_pWndCtrl);
    }

    CWnd* m_pWndCtrl;
    CComPtr<IUnknown> m_pObject;
    CComPtr<IDispatch> m_pDispatch;
    CComPtr<IConnectionPoint> m_pEventPoint;
    DWORD m_dwEventCookie = 0;
    CComPtr<CAfxEventSink> m_pSink;
};
