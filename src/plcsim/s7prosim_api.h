// The S7-PLCSIM COM object and ActiveX control as the program calls them.
//
// The COM object ("S7wspsmx.S7ProSim") offers the dual interface IS7SimObject, whose members
// the program calls by their position in the function table (IUnknown 0-2 and IDispatch 3-6
// first); the positions the program does not call hold placeholders. The control is reached
// through IDispatch by the dispatch ids below. Results: HRESULTs (object) and 32-bit results
// in VT_I4 (control), 0 = success.
#pragma once

#include "com/dispatch.h"

// The control's class, and the COM object's ProgID.
inline constexpr CLSID CLSID_S7ProSimControl = GuidLiteral("{83CC0D73-FEDA-11D1-BE76-0060B06816CF}");
inline constexpr char S7PROSIM_PROGID[] = "S7wspsmx.S7ProSim";

// Data-type codes of PeekOutputs.
inline constexpr LONG S7PROSIM_TYPE_BYTE = 2;
inline constexpr LONG S7PROSIM_TYPE_WORD = 3;

// Dispatch ids of the control (IS7SimControl).
inline constexpr DISPID S7CTL_BOOL_OPTION = 2;   // property, VT_BOOL
inline constexpr DISPID S7CTL_ATTACH_OPTION = 3; // property, VT_I4
inline constexpr DISPID S7CTL_PEEK_INPUTS = 4;   // method (I4 byte, I4 bit, I4 type, VARIANT by ref) -> I4
inline constexpr DISPID S7CTL_POKE_OUTPUTS = 5;  // method (I4, VARIANT) -> I4
inline constexpr DISPID S7CTL_PEEK_OUTPUTS = 6;  // method (I4 byte, I4 bit, I4 type, VARIANT by ref) -> I4
inline constexpr DISPID S7CTL_POKE_INPUTS = 7;   // method (I4 byte, I4 bit, VARIANT value) -> I4
inline constexpr DISPID S7CTL_SCAN_COUNT = 8;    // method () -> I4
inline constexpr DISPID S7CTL_ATTACH = 10;       // method () -> I4
inline constexpr DISPID S7CTL_DETACH = 11;       // method () -> I4
inline constexpr DISPID S7CTL_IS_ATTACHED = 13;  // method () -> I4
inline constexpr DISPID S7CTL_SIMULATORS = 14;   // method () -> I4
inline constexpr DISPID S7CTL_INPUT_SIZE = 15;   // method (I4 area) -> I4
inline constexpr DISPID S7CTL_OUTPUT_SIZE = 16;  // method (I4 area) -> I4

class IS7SimObject : public IDispatch
{
public:
    static constexpr IID kIID = GuidLiteral("{83CC0D81-FEDA-11D1-BE76-0060B06816CF}");

    virtual HRESULT Unused7() = 0;                                                         // 7
    virtual HRESULT Unused8() = 0;                                                         // 8
    virtual HRESULT PeekOutputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value) = 0; // 9
    virtual HRESULT PokeInputs(LONG byteAddress, LONG bitAddress, VARIANT* value) = 0;    // 10
    virtual HRESULT Unused11() = 0;                                                        // 11
    virtual HRESULT AttachSimulator() = 0;                                                 // 12
    virtual HRESULT DetachSimulator() = 0;                                                 // 13
    virtual HRESULT Unused14() = 0;                                                        // 14
    virtual HRESULT Unused15() = 0;                                                        // 15
    virtual HRESULT Unused16() = 0;                                                        // 16
    virtual HRESULT Unused17() = 0;                                                        // 17
    virtual HRESULT Unused18() = 0;                                                        // 18
    virtual HRESULT put_AttachOption(LONG option) = 0;                                     // 19

protected:
    ~IS7SimObject() = default;
};
