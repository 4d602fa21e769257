// CBexorFrame: the fixed-size main window. It refuses to close while OPC clients are
// connected, tells the sheet's active page when it is minimised or restored
// (WM_NOTIFY_ENABLE) and hands the Duvalink control's input events to the Duvalink back-end.
// GUI thread only.
#pragma once

#include "afx/frame.h"
#include "afx/occ.h"

class CBexorFrame : public CFrameWnd
{
    DECLARE_DYNCREATE(CBexorFrame)

public:
    // A caption with system menu and minimise box; no sizing border, no maximise box.
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;

    // The Duvalink control's input event (device, port, value).
    void OnDuvalinkInput(short device, short port, long value);

    DECLARE_EVENTSINK_MAP()

protected:
    void OnClose();
    void OnSize(UINT nType, int cx, int cy);
    void OnSetUpdateRateAll();
    LRESULT OnDispatchCallbacks(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};
