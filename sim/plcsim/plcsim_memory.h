// The memory of a simulated S7 controller, shared between the simulator process that owns it
// and the stand-ins that attach to it from other processes (the S7-PLCSIM COM object and
// control, the PLCSIM Advanced runtime).
//
// One POSIX shared-memory object per running simulator, mode 0600, named
//   "/bexor-plcsim.<uid>.<scope>.<name>"
// where scope is a hash of $XDG_RUNTIME_DIR: every user session sees only its own simulators,
// and so does every test suite, which gets a runtime folder of its own.
//
// Who is alive: the owner holds an exclusive flock on its object from before the header is
// written until it ends. The kernel drops the lock however the process ends, so a killed
// simulator never looks alive; the header's owner pid and state only describe it. A clean end
// marks the header ended and unlinks the object. A stale object of a killed simulator is
// unlinked by the next listing of the simulators.
//
// Threads and processes: the owner's scan and every attached process reach the two areas
// under a robust process-shared mutex in the header (a holder that dies leaves it usable), so
// a word is never seen half written. Each access through an attachment first checks that the
// owner is alive and fails once it is not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace plcsim {

inline constexpr std::uint32_t kDefaultAreaSize = 1024; // bytes of the input and the output area
inline constexpr std::uint32_t kMaxAreaSize = 65536;
inline constexpr std::size_t kMaxNameLength = 32;

// Header states.
inline constexpr std::uint32_t kStateStarting = 0;
inline constexpr std::uint32_t kStateRunning = 1;
inline constexpr std::uint32_t kStateEnded = 2;

// Fault switches of the header, for tests and demonstrations.
inline constexpr std::uint32_t kFaultBusyWrites = 1; // the COM object and control answer writes 0x80040204

struct Header
{
    char magic[8];                       // "BXPLCSIM"
    std::uint32_t layoutVersion;         // 1
    std::uint32_t areaSize;              // bytes of each area
    std::atomic<std::uint32_t> state;    // kStateStarting, kStateRunning, kStateEnded
    std::int32_t ownerPid;
    std::uint64_t startTime;             // ns since the epoch: the order of the simulators
    std::uint32_t instanceId;            // never 0
    std::atomic<std::uint32_t> faults;   // kFault... bits
    std::atomic<std::int32_t> failReadAt; // output offset whose reads fail; -1 none
    std::uint32_t reserved;
    std::atomic<std::uint64_t> scanCount;
    char name[kMaxNameLength + 1];
    pthread_mutex_t lock;                // guards the two areas
};

// One running simulator as a listing finds it.
struct SimInfo
{
    std::string name;
    std::string objectName; // the shared-memory object's name
    std::uint32_t instanceId = 0;
    std::uint64_t startTime = 0;
    std::int32_t ownerPid = 0;
};

// True for 1 to 32 characters of A-Z, a-z, 0-9, '_', '-' and '.'.
[[nodiscard]] bool IsValidName(const std::string& name);

// "/bexor-plcsim.<uid>.<scope>." of this session.
[[nodiscard]] std::string ObjectPrefix();

// The running simulators of this session in a stable order: by start time, then by name.
// Unlinks stale objects of killed simulators on the way.
[[nodiscard]] std::vector<SimInfo> ListSimulators();

// A mapped simulator object: the owner's (Create) or an attachment (Attach).
class Memory
{
public:
    // Creates and owns the object of a new simulator. Null with a message in error when the
    // name is invalid, a simulator of that name runs, or the object cannot be made. A stale
    // object of the same name is replaced.
    static std::unique_ptr<Memory> Create(const std::string& name, std::uint32_t areaSize, std::string* error);
    // Attaches to a running simulator; null when it is not running (any more).
    static std::unique_ptr<Memory> Attach(const SimInfo& info);
    // The first running simulator (ListSimulators' order); null when none runs.
    static std::unique_ptr<Memory> AttachFirst();

    // The owner marks the object ended and unlinks it; an attachment only unmaps.
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // The owner still holds the object (always true for the owner itself).
    [[nodiscard]] bool IsAlive() const;

    // Areas: 1 the inputs, 3 the outputs (the runtime's numbering). False when the owner has
    // gone, the area is unknown, or offset + count passes the area's end.
    bool Read(int area, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count) const;
    bool Write(int area, std::uint32_t offset, const std::uint8_t* buffer, std::uint32_t count);

    // One scan of the program "follow": every output byte takes its input byte.
    void ScanFollow();
    // One scan of the program "invert": every output byte takes its input byte inverted.
    void ScanInvert();
    void CountScan() { m_header->scanCount.fetch_add(1); }

    [[nodiscard]] std::uint32_t AreaSize() const { return m_header->areaSize; }
    [[nodiscard]] std::uint32_t InstanceId() const { return m_header->instanceId; }
    [[nodiscard]] std::string Name() const { return m_header->name; }
    [[nodiscard]] std::uint64_t ScanCount() const { return m_header->scanCount.load(); }
    [[nodiscard]] std::uint32_t Faults() const { return m_header->faults.load(); }
    void SetFaults(std::uint32_t faults) { m_header->faults.store(faults); }
    [[nodiscard]] std::int32_t FailReadAt() const { return m_header->failReadAt.load(); }
    void SetFailReadAt(std::int32_t offset) { m_header->failReadAt.store(offset); }
    [[nodiscard]] const std::string& ObjectName() const { return m_objectName; }

private:
    Memory() = default;
    std::uint8_t* Area(int area) const;
    class Guard;

    int m_fd = -1;
    bool m_owner = false;
    std::size_t m_size = 0;
    Header* m_header = nullptr;
    std::string m_objectName;
};

}  // namespace plcsim
