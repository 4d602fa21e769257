// The simulator's shared memory and the simulator program: listing in start order, attaching,
// one session's simulators unseen by another, a clean end that leaves nothing, and a killed
// simulator that never looks alive (real simulator processes, killed midway).
#include "plcsim/plcsim_memory.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

using plcsim::Memory;
using plcsim_test::SimProcess;

namespace {

// Tries the condition at least once, then every 5 ms, and gives up after about 20 seconds. The
// long limit costs time only when a test fails; the steady clock keeps it independent of changes
// to the system time.
bool WaitUntil(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Objects of this session's simulators in /dev/shm, live or stale.
int ObjectsInShm()
{
    // A POSIX shared memory name begins with a slash, which the file name in /dev/shm does not
    // have.
    const std::string prefix = plcsim::ObjectPrefix().substr(1);
    int n = 0;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                ++n;
        ::closedir(dir);
    }
    return n;
}

// Keeps the order of the listing. Listing is not a pure query: it also removes the objects of dead
// simulators, so a test that counts stale objects has to count before calling this.
std::vector<std::string> Names()
{
    std::vector<std::string> names;
    for (const auto& info : plcsim::ListSimulators())
        names.push_back(info.name);
    return names;
}

TEST(PlcsimMemory, AnAttachmentReachesTheOwnersAreasAndTheObjectIsPrivate)
{
    std::string error;
    auto owner = Memory::Create("Press", 64, &error);
    ASSERT_TRUE(owner) << error;
    struct stat st{};
    ASSERT_EQ(::stat(("/dev/shm/" + owner->ObjectName().substr(1)).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owning
    // user, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->Name(), "Press");
    EXPECT_EQ(attached->InstanceId(), owner->InstanceId());
    EXPECT_NE(owner->InstanceId(), 0u);
    EXPECT_TRUE(attached->IsAlive());

    const std::uint8_t word[2] = {0x12, 0x34};
    // Area 1 holds the inputs and area 3 the outputs. Offset 62 is the last place where a word
    // fits in 64 bytes, covering bytes 62 and 63. The value goes in through the attachment, is
    // copied by the owner and comes back through the attachment, so both must see the same memory.
    ASSERT_TRUE(attached->Write(1, 62, word, 2));
    owner->ScanFollow();
    std::uint8_t back[2] = {};
    ASSERT_TRUE(attached->Read(3, 62, back, 2));
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);
    // The area ends at 64 bytes; areas other than 1 and 3 do not exist.
    EXPECT_FALSE(attached->Read(3, 63, back, 2));
    EXPECT_FALSE(attached->Write(1, 64, word, 1));
    EXPECT_FALSE(attached->Read(2, 0, back, 1));
}

TEST(PlcsimMemory, SimulatorsAreListedInTheOrderTheyStartedAndNamesAreUnique)
{
    std::string error;
    // Zeta starts before Alpha, so a listing sorted by name would fail the check. The variables
    // are named for the alphabet, not for the start: second holds the simulator that started
    // first.
    auto second = Memory::Create("Zeta", 16, &error);
    ASSERT_TRUE(second) << error;
    auto first = Memory::Create("Alpha", 16, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(Names(), (std::vector<std::string>{"Zeta", "Alpha"}));

    EXPECT_FALSE(Memory::Create("Zeta", 16, &error));
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
    // The simulator's name becomes part of the object's name, after the prefix, where a further
    // slash has no place.
    EXPECT_FALSE(Memory::Create("bad/name", 16, &error));
    EXPECT_FALSE(Memory::Create("", 16, &error));
    EXPECT_FALSE(Memory::Create(std::string(33, 'x'), 16, &error));

    // Once the oldest simulator has gone, attaching to the first one moves on to the next in start
    // order.
    second.reset();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha"}));
    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->Name(), "Alpha");
}

TEST(PlcsimMemory, AnotherSessionSeesNoneOfThisSessionsSimulators)
{
    std::string error;
    auto owner = Memory::Create("Mine", 16, &error);
    ASSERT_TRUE(owner) << error;
    // Copied into a string because setenv may invalidate the pointer that getenv returned. The
    // variable decides which session's objects are seen, so it is put back before the last check,
    // which shows that the simulator was there all along.
    const std::string saved = std::getenv("XDG_RUNTIME_DIR") != nullptr ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", (saved + "/other").c_str(), 1);
    EXPECT_TRUE(plcsim::ListSimulators().empty());
    EXPECT_FALSE(Memory::AttachFirst());
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Mine"}));
}

TEST(PlcsimMemory, AnOwnerThatEndsTakesItsObjectAlongAndAttachmentsFail)
{
    std::string error;
    auto owner = Memory::Create("Short", 16, &error);
    ASSERT_TRUE(owner) << error;
    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    // The attachment outlives its owner here. Its calls must notice the end themselves and answer
    // false.
    owner.reset();
    EXPECT_EQ(ObjectsInShm(), 0);
    EXPECT_FALSE(attached->IsAlive());
    std::uint8_t b = 0;
    EXPECT_FALSE(attached->Read(3, 0, &b, 1));
    EXPECT_FALSE(attached->Write(1, 0, &b, 1));
}

// Objects under this session's names that no simulator wrote: empty, cut short, garbage, a
// header that claims more than the object holds. None is listed or attached; none crashes.
TEST(PlcsimMemory, MalformedObjectsAreNeitherListedNorAttached)
{
    struct Bad
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Bad> bads{{"Empty", {}}, {"Short", std::vector<std::uint8_t>(16, 0x42)},
                          {"Garbage", std::vector<std::uint8_t>(4096, 0xFF)}};
    // A real header, then cut: the areas it names are not there.
    {
        // The block ends the real simulator before the checks, which expect an empty listing. Only
        // its first 256 bytes are kept, too few for the 1024-byte areas that the header describes.
        std::string error;
        auto real = Memory::Create("Template", 1024, &error);
        ASSERT_TRUE(real) << error;
        const int fd = ::shm_open(real->ObjectName().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> header(256);
        ASSERT_EQ(::read(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        ::close(fd);
        bads.push_back({"HeaderWithoutAreas", header});
    }
    for (const Bad& bad : bads) {
        const std::string object = plcsim::ObjectPrefix() + bad.name;
        // O_EXCL makes the test fail here if an object of that name is left from elsewhere, rather
        // than write over it.
        const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << bad.name;
        // A new object has length 0, so the empty case is complete without a write.
        if (!bad.bytes.empty()) {
            ASSERT_EQ(::write(fd, bad.bytes.data(), bad.bytes.size()), static_cast<ssize_t>(bad.bytes.size()));
        }
        ::close(fd);
    }
    EXPECT_TRUE(plcsim::ListSimulators().empty());
    EXPECT_FALSE(Memory::AttachFirst());
    for (const Bad& bad : bads) {
        plcsim::SimInfo info;
        info.name = bad.name;
        info.objectName = plcsim::ObjectPrefix() + bad.name;
        // Attaching with hand-made info goes around the listing, so Attach has to turn the object
        // down by its own checks.
        EXPECT_FALSE(Memory::Attach(info)) << bad.name;
        (void)::shm_unlink(info.objectName.c_str());
    }
}

// ---- the simulator program ---------------------------------------------------------------------

TEST(PlcsimSimulator, OutputsFollowInputsAndACleanEndLeavesNoMemory)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--name", "Line1"})) << sim.output();
    // Attaching without a wait relies on Start returning only when the simulator's memory is
    // there.
    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->Name(), "Line1");
    EXPECT_EQ(attached->AreaSize(), plcsim::kDefaultAreaSize);

    const std::uint8_t in[3] = {0x5A, 0x12, 0x34}; // byte 0 and word 752
    ASSERT_TRUE(attached->Write(1, 0, in, 1));
    ASSERT_TRUE(attached->Write(1, 752, in + 1, 2));
    // The simulator scans in its own process, so the outputs follow some time later. Byte and word
    // are tested together because the two writes may fall into different scans.
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t out[2] = {};
        std::uint8_t b = 0;
        return attached->Read(3, 0, &b, 1) && b == 0x5A && attached->Read(3, 752, out, 2) && out[0] == 0x12 &&
               out[1] == 0x34;
    }));
    EXPECT_GT(attached->ScanCount(), 0u);

    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_NE(sim.output().find("Line1 ended"), std::string::npos) << sim.output();
    EXPECT_FALSE(attached->IsAlive());
    EXPECT_EQ(ObjectsInShm(), 0);
}

TEST(PlcsimSimulator, AKilledSimulatorNeverLooksAliveAndItsNameCanBeTakenAgain)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--name", "Line1", "--program", "invert"})) << sim.output();
    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    // Input byte 9 was never written, so it is 0 and its inverse is 0xFF. Seeing that value proves
    // that the program had scanned before it is killed.
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t b = 0;
        return attached->Read(3, 9, &b, 1) && b == 0xFF;
    }));
    // Stop reports a death by signal as 128 plus the signal number, here 128 + 9 = 137, which
    // keeps it apart from an ordinary exit status.
    EXPECT_EQ(sim.Stop(SIGKILL), 128 + SIGKILL);

    // The header still says "running"; the owner's lock has gone with the process.
    EXPECT_FALSE(attached->IsAlive());
    std::uint8_t b = 0;
    EXPECT_FALSE(attached->Read(3, 9, &b, 1));
    // A killed process cleans up nothing, so its object is still there. This count must come
    // before the listing, which removes it.
    EXPECT_EQ(ObjectsInShm(), 1);
    EXPECT_TRUE(plcsim::ListSimulators().empty());
    EXPECT_EQ(ObjectsInShm(), 0); // the listing took the stale object away
    EXPECT_FALSE(Memory::AttachFirst());

    SimProcess next;
    ASSERT_TRUE(next.Start({"--name", "Line1"})) << next.output();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Line1"}));
}

TEST(PlcsimSimulator, AStaleObjectOfTheSameNameIsReplacedAtStart)
{
    SimProcess killed;
    ASSERT_TRUE(killed.Start({"--name", "Cell"})) << killed.output();
    // Nothing lists the simulators between the kill and the next start, so the start itself has to
    // clear the old object. The count stays at 1 because the new object takes the same name.
    killed.Stop(SIGKILL);
    EXPECT_EQ(ObjectsInShm(), 1);
    SimProcess next;
    ASSERT_TRUE(next.Start({"--name", "Cell"})) << next.output();
    EXPECT_EQ(ObjectsInShm(), 1);
    EXPECT_TRUE(Memory::AttachFirst());
}

TEST(PlcsimSimulator, TheSecondOfTwoWithOneNameIsRefused)
{
    SimProcess first;
    ASSERT_TRUE(first.Start({"--name", "Twin"})) << first.output();
    SimProcess second;
    EXPECT_FALSE(second.Start({"--name", "Twin"}));
    // Status 1 tells a name that was refused from a wrong command line, which ends with 2.
    EXPECT_EQ(second.Wait(), 1);
}

TEST(PlcsimSimulator, TheFaultSwitchesReachTheHeader)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--busy-writes", "--fail-read", "5", "--program", "none"})) << sim.output();
    auto attached = Memory::AttachFirst();
    ASSERT_TRUE(attached);
    // No name was given, so this is the program's default.
    EXPECT_EQ(attached->Name(), "PLCSIM");
    EXPECT_EQ(attached->Faults() & plcsim::kFaultBusyWrites, plcsim::kFaultBusyWrites);
    std::uint8_t b[2] = {};
    // The fault is tied to byte 5: byte 4 alone can be read, but a word at 4 covers bytes 4 and 5
    // and fails.
    EXPECT_TRUE(attached->Read(3, 4, b, 1));
    EXPECT_FALSE(attached->Read(3, 5, b, 1));
    EXPECT_FALSE(attached->Read(3, 4, b, 2)); // a word that covers the byte
}

struct BadArguments
{
    const char* name;
    std::vector<std::string> args;
    // The exit status: 2 when the command line itself is refused, 1 when it is well formed but the
    // name is one that Memory::Create refuses too.
    int status;
};

class PlcsimSimulatorArguments : public ::testing::TestWithParam<BadArguments>
{
};

TEST_P(PlcsimSimulatorArguments, EndWithoutMemory)
{
    SimProcess sim;
    // Start answers false when the program ends without coming up; Wait then hands over its exit
    // status.
    EXPECT_FALSE(sim.Start(GetParam().args));
    EXPECT_EQ(sim.Wait(), GetParam().status) << sim.output();
    EXPECT_EQ(ObjectsInShm(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlcsimSimulatorArguments,
    ::testing::Values(BadArguments{"UnknownOption", {"--fast"}, 2},
                      BadArguments{"UnknownProgram", {"--program", "random"}, 2},
                      BadArguments{"ZeroCycle", {"--cycle", "0"}, 2},
                      BadArguments{"CycleNotANumber", {"--cycle", "10ms"}, 2},
                      BadArguments{"NameMissing", {"--name"}, 2},
                      BadArguments{"AreaTooLarge", {"--size", "65537"}, 2},
                      BadArguments{"NameWithSlash", {"--name", "a/b"}, 1},
                      BadArguments{"NameTooLong", {"--name", std::string(33, 'n')}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
