// What the bus allows a 10 ms server: a bare libdbus sender with no server work, emitting on
// one connection what Bexor emits under bexor_load's packed load, to receivers in processes of
// their own. Its figures are the floor of bexor_load's: what is left is what Bexor adds.
//
//   dbus-run-session -- build/bench/signal_floor [--clients 4] [--items 4736] [--seconds 10]
//                                                [--order threads|small-first|big-first|spread|half]
//
// Every 10 ms (absolute deadlines) the sender emits to each client a DataChangePacked of
// --items items (the columns of the packed form, every value new) and to a probe receiver one of
// a single item. --order threads (the default) sends each signal from a thread of its own woken
// at the tick, as Bexor's server objects do; small-first and big-first send them from one
// thread in that order; spread sends the big ones from threads of their own at even steps of the
// period after the probe's (as groups of other phases would be); half sends them from threads of
// their own half a period after the probe's (as Bexor's large groups are). Two writer processes
// call the sender with the arguments of a WriteVQT (answered at once), as bexor_load's writers
// do: 640 items every 10 ms, 1 item every 2 ms.
//
// Printed: signals/s and items/s per client, and the probe's arrival intervals (p50, p99, max)
// and its time from the send to the arrival (p50, p99, max), as bexor_load prints them.
#include "call_figures.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace benchbus;

const char* const PATH = "/floor";
const char* const IFACE = "bexor.bench.Floor";
const std::uint32_t RATE_MS = 10;

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void sleepUntil(const timespec& at)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

timespec plusMs(timespec t, long ms)
{
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void appendColumn(DBusMessageIter* it, const std::vector<unsigned char>& bytes)
{
    DBusMessageIter a;
    const unsigned char* data = bytes.data();
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &a);
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(it, &a);
}

// A DataChangePacked of n items to dest; the first time stamp carries the send time (ms of
// CLOCK_MONOTONIC as a double's bits) for the probe's send-to-arrival time.
DBusMessage* dataChange(const std::string& dest, std::size_t n, std::uint32_t round)
{
    DBusMessage* m = dbus_message_new_signal(PATH, IFACE, "DataChangePacked");
    dbus_message_set_destination(m, dest.c_str());
    std::vector<unsigned char> handles(n * 4), types(n * 2), values(n * 8), stamps(n * 8), qualities(n * 2),
        errors(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&handles[i * 4], &i, 4);
        types[i * 2] = 3;
        const std::uint64_t v = round + i;
        std::memcpy(&values[i * 8], &v, 8);
        qualities[i * 2] = 0xC0;
    }
    const double sent = nowMs();
    std::memcpy(stamps.data(), &sent, 8);
    DBusMessageIter it, texts;
    dbus_message_iter_init_append(m, &it);
    const dbus_uint32_t tid = 0, group = 1;
    const dbus_int32_t quality = 0, error = 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &tid);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &group);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &quality);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &error);
    for (const auto* c : {&handles, &types, &values, &stamps, &qualities, &errors})
        appendColumn(&it, *c);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &texts);
    dbus_message_iter_close_container(&it, &texts);
    return m;
}

// ---- Receivers: write their unique name to the pipe, count until the sender's "End".

// Moves it skip arguments on and reads the fixed-size array there: its data, its size in bytes.
const unsigned char* columnAfter(DBusMessageIter& it, int skip, int& bytes)
{
    for (int i = 0; i < skip; ++i)
        dbus_message_iter_next(&it);
    DBusMessageIter a;
    dbus_message_iter_recurse(&it, &a);
    const unsigned char* data = nullptr;
    bytes = 0;
    dbus_message_iter_get_fixed_array(&a, &data, &bytes);
    return data;
}

struct ReceiverResult
{
    long long signals = 0;
    long long items = 0;
    long long measuredSignals = 0, measuredItems = 0; // those after the warm-up
    double firstMs = 0, lastMs = 0;
    std::vector<double> gaps, delays;
};

ReceiverResult receive(int nameFd, double measureFrom, double stopAt)
{
    DBusConnection* c = connectBus();
    const char* name = dbus_bus_get_unique_name(c);
    const std::string line = std::string(name) + "\n";
    if (write(nameFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        die("pipe");
    close(nameFd);
    ReceiverResult r;
    double last = 0;
    while (nowMs() < stopAt && dbus_connection_read_write(c, 100)) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_signal(m, IFACE, "DataChangePacked")) {
                const double at = nowMs();
                DBusMessageIter it;
                dbus_message_iter_init(m, &it);
                int bytes = 0;
                (void)columnAfter(it, 4, bytes); // the handles
                int stampBytes = 0;
                const unsigned char* stamps = columnAfter(it, 3, stampBytes);
                double sent = 0;
                if (stampBytes >= 8)
                    std::memcpy(&sent, stamps, 8);
                if (r.signals == 0)
                    r.firstMs = at;
                r.lastMs = at;
                ++r.signals;
                r.items += bytes / 4;
                if (at >= measureFrom) {
                    ++r.measuredSignals;
                    r.measuredItems += bytes / 4;
                }
                if (last > 0)
                    r.gaps.push_back(at - last);
                last = at;
                r.delays.push_back(at - sent);
            }
            dbus_message_unref(m);
        }
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return r;
}

// ---- The writers' load: a WriteVQT of count items every periodMs, answered by the sender.

void writeLoad(const std::string& sender, std::size_t count, long periodMs, double stopAt)
{
    DBusConnection* c = connectBus();
    std::vector<std::uint32_t> handles(count);
    std::vector<std::int32_t> values(count);
    for (std::uint32_t i = 0; i < handles.size(); ++i)
        handles[i] = i;
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (std::int32_t round = 0; nowMs() < stopAt; ++round) {
        for (auto& v : values)
            v = round;
        DBusMessage* m = dbus_message_new_method_call(sender.c_str(), PATH, IFACE, "WriteVQT");
        appendWriteVQT(m, handles, values);
        DBusMessage* r = callOrDie(c, m, "the floor's WriteVQT");
        dbus_message_unref(r);
        at = plusMs(at, periodMs);
        sleepUntil(at);
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

enum class Order { threads, smallFirst, bigFirst, spread, half };
const char* const ORDER_NAMES[] = {"threads", "small-first", "big-first", "spread", "half"};

} // namespace

// A number argument, whole or refused.
double number(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0)
        die((std::string(option) + ": not a number: " + text).c_str());
    return v;
}

int main(int argc, char** argv)
{
    double clientsArg = 4;
    double itemsArg = 4736;
    double seconds = 10;
    Order order = Order::threads;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--clients" && i + 1 < argc)
            clientsArg = number(argv[++i], "--clients");
        else if (a == "--items" && i + 1 < argc)
            itemsArg = number(argv[++i], "--items");
        else if (a == "--seconds" && i + 1 < argc)
            seconds = number(argv[++i], "--seconds");
        else if (a == "--order" && i + 1 < argc) {
            const std::string o = argv[++i];
            const auto* named = std::find(std::begin(ORDER_NAMES), std::end(ORDER_NAMES), o);
            if (named == std::end(ORDER_NAMES))
                die("--order: threads, small-first, big-first, spread or half");
            order = static_cast<Order>(named - std::begin(ORDER_NAMES));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--clients N] [--items N] [--seconds S] [--order threads|small-first|big-first|spread|half]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!(clientsArg >= 0 && clientsArg <= 64 && itemsArg >= 1 && itemsArg <= 100000 && seconds > 0 &&
          seconds <= 3600) ||
        clientsArg != static_cast<int>(clientsArg) || itemsArg != static_cast<int>(itemsArg))
        die("--clients 0..64, --items 1..100000 (whole numbers), --seconds up to 3600");
    const int clients = static_cast<int>(clientsArg);
    const auto items = static_cast<std::size_t>(itemsArg);
    if (!dbus_threads_init_default())
        die("dbus_threads_init_default");

    // Receivers 0..clients-1 get the big signals, the last one the probe's.
    const double warmup = 1.0;
    const double start = nowMs() + 1500;
    const double stopAt = start + (warmup + seconds) * 1e3;
    std::vector<pid_t> pids;
    std::vector<int> resultFds;
    std::vector<std::string> names;
    for (int i = 0; i <= clients; ++i) {
        int namePipe[2], resultPipe[2];
        if (pipe(namePipe) != 0 || pipe(resultPipe) != 0)
            die("pipe");
        const pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            close(namePipe[0]);
            close(resultPipe[0]);
            const ReceiverResult r = receive(namePipe[1], start + warmup * 1e3, stopAt + 500);
            // Only what lies in the measured window (after the warm-up).
            char out[256];
            const double span = r.lastMs - std::max(r.firstMs, start + warmup * 1e3);
            // The intervals and delays after the warm-up (the last seconds' worth).
            const std::size_t keep = static_cast<std::size_t>(seconds * 1000 / RATE_MS);
            auto tail = [&](const std::vector<double>& v) {
                return std::vector<double>(v.end() - static_cast<long>(std::min(keep, v.size())), v.end());
            };
            const std::vector<double> gaps = tail(r.gaps), delays = tail(r.delays);
            const int n = std::snprintf(out, sizeof(out), "%lld %lld %.3f %zu %.3f %.3f %.3f %.3f %.3f %.3f\n",
                                        r.measuredSignals, r.measuredItems, span, gaps.size(), percentile(gaps, 0.5),
                                        percentile(gaps, 0.99), percentile(gaps, 1.0), percentile(delays, 0.5),
                                        percentile(delays, 0.99), percentile(delays, 1.0));
            if (write(resultPipe[1], out, static_cast<std::size_t>(n)) != n)
                _exit(1);
            _exit(0);
        }
        close(namePipe[1]);
        close(resultPipe[1]);
        std::string name;
        char ch = 0;
        while (read(namePipe[0], &ch, 1) == 1 && ch != '\n')
            name += ch;
        close(namePipe[0]);
        if (name.empty())
            die("a receiver did not start");
        names.push_back(name);
        pids.push_back(pid);
        resultFds.push_back(resultPipe[0]);
    }

    DBusConnection* c = connectBus();
    const std::string self = dbus_bus_get_unique_name(c);
    // bexor_load's writers: all byte and word items every 10 ms, the probe item every 2 ms.
    const pid_t writer = fork();
    if (writer == 0) {
        writeLoad(self, 640, RATE_MS, stopAt);
        _exit(0);
    }
    const pid_t probeWriter = fork();
    if (probeWriter == 0) {
        writeLoad(self, 1, 2, stopAt);
        _exit(0);
    }

    // The sender's connection, driven as Bexor drives its own: this thread polls the socket
    // itself (libdbus's blocking read would hold the connection's I/O path and leave a sender's
    // message unwritten until the poll ends), woken when a sender leaves bytes queued.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        die("eventfd");
    dbus_connection_set_wakeup_main_function(
        c,
        [](void* fd) {
            const std::uint64_t one = 1;
            (void)!::write(*static_cast<int*>(fd), &one, sizeof(one));
        },
        const_cast<int*>(&wakeFd), nullptr);
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        int fd = -1;
        if (!dbus_connection_get_socket(c, &fd))
            die("the sender's socket");
        while (!stop.load()) {
            while (DBusMessage* m = dbus_connection_pop_message(c)) {
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    DBusMessage* r = dbus_message_new_method_return(m);
                    DBusMessageIter it, a;
                    dbus_message_iter_init_append(r, &it);
                    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "i", &a);
                    DBusMessageIter args;
                    dbus_message_iter_init(m, &args);
                    const int count = dbus_message_iter_get_element_count(&args);
                    for (int i = 0; i < count; ++i) {
                        const dbus_int32_t e = 0;
                        dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &e);
                    }
                    dbus_message_iter_close_container(&it, &a);
                    dbus_connection_send(c, r, nullptr);
                    dbus_message_unref(r);
                }
                dbus_message_unref(m);
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
            if (dbus_connection_has_messages_to_send(c))
                fds[1].events |= POLLOUT;
            if (::poll(fds, 2, 100) < 0 && errno != EINTR)
                die("poll");
            if (fds[0].revents) {
                std::uint64_t n = 0;
                (void)!::read(wakeFd, &n, sizeof(n));
            }
            if (fds[1].revents && !dbus_connection_read_write(c, 0))
                die("the sender lost the bus");
        }
    });

    timespec first{};
    clock_gettime(CLOCK_MONOTONIC, &first);
    first = plusMs(first, static_cast<long>(start - nowMs()));
    auto emit = [&](int receiver, std::uint32_t round) {
        DBusMessage* m = dataChange(names[static_cast<std::size_t>(receiver)], receiver == clients ? 1 : items, round);
        dbus_connection_send(c, m, nullptr);
        dbus_message_unref(m);
    };
    auto rounds = [&](auto&& body, long offsetUs = 0) {
        timespec at = first;
        at.tv_nsec += offsetUs * 1000;
        at.tv_sec += at.tv_nsec / 1000000000L;
        at.tv_nsec %= 1000000000L;
        for (std::uint32_t round = 0; nowMs() < stopAt; ++round) {
            sleepUntil(at);
            body(round);
            at = plusMs(at, RATE_MS);
        }
    };
    if (order == Order::threads || order == Order::spread || order == Order::half) {
        std::vector<std::thread> threads;
        for (int r = 0; r <= clients; ++r) {
            // spread: the big signals at even steps of the period after the probe's.
            const long offsetUs = r == clients                ? 0
                                  : order == Order::spread ? (r + 1) * RATE_MS * 1000L / (clients + 1)
                                  : order == Order::half   ? RATE_MS * 1000L / 2
                                                           : 0;
            threads.emplace_back([&, r, offsetUs] { rounds([&](std::uint32_t round) { emit(r, round); }, offsetUs); });
        }
        for (auto& t : threads)
            t.join();
    } else {
        rounds([&](std::uint32_t round) {
            if (order == Order::smallFirst)
                emit(clients, round);
            for (int r = 0; r < clients; ++r)
                emit(r, round);
            if (order == Order::bigFirst)
                emit(clients, round);
        });
    }
    dbus_connection_flush(c);

    std::printf("floor: %d client(s) x %zu items at %u ms and a 1-item probe, %.1f s measured, order %s\n", clients,
                items, RATE_MS, seconds,
                ORDER_NAMES[static_cast<int>(order)]);
    for (int i = 0; i <= clients; ++i) {
        char buf[256] = {};
        const ssize_t n = read(resultFds[static_cast<std::size_t>(i)], buf, sizeof(buf) - 1);
        waitpid(pids[static_cast<std::size_t>(i)], nullptr, 0);
        long long signals = 0, got = 0;
        double span = 0, g50 = 0, g99 = 0, gmax = 0, d50 = 0, d99 = 0, dmax = 0;
        std::size_t gaps = 0;
        if (n <= 0 || std::sscanf(buf, "%lld %lld %lf %zu %lf %lf %lf %lf %lf %lf", &signals, &got, &span, &gaps, &g50,
                                  &g99, &gmax, &d50, &d99, &dmax) != 10)
            die("a receiver gave no result");
        if (i < clients)
            std::printf("client %d: %lld signals, %lld items in the measured %.1f s (%.0f signals/s, %.0f items/s)\n", i,
                        signals, got, seconds, static_cast<double>(signals) / seconds,
                        static_cast<double>(got) / seconds);
        else
            std::printf("1-item 10 ms probe: %zu intervals, p50 %.1f ms, p99 %.1f ms, max %.1f ms; send to arrival: "
                        "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                        gaps, g50, g99, gmax, d50, d99, dmax);
    }
    stop = true;
    pump.join();
    waitpid(writer, nullptr, 0);
    waitpid(probeWriter, nullptr, 0);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}
