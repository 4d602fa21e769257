// The PLCSIM Advanced runtime stand-in: a library with the runtime's file name whose manager
// lists the running S7-PLCSIM simulators of this session (plcsim_memory.h) as registered
// instances, first started first, and whose instances read and write a simulator's areas
// (1 the inputs, 3 the outputs; words are stored high byte first, as a controller keeps them).
//
// Results: 0 success; the failures below. Used on one thread at a time (the program's GUI
// thread); the counters of the test interface are atomics all the same.
#include "plcsim/adv_sim_api.h"
#include "plcsim/plcsim_memory.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// All failure codes are positive as 32-bit signed numbers, so callers must compare with 0; a test
// for negative results would miss them.
constexpr std::int32_t kNotSupported = 0x7FFF0001;
constexpr std::int32_t kNoSuchInstance = 0x7FFF0002;
constexpr std::int32_t kOutOfRange = 0x7FFF0003;
constexpr std::int32_t kInstanceGone = 0x7FFF0004;
constexpr std::int32_t kBadArgument = 0x7FFF0005;
constexpr std::int32_t kManagerClosed = 0x7FFF0006;

// Shared by all managers in the process. With the major number in the upper half, the starting
// value reads as 2.0.
std::atomic<std::uint32_t> g_apiVersion{0x00020000};
// Only one part of the answer: isReady also needs the manager to be open.
std::atomic<std::uint8_t> g_ready{1};

// Calls by member name, for the test interface.
std::mutex g_countLock; // guards g_counts and g_objects
// Keyed by the name given to Count; a member gets its entry on its first call.
std::map<std::string, std::uint32_t> g_counts;
// The keys are the interface pointers as handed to the caller. RuntimeApiEntry_DestroyInterface
// looks a pointer up here before it touches the object, and the flag tells it which class to
// delete.
std::map<void*, bool> g_objects; // live managers (true) and instances (false)

// Simulator names are ASCII (plcsim::IsValidName).
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Takes g_countLock itself, and std::mutex is not recursive, so it must not be called with that
// lock held. That is why members count first and lock for g_objects afterwards.
void Count(const char* member)
{
    std::lock_guard<std::mutex> lock(g_countLock);
    ++g_counts[member];
}

// One opened simulator. It owns its attachment to the simulator's memory and holds no link to the
// manager, so it keeps working after the manager is closed or destroyed. Reads and writes go
// through Fetch and Store, which hold the argument and range checks in one place.
class Instance final : public IAdvSimInstance
{
public:
    // Memory must not be null, since the members use it unchecked; openSimulation tests it before
    // creating the instance.
    explicit Instance(std::unique_ptr<plcsim::Memory> memory) : m_memory(std::move(memory)) {}

    // Both areas have the same length, and any other area number gives 0. Whether the simulator
    // still runs is not looked at here.
    std::uint32_t areaLength(std::uint32_t area) override
    {
        Count("areaLength");
        return area == ADV_SIM_AREA_INPUT || area == ADV_SIM_AREA_OUTPUT ? m_memory->AreaSize() : 0;
    }
    // Capacity counts characters including the terminator. A longer name is cut without an error:
    // with capacity 4, "PLC_1" arrives as "PLC" and the result is still 0.
    std::int32_t nameText(WCHAR* buffer, std::uint32_t capacity) override
    {
        Count("nameText");
        if (buffer == nullptr || capacity == 0)
            return kBadArgument;
        if (!m_memory->IsAlive())
            return kInstanceGone;
        const std::u16string name = Widen(m_memory->Name());
        // Capacity is at least 1 at this point, so the subtraction cannot wrap around, and index n
        // still lies inside the buffer for the terminator.
        const std::size_t n = std::min<std::size_t>(name.size(), capacity - 1);
        std::memcpy(buffer, name.data(), n * sizeof(WCHAR));
        buffer[n] = 0;
        return 0;
    }
    // A block read of length 1, so it shares the checks and result codes of fetchBytes.
    std::int32_t fetchByte(std::uint32_t area, std::uint32_t offset, std::uint8_t* value) override
    {
        Count("fetchByte");
        return Fetch(area, offset, 1, value);
    }
    std::int32_t fetchBytes(std::uint32_t area, std::uint32_t offset, std::uint32_t count, std::uint32_t* done,
                            std::uint8_t* buffer) override
    {
        Count("fetchBytes");
        const std::int32_t result = Fetch(area, offset, count, buffer);
        // The transfer counts as all or nothing: done becomes the full count or 0, never a part.
        // It is optional, and it is also set when the arguments were refused.
        if (done != nullptr)
            *done = result == 0 ? count : 0;
        return result;
    }
    // A block write of length 1 from the parameter itself, so the null check in Store cannot fail
    // here.
    std::int32_t storeByte(std::uint32_t area, std::uint32_t offset, std::uint8_t value) override
    {
        Count("storeByte");
        return Store(area, offset, 1, &value);
    }
    // The interface takes a writable buffer, but Store receives it as const, so the caller's data
    // is not changed. Done is reported as in fetchBytes.
    std::int32_t storeBytes(std::uint32_t area, std::uint32_t offset, std::uint32_t count, std::uint32_t* done,
                            std::uint8_t* buffer) override
    {
        Count("storeBytes");
        const std::int32_t result = Store(area, offset, count, buffer);
        if (done != nullptr)
            *done = result == 0 ? count : 0;
        return result;
    }

    // The remaining members of the interface answer with a plain failure. They do not go through
    // Count, so the test interface shows no calls for them; a member that gains a real body should
    // call Count like those above.
    std::int32_t unused0() override { return kNotSupported; }
    std::int32_t unused1() override { return kNotSupported; }
    std::int32_t unused2() override { return kNotSupported; }
    std::int32_t unused4() override { return kNotSupported; }
    std::int32_t unused5() override { return kNotSupported; }
    std::int32_t unused6() override { return kNotSupported; }
    std::int32_t unused7() override { return kNotSupported; }
    std::int32_t unused8() override { return kNotSupported; }
    std::int32_t unused9() override { return kNotSupported; }
    std::int32_t unused10() override { return kNotSupported; }
    std::int32_t unused11() override { return kNotSupported; }
    std::int32_t unused12() override { return kNotSupported; }
    std::int32_t unused13() override { return kNotSupported; }
    std::int32_t unused14() override { return kNotSupported; }
    std::int32_t unused16() override { return kNotSupported; }
    std::int32_t unused17() override { return kNotSupported; }
    std::int32_t unused18() override { return kNotSupported; }
    std::int32_t unused19() override { return kNotSupported; }
    std::int32_t unused20() override { return kNotSupported; }
    std::int32_t unused21() override { return kNotSupported; }
    std::int32_t unused22() override { return kNotSupported; }
    std::int32_t unused23() override { return kNotSupported; }
    std::int32_t unused24() override { return kNotSupported; }
    std::int32_t unused25() override { return kNotSupported; }
    std::int32_t unused26() override { return kNotSupported; }
    std::int32_t unused27() override { return kNotSupported; }
    std::int32_t unused28() override { return kNotSupported; }
    std::int32_t unused29() override { return kNotSupported; }
    std::int32_t unused30() override { return kNotSupported; }
    std::int32_t unused31() override { return kNotSupported; }
    std::int32_t unused32() override { return kNotSupported; }
    std::int32_t unused33() override { return kNotSupported; }
    std::int32_t unused34() override { return kNotSupported; }
    std::int32_t unused37() override { return kNotSupported; }
    std::int32_t unused38() override { return kNotSupported; }
    std::int32_t unused39() override { return kNotSupported; }
    std::int32_t unused40() override { return kNotSupported; }
    std::int32_t unused41() override { return kNotSupported; }
    std::int32_t unused42() override { return kNotSupported; }
    std::int32_t unused43() override { return kNotSupported; }
    std::int32_t unused44() override { return kNotSupported; }
    std::int32_t unused45() override { return kNotSupported; }
    std::int32_t unused46() override { return kNotSupported; }
    std::int32_t unused47() override { return kNotSupported; }
    std::int32_t unused48() override { return kNotSupported; }
    std::int32_t unused49() override { return kNotSupported; }
    std::int32_t unused50() override { return kNotSupported; }
    std::int32_t unused51() override { return kNotSupported; }
    std::int32_t unused52() override { return kNotSupported; }
    std::int32_t unused53() override { return kNotSupported; }
    std::int32_t unused54() override { return kNotSupported; }
    std::int32_t unused55() override { return kNotSupported; }
    std::int32_t unused56() override { return kNotSupported; }
    std::int32_t unused57() override { return kNotSupported; }
    std::int32_t unused58() override { return kNotSupported; }
    std::int32_t unused59() override { return kNotSupported; }
    std::int32_t unused60() override { return kNotSupported; }
    std::int32_t unused61() override { return kNotSupported; }
    std::int32_t unused62() override { return kNotSupported; }
    std::int32_t unused63() override { return kNotSupported; }
    std::int32_t unused64() override { return kNotSupported; }
    std::int32_t unused65() override { return kNotSupported; }
    std::int32_t unused66() override { return kNotSupported; }
    std::int32_t unused67() override { return kNotSupported; }
    std::int32_t unused68() override { return kNotSupported; }
    std::int32_t unused69() override { return kNotSupported; }
    std::int32_t unused70() override { return kNotSupported; }
    std::int32_t unused71() override { return kNotSupported; }
    std::int32_t unused72() override { return kNotSupported; }
    std::int32_t unused73() override { return kNotSupported; }
    std::int32_t unused74() override { return kNotSupported; }
    std::int32_t unused75() override { return kNotSupported; }
    std::int32_t unused76() override { return kNotSupported; }
    std::int32_t unused77() override { return kNotSupported; }
    std::int32_t unused78() override { return kNotSupported; }
    std::int32_t unused79() override { return kNotSupported; }
    std::int32_t unused80() override { return kNotSupported; }
    std::int32_t unused81() override { return kNotSupported; }
    std::int32_t unused82() override { return kNotSupported; }
    std::int32_t unused83() override { return kNotSupported; }
    std::int32_t unused84() override { return kNotSupported; }
    std::int32_t unused85() override { return kNotSupported; }
    std::int32_t unused86() override { return kNotSupported; }
    std::int32_t unused87() override { return kNotSupported; }
    std::int32_t unused88() override { return kNotSupported; }
    std::int32_t unused89() override { return kNotSupported; }
    std::int32_t unused90() override { return kNotSupported; }
    std::int32_t unused91() override { return kNotSupported; }
    std::int32_t unused92() override { return kNotSupported; }
    std::int32_t unused93() override { return kNotSupported; }
    std::int32_t unused94() override { return kNotSupported; }
    std::int32_t unused95() override { return kNotSupported; }
    std::int32_t unused96() override { return kNotSupported; }
    std::int32_t unused97() override { return kNotSupported; }
    std::int32_t unused98() override { return kNotSupported; }
    std::int32_t unused99() override { return kNotSupported; }
    std::int32_t unused100() override { return kNotSupported; }
    std::int32_t unused101() override { return kNotSupported; }
    std::int32_t unused102() override { return kNotSupported; }
    std::int32_t unused103() override { return kNotSupported; }
    std::int32_t unused104() override { return kNotSupported; }
    std::int32_t unused105() override { return kNotSupported; }
    std::int32_t unused106() override { return kNotSupported; }
    std::int32_t unused107() override { return kNotSupported; }
    std::int32_t unused108() override { return kNotSupported; }

private:
    // Checks run from the cheapest to the one that needs the simulator: a bad pointer or area
    // first, then the range, then the read itself. A null buffer is refused even for a count of 0.
    std::int32_t Fetch(std::uint32_t area, std::uint32_t offset, std::uint32_t count, std::uint8_t* buffer)
    {
        if (buffer == nullptr || (area != ADV_SIM_AREA_INPUT && area != ADV_SIM_AREA_OUTPUT))
            return kBadArgument;
        // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFFF with count 2 would
        // become 1 and pass. An access that ends exactly at the area size is allowed, and so is a
        // count of 0 at that offset.
        if (std::uint64_t{offset} + count > m_memory->AreaSize())
            return kOutOfRange;
        // The arguments are already checked, so a failed read is reported as the simulator having
        // gone.
        return m_memory->Read(static_cast<int>(area), offset, buffer, count) ? 0 : kInstanceGone;
    }
    // The counterpart of Fetch, with the same order of checks. Inputs and outputs can both be
    // written.
    std::int32_t Store(std::uint32_t area, std::uint32_t offset, std::uint32_t count, const std::uint8_t* buffer)
    {
        if (buffer == nullptr || (area != ADV_SIM_AREA_INPUT && area != ADV_SIM_AREA_OUTPUT))
            return kBadArgument;
        if (std::uint64_t{offset} + count > m_memory->AreaSize())
            return kOutOfRange;
        return m_memory->Write(static_cast<int>(area), offset, buffer, count) ? 0 : kInstanceGone;
    }

    // Sole owner; deleting the instance destroys the attachment with it.
    std::unique_ptr<plcsim::Memory> m_memory;
};

// Gives access to the running simulators. It keeps no list of its own: each query calls
// ListSimulators again, so results follow simulators that start or end, and an index may mean a
// different one on the next call. Its only state is whether it was closed.
class Manager final : public IAdvSimManager
{
public:
    // Each success creates a new Instance, even for an id that is already open, and the caller
    // must release it with RuntimeApiEntry_DestroyInterface. Once the pointer argument is accepted
    // it is set to null first, so a failure never leaves an old pointer in it.
    std::int32_t openSimulation(std::uint32_t instanceId, IAdvSimInstance** instance) override
    {
        Count("openSimulation");
        if (instance == nullptr)
            return kBadArgument;
        *instance = nullptr;
        if (m_closed)
            return kManagerClosed;
        for (const plcsim::SimInfo& info : plcsim::ListSimulators()) {
            if (info.instanceId != instanceId)
                continue;
            auto memory = plcsim::Memory::Attach(info);
            // The simulator was in the list a moment ago, so failing to attach is reported as gone
            // rather than as an unknown id.
            if (!memory)
                return kInstanceGone;
            auto* opened = new Instance(std::move(memory));
            {
                std::lock_guard<std::mutex> lock(g_countLock);
                // Converted to the interface pointer before it becomes a void pointer, so the key
                // equals the address the caller holds and later passes back.
                g_objects[static_cast<IAdvSimInstance*>(opened)] = false;
            }
            *instance = opened;
            return 0;
        }
        return kNoSuchInstance;
    }
    // Index counts from 0 in the order of ListSimulators. A closed manager gives the same result
    // as an index past the end, not kManagerClosed.
    std::int32_t simulationInfoByIndex(std::uint32_t index, AdvSimInfo* info) override
    {
        Count("simulationInfoByIndex");
        if (info == nullptr)
            return kBadArgument;
        // Cleared before the lookup, so a failure leaves zeros rather than old data. The name
        // below is copied without a terminator and relies on these zeros to end it.
        std::memset(info, 0, sizeof *info);
        const auto list = plcsim::ListSimulators();
        if (m_closed || index >= list.size())
            return kNoSuchInstance;
        info->id = list[index].instanceId;
        const std::u16string name = Widen(list[index].name);
        // Names longer than 63 characters are cut to that length.
        std::memcpy(info->name, name.data(), std::min<std::size_t>(name.size(), 63) * sizeof(WCHAR));
        return 0;
    }
    // A snapshot: simulators can end before the caller walks the indexes, so a loop over this
    // count must be ready for kNoSuchInstance from simulationInfoByIndex.
    std::uint32_t countSimulations() override
    {
        Count("countSimulations");
        return m_closed ? 0 : static_cast<std::uint32_t>(plcsim::ListSimulators().size());
    }
    // Answers even after closeManager, unlike the queries about simulators.
    std::uint32_t apiVersion() override
    {
        Count("apiVersion");
        return g_apiVersion.load();
    }
    std::uint8_t isReady() override
    {
        Count("isReady");
        return !m_closed && g_ready.load() != 0 ? 1 : 0;
    }
    // Only marks the manager as closed. The object stays allocated until
    // RuntimeApiEntry_DestroyInterface, opened instances go on working, and a second call succeeds
    // as well.
    std::int32_t closeManager() override
    {
        Count("closeManager");
        m_closed = true;
        return 0;
    }

    // As in Instance, these fail without being counted.
    std::int32_t unused0() override { return kNotSupported; }
    std::int32_t unused1() override { return kNotSupported; }
    std::int32_t unused2() override { return kNotSupported; }
    std::int32_t unused4() override { return kNotSupported; }
    std::int32_t unused7() override { return kNotSupported; }
    std::int32_t unused8() override { return kNotSupported; }
    std::int32_t unused10() override { return kNotSupported; }
    std::int32_t unused12() override { return kNotSupported; }
    std::int32_t unused13() override { return kNotSupported; }
    std::int32_t unused14() override { return kNotSupported; }
    std::int32_t unused15() override { return kNotSupported; }
    std::int32_t unused16() override { return kNotSupported; }
    std::int32_t unused17() override { return kNotSupported; }
    std::int32_t unused18() override { return kNotSupported; }
    std::int32_t unused19() override { return kNotSupported; }
    std::int32_t unused20() override { return kNotSupported; }
    std::int32_t unused21() override { return kNotSupported; }
    std::int32_t unused22() override { return kNotSupported; }
    std::int32_t unused23() override { return kNotSupported; }
    std::int32_t unused24() override { return kNotSupported; }
    std::int32_t unused25() override { return kNotSupported; }
    std::int32_t unused26() override { return kNotSupported; }

private:
    // Never goes back to false; to carry on after closing, a caller needs a new manager.
    bool m_closed = false;
};

}  // namespace

extern "C" {

// Each call makes a separate manager with its own closed state, while version, readiness and call
// counts are shared. The caller owns the result and must return it through
// RuntimeApiEntry_DestroyInterface.
__attribute__((visibility("default"))) std::int32_t RuntimeApiEntry_Initialize(IAdvSimManager** manager,
                                                                                  std::uint32_t /*selector*/)
{
    Count("RuntimeApiEntry_Initialize");
    if (manager == nullptr)
        return kBadArgument;
    auto* created = new Manager;
    {
        std::lock_guard<std::mutex> lock(g_countLock);
        // Stored under the interface address, the same conversion that the destroy function
        // undoes.
        g_objects[static_cast<IAdvSimManager*>(created)] = true;
    }
    *manager = created;
    return 0;
}

// Releases managers and instances alike. Destroying a manager does not destroy the instances it
// opened; each needs its own call.
__attribute__((visibility("default"))) std::int32_t RuntimeApiEntry_DestroyInterface(void* object)
{
    Count("RuntimeApiEntry_DestroyInterface");
    bool isManager = false;
    {
        std::lock_guard<std::mutex> lock(g_countLock);
        const auto it = g_objects.find(object);
        // A pointer that is not registered, such as null or one already destroyed, is refused
        // without being dereferenced.
        if (it == g_objects.end())
            return kBadArgument;
        isManager = it->second;
        // Removed while the lock is still held, so of two calls with the same pointer only one
        // goes on to delete it. The deletion itself happens after the lock is released.
        g_objects.erase(it);
    }
    // A void pointer carries no type, so the flag picks the cast. Going through the interface
    // first reverses the conversion made at registration and yields the address of the whole
    // object.
    if (isManager)
        delete static_cast<Manager*>(static_cast<IAdvSimManager*>(object));
    else
        delete static_cast<Instance*>(static_cast<IAdvSimInstance*>(object));
    return 0;
}

// The test interface: not part of the runtime's API.

// The version apiVersion reports (major << 16 | minor).
__attribute__((visibility("default"))) void BexorAdvSim_SetApiVersion(std::uint32_t version)
{
    // Takes effect at once for managers that already exist, since apiVersion reads the value on
    // every call.
    g_apiVersion.store(version);
}

// What isReady answers while the manager is open.
__attribute__((visibility("default"))) void BexorAdvSim_SetReady(std::uint8_t ready) { g_ready.store(ready); }

// Calls of a member (or export) since the last reset.
__attribute__((visibility("default"))) std::uint32_t BexorAdvSim_CallCount(const char* member)
{
    std::lock_guard<std::mutex> lock(g_countLock);
    // Uses find rather than the index operator, so asking about a name that was never counted
    // returns 0 without adding an entry.
    const auto it = g_counts.find(member != nullptr ? member : "");
    return it != g_counts.end() ? it->second : 0;
}

// Clears the call counts only; live objects, the version and the ready flag stay as they are.
__attribute__((visibility("default"))) void BexorAdvSim_ResetCounts()
{
    std::lock_guard<std::mutex> lock(g_countLock);
    g_counts.clear();
}

// Managers and instances not yet destroyed.
__attribute__((visibility("default"))) std::uint32_t BexorAdvSim_LiveObjects()
{
    std::lock_guard<std::mutex> lock(g_countLock);
    // Managers and instances are counted together: one manager with two open instances gives 3,
    // and 0 means everything handed out has been returned.
    return static_cast<std::uint32_t>(g_objects.size());
}

}  // extern "C"
