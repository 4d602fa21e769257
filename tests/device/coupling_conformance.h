// The coupling contract that every back-end the Virtual Controller couples must answer, as one
// parameterised suite. A back-end joins with one row: a harness that makes it and brings it
// to "Connected" with one client, and the map of which image area each coupling operation
// reads or writes for each area number.
//
// The contract: the Virtual Controller reaches a coupled device only through GetState,
// AddClient, RemoveClient, ReadDigital, WriteDigital, ReadAnalog and WriteAnalog; the index
// counts from the device's own start address of that group; a successful read fills the
// value, a read outside the device's window answers 0x04 and one while the device is not
// connected 0x08, both without filling it.
#pragma once

#include "device/device_server.h"

#include <functional>
#include <memory>

namespace coupling_test {

// One back-end under test. The harness owns it and whatever it needs (a control, a simulator).
class CCouplingHarness
{
public:
    virtual ~CCouplingHarness() = default;
    virtual CDeviceServer& Server() = 0;
    // Makes the back-end ready for its first client (Init and what it needs).
    virtual void Start() = 0;
    // Runs the back-end's cycle until its state is the wanted one or the harness gives up.
    // Returns whether the state was reached.
    virtual bool CycleUntil(DeviceState wanted);
};

// No image area behind an area number: a read is not served, a write changes nothing.
inline constexpr int NO_AREA = -1;

struct CouplingRow
{
    const char* name;
    std::function<std::unique_ptr<CCouplingHarness>()> make;
    // Image area (IoArea) that ReadDigital / ReadAnalog of area 0..3 hands back, or NO_AREA.
    int digitalRead[4];
    int analogRead[4];
    // Image area that WriteDigital / WriteAnalog of area 0..3 stores into, or NO_AREA.
    int digitalWrite[4];
    int analogWrite[4];
    // Addresses per analog element (2 where analog addresses are byte addresses of words).
    int analogUnit = 1;
};

}  // namespace coupling_test
