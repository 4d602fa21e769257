// CDuvalink: the window that holds the Duvalink device family's control. The control finds
// the devices on the PC's USB and serial ports, opens and closes them, writes their outputs,
// sets their analog options and reports input changes through its one event (dispatch id 1,
// short device, short port, long value), which reaches the main window's event sink.
//
// Devices are numbered 1 to 4 in every method and in the event. The digital word of a device
// holds port 1 in its low byte and port 2 in its high byte; bit n of a byte is line n.
// WriteOutput channels: 0 the digital output word, 1 analog output 0, 2 analog output 1.
// Event ports: 0 the digital input word, 1 to 4 analog inputs 0 to 3.
//
// GUI thread only: the control lives there and raises its event there.
#pragma once

#include "afx/afxstr.h"
#include "afx/wnd.h"
#include "win/guid.h"
#include "win/types.h"

// The fixed class of the control the program creates.
inline constexpr CLSID CLSID_DuvalinkControl = GuidLiteral("{960994F6-8579-4656-98AE-64FCC3BE43B0}");

// Child id of the control's window in the main window; the event sink's entry names it.
inline constexpr UINT IDC_DUVALINK_CONTROL_ID = 1113;

// Dispatch ids of the control's methods and of its event.
enum DuvalinkDispid : int {
    DISPID_DUVALINK_INPUT_CHANGED = 1,
    DISPID_DUVALINK_OPEN_DEVICES = 18,
    DISPID_DUVALINK_CLOSE_DEVICES = 19,
    DISPID_DUVALINK_WRITE_OUTPUT = 22,
    DISPID_DUVALINK_SET_ANALOG_RANGE = 28,
    DISPID_DUVALINK_ENABLE_ANALOG_INPUTS = 31,
    DISPID_DUVALINK_GET_DEVICE_TYPE = 35,
    DISPID_DUVALINK_GET_COM_PORT = 36,
};

class CDuvalink : public CWnd
{
    DECLARE_DYNCREATE(CDuvalink)

public:
    CDuvalink();
    ~CDuvalink() override;

    using CWnd::Create;
    // Creates the control by its fixed class; the class name and the creation context are
    // not used.
    virtual BOOL Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, void* pContext);

    // Creates the control window: no window name, style WS_DISABLED alone (never shown), the
    // empty rectangle, child id 1113 of pParent (null: no parent). Non-zero on success.
    virtual BOOL CreateControlWindow(CWnd* pParent);

    // The methods the program calls. A test double of the control overrides them.

    // Opens the attached devices: non-zero when at least one answered.
    virtual short OpenDevices();
    virtual void CloseDevices();
    // COM port number of the device at a position (1 to 4); 0 when there is none.
    virtual short GetComPort(short device);
    // Model code of the device at a position; 0 when there is none.
    virtual short GetDeviceType(short device);
    // Channel 0: the whole digital output word; 1 and 2: analog output 0 and 1.
    virtual void WriteOutput(short device, short channel, long value);
    // group 0 analog inputs, 1 analog outputs; flag 1 the "+/- 10 V" range, 0 the other one.
    virtual void SetAnalogRange(short device, short group, short flag);
    // mask 15 switches the four analog inputs on, 0 off.
    virtual void EnableAnalogInputs(short device, short mask);

    // The control's further methods; the program calls none of them.
    void AboutBox();                                   // DISPID_ABOUTBOX
    void CallNone(DISPID dispid);                      // 1, 11, 12, 13, 40
    short CallShort(DISPID dispid);                    // 2, 4, 6, 7, 8, 16, 33
    void CallWithShort(DISPID dispid, short a);        // 3, 5, 9, 10, 14, 32, 34
    short Method15(short a);
    void Method17(const char* text);
    long CallLongOfTwo(DISPID dispid, short a, short b); // 20, 30, 38
    short Method21(short a, short b, short c);
    void Method23(short a, short b, short c, short d);
    void CallWithTwo(DISPID dispid, short a, short b);   // 24, 25
    void CallWithThree(DISPID dispid, short a, short b, short c); // 26, 29
    void Method27(short a, short b, float value);
    void Method37(short a, const char* text);
    CString Method39(short a, const char* text);
};
