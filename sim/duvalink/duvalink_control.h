// The stand-in Duvalink control: its class, the dispatch ids the program calls and the
// dispatch ids of its test interface. The devices behind it are duvalink_sim::CSimDevices.
#pragma once

#include "win/guid.h"

namespace duvalink_control {

// The fixed class under which `bexor-sim register` registers the control.
inline constexpr CLSID CLSID_StandIn = GuidLiteral("{960994F6-8579-4656-98AE-64FCC3BE43B0}");
// The control's own dispatch interface.
inline constexpr IID IID_Control = GuidLiteral("{6B23B6A4-963F-4E5A-A2B4-A5EF678536D7}");

// Every dispatch id of the control; the program calls seven of them, the event is 1.
enum Dispid : int {
    EVENT_INPUT_CHANGED = 1,
    OPEN_DEVICES = 18,
    CLOSE_DEVICES = 19,
    WRITE_OUTPUT = 22,
    SET_ANALOG_RANGE = 28,
    ENABLE_ANALOG_INPUTS = 31,
    GET_DEVICE_TYPE = 35,
    GET_COM_PORT = 36,
    // Test interface.
    TEST_SET_INPUT = 1001,       // short device, short port, long value: the box's input, with its event
    TEST_OUTPUT_WORD = 1002,     // short device -> long
    TEST_ANALOG_OUTPUT = 1003,   // short device, short n -> long
    TEST_ANALOG_MASK = 1004,     // short device -> long
    TEST_CALL_COUNT = 1005,      // -> long: calls of WriteOutput, SetAnalogRange, EnableAnalogInputs, ...
    TEST_CALL = 1006,            // long index -> string "WriteOutput 4 0 33027"
    TEST_CLEAR_CALLS = 1007,
    TEST_ADVANCE = 1008,         // long milliseconds: the analog inputs move
};

}  // namespace duvalink_control
