/*
 * Keeps a simulated controller's inputs and outputs in a named shared-memory object that one
 * process owns and others map. Create makes the object, locks it and fills in the header;
 * ListSimulators finds such objects by their name prefix, and Attach maps one of them after
 * checking that its owner still runs. The owner's flock, not the header, decides whether a
 * simulator is alive, while a mutex inside the header guards the two areas during reads, writes
 * and scans. The state goes to running last in Create and to ended first in the destructor, so
 * other processes do not use a header that is half built.
 */
#include "plcsim/plcsim_memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plcsim {

namespace {

// Eight characters without a terminating zero, so it has to be compared and copied by length, not
// as a C string.
constexpr char kMagic[8] = {'B', 'X', 'P', 'L', 'C', 'S', 'I', 'M'};
constexpr std::uint32_t kLayoutVersion = 1;
// On Linux an object opened with shm_open as "/x" appears here as the file "x", which lets it be
// listed and examined with stat.
constexpr const char* kShmFolder = "/dev/shm/";

// Rounds the header up to a multiple of 64 bytes: a header of 130 bytes would put the areas at
// (130 + 63) / 64 * 64 = 192.
constexpr std::size_t AreasOffset() { return (sizeof(Header) + 63) / 64 * 64; }
constexpr std::size_t ObjectSize(std::uint32_t areaSize) { return AreasOffset() + 2 * std::size_t{areaSize}; }

std::uint64_t Fnv1a(const std::string& text)
{
    // FNV-1a in 64 bits. Every process must get the same hash from the same text, or simulators
    // and their clients would look under different prefixes.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The inode behind a shared-memory object's name; 0 when there is none.
ino_t InodeOfName(const std::string& objectName)
{
    struct stat st{};
    if (::stat((std::string(kShmFolder) + objectName.substr(1)).c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

ino_t InodeOfFd(int fd)
{
    // 0 stands for a failed fstat, so callers must rule it out before comparing: two failures
    // would otherwise look like the same object.
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The owner's lock is free: the owner has ended, or never got as far as locking.
bool OwnerLockFree(int fd)
{
    // A shared request conflicts only with the owner's exclusive lock, so processes that probe at
    // the same moment do not take each other for an owner. The descriptor must come from an open
    // of its own, never from the owner's.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return false;
    (void)::flock(fd, LOCK_UN);
    return true;
}

// Unlinks the name when it still names the object open at fd.
void UnlinkIfSame(const std::string& objectName, int fd)
{
    const ino_t inode = InodeOfFd(fd);
    // The name may by now lead to a new simulator's object. Comparing inodes keeps a late cleanup
    // of the old object from removing the new one.
    if (inode != 0 && InodeOfName(objectName) == inode)
        (void)::shm_unlink(objectName.c_str());
}

// Maps a header for a look at it; null when the object is too small to hold one.
const Header* PeekHeader(int fd, void** mapping, std::size_t* size)
{
    struct stat st{};
    // The size comes first because touching a mapping beyond the object's end raises SIGBUS, and a
    // newly created object is empty until its owner sizes it.
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(Header))
        return nullptr;
    // Only the header is mapped, and read-only. The caller unmaps sizeof(Header) bytes; the size
    // handed back is the whole object's, for HeaderValid.
    void* p = ::mmap(nullptr, sizeof(Header), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    *mapping = p;
    *size = static_cast<std::size_t>(st.st_size);
    return static_cast<const Header*>(p);
}

bool HeaderValid(const Header* h, std::size_t objectSize)
{
    // The last test makes sure both areas lie inside the object: with an area size of 1024 it must
    // hold at least AreasOffset() + 2048 bytes.
    return std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 && h->layoutVersion == kLayoutVersion &&
           h->areaSize > 0 && h->areaSize <= kMaxAreaSize && objectSize >= ObjectSize(h->areaSize);
}

}  // namespace

bool IsValidName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    // Leaving out '/' matters, as the name becomes part of a shared-memory object's name, which is
    // a single path component.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

std::string ObjectPrefix()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The longest prefix takes 14 + 10 + 1 + 16 + 1 = 42 characters, well within the buffer. The
    // dot after the uid keeps user 100 from matching the objects of user 1000.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "/bexor-plcsim.%u.%016llx.", static_cast<unsigned>(::getuid()),
                  static_cast<unsigned long long>(Fnv1a(runtime != nullptr ? runtime : "")));
    return buffer;
}

std::vector<SimInfo> ListSimulators()
{
    std::vector<SimInfo> found;
    const std::string prefix = ObjectPrefix();
    const std::string filePrefix = prefix.substr(1);
    DIR* dir = ::opendir(kShmFolder);
    if (dir == nullptr)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.compare(0, filePrefix.size(), filePrefix) != 0)
            continue;
        const std::string objectName = "/" + file;
        const int fd = ::shm_open(objectName.c_str(), O_RDONLY, 0);
        if (fd < 0)
            continue;
        void* mapping = nullptr;
        std::size_t size = 0;
        // Objects with an invalid header or one still starting are passed over and left in place,
        // since their owner may still be filling them in.
        if (const Header* h = PeekHeader(fd, &mapping, &size)) {
            // A header in place was written under the owner's lock: a free lock now means the
            // owner has gone.
            if (HeaderValid(h, size) && h->state.load() == kStateRunning) {
                if (OwnerLockFree(fd)) {
                    UnlinkIfSame(objectName, fd);
                } else {
                    SimInfo info;
                    // The length is bounded because the name comes from shared memory and might
                    // lack its terminator.
                    info.name.assign(h->name, strnlen(h->name, kMaxNameLength));
                    info.objectName = objectName;
                    info.instanceId = h->instanceId;
                    info.startTime = h->startTime;
                    info.ownerPid = h->ownerPid;
                    found.push_back(std::move(info));
                }
            } else if (HeaderValid(h, size) && h->state.load() == kStateEnded) {
                // The owner marks its object ended before unlinking it, so a listing can meet it
                // in between. It does not matter which of the two removes the name.
                UnlinkIfSame(objectName, fd);
            }
            ::munmap(mapping, sizeof(Header));
        }
        ::close(fd);
    }
    ::closedir(dir);
    // readdir promises no order, and AttachFirst relies on this one to pick the same simulator
    // each time.
    std::sort(found.begin(), found.end(), [](const SimInfo& a, const SimInfo& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.name < b.name;
    });
    return found;
}

// ---------------------------------------------------------------------------------------------
// Memory

class Memory::Guard
{
public:
    explicit Guard(Header* h) : m_lock(&h->lock)
    {
        // EOWNERDEAD still means the lock was taken, but from a holder that died. It must be
        // marked consistent before it is unlocked, or the mutex becomes unusable for everyone.
        if (::pthread_mutex_lock(m_lock) == EOWNERDEAD)
            (void)::pthread_mutex_consistent(m_lock);
    }
    ~Guard() { (void)::pthread_mutex_unlock(m_lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    // Points into the mapping, so a guard must end before the Memory is unmapped.
    pthread_mutex_t* m_lock;
};

std::unique_ptr<Memory> Memory::Create(const std::string& name, std::uint32_t areaSize, std::string* error)
{
    auto fail = [error](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return std::unique_ptr<Memory>();
    };
    if (!IsValidName(name))
        return fail("invalid simulator name \"" + name + "\" (1 to 32 of A-Z a-z 0-9 _ - .)");
    if (areaSize == 0 || areaSize > kMaxAreaSize)
        return fail("invalid area size");
    const std::string objectName = ObjectPrefix() + name;

    int fd = -1;
    // O_EXCL lets only one of two competing processes create the name. The retries cover a name
    // that another process takes or frees between the steps.
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
        // An object of that name exists: a running simulator keeps it, a stale one goes.
        const int old = ::shm_open(objectName.c_str(), O_RDONLY, 0);
        if (old < 0)
            continue;
        void* mapping = nullptr;
        std::size_t size = 0;
        const Header* h = PeekHeader(old, &mapping, &size);
        const bool running = h != nullptr && !OwnerLockFree(old);
        if (h != nullptr)
            ::munmap(mapping, sizeof(Header));
        if (running) {
            ::close(old);
            return fail("a simulator named \"" + name + "\" is already running");
        }
        UnlinkIfSame(objectName, old);
        ::close(old);
    }
    if (fd < 0)
        return fail("cannot create the shared memory " + objectName + ": " + std::strerror(errno));
    (void)::fchmod(fd, 0600);

    // From here the descriptor belongs to this object, and each early return closes it through the
    // destructor.
    std::unique_ptr<Memory> memory(new Memory);
    memory->m_fd = fd;
    memory->m_owner = true;
    memory->m_objectName = objectName;
    // The lock first: whoever sees a header sees it under the owner's lock.
    if (::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, static_cast<off_t>(ObjectSize(areaSize))) != 0) {
        // The text is taken before shm_unlink can change errno. The name is unlinked here because
        // the destructor does that only once a header is mapped.
        const std::string text = std::strerror(errno);
        (void)::shm_unlink(objectName.c_str());
        memory->m_owner = false;
        return fail("cannot set up the shared memory: " + text);
    }
    memory->m_size = ObjectSize(areaSize);
    void* p = ::mmap(nullptr, memory->m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const std::string text = std::strerror(errno);
        (void)::shm_unlink(objectName.c_str());
        memory->m_owner = false;
        return fail("cannot map the shared memory: " + text);
    }
    // ftruncate filled the new object with zeros, so the state is already kStateStarting and the
    // faults, the scan count and both areas start at zero.
    auto* h = static_cast<Header*>(p);
    memory->m_header = h;
    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->layoutVersion = kLayoutVersion;
    h->areaSize = areaSize;
    h->ownerPid = static_cast<std::int32_t>(::getpid());
    h->startTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Tells this run from a later one of the same name, whose pid or start time differs. Attach
    // compares it.
    std::uint32_t id = static_cast<std::uint32_t>(Fnv1a(name + "/" + std::to_string(h->ownerPid) + "/" +
                                                        std::to_string(h->startTime)));
    h->instanceId = id != 0 ? id : 1;
    // Must be set, because the zero already there would make reads of output offset 0 fail.
    h->failReadAt.store(-1);
    std::snprintf(h->name, sizeof h->name, "%s", name.c_str());
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&h->lock, &attr);
    ::pthread_mutexattr_destroy(&attr);
    // Last of all, as this releases the header to listings and attachments, which would otherwise
    // meet an uninitialised mutex.
    h->state.store(kStateRunning);
    return memory;
}

std::unique_ptr<Memory> Memory::Attach(const SimInfo& info)
{
    const int fd = ::shm_open(info.objectName.c_str(), O_RDWR, 0);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(Header)) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Writable even for a client that only reads, because locking the mutex changes the header.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<Memory> memory(new Memory);
    memory->m_fd = fd;
    memory->m_size = size;
    memory->m_header = static_cast<Header*>(p);
    memory->m_objectName = info.objectName;
    // The name may have passed to another simulator since the listing; the instance id reveals
    // that. On refusal the destructor unmaps and closes.
    if (!HeaderValid(memory->m_header, size) || memory->m_header->instanceId != info.instanceId ||
        !memory->IsAlive())
        return nullptr;
    return memory;
}

std::unique_ptr<Memory> Memory::AttachFirst()
{
    // A simulator can end between the listing and the attaching; the next one is tried then.
    for (const SimInfo& info : ListSimulators())
        if (auto memory = Attach(info))
            return memory;
    return nullptr;
}

Memory::~Memory()
{
    if (m_header != nullptr) {
        if (m_owner) {
            // Attached processes keep their mapping after the name is gone, so this store tells
            // them of the end. Closing the descriptor below then drops the lock.
            m_header->state.store(kStateEnded);
            UnlinkIfSame(m_objectName, m_fd);
        }
        ::munmap(m_header, m_size);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Memory::IsAlive() const
{
    // The owner must not probe: a shared request on its own descriptor would turn its exclusive
    // lock into a shared one and then release it.
    if (m_owner)
        return true;
    return m_header->state.load() == kStateRunning && !OwnerLockFree(m_fd);
}

std::uint8_t* Memory::Area(int area) const
{
    // The inputs come first and the outputs directly after them: with 1024 bytes each, area 3
    // starts 1024 bytes past area 1.
    auto* base = reinterpret_cast<std::uint8_t*>(m_header) + AreasOffset();
    switch (area) {
    case 1: return base;
    case 3: return base + m_header->areaSize;
    default: return nullptr;
    }
}

bool Memory::Read(int area, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count) const
{
    std::uint8_t* a = Area(area);
    // The sum is made in 64 bits so that it cannot wrap: offset 4294967295 with count 2 gives
    // 4294967297, not 1.
    if (a == nullptr || buffer == nullptr || std::uint64_t{offset} + count > m_header->areaSize || !IsAlive())
        return false;
    const std::int32_t failAt = m_header->failReadAt.load();
    // Only attachments see this fault, and only on outputs; the owner's reads go through. With the
    // switch at 10, a word read at 9 or 10 fails and one at 11 succeeds.
    if (!m_owner && area == 3 && failAt >= 0 && static_cast<std::uint32_t>(failAt) >= offset &&
        static_cast<std::uint32_t>(failAt) < std::uint64_t{offset} + count)
        return false;
    Guard guard(m_header);
    std::memcpy(buffer, a + offset, count);
    return true;
}

// Writes either area and ignores the fault switches. Keeping clients to the inputs and answering
// busy is left to the callers.
bool Memory::Write(int area, std::uint32_t offset, const std::uint8_t* buffer, std::uint32_t count)
{
    std::uint8_t* a = Area(area);
    if (a == nullptr || buffer == nullptr || std::uint64_t{offset} + count > m_header->areaSize || !IsAlive())
        return false;
    Guard guard(m_header);
    std::memcpy(a + offset, buffer, count);
    return true;
}

void Memory::ScanFollow()
{
    // The lock is held for the whole copy, so an attached process sees the outputs of one complete
    // scan, not a mixture of two.
    Guard guard(m_header);
    std::memcpy(Area(3), Area(1), m_header->areaSize);
}

void Memory::ScanInvert()
{
    Guard guard(m_header);
    const std::uint8_t* in = Area(1);
    std::uint8_t* out = Area(3);
    // The complement is computed as an int, so it is cut back to a byte: 0x0F gives 0xFFFFFFF0 and
    // is stored as 0xF0.
    for (std::uint32_t i = 0; i < m_header->areaSize; ++i)
        out[i] = static_cast<std::uint8_t>(~in[i]);
}

}  // namespace plcsim
