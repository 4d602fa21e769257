// CS7ProSim: the dispatch wrapper of the S7-PLCSIM ActiveX control (IS7SimControl), a window
// that hosts the control. Each wrapper is one InvokeHelper, SetProperty or GetProperty call by
// dispatch id; the program itself creates the control with CWnd::CreateControl (hidden,
// disabled, child id 4096 of the main window). The results are the control's 32-bit results,
// 0 = success; a call that did not reach the control gives E_FAIL. GUI thread only.
#pragma once

#include "afx/afx.h"
#include "plcsim/s7prosim_api.h"

class CS7ProSim : public CWnd
{
    DECLARE_DYNCREATE(CS7ProSim)

public:
    CS7ProSim();
    ~CS7ProSim() override;

    // The control by its class, as a child window.
    BOOL Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                UINT nID) override;

    // The members the program calls.
    LONG PeekOutputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value);
    LONG PokeInputs(LONG byteAddress, LONG bitAddress, const VARIANT& value);
    LONG AttachSimulator();
    LONG DetachSimulator();
    void SetBoolOption(BOOL value);
    void SetAttachOption(LONG value);
    void SetEnabled(BOOL value);

    // The members nothing in the program calls.
    void AboutBox();
    LONG PeekInputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value);
    LONG PokeOutputs(LONG byteAddress, const VARIANT& value);
    LONG ScanCount();
    LONG IsAttached();
    LONG Simulators();
    LONG InputSize(LONG area);
    LONG OutputSize(LONG area);
    BOOL GetValue();
    void SetValue(BOOL value);
    BOOL GetBoolOption();
    LONG GetAttachOption();
    BOOL GetEnabled();

private:
    // The control's result of the last call, or E_FAIL when the call itself failed.
    LONG Result(LONG answer) const;
};
