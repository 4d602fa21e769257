// CIProsim: the S7-PLCSIM back-end's one way to a simulated Siemens controller, whatever is
// installed: the S7-PLCSIM ActiveX control (CS7ProSim), the S7-PLCSIM COM object
// (CProSimWrapper with IS7SimObject) or the PLCSIM Advanced runtime (CPLCSIMAdvancedApi).
// It attaches, detaches, reads a byte or word of the output image, writes a byte or word of
// the input image and names the attached instance. Results are HRESULTs (0 success); nothing
// throws.
//
// GUI thread only: the back-end's Init opens it, the 10 ms cycle uses it, Exit closes it. The
// COM object and the control live in the GUI thread's apartment. No lock.
#pragma once

#include "afx/afxstr.h"
#include "win/hresult.h"
#include "win/types.h"
#include "win/variant.h"

class CPLCSIMAdvancedApi;
class CProSimWrapper;
class CS7ProSim;
class IS7SimObject;

// The access mode.
enum ProsimMode : LONG {
    PROSIM_NONE = 0,     // nothing open
    PROSIM_CONTROL = 1,  // the ActiveX control: "(OCX)"
    PROSIM_COM = 2,      // the COM object: "(COM)"
    PROSIM_ADVANCED = 3, // the PLCSIM Advanced runtime: "(ADV V<major>.<minor>)"
};

class CIProsim
{
public:
    CIProsim();
    // Close.
    virtual ~CIProsim();
    CIProsim(const CIProsim&) = delete;
    CIProsim& operator=(const CIProsim&) = delete;

    // Closes what is open, then opens the runtime (useAdvanced) or else the COM object, or
    // the control when the COM object cannot be made. Returns the mode now open.
    ProsimMode Open(bool useAdvanced);
    void Close();
    HRESULT Connect();
    HRESULT Disconnect();
    // In the Advanced mode the instance's name (when name is given); the other modes succeed
    // and leave the name as it was.
    HRESULT GetInstanceName(CString* name);
    [[nodiscard]] CString GetModeText() const;
    // Reads set the value to 0 on any failure.
    HRESULT ReadByte(BYTE address, BYTE& value);
    HRESULT ReadWord(WORD address, LONG& value);
    HRESULT WriteByte(BYTE address, BYTE value);
    HRESULT WriteWord(WORD address, WORD value);

    [[nodiscard]] ProsimMode GetMode() const { return m_mode; }
    [[nodiscard]] CS7ProSim* GetControl() const { return m_pControl; }
    [[nodiscard]] CPLCSIMAdvancedApi* GetAdvancedApi() const { return m_pAdvanced; }

private:
    // The control's part: creation, removal and the calls by dispatch id; E_FAIL while the
    // control or its window does not exist.
    ProsimMode OpenControl();
    void CloseControl();
    [[nodiscard]] bool HasControlWindow() const;
    HRESULT ControlConnect();
    HRESULT ControlDisconnect();
    HRESULT ControlPeek(WORD address, LONG dataType, Variant& value);
    HRESULT ControlPoke(WORD address, const Variant& value);

    ProsimMode m_mode = PROSIM_NONE;
    CProSimWrapper* m_pWrapper = nullptr;  // owned; mode 2 only
    IS7SimObject* m_pSimObject = nullptr;  // the owner's interface, not counted separately
    CS7ProSim* m_pControl = nullptr;       // owned; mode 1 only
    CPLCSIMAdvancedApi* m_pAdvanced = nullptr; // owned; mode 3 only
};
