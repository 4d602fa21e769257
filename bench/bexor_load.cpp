// Load from outside the process: the real program under the caller's session bus, clients in
// processes of their own, every figure of a subscription load printed at the end.
//
//   dbus-run-session -- build/bench/bexor_load [--clients 4] [--seconds 5] [--steady] [--packed]
//                                              [--write-ms MS] [--write-packed] [--probe-own]
//                                              [--calls]
//
// The tool starts build/src/app/bexor (offscreen, a private home) and finds every item of the
// Virtual Controller by browsing. Each client process makes a server object with one active
// group of all items at 10 ms and counts what its DataChange signals bring. Client 0 also has
// a 10 ms group of one item, whose arrival intervals it records. A writer process changes
// every value every 10 ms (all byte and word items, so every bit flips as well), and a process
// of its own changes the probe item every 2 ms, so that the one-item group has a change at each
// of its updates however long the writer's rounds take. --steady
// leaves the values alone (nothing to report; what it costs to poll). --packed asks for the
// packed callback form. --write-ms N writes every byte and word item every N ms instead of 10
// (slower than the groups' rate, every write should arrive whole: a check of the figure).
// --write-packed makes the writer use WriteVQTPacked (the values as columns) instead of
// WriteVQT. --probe-own puts the one-item group in a client of its own (a fifth server object
// with only that group) instead of beside client 0's group of all items, whose pass it
// otherwise follows on the same work thread.
//
// --calls measures the call figures instead (call_figures.h): Ping, SyncRead of 1 and 1,000
// items from cache and device, a one-shot ClassObject.Read of 1 item, WriteVQT of the 640
// byte and word items, a Refresh of all items until its DataChange is in, and the packed twins
// of the reads and of the WriteVQT (SyncReadPacked, ReadPacked, WriteVQTPacked: keys packed_*);
// each as a ratio to Ping of the same run. --calls-filter KEY,...: only the figures whose key begins with one of
// these (the Ping always).
//
// Figures: values delivered / values changed per client, signals/s per client, CPU of the
// bexor process in cores, p99 and max arrival interval of the one-item group, and how long its
// signals take from the read of the value (its time stamp, taken in the group's pass) to their
// arrival (p50, p99, max): the part of the interval's spread that lies after the pass.
#include "call_figures.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace benchbus;

const char* const SERVICE = "MarloSorvanic.Bexor._2";
const char* const CLASS_PATH = "/MarloSorvanic/Bexor/_2";
constexpr unsigned RATE_MS = 10;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- Items

bool isBitItem(const std::string& id) { return id.find("Bit") != std::string::npos; }

// ---- A client process

struct ClientResult
{
    long long signals = 0;
    long long items = 0;
    double seconds = 0;
    int intervals = 0;
    double p99Ms = 0;
    double maxMs = 0;
    // From the probe value's time stamp (its read in the group's pass) to its arrival.
    double delayP50Ms = 0;
    double delayP99Ms = 0;
    double delayMaxMs = 0;
};

// The time stamp of a DataChange's first item (FILETIME), from either form; 0 if none.
unsigned long long firstTimeStamp(DBusMessage* m)
{
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    for (int i = 0; i < 4; ++i)
        dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return 0;
    DBusMessageIter el;
    if (dbus_message_iter_get_element_type(&it) == DBUS_TYPE_BYTE) {
        // Packed: the fourth column holds the little-endian u64 time stamps.
        for (int i = 0; i < 3; ++i)
            dbus_message_iter_next(&it);
        dbus_message_iter_recurse(&it, &el);
        const unsigned char* t = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&el, &t, &n);
        unsigned long long v = 0;
        if (n >= 8)
            std::memcpy(&v, t, 8);
        return v;
    }
    // Standard: (u (qv) t q i).
    DBusMessageIter st;
    dbus_message_iter_recurse(&it, &el);
    if (dbus_message_iter_get_arg_type(&el) != DBUS_TYPE_STRUCT)
        return 0;
    dbus_message_iter_recurse(&el, &st);
    dbus_message_iter_next(&st);
    dbus_message_iter_next(&st);
    dbus_uint64_t v = 0;
    if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT64)
        dbus_message_iter_get_basic(&st, &v);
    return v;
}

// Milliseconds from a FILETIME to now on the system clock.
double msSinceFileTime(unsigned long long fileTime)
{
    constexpr long long EPOCH_DIFF_100NS = 116444736000000000LL; // 1601-01-01 to 1970-01-01
    const long long now100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
        100;
    return static_cast<double>(now100ns - (static_cast<long long>(fileTime) - EPOCH_DIFF_100NS)) / 10000.0;
}

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// Items of one DataChange: the length of the items array (standard form) or of the client
// handle column (packed form).
long long itemsOf(DBusMessage* m)
{
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    for (int i = 0; i < 4; ++i)
        dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return 0;
    DBusMessageIter el;
    dbus_message_iter_recurse(&it, &el);
    if (dbus_message_iter_get_element_type(&it) == DBUS_TYPE_BYTE) {
        // Packed: little-endian u32 client handles.
        const unsigned char* h = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&el, &h, &n);
        return n / 4;
    }
    long long n = 0;
    while (dbus_message_iter_get_arg_type(&el) != DBUS_TYPE_INVALID) {
        ++n;
        dbus_message_iter_next(&el);
    }
    return n;
}

// A client of the load: a group of all items (unless items is empty: a client of the probe
// alone) and, given a probe item, the one-item group.
ClientResult runClient(const std::vector<std::string>& items, const std::string& probe, bool packed,
                       double warmup, double seconds)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c, SERVICE, CLASS_PATH);
    if (packed)
        setCallbackForm(c, SERVICE, server, 1);
    if (!items.empty()) {
        const std::string bulk = addGroup(c, SERVICE, server, "bulk", true, RATE_MS);
        (void)addItems(c, SERVICE, bulk, items);
    }
    std::string probeGroup;
    if (!probe.empty()) {
        probeGroup = addGroup(c, SERVICE, server, "probe", true, RATE_MS);
        (void)addItems(c, SERVICE, probeGroup, {probe});
    }
    const std::string rule = std::string("type='signal',interface='opc.da.Group'");
    dbus_bus_add_match(c, rule.c_str(), nullptr);
    dbus_connection_flush(c);

    ClientResult res;
    std::vector<double> arrivals;
    std::vector<double> delays;
    const auto t0 = Clock::now();
    Clock::time_point measureStart{};
    bool measuring = false;
    const char* dataChange = packed ? "DataChangePacked" : "DataChange";
    for (;;) {
        const double t = secondsSince(t0);
        if (!measuring && t >= warmup) {
            measuring = true;
            measureStart = Clock::now();
        }
        if (measuring && secondsSince(measureStart) >= seconds)
            break;
        if (!dbus_connection_read_write(c, 50))
            die("connection lost");
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (measuring && dbus_message_is_signal(m, "opc.da.Group", dataChange)) {
                const char* path = dbus_message_get_path(m);
                if (path && probeGroup == path) {
                    arrivals.push_back(secondsSince(measureStart) * 1000.0);
                    if (const unsigned long long ts = firstTimeStamp(m))
                        delays.push_back(msSinceFileTime(ts));
                } else {
                    ++res.signals;
                    res.items += itemsOf(m);
                }
            }
            dbus_message_unref(m);
        }
    }
    res.seconds = secondsSince(measureStart);
    std::vector<double> gaps;
    for (size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(arrivals[i] - arrivals[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    res.intervals = static_cast<int>(gaps.size());
    if (!gaps.empty()) {
        res.p99Ms = percentile(gaps, 0.99);
        res.maxMs = gaps.back();
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        res.delayP50Ms = percentile(delays, 0.5);
        res.delayP99Ms = percentile(delays, 0.99);
        res.delayMaxMs = delays.back();
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return res;
}

// ---- The writer

struct WriterResult
{
    long long bulkWrites = 0; // writes of every byte and word item inside the measured window
    long long itemErrors = 0; // items whose write failed (any time)
};

// Items of a WriteVQT reply (ai) with a failure code.
long long writeErrors(DBusMessage* r)
{
    DBusMessageIter it, el;
    if (!dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return 1;
    dbus_message_iter_recurse(&it, &el);
    const dbus_int32_t* errors = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&el, &errors, &n);
    long long bad = 0;
    for (int i = 0; i < n; ++i)
        bad += errors[i] < 0;
    return bad;
}

// The values of one write round: words count up, bytes flip between 0x00 and 0xFF (so every
// bit item follows).
std::vector<std::int32_t> roundValues(int round, const std::vector<bool>& isWord)
{
    std::vector<std::int32_t> v(isWord.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = isWord[i] ? round % 1000 : ((round & 1) ? 0xFF : 0x00);
    return v;
}

// Writes every byte and word item every periodMs until stopAt; counts the bulk writes between
// measureFrom and measureTo (seconds from start).
WriterResult runWriter(const std::vector<std::string>& writeItems, unsigned periodMs, bool packed,
                       double measureFrom, double measureTo, double stopAt)
{
    const char* writeVQT = packed ? "WriteVQTPacked" : "WriteVQT";
    const auto append = packed ? appendWriteVQTPacked : appendWriteVQT;
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c, SERVICE, CLASS_PATH);
    const std::string group = addGroup(c, SERVICE, server, "writer", false, RATE_MS);
    const std::vector<dbus_uint32_t> handles = addItems(c, SERVICE, group, writeItems);
    std::vector<bool> isWord(writeItems.size());
    for (size_t i = 0; i < writeItems.size(); ++i)
        isWord[i] = writeItems[i].find("AN") != std::string::npos;
    WriterResult res;
    const auto t0 = Clock::now();
    auto nextBulk = t0;
    int round = 0;
    for (;;) {
        const double t = secondsSince(t0);
        if (t >= stopAt)
            break;
        if (Clock::now() >= nextBulk) {
            ++round;
            DBusMessage* m = method(SERVICE, group, "opc.da.Group", writeVQT);
            append(m, handles, roundValues(round, isWord));
            DBusMessage* r = callOrDie(c, m, writeVQT);
            res.itemErrors += writeErrors(r);
            dbus_message_unref(r);
            if (t >= measureFrom && t < measureTo)
                ++res.bulkWrites;
            nextBulk += std::chrono::milliseconds(periodMs);
            if (nextBulk < Clock::now())
                nextBulk = Clock::now(); // late: no catching up in a burst
        }
        std::this_thread::sleep_until(nextBulk);
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return res;
}

// Writes the probe item every 2 ms until stopAt, each time another value: the one-item group
// has a change at every update, whatever the bulk writer's calls take. Counts failed writes.
long long runProbeWriter(const std::string& probe, bool packed, double stopAt)
{
    const char* writeVQT = packed ? "WriteVQTPacked" : "WriteVQT";
    const auto append = packed ? appendWriteVQTPacked : appendWriteVQT;
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c, SERVICE, CLASS_PATH);
    const std::string group = addGroup(c, SERVICE, server, "probe-writer", false, RATE_MS);
    const std::vector<dbus_uint32_t> handle = addItems(c, SERVICE, group, {probe});
    long long errors = 0;
    const auto t0 = Clock::now();
    auto next = t0;
    for (int n = 1; secondsSince(t0) < stopAt; ++n) {
        DBusMessage* m = method(SERVICE, group, "opc.da.Group", writeVQT);
        append(m, handle, roundValues(n, {true}));
        DBusMessage* r = callOrDie(c, m, writeVQT);
        errors += writeErrors(r);
        dbus_message_unref(r);
        next += std::chrono::milliseconds(2);
        if (next < Clock::now())
            next = Clock::now(); // late: no catching up in a burst
        std::this_thread::sleep_until(next);
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return errors;
}

// ---- The program

pid_t startBexor(const std::string& program, const std::string& home)
{
    for (const char* sub : {"/.config", "/.config/Bexor", "/.local", "/.local/share", "/registry"})
        (void)mkdir((home + sub).c_str(), 0700);
    // Every item served: whole windows, both sides of the data flow taken by OPC clients.
    if (FILE* ini = std::fopen((home + "/.config/Bexor/Bexor.ini").c_str(), "w")) {
        std::fputs("[VirtualPLC]\nProcess=1\nController=2\nStartByte=0\nNumBytes=256\nStartByteAI=0\n"
                   "NumBytesAI=64\nStartByteAO=0\nNumBytesAO=64\n",
                   ini);
        std::fclose(ini);
    }
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("BEXOR_REGISTRY", (home + "/registry").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (chdir(home.c_str()) != 0)
            _exit(126);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(program.c_str(), program.c_str(), "-embedding", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool waitForName(DBusConnection* c, double timeout)
{
    const auto t0 = Clock::now();
    while (secondsSince(t0) < timeout) {
        DBusError e;
        dbus_error_init(&e);
        if (dbus_bus_name_has_owner(c, SERVICE, &e))
            return true;
        dbus_error_free(&e);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char buf[4096];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    unsigned long long utime = 0, stime = 0;
    int field = 2;
    for (const char* q = p + 1; *q && field < 15;) {
        while (*q == ' ')
            ++q;
        ++field;
        if (field == 14)
            utime = std::strtoull(q, nullptr, 10);
        if (field == 15)
            stime = std::strtoull(q, nullptr, 10);
        while (*q && *q != ' ')
            ++q;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void stopBexor(DBusConnection* c, pid_t bexor, const std::string& home)
{
    dbus_connection_close(c);
    dbus_connection_unref(c);
    kill(bexor, SIGTERM);
    waitpid(bexor, nullptr, 0);
    (void)!system(("rm -rf '" + home + "'").c_str());
}

std::string defaultProgram(const char* argv0)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv0);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../src/app/bexor";
}

} // namespace

int main(int argc, char** argv)
{
    int clients = 4;
    double seconds = 5;
    double warmup = 2;
    bool steady = false;
    bool packed = false;
    bool calls = false;
    unsigned writeMs = RATE_MS;
    bool writePacked = false;
    bool probeOwn = false;
    std::string callFilter;
    std::string program = defaultProgram(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--clients" && i + 1 < argc)
            clients = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--steady")
            steady = true;
        else if (a == "--packed")
            packed = true;
        else if (a == "--write-packed")
            writePacked = true;
        else if (a == "--probe-own")
            probeOwn = true;
        else if (a == "--write-ms" && i + 1 < argc)
            writeMs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--calls")
            calls = true;
        else if (a == "--calls-filter" && i + 1 < argc)
            callFilter = argv[++i];
        else if (a == "--bexor" && i + 1 < argc) {
            // Absolute: the program starts in its private home.
            char* full = realpath(argv[++i], nullptr);
            program = full ? full : argv[i];
            std::free(full);
        }
        else {
            std::fprintf(stderr,
                         "usage: %s [--clients N] [--seconds S] [--steady] [--packed] [--write-ms MS] [--write-packed] [--probe-own]\n"
                         "       [--calls [--calls-filter KEY,...]] [--bexor PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "bexor_load needs a session bus: dbus-run-session -- %s\n", argv[0]);
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string homeTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/bexor-load-XXXXXX";
    std::vector<char> homeBuf(homeTemplate.begin(), homeTemplate.end());
    homeBuf.push_back(0);
    if (!mkdtemp(homeBuf.data()))
        die("no temporary home");
    const std::string home = homeBuf.data();
    const pid_t bexor = startBexor(program, home);

    DBusConnection* c = connectBus();
    if (!waitForName(c, 30))
        die("bexor did not take its bus name");
    const std::string server = createInstance(c, SERVICE, CLASS_PATH);
    std::vector<std::string> items;
    browse(c, SERVICE, server, "VirtualPLC", items);
    std::vector<std::string> writeItems;
    for (const std::string& id : items)
        if (!isBitItem(id))
            writeItems.push_back(id);
    // The probe: the last word item.
    std::string probe;
    for (const std::string& id : writeItems)
        if (id.find("ANOUT") != std::string::npos)
            probe = id;
    std::printf("bexor pid: %d\n", static_cast<int>(bexor));
    std::printf("items: %zu (%zu byte and word items written)\n", items.size(), writeItems.size());
    std::fflush(stdout);

    if (calls) {
        // The call figures: this process is the client, on a connection of its own.
        CallTarget t;
        t.service = SERVICE;
        t.classPath = CLASS_PATH;
        t.label = "the real program (VirtualPLC items)";
        t.readItems = items;
        t.readCount = 1000;
        t.writeItems = writeItems;
        t.refreshItems = items;
        t.only = splitList(callFilter);
        DBusConnection* cc = connectBus();
        const CallRun run = measureCallFigures(cc, t, seconds);
        dbus_connection_close(cc);
        dbus_connection_unref(cc);
        stopBexor(c, bexor, home);
        printCallFigures(run, t, stdout);
        bool failed = false;
        for (const CallFigure& f : run.figures)
            failed = failed || f.failed();
        return failed ? 1 : 0;
    }

    // Clients and writer report through pipes.
    struct Child
    {
        pid_t pid;
        int fd;
    };
    std::vector<Child> kids;
    // The last one, with --probe-own, has the probe alone.
    const int processes = clients + (probeOwn && !steady ? 1 : 0);
    for (int i = 0; i < processes; ++i) {
        int p[2];
        if (pipe(p) != 0)
            die("pipe");
        const pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            const bool probeHere = !steady && (probeOwn ? i == clients : i == 0);
            const std::vector<std::string> none;
            const ClientResult r = runClient(i < clients ? items : none, probeHere ? probe : std::string(), packed,
                                             warmup, seconds);
            (void)!write(p[1], &r, sizeof r);
            _exit(0);
        }
        close(p[1]);
        kids.push_back({pid, p[0]});
    }
    int wp[2] = {-1, -1};
    int pp[2] = {-1, -1};
    pid_t writer = -1;
    pid_t probeWriter = -1;
    if (!steady) {
        if (pipe(wp) != 0 || pipe(pp) != 0)
            die("pipe");
        writer = fork();
        if (writer == 0) {
            close(wp[0]);
            // The probe is its own writer's alone: two writers could leave it as it was.
            std::vector<std::string> bulk;
            for (const std::string& id : writeItems)
                if (id != probe)
                    bulk.push_back(id);
            const WriterResult r = runWriter(bulk, writeMs, writePacked, warmup + 0.5, warmup + 0.5 + seconds, warmup + seconds + 1.5);
            (void)!write(wp[1], &r, sizeof r);
            _exit(0);
        }
        close(wp[1]);
        probeWriter = fork();
        if (probeWriter == 0) {
            close(pp[0]);
            const long long errors = runProbeWriter(probe, writePacked, warmup + seconds + 1.5);
            (void)!write(pp[1], &errors, sizeof errors);
            _exit(0);
        }
        close(pp[1]);
    }
    // The measured window of the clients starts warmup seconds after their set-up; the CPU
    // is taken over the same span here (the set-ups take well under a second).
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup + 0.5));
    const double cpu0 = cpuSeconds(bexor);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 0.5));
    const double cores = (cpuSeconds(bexor) - cpu0) / secondsSince(w0);

    std::vector<ClientResult> results;
    for (const Child& k : kids) {
        ClientResult r{};
        if (read(k.fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            die("a client failed");
        results.push_back(r);
        close(k.fd);
        waitpid(k.pid, nullptr, 0);
    }
    WriterResult wr{};
    if (writer > 0) {
        if (read(wp[0], &wr, sizeof wr) != static_cast<ssize_t>(sizeof wr))
            die("the writer failed");
        close(wp[0]);
        waitpid(writer, nullptr, 0);
    }
    if (probeWriter > 0) {
        long long errors = 0;
        if (read(pp[0], &errors, sizeof errors) != static_cast<ssize_t>(sizeof errors))
            die("the probe's writer failed");
        wr.itemErrors += errors;
        close(pp[0]);
        waitpid(probeWriter, nullptr, 0);
    }
    stopBexor(c, bexor, home);

    std::printf("mode: %s, %d client(s), %.1f s measured, %s form\n", steady ? "steady" : "changing", clients,
                seconds, packed ? "packed" : "standard");
    const double writesPerSecond = static_cast<double>(wr.bulkWrites) / seconds;
    for (size_t i = 0; i < static_cast<size_t>(clients); ++i) {
        const ClientResult& r = results[i];
        const double perSecond = static_cast<double>(r.items) / r.seconds;
        const double changedPerSecond = writesPerSecond * static_cast<double>(items.size());
        std::printf("client %zu: %.1f signals/s, %.0f values/s", i, static_cast<double>(r.signals) / r.seconds,
                    perSecond);
        if (!steady)
            std::printf(", delivered/changed %.1f %%", changedPerSecond > 0 ? 100.0 * perSecond / changedPerSecond : 0.0);
        std::printf("\n");
    }
    if (!steady)
        std::printf("writer: %.1f writes/s of %zu items (one every %u ms, %s; the probe item every 2 ms by a "
                    "writer of its own), %lld item writes failed\n",
                    writesPerSecond, writeItems.size() - (probe.empty() ? 0 : 1), writeMs,
                    writePacked ? "WriteVQTPacked" : "WriteVQT", wr.itemErrors);
    std::printf("bexor CPU: %.2f cores\n", cores);
    if (!steady && !results.empty()) {
        const ClientResult& p = probeOwn ? results.back() : results[0];
        std::printf("1-item 10 ms group: %d intervals, p99 %.1f ms, max %.1f ms (%s)\n", p.intervals, p.p99Ms,
                    p.maxMs, probeOwn ? "in a client of its own" : "beside client 0's group of all items");
        std::printf("the same group, from its value's read to its arrival: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                    p.delayP50Ms, p.delayP99Ms, p.delayMaxMs);
    }
    return 0;
}
