// The PLCSIM Advanced runtime API as the program calls it: the library's two exports and its
// two interfaces, whose members are reached by their position in the function table (counted
// from 0). The positions the program does not call hold placeholders, so that every member
// stands at its position; the interfaces have no virtual destructor (an interface goes back
// through RuntimeApiEntry_DestroyInterface), which would take function-table positions.
//
// On this 64-bit build the function-table entries and the interface pointers are 8 bytes wide;
// the positions stay. Wide characters are UTF-16 (two bytes), so the information record keeps
// its 132 bytes.
#pragma once

#include "win/library.h"

#include <cstdint>

// The library's file name, also on Linux.
inline constexpr char ADV_SIM_RUNTIME_FILE[] = "Siemens.Simatic.Simulation.Runtime.Api.x86.dll";
inline constexpr WCHAR ADV_SIM_RUNTIME_FILE_W[] = u"Siemens.Simatic.Simulation.Runtime.Api.x86.dll";

// Areas of an instance.
inline constexpr std::uint32_t ADV_SIM_AREA_INPUT = 1;
inline constexpr std::uint32_t ADV_SIM_AREA_OUTPUT = 3;

// The information record of one registered instance; the program uses only the id.
struct AdvSimInfo
{
    std::uint32_t id;
    WCHAR name[64];
};
static_assert(sizeof(AdvSimInfo) == 132, "the information record is 132 bytes");

class IAdvSimInstance;

class IAdvSimManager
{
public:
    virtual std::int32_t unused0() = 0;
    virtual std::int32_t unused1() = 0;
    virtual std::int32_t unused2() = 0;
    // 0 success; the instance pointer then holds the opened instance.
    virtual std::int32_t openSimulation(std::uint32_t instanceId, IAdvSimInstance** instance) = 0;
    virtual std::int32_t unused4() = 0;
    virtual std::int32_t simulationInfoByIndex(std::uint32_t index, AdvSimInfo* info) = 0;
    virtual std::uint32_t countSimulations() = 0;
    virtual std::int32_t unused7() = 0;
    virtual std::int32_t unused8() = 0;
    // Major number in the high 16 bits, minor in the low 16 bits.
    virtual std::uint32_t apiVersion() = 0;
    virtual std::int32_t unused10() = 0;
    virtual std::uint8_t isReady() = 0;
    virtual std::int32_t unused12() = 0;
    virtual std::int32_t unused13() = 0;
    virtual std::int32_t unused14() = 0;
    virtual std::int32_t unused15() = 0;
    virtual std::int32_t unused16() = 0;
    virtual std::int32_t unused17() = 0;
    virtual std::int32_t unused18() = 0;
    virtual std::int32_t unused19() = 0;
    virtual std::int32_t unused20() = 0;
    virtual std::int32_t unused21() = 0;
    virtual std::int32_t unused22() = 0;
    virtual std::int32_t unused23() = 0;
    virtual std::int32_t unused24() = 0;
    virtual std::int32_t unused25() = 0;
    virtual std::int32_t unused26() = 0;
    virtual std::int32_t closeManager() = 0;

protected:
    IAdvSimManager() = default;
    ~IAdvSimManager() = default;
};

class IAdvSimInstance
{
public:
    virtual std::int32_t unused0() = 0;
    virtual std::int32_t unused1() = 0;
    virtual std::int32_t unused2() = 0;
    // Size of the area in bytes (1 inputs, 3 outputs).
    virtual std::uint32_t areaLength(std::uint32_t area) = 0;
    virtual std::int32_t unused4() = 0;
    virtual std::int32_t unused5() = 0;
    virtual std::int32_t unused6() = 0;
    virtual std::int32_t unused7() = 0;
    virtual std::int32_t unused8() = 0;
    virtual std::int32_t unused9() = 0;
    virtual std::int32_t unused10() = 0;
    virtual std::int32_t unused11() = 0;
    virtual std::int32_t unused12() = 0;
    virtual std::int32_t unused13() = 0;
    virtual std::int32_t unused14() = 0;
    // The instance's name, NUL-terminated, in at most capacity wide characters.
    virtual std::int32_t nameText(WCHAR* buffer, std::uint32_t capacity) = 0;
    virtual std::int32_t unused16() = 0;
    virtual std::int32_t unused17() = 0;
    virtual std::int32_t unused18() = 0;
    virtual std::int32_t unused19() = 0;
    virtual std::int32_t unused20() = 0;
    virtual std::int32_t unused21() = 0;
    virtual std::int32_t unused22() = 0;
    virtual std::int32_t unused23() = 0;
    virtual std::int32_t unused24() = 0;
    virtual std::int32_t unused25() = 0;
    virtual std::int32_t unused26() = 0;
    virtual std::int32_t unused27() = 0;
    virtual std::int32_t unused28() = 0;
    virtual std::int32_t unused29() = 0;
    virtual std::int32_t unused30() = 0;
    virtual std::int32_t unused31() = 0;
    virtual std::int32_t unused32() = 0;
    virtual std::int32_t unused33() = 0;
    virtual std::int32_t unused34() = 0;
    virtual std::int32_t fetchByte(std::uint32_t area, std::uint32_t offset, std::uint8_t* value) = 0;
    virtual std::int32_t fetchBytes(std::uint32_t area, std::uint32_t offset, std::uint32_t count,
                                    std::uint32_t* done, std::uint8_t* buffer) = 0;
    virtual std::int32_t unused37() = 0;
    virtual std::int32_t unused38() = 0;
    virtual std::int32_t unused39() = 0;
    virtual std::int32_t unused40() = 0;
    virtual std::int32_t unused41() = 0;
    virtual std::int32_t unused42() = 0;
    virtual std::int32_t unused43() = 0;
    virtual std::int32_t unused44() = 0;
    virtual std::int32_t unused45() = 0;
    virtual std::int32_t unused46() = 0;
    virtual std::int32_t unused47() = 0;
    virtual std::int32_t unused48() = 0;
    virtual std::int32_t unused49() = 0;
    virtual std::int32_t unused50() = 0;
    virtual std::int32_t unused51() = 0;
    virtual std::int32_t unused52() = 0;
    virtual std::int32_t unused53() = 0;
    virtual std::int32_t unused54() = 0;
    virtual std::int32_t unused55() = 0;
    virtual std::int32_t unused56() = 0;
    virtual std::int32_t unused57() = 0;
    virtual std::int32_t unused58() = 0;
    virtual std::int32_t unused59() = 0;
    virtual std::int32_t unused60() = 0;
    virtual std::int32_t unused61() = 0;
    virtual std::int32_t unused62() = 0;
    virtual std::int32_t unused63() = 0;
    virtual std::int32_t unused64() = 0;
    virtual std::int32_t unused65() = 0;
    virtual std::int32_t unused66() = 0;
    virtual std::int32_t unused67() = 0;
    virtual std::int32_t unused68() = 0;
    virtual std::int32_t unused69() = 0;
    virtual std::int32_t unused70() = 0;
    virtual std::int32_t unused71() = 0;
    virtual std::int32_t unused72() = 0;
    virtual std::int32_t unused73() = 0;
    virtual std::int32_t unused74() = 0;
    virtual std::int32_t unused75() = 0;
    virtual std::int32_t unused76() = 0;
    virtual std::int32_t unused77() = 0;
    virtual std::int32_t unused78() = 0;
    virtual std::int32_t unused79() = 0;
    virtual std::int32_t unused80() = 0;
    virtual std::int32_t unused81() = 0;
    virtual std::int32_t unused82() = 0;
    virtual std::int32_t unused83() = 0;
    virtual std::int32_t unused84() = 0;
    virtual std::int32_t unused85() = 0;
    virtual std::int32_t unused86() = 0;
    virtual std::int32_t unused87() = 0;
    virtual std::int32_t unused88() = 0;
    virtual std::int32_t unused89() = 0;
    virtual std::int32_t unused90() = 0;
    virtual std::int32_t unused91() = 0;
    virtual std::int32_t unused92() = 0;
    virtual std::int32_t unused93() = 0;
    virtual std::int32_t unused94() = 0;
    virtual std::int32_t unused95() = 0;
    virtual std::int32_t unused96() = 0;
    virtual std::int32_t unused97() = 0;
    virtual std::int32_t unused98() = 0;
    virtual std::int32_t unused99() = 0;
    virtual std::int32_t unused100() = 0;
    virtual std::int32_t unused101() = 0;
    virtual std::int32_t unused102() = 0;
    virtual std::int32_t unused103() = 0;
    virtual std::int32_t unused104() = 0;
    virtual std::int32_t unused105() = 0;
    virtual std::int32_t unused106() = 0;
    virtual std::int32_t unused107() = 0;
    virtual std::int32_t unused108() = 0;
    virtual std::int32_t storeByte(std::uint32_t area, std::uint32_t offset, std::uint8_t value) = 0;
    virtual std::int32_t storeBytes(std::uint32_t area, std::uint32_t offset, std::uint32_t count,
                                    std::uint32_t* done, std::uint8_t* buffer) = 0;

protected:
    IAdvSimInstance() = default;
    ~IAdvSimInstance() = default;
};

// The exports. Initialize: result 0 means *manager holds a usable manager.
using RuntimeApiEntry_InitializeFn = std::int32_t (*)(IAdvSimManager** manager, std::uint32_t selector);
// Destroys a manager or an instance.
using RuntimeApiEntry_DestroyInterfaceFn = std::int32_t (*)(void* object);
