/*
 * Turns the command line into one Memory object and drives it at a fixed rate until a signal
 * arrives. Options are parsed in full before anything is created, so a bad argument leaves no
 * memory behind. The signal handler does nothing but set g_stop, and the scan loop tests it once a
 * cycle, so the memory is released on the normal path rather than inside the handler.
 */
#include "plcsim/simulator.h"

#include "plcsim/plcsim_memory.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// The type a signal handler may write under the language standards; volatile makes the loop read
// it anew each cycle.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

void Usage(std::FILE* out)
{
    std::fputs("usage: bexor-sim plcsim [--name NAME] [--program follow|invert|none] [--cycle MS]\n"
               "                        [--size BYTES] [--busy-writes] [--fail-read OFFSET]\n"
               "       bexor-sim plcsim --list\n",
               out);
}

bool ParseNumber(const char* text, long low, long high, long& value)
{
    // strtol would take an empty text as 0, so it is refused here, as is a missing last argument,
    // which arrives as null.
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    // Text left after the digits fails, so 10ms is refused; an overflowing number comes back as
    // the largest or smallest long and fails the range.
    return *end == 0 && value >= low && value <= high;
}

}  // namespace

int RunPlcsimSimulator(int argc, char** argv)
{
    std::string name = "PLCSIM";
    std::string program = "follow";
    long cycleMs = 10;
    long size = plcsim::kDefaultAreaSize;
    bool busyWrites = false;
    long failRead = -1;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--name" && next != nullptr) {
            name = next;
            ++i;
        } else if (arg == "--program" && next != nullptr) {
            program = next;
            ok = program == "follow" || program == "invert" || program == "none";
            ++i;
        } else if (arg == "--cycle") {
            ok = ParseNumber(next, 1, 60000, cycleMs);
            ++i;
        } else if (arg == "--size") {
            ok = ParseNumber(next, 1, plcsim::kMaxAreaSize, size);
            ++i;
        } else if (arg == "--fail-read") {
            ok = ParseNumber(next, 0, plcsim::kMaxAreaSize - 1, failRead);
            ++i;
        } else if (arg == "--busy-writes") {
            busyWrites = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "plcsim: bad argument \"%s\"\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    if (list) {
        for (const plcsim::SimInfo& info : plcsim::ListSimulators())
            std::printf("%s\tpid %d\tid %u\n", info.name.c_str(), info.ownerPid, info.instanceId);
        return 0;
    }

    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGHUP, &action, nullptr);

    std::string error;
    auto memory = plcsim::Memory::Create(name, static_cast<std::uint32_t>(size), &error);
    if (!memory) {
        std::fprintf(stderr, "plcsim: %s\n", error.c_str());
        return 1;
    }
    memory->SetFaults(busyWrites ? plcsim::kFaultBusyWrites : 0);
    memory->SetFailReadAt(static_cast<std::int32_t>(failRead));
    std::printf("plcsim: %s running (pid %d, memory %s, program %s)\n", name.c_str(), static_cast<int>(getpid()),
                memory->ObjectName().c_str(), program.c_str());
    // Flushed at once because stdout to a pipe is block buffered, and a reader waiting for this
    // line would otherwise not see it while the loop runs.
    std::fflush(stdout);

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (g_stop == 0) {
        if (program == "follow")
            memory->ScanFollow();
        else if (program == "invert")
            memory->ScanInvert();
        memory->CountScan();
        // The deadline moves on from the previous one, not from the present time, so the work of a
        // scan does not stretch the period. With 10 ms, 995000000 ns becomes 1005000000, and the
        // loop below carries it to 5000000 ns of the next second.
        next.tv_nsec += cycleMs * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // A signal ends the wait early; the loop then sees the stop flag.
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    memory.reset();
    std::printf("plcsim: %s ended\n", name.c_str());
    std::fflush(stdout);
    return 0;
}
