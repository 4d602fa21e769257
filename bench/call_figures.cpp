/*
 * Measures how long single D-Bus calls to an OPC server take, as microseconds and as a ratio to a
 * Ping made in the same round, and supplies the bus helpers that such a client needs.
 * measureCallFigures sets up server objects and groups, then builds a list of probes, each a
 * callable that sends a copy of a prebuilt message and checks the answer. A warm-up picks a batch
 * size per probe, rounds then run the selected probes' blocks in turn, and medians over the rounds
 * become the figures that printCallFigures writes out. Prebuilt messages stay owned by
 * measureCallFigures until the last call is done, as the probes merely borrow them. For the floor
 * figures a forked child replays recorded replies, so that the cost of the bus and libdbus can be
 * seen without the server's own work.
 */
#include "call_figures.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchbus {

namespace {

// Limit for one blocking call, and separately for the wait for a DataChange after a Refresh has
// been answered.
constexpr int CALL_TIMEOUT_MS = 60000;
constexpr std::uint16_t OPC_DS_CACHE = 1;
constexpr std::uint16_t OPC_DS_DEVICE = 2;
// Sent with each Refresh and compared with the first argument of incoming signals, which tells the
// requested DataChange from the group's cyclic ones.
constexpr std::uint32_t REFRESH_TRANSACTION = 7;
using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Takes its values by copy, so sorting leaves the caller's per-round order alone. For {4, 1, 3, 2}
// the sorted middle values are 2 and 3 and the result is 2.5. NaN has to be removed beforehand,
// because std::sort needs a consistent order; an empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps the first error when several are reported into the same string, and returns false so that
// a check can end with "return fail(...)".
bool fail(std::string* err, std::string what)
{
    if (err && err->empty())
        *err = std::move(what);
    return false;
}

// The reply of a call: a method return with this signature; an error reply's name and text
// go to err.
bool replyIs(DBusMessage* r, const char* signature, std::string* err)
{
    if (!r)
        return fail(err, "no reply");
    if (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR) {
        DBusError e;
        dbus_error_init(&e);
        dbus_set_error_from_message(&e, r);
        std::string what = std::string(e.name ? e.name : "error") + ": " + (e.message ? e.message : "");
        dbus_error_free(&e);
        return fail(err, what);
    }
    if (dbus_message_get_type(r) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
        return fail(err, "not a method return");
    // The signature has to match exactly. The callers step through the arguments without testing
    // their types again, and rely on this comparison for that.
    if (std::strcmp(dbus_message_get_signature(r), signature) != 0)
        return fail(err, std::string("reply signature ") + dbus_message_get_signature(r) + ", expected " + signature);
    return true;
}

// The size in bytes of the array the iterator stands on, without walking it.
int arrayBytes(DBusMessageIter* it)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return dbus_message_iter_get_array_len(it);
#pragma GCC diagnostic pop
}

// The byte size of the last array of values that was checked item by item. A reply to the same
// call (same items, values of the same types) has the same size; one of another size (fewer
// items, an item failed: its value turns into VT_EMPTY) is checked item by item again. So
// every reply is checked without a walk over its items becoming part of what is measured.
struct ShapeMemo
{
    // -1 means that no reply has been accepted yet, so the first one is walked whatever its size.
    int bytes = -1;
};

// An a((qv)tqi) array of n items at it; full: every item's error is a success code (also
// when its size differs from the memo's).
bool valuesAre(DBusMessageIter* it, int n, bool full, std::string* err, ShapeMemo* memo = nullptr)
{
    // The shortcut of the repeated calls in a block: an array as long as the last fully checked
    // one is accepted without looking inside. A full check skips this test, even for a matching
    // size.
    if (!full && memo && memo->bytes >= 0 && arrayBytes(it) == memo->bytes)
        return true;
    if (dbus_message_iter_get_element_count(it) != n)
        return fail(err, "values: " + std::to_string(dbus_message_iter_get_element_count(it)) + " items, expected " +
                             std::to_string(n));
    DBusMessageIter el;
    dbus_message_iter_recurse(it, &el);
    // Each element is the struct ((qv) t q i), so three steps lead from the value to the error
    // code at its end.
    for (int i = 0; i < n; ++i, dbus_message_iter_next(&el)) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&el, &s);
        dbus_message_iter_next(&s); // value
        dbus_message_iter_next(&s); // time stamp
        dbus_message_iter_next(&s); // quality
        dbus_int32_t hr = 0;
        dbus_message_iter_get_basic(&s, &hr);
        // The codes follow the HRESULT convention: negative is a failure, zero and positive values
        // count as success.
        if (hr < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "item %d: error 0x%08X", i, static_cast<unsigned>(hr));
            return fail(err, text);
        }
    }
    // Stored after the whole array has passed, so the size of a reply with a failed item cannot
    // become the reference for later calls.
    if (memo)
        memo->bytes = arrayBytes(it);
    return true;
}

// A packed values reply (ay dataTypes, ay values, ay timeStamps, ay qualities, ay errors,
// as texts): n items, none failed. The columns are fixed arrays: checked on every call.
bool packedValuesAre(DBusMessage* r, int n, std::string* err)
{
    if (!replyIs(r, "ayayayayayas", err))
        return false;
    DBusMessageIter it, el;
    dbus_message_iter_init(r, &it);
    const unsigned char* bytes = nullptr;
    // Byte lengths of the five fixed columns; the sixth argument, the texts, is not looked at.
    int sizes[5] = {};
    const unsigned char* errors = nullptr;
    for (int column = 0; column < 5; ++column) {
        dbus_message_iter_recurse(&it, &el);
        dbus_message_iter_get_fixed_array(&el, &bytes, &sizes[column]);
        // The fifth column holds the error codes. The pointer leads into the message's own memory,
        // so it is valid just as long as the caller holds r.
        if (column == 4)
            errors = bytes;
        dbus_message_iter_next(&it);
    }
    // Bytes per item in each column. For 1,000 items the lengths must be 2000, 8000, 8000, 2000
    // and 4000. Comparing them first also guarantees that the error loop below stays inside its
    // column.
    static constexpr int width[5] = {2, 8, 8, 2, 4};
    for (int column = 0; column < 5; ++column)
        if (sizes[column] != n * width[column])
            return fail(err, "packed reply of " + std::to_string(sizes[0] / 2) + " items, expected " +
                                 std::to_string(n));
    for (int i = 0; i < n; ++i) {
        std::int32_t hr = 0;
        // Copied out byte by byte, since a column of bytes gives no alignment for a 32-bit
        // integer.
        std::memcpy(&hr, errors + 4 * i, 4);
        if (hr < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "item %d: error 0x%08X", i, static_cast<unsigned>(hr));
            return fail(err, text);
        }
    }
    return true;
}

// One measured figure: one complete call (sent, answered, checked) at a time.
struct Probe
{
    // Calls, failures and the first error gather here during the run; the medians are filled in at
    // the end.
    CallFigure figure;
    // Makes one call and checks its answer. full asks for the item-by-item check where a cheaper
    // one exists; false is returned with err set.
    std::function<bool(bool full, std::string* err)> once;
    // Calls per timed block, replaced by the warm-up with a number that suits the call's speed.
    int batch = 1;
    // The index is the round number, the same for all selected probes. That is what lets a block
    // be divided by the Ping block of its own round, and why a failed block leaves a NaN instead
    // of being left out.
    std::vector<double> blockMeans; // per round, NaN for a block with a failed call
    bool selected = true;
};

// Matches by prefix at the start of the key: "syncread1" selects syncread1_cache and
// syncread1000_cache but not packed_syncread1_cache. An empty list selects everything, and the
// Ping is in regardless because the ratios divide by it.
bool selectedKey(const std::vector<std::string>& only, const std::string& key)
{
    if (only.empty() || key == "ping")
        return true;
    for (const std::string& o : only)
        if (key.rfind(o, 0) == 0)
            return true;
    return false;
}

// Sends a copy of proto and waits for the reply; null (with err set) when none came.
DBusMessage* sendCopy(DBusConnection* c, DBusMessage* proto, std::string* err)
{
    // A message that has been sent is locked and carries its serial, so the prototype itself is
    // kept unsent and can be copied again for the next call.
    DBusMessage* m = dbus_message_copy(proto);
    if (!m) {
        (void)fail(err, "out of memory");
        return nullptr;
    }
    DBusError e;
    dbus_error_init(&e);
    // Blocks until the reply is in. Signals that arrive meanwhile stay in the connection's queue,
    // for RefreshCall to search or for drain to drop. An error reply comes back as null with e
    // filled in.
    DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, CALL_TIMEOUT_MS, &e);
    dbus_message_unref(m);
    if (!r) {
        (void)fail(err, std::string(e.name ? e.name : "error") + ": " + (e.message ? e.message : ""));
        dbus_error_free(&e);
    }
    // The caller owns the reply and has to unref it.
    return r;
}

// A call whose message is built once: each call sends a copy (same bytes, a serial of its own).
struct PlainCall
{
    // The connection and the prototype are borrowed. Copies of this object, as std::function makes
    // them, therefore share one prototype, which must outlive them all.
    DBusConnection* c;
    DBusMessage* proto;
    // Judges the reply while it is still held; nothing that points into the message may be kept
    // after it returns.
    std::function<bool(DBusMessage* reply, bool full, std::string* err)> check;

    bool operator()(bool full, std::string* err) const
    {
        DBusMessage* r = sendCopy(c, proto, err);
        if (!r)
            return false;
        const bool ok = check(r, full, err);
        dbus_message_unref(r);
        return ok;
    }
};

// Drops whatever arrived besides the replies (cyclic DataChange signals of the groups).
void drain(DBusConnection* c)
{
    // Empties what is already queued and does not wait for more. It is called between the timed
    // blocks, so that the cost of freeing these signals is not counted and the queue does not grow
    // from round to round.
    while (DBusMessage* m = dbus_connection_pop_message(c))
        dbus_message_unref(m);
}

// Items of a DataChange (standard: the items array, counted once per size as above; packed:
// the client handle column).
int changeItems(DBusMessage* m, bool packed, ShapeMemo& memo, int expected)
{
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    // The array of items or of client handles is the fifth argument in both forms, after four
    // others. A message without an array there gives -1, which no expected count equals.
    for (int i = 0; i < 4; ++i)
        dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return -1;
    if (!packed) {
        // The same size as the last change with the right count: expected is returned without
        // counting.
        if (memo.bytes >= 0 && arrayBytes(&it) == memo.bytes)
            return expected;
        const int n = dbus_message_iter_get_element_count(&it);
        // A wrong count is not remembered, so a short DataChange cannot pass as complete the next
        // time.
        if (n == expected)
            memo.bytes = arrayBytes(&it);
        return n;
    }
    DBusMessageIter el;
    dbus_message_iter_recurse(&it, &el);
    const unsigned char* h = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&el, &h, &n);
    // Four bytes per client handle: a column of 4000 bytes means 1,000 items.
    return n / 4;
}

// A Refresh from the cache, and the DataChange it brings: the time until the last item of
// the callback is in.
struct RefreshCall
{
    DBusConnection* c;
    DBusMessage* proto;
    std::string group;
    int items;
    bool packed;
    // Shared through a pointer because the call operator is const yet updates it, and because
    // std::function may copy this object; all copies then see the same memo.
    std::shared_ptr<ShapeMemo> memo = std::make_shared<ShapeMemo>();

    bool operator()(bool /*full*/, std::string* err) const
    {
        // The surrounding block times both parts, the Refresh with its reply and the wait for the
        // signal that follows.
        DBusMessage* r = sendCopy(c, proto, err);
        if (!r)
            return false;
        const bool ok = replyIs(r, "u", err);
        dbus_message_unref(r);
        // A refused Refresh ends here, since waiting for its DataChange would last until the
        // timeout.
        if (!ok)
            return false;
        const char* signal = packed ? "DataChangePacked" : "DataChange";
        const auto t0 = Clock::now();
        for (;;) {
            // The queue is searched before the socket is read: the DataChange may have come in
            // while the reply was awaited, and reading first could then sleep for up to 100 ms.
            while (DBusMessage* s = dbus_connection_pop_message(c)) {
                dbus_uint32_t transaction = 0;
                const char* path = dbus_message_get_path(s);
                // Three things must fit: the signal of the chosen form, this group's path and the
                // transaction number. Every Refresh here uses the same number, so it is the path
                // that separates the groups.
                const bool ours = dbus_message_is_signal(s, "opc.da.Group", signal) && path && group == path &&
                                  dbus_message_get_args(s, nullptr, DBUS_TYPE_UINT32, &transaction, DBUS_TYPE_INVALID) &&
                                  transaction == REFRESH_TRANSACTION;
                // Counted before the unref below, because the iterator reads from the message's
                // memory. Signals that do not belong to this call are dropped uncounted.
                const int n = ours ? changeItems(s, packed, *memo, items) : 0;
                dbus_message_unref(s);
                if (ours)
                    return n == items ? true
                                      : fail(err, "DataChange of " + std::to_string(n) + " items, expected " +
                                                      std::to_string(items));
            }
            // Tested once the queue is empty. The limit is in milliseconds and usSince gives
            // microseconds: 60000 * 1000 is 60 seconds.
            if (usSince(t0) > CALL_TIMEOUT_MS * 1000.0)
                return fail(err, "no DataChange after the Refresh");
            // Waits at most 100 ms for traffic, so the timeout above is looked at regularly even
            // on a silent bus. False means disconnected, which connectBus made survivable.
            if (!dbus_connection_read_write(c, 100))
                return fail(err, "connection lost");
        }
    }
};

// Builds the request with the arguments source (q) and server handles (au). The packed twin takes
// the same arguments under another name. The caller owns the message.
DBusMessage* syncRead(const std::string& service, const std::string& group, std::uint16_t source,
                      const std::vector<std::uint32_t>& handles, const char* name = "SyncRead")
{
    DBusMessage* m = method(service, group, "opc.da.Group", name);
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &arr);
    // libdbus wants the address of the pointer to the data, not the pointer itself, hence this
    // local.
    const dbus_uint32_t* h = handles.data();
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_UINT32, &h, static_cast<int>(handles.size()));
    dbus_message_iter_close_container(&it, &arr);
    return m;
}

// ---- The bare libdbus server of the floor figures

const char* const REFERENCE_PATH = "/bench/reference";
const char* const REFERENCE_IFACE = "bench.Reference";

// The reference server (in a child process): answers each method with the reply bytes it was
// given for it (Load), nothing else of a server's work. Member "B_x": a copy of the message
// libdbus checked once at Load (what the bus and the client cost); "C_x": the bytes loaded
// again per call (plus libdbus's check in the server, which a server that writes its reply
// bytes per call pays). Writes the connection's unique name to fd, then serves until Quit.
[[noreturn]] void serveReference(int fd)
{
    // Asks the kernel to end this process when its parent ends. Without it, a parent that leaves
    // through die would not send Quit, and the child could go on waiting.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A connection of its own: the one inherited over fork belongs to the parent and must not be
    // used here.
    DBusConnection* c = connectBus();
    const std::string name = dbus_bus_get_unique_name(c);
    // The terminating zero is sent too, as Reference::start reads until it finds one.
    if (write(fd, name.c_str(), name.size() + 1) != static_cast<ssize_t>(name.size() + 1))
        _exit(1);
    close(fd);
    // Both forms of a loaded reply are kept under its key: the raw bytes for the C_ calls and the
    // parsed message for the B_ calls.
    std::map<std::string, std::string> bytes;
    std::map<std::string, DBusMessage*> checked;
    // Blocks without limit until there is traffic; a lost connection ends the loop. After Quit the
    // rest of the queue is still served before running is tested again.
    for (bool running = true; running && dbus_connection_read_write(c, -1);) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            // The bus sends messages of its own, such as the NameAcquired signal after connecting;
            // these and calls to other interfaces are ignored.
            if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
                !dbus_message_has_interface(m, REFERENCE_IFACE)) {
                dbus_message_unref(m);
                continue;
            }
            const std::string member = dbus_message_get_member(m);
            DBusMessage* r = nullptr;
            if (member == "Load") {
                const char* key = nullptr;
                const char* data = nullptr;
                int n = 0;
                if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &key, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                                           &n, DBUS_TYPE_INVALID))
                    _exit(2);
                // Parsing also validates the bytes. If it fails the process exits, and the parent
                // sees its Load call fail.
                DBusMessage* loaded = dbus_message_demarshal(data, n, nullptr);
                if (!loaded)
                    _exit(3);
                bytes[key].assign(data, static_cast<std::size_t>(n));
                checked[key] = loaded;
                r = dbus_message_new_method_return(m);
            } else if (member == "Quit") {
                r = dbus_message_new_method_return(m);
                running = false;
            } else if (member.size() > 2 && checked.count(member.substr(2))) {
                const std::string key = member.substr(2);
                // B_ copies the message parsed at Load, so this call pays for no validation in the
                // server; the other branch parses the bytes anew each time.
                if (member[0] == 'B') {
                    r = dbus_message_copy(checked[key]);
                } else {
                    const std::string& b = bytes[key];
                    r = dbus_message_demarshal(b.data(), static_cast<int>(b.size()), nullptr);
                }
                if (r) {
                    // The loaded reply still carries the serial of its first sender. With 0,
                    // libdbus assigns a new one when it is sent.
                    dbus_message_set_serial(r, 0);
                    // These two fields make the old reply answer this call: the client matches
                    // replies by the reply serial, and the bus delivers by destination.
                    dbus_message_set_reply_serial(r, dbus_message_get_serial(m));
                    dbus_message_set_destination(r, dbus_message_get_sender(m));
                }
            }
            // An unknown member, or a copy that could not be made, is answered with an error, so
            // the client fails at once instead of waiting for its timeout.
            if (!r)
                r = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, member.c_str());
            dbus_connection_send(c, r, nullptr);
            dbus_message_unref(r);
            dbus_message_unref(m);
        }
        dbus_connection_flush(c);
    }
    dbus_connection_flush(c);
    // _exit skips the exit handlers and stdio buffers that this child inherited from its parent.
    _exit(0);
}

// The reference server process, started on the first use.
struct Reference
{
    // Below zero means that no child is running; measureCallFigures tests this to start one at
    // most once, and stop uses it to do nothing.
    pid_t pid = -1;
    std::string name;

    void start()
    {
        int p[2];
        if (pipe(p) != 0)
            die("pipe");
        // Output still buffered would be copied into the child and could appear twice if the child
        // leaves through die, which flushes on exit.
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            close(p[0]);
            // Does not return, so the child never runs the parent's code below.
            serveReference(p[1]);
        }
        // With the parent's write end closed, a child that dies before sending its name produces
        // end of file; otherwise the read below would block.
        close(p[1]);
        char buf[256];
        std::size_t got = 0;
        // A pipe may deliver the name in pieces, so reading goes on until the zero has arrived,
        // the buffer is full or the pipe ends.
        while (got < sizeof buf) {
            const ssize_t n = read(p[0], buf + got, sizeof buf - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(buf, 0, got))
                break;
        }
        close(p[0]);
        if (got == 0 || !std::memchr(buf, 0, got))
            die("the reference server did not start");
        name = buf;
    }

    void stop(DBusConnection* c)
    {
        if (pid <= 0)
            return;
        // Quit is answered before the child exits, so this call returns normally and waitpid then
        // has just a short wait before it collects the process.
        dbus_message_unref(callOrDie(c, method(name, REFERENCE_PATH, REFERENCE_IFACE, "Quit"), "reference Quit"));
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

} // namespace

// ---- Set-up helpers

std::vector<std::string> splitList(const std::string& text)
{
    // Empty parts are skipped: "a,,b" gives {"a", "b"}. An empty text gives an empty list, which
    // selectedKey takes as "everything". Without a further comma, end is the text's length and the
    // last step moves at past it.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Ends the process with status 1, so callers may treat whatever they tested as valid afterwards.
// The bus error's text is added when there is one.
void die(const char* what, const DBusError* e)
{
    std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what, e && e->message ? ": " : "",
                 e && e->message ? e->message : "");
    std::exit(1);
}

DBusConnection* connectBus()
{
    DBusError e;
    dbus_error_init(&e);
    // A private connection is not shared within the process, so the caller has to close it as well
    // as unref it.
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (!c)
        die("no session bus", &e);
    // Connections from dbus_bus_get_private end the process on disconnect by default. Turned off,
    // a lost bus shows up as a failed call or read and can be reported.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

// Takes over m and releases it in either case. The reply is not null and belongs to the caller.
DBusMessage* callOrDie(DBusConnection* c, DBusMessage* m, const char* what)
{
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, CALL_TIMEOUT_MS, &e);
    dbus_message_unref(m);
    if (!r)
        die(what, &e);
    return r;
}

DBusMessage* method(const std::string& dest, const std::string& path, const char* iface, const char* name)
{
    DBusMessage* m = dbus_message_new_method_call(dest.c_str(), path.c_str(), iface, name);
    if (!m)
        die("out of memory");
    return m;
}

// Reads the argument at a zero-based index: 0 for CreateInstance, 2 for AddGroup. If the reply is
// too short or has another type there, the program stops.
std::string objectPathReply(DBusMessage* r, int index)
{
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    for (int i = 0; i < index; ++i)
        dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH)
        die("unexpected reply");
    const char* p = nullptr;
    dbus_message_iter_get_basic(&it, &p);
    // The pointer leads into the reply; the returned string is a copy, so the caller can release
    // the message right after.
    return p;
}

std::string createInstance(DBusConnection* c, const std::string& service, const std::string& classPath)
{
    DBusMessage* r = callOrDie(c, method(service, classPath, "opc.da.ClassObject", "CreateInstance"), "CreateInstance");
    std::string s = objectPathReply(r, 0);
    dbus_message_unref(r);
    return s;
}

std::string addGroup(DBusConnection* c, const std::string& service, const std::string& server, const char* name,
                     bool active, std::uint32_t rateMs)
{
    DBusMessage* m = method(service, server, "opc.da.Server", "AddGroup");
    // dbus_bool_t is 32 bits wide and libdbus reads that much from the address it is given, so a
    // C++ bool cannot be passed directly.
    dbus_bool_t a = active;
    dbus_uint32_t rate = rateMs, clientGroup = 1, locale = 0;
    dbus_int32_t bias = 0;
    double deadband = 0;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_BOOLEAN, &a, DBUS_TYPE_UINT32, &rate,
                             DBUS_TYPE_UINT32, &clientGroup, DBUS_TYPE_INT32, &bias, DBUS_TYPE_DOUBLE, &deadband,
                             DBUS_TYPE_UINT32, &locale, DBUS_TYPE_INVALID);
    DBusMessage* r = callOrDie(c, m, "AddGroup");
    // The new group's path is the third argument of the reply.
    std::string g = objectPathReply(r, 2);
    dbus_message_unref(r);
    return g;
}

// Returns the server's handles in the order of the reply. Callers pair them with ids by position,
// so a refused or missing item ends the program rather than leaving a list with shifted entries.
std::vector<std::uint32_t> addItems(DBusConnection* c, const std::string& service, const std::string& group,
                                    const std::vector<std::string>& ids)
{
    DBusMessage* m = method(service, group, "opc.da.Group", "AddItems");
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssbuq)", &arr);
    const char* empty = "";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        DBusMessageIter s;
        const char* id = ids[i].c_str();
        dbus_bool_t active = TRUE;
        // The client handle is simply the item's index in ids.
        dbus_uint32_t handle = static_cast<dbus_uint32_t>(i);
        dbus_uint16_t vt = 0;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &s);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &empty);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &id);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &active);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &handle);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &vt);
        dbus_message_iter_close_container(&arr, &s);
    }
    dbus_message_iter_close_container(&it, &arr);
    DBusMessage* r = callOrDie(c, m, "AddItems");
    std::vector<std::uint32_t> handles;
    DBusMessageIter ri, el;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &el);
    while (dbus_message_iter_get_arg_type(&el) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&el, &s);
        dbus_uint32_t h = 0;
        // The server handle is the first field of each result; three fields are skipped to reach
        // the error code.
        dbus_message_iter_get_basic(&s, &h);
        dbus_message_iter_next(&s);
        dbus_message_iter_next(&s);
        dbus_message_iter_next(&s);
        dbus_int32_t err = 0;
        dbus_message_iter_get_basic(&s, &err);
        if (err < 0)
            die("AddItems refused an item");
        handles.push_back(h);
        dbus_message_iter_next(&el);
    }
    dbus_message_unref(r);
    if (handles.size() != ids.size())
        die("AddItems answered fewer items");
    return handles;
}

// Chooses how the server object delivers its callbacks; 1 is the packed form. It applies to the
// server object, so clients that need both forms use two of them.
void setCallbackForm(DBusConnection* c, const std::string& service, const std::string& server, std::uint32_t form)
{
    DBusMessage* m = method(service, server, "opc.da.Server", "SetCallbackForm");
    dbus_uint32_t f = form;
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &f, DBUS_TYPE_INVALID);
    dbus_message_unref(callOrDie(c, m, "SetCallbackForm"));
}

// Walks the tree below itemId, depth first, and appends to items without clearing it. The items of
// one level come before those of its branches.
void browse(DBusConnection* c, const std::string& service, const std::string& server, const std::string& itemId,
            std::vector<std::string>& items)
{
    DBusMessage* m = method(service, server, "opc.da.Server", "Browse");
    const char* id = itemId.c_str();
    const char* empty = "";
    dbus_uint32_t maxElements = 0, filter = 1;
    dbus_bool_t f = FALSE;
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &id);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &maxElements);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &filter);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &f);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &f);
    // An empty array still has to be opened and closed, otherwise the argument would be absent
    // from the signature.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &arr);
    dbus_message_iter_close_container(&it, &arr);
    DBusMessage* r = callOrDie(c, m, "Browse");
    DBusMessageIter ri, el;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_next(&ri); // moreElements
    dbus_message_iter_next(&ri); // continuationPoint
    dbus_message_iter_recurse(&ri, &el);
    std::vector<std::string> branches;
    while (dbus_message_iter_get_arg_type(&el) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&el, &s);
        const char* name = nullptr;
        const char* full = nullptr;
        dbus_bool_t hasChildren = FALSE, isItem = FALSE;
        dbus_message_iter_get_basic(&s, &name);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &full);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &hasChildren);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &isItem);
        // The two flags are tested independently: an element can be an item and have children, and
        // is then both listed and descended into.
        if (isItem)
            items.emplace_back(full);
        if (hasChildren)
            branches.emplace_back(full);
        dbus_message_iter_next(&el);
    }
    // The branch names were copied into strings, so the reply can go before the recursion and no
    // chain of replies is held.
    dbus_message_unref(r);
    for (const std::string& b : branches)
        browse(c, service, server, b, items);
}

// Appends handles (au) and values as structs to a message. Handle i belongs to value i, so values
// needs at least as many entries as handles.
void appendWriteVQT(DBusMessage* m, const std::vector<std::uint32_t>& handles, const std::vector<std::int32_t>& values)
{
    DBusMessageIter it, ha, va;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &ha);
    const dbus_uint32_t* h = handles.data();
    dbus_message_iter_append_fixed_array(&ha, DBUS_TYPE_UINT32, &h, static_cast<int>(handles.size()));
    dbus_message_iter_close_container(&it, &ha);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "((qv)bqbt)", &va);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        DBusMessageIter s, qv, v;
        dbus_message_iter_open_container(&va, DBUS_TYPE_STRUCT, nullptr, &s);
        dbus_message_iter_open_container(&s, DBUS_TYPE_STRUCT, nullptr, &qv);
        dbus_uint16_t vt = 3; // VT_I4
        dbus_int32_t value = values[i];
        dbus_message_iter_append_basic(&qv, DBUS_TYPE_UINT16, &vt);
        // The variant's type "i" has to agree with the VT_I4 announced just before it.
        dbus_message_iter_open_container(&qv, DBUS_TYPE_VARIANT, "i", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &value);
        dbus_message_iter_close_container(&qv, &v);
        dbus_message_iter_close_container(&s, &qv);
        // Both "specified" flags are false, so quality and time stamp are placeholders that the
        // struct's signature demands.
        dbus_bool_t f = FALSE;
        dbus_uint16_t q = 0;
        dbus_uint64_t ts = 0;
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &f);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &q);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &f);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT64, &ts);
        dbus_message_iter_close_container(&va, &s);
    }
    dbus_message_iter_close_container(&it, &va);
}

// The same write with one byte column per field. For 640 items the type column has 1280 bytes, the
// value column 5120, and each flag column 640.
void appendWriteVQTPacked(DBusMessage* m, const std::vector<std::uint32_t>& handles,
                          const std::vector<std::int32_t>& values)
{
    const std::size_t n = handles.size();
    std::vector<unsigned char> types(2 * n), bits(8 * n), qualitySpecified(n, 0), qualities(2 * n, 0),
        timeStampSpecified(n, 0), timeStamps(8 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t vt = 3; // VT_I4
        // Every value takes a slot of 8 bytes. Widening to 64 bits first extends the sign, so -1
        // fills its slot with 0xFF bytes.
        const std::int64_t v = values[i];
        std::memcpy(&types[2 * i], &vt, 2); // little-endian, as the host
        std::memcpy(&bits[8 * i], &v, 8);
    }
    DBusMessageIter it, a;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* h = handles.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &h, static_cast<int>(n));
    dbus_message_iter_close_container(&it, &a);
    // The order of this list is the order of the arguments on the wire and must match the order
    // the method expects.
    for (const std::vector<unsigned char>* column :
         {&types, &bits, &qualitySpecified, &qualities, &timeStampSpecified, &timeStamps}) {
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &a);
        const unsigned char* data = column->data();
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_BYTE, &data, static_cast<int>(column->size()));
        dbus_message_iter_close_container(&it, &a);
    }
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a); // no texts
    dbus_message_iter_close_container(&it, &a);
}

// ---- The call figures

CallRun measureCallFigures(DBusConnection* c, const CallTarget& t, double seconds)
{
    // The steps depend on each other: probes are registered first, then selected, then warmed up,
    // then timed in rounds. Set-up failures end the program through die, while a failing measured
    // call is recorded in its figure and the run goes on.
    const std::string& svc = t.service;
    if (t.readItems.empty())
        die("no items to read");
    // With fewer items than asked for, all of them are read. The key stays syncread1000_..., but
    // the figure's text names the real number.
    const std::size_t readCount = std::min(t.readCount, t.readItems.size());
    const std::vector<std::string> readIds(t.readItems.begin(), t.readItems.begin() + static_cast<long>(readCount));

    // The client's server objects and groups.
    const std::string server = createInstance(c, svc, t.classPath);
    const std::string readGroup = addGroup(c, svc, server, "read", true, 1000);
    const std::vector<std::uint32_t> readHandles = addItems(c, svc, readGroup, readIds);
    std::string writeGroup;
    std::vector<std::uint32_t> writeHandles;
    if (!t.writeItems.empty()) {
        writeGroup = addGroup(c, svc, server, "write", false, 1000);
        writeHandles = addItems(c, svc, writeGroup, t.writeItems);
    }
    // Every server object made in this function is entered here, so that the end can release them
    // all.
    std::vector<std::string> servers{server};

    std::vector<DBusMessage*> protos;
    // Makes protos the owner of a message and hands the same pointer on to the call that borrows
    // it.
    auto keep = [&](DBusMessage* m) {
        protos.push_back(m);
        return m;
    };
    // This list may move in memory as it grows, so later code refers to its entries by index or
    // copies what it needs before adding.
    std::vector<Probe> probes;
    auto add = [&](const char* key, std::string text, int items, std::function<bool(bool, std::string*)> once) {
        Probe p;
        p.figure.key = key;
        p.figure.text = std::move(text);
        p.figure.items = items;
        p.once = std::move(once);
        probes.push_back(std::move(p));
    };
    auto reads = [&](const std::vector<std::uint32_t>& handles, std::uint16_t source) {
        const int n = static_cast<int>(handles.size());
        // Each figure has a memo of its own, since replies from cache and device, or of one and
        // many items, may differ in size.
        auto memo = std::make_shared<ShapeMemo>();
        return PlainCall{c, keep(syncRead(svc, readGroup, source, handles)),
                         [n, memo](DBusMessage* r, bool full, std::string* err) {
                             if (!replyIs(r, "a((qv)tqi)", err))
                                 return false;
                             DBusMessageIter it;
                             dbus_message_iter_init(r, &it);
                             return valuesAre(&it, n, full, err, memo.get());
                         }};
    };

    auto packedReads = [&](const std::vector<std::uint32_t>& handles, std::uint16_t source) {
        const int n = static_cast<int>(handles.size());
        return PlainCall{c, keep(syncRead(svc, readGroup, source, handles, "SyncReadPacked")),
                         [n](DBusMessage* r, bool, std::string* err) { return packedValuesAre(r, n, err); }};
    };

    // Has to be the first probe: the evaluation takes probes.front() as the Ping that all ratios
    // are divided by.
    add("ping", "Peer.Ping round trip", 0,
        PlainCall{c, keep(method(svc, "/", "org.freedesktop.DBus.Peer", "Ping")),
                  [](DBusMessage* r, bool, std::string* err) { return replyIs(r, "", err); }});
    const std::vector<std::uint32_t> one(readHandles.begin(), readHandles.begin() + 1);
    add("syncread1_cache", "SyncRead of 1 item from cache", 1, reads(one, OPC_DS_CACHE));
    add("syncread1_device", "SyncRead of 1 item from device", 1, reads(one, OPC_DS_DEVICE));
    const std::string many = std::to_string(readHandles.size());
    add("syncread1000_cache", "SyncRead of " + many + " items from cache", static_cast<int>(readHandles.size()),
        reads(readHandles, OPC_DS_CACHE));
    add("syncread1000_device", "SyncRead of " + many + " items from device", static_cast<int>(readHandles.size()),
        reads(readHandles, OPC_DS_DEVICE));
    // ClassObject.Read(as itemIds, au maxAge): a server object made and released per call.
    auto oneShotRead = [&](const char* name) {
        DBusMessage* m = keep(method(svc, t.classPath, "opc.da.ClassObject", name));
        const char* id = t.readItems.front().c_str();
        // libdbus takes arrays through the address of a pointer to their first element. The
        // contents are copied into the message, so these locals may go out of scope.
        const char** ids = &id;
        const dbus_uint32_t maxAge = 0;
        const dbus_uint32_t* ages = &maxAge;
        dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &ids, 1, DBUS_TYPE_ARRAY, DBUS_TYPE_UINT32,
                                 &ages, 1, DBUS_TYPE_INVALID);
        return m;
    };
    add("oneshot_read1", "one-shot ClassObject.Read of 1 item", 1,
        PlainCall{c, oneShotRead("Read"), [](DBusMessage* r, bool, std::string* err) {
                      if (!replyIs(r, "a((qv)tqi)", err))
                          return false;
                      DBusMessageIter it;
                      dbus_message_iter_init(r, &it);
                      // With one item the walk costs little, so it is done for every call and
                      // needs no memo.
                      return valuesAre(&it, 1, true, err);
                  }});
    // The same calls with the values as columns (opt-in methods of the contract).
    add("packed_syncread1_cache", "SyncReadPacked of 1 item from cache", 1, packedReads(one, OPC_DS_CACHE));
    add("packed_syncread1000_cache", "SyncReadPacked of " + many + " items from cache",
        static_cast<int>(readHandles.size()), packedReads(readHandles, OPC_DS_CACHE));
    add("packed_syncread1000_device", "SyncReadPacked of " + many + " items from device",
        static_cast<int>(readHandles.size()), packedReads(readHandles, OPC_DS_DEVICE));
    add("packed_oneshot_read1", "one-shot ClassObject.ReadPacked of 1 item", 1,
        PlainCall{c, oneShotRead("ReadPacked"),
                  [](DBusMessage* r, bool, std::string* err) { return packedValuesAre(r, 1, err); }});
    for (const bool packed : {false, true}) {
        if (writeHandles.empty())
            break;
        DBusMessage* m = keep(method(svc, writeGroup, "opc.da.Group", packed ? "WriteVQTPacked" : "WriteVQT"));
        std::vector<std::int32_t> values(writeHandles.size());
        // Values run from 0 to 99 and start again, so item 205 gets 5; they fit a byte as well as
        // a word. The message is built once, so every call writes the same values.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<std::int32_t>(i % 100);
        if (packed)
            appendWriteVQTPacked(m, writeHandles, values);
        else
            appendWriteVQT(m, writeHandles, values);
        const int n = static_cast<int>(writeHandles.size());
        add(packed ? "packed_writevqt" : "writevqt",
            (packed ? "WriteVQTPacked of " : "WriteVQT of ") + std::to_string(n) + " items", n,
            PlainCall{c, m, [n](DBusMessage* r, bool, std::string* err) {
                          if (!replyIs(r, "ai", err))
                              return false;
                          DBusMessageIter it, el;
                          dbus_message_iter_init(r, &it);
                          dbus_message_iter_recurse(&it, &el);
                          const dbus_int32_t* errors = nullptr;
                          int count = 0;
                          dbus_message_iter_get_fixed_array(&el, &errors, &count);
                          // The number of results is compared before the codes are looked at, so a
                          // reply with missing entries does not pass as success.
                          if (count != n)
                              return fail(err, "WriteVQT: " + std::to_string(count) + " results, expected " +
                                                   std::to_string(n));
                          for (int i = 0; i < count; ++i)
                              if (errors[i] < 0) {
                                  char text[64];
                                  std::snprintf(text, sizeof text, "item %d: error 0x%08X", i,
                                                static_cast<unsigned>(errors[i]));
                                  return fail(err, text);
                              }
                          return true;
                      }});
    }
    // Derived figures: (block of one figure - block of another) / Ping, per round.
    struct Difference
    {
        std::string key, text;
        // Indexes into probes, which stay right when the list grows; pointers would not.
        std::size_t minuend, subtrahend;
        int items;
    };
    std::vector<Difference> differences;
    if (!t.refreshItems.empty()) {
        const int n = static_cast<int>(t.refreshItems.size());
        for (const bool packed : {false, true}) {
            // A server object of its own: the callback form is the server object's.
            const std::string s = createInstance(c, svc, t.classPath);
            servers.push_back(s);
            if (packed)
                setCallbackForm(c, svc, s, 1);
            const char* form = packed ? "packed" : "standard";
            // Makes a group for these ids, the Refresh message for it and the probe that uses
            // both. The group's name is the figure's key.
            auto refresh = [&](const std::vector<std::string>& ids, const std::string& key) {
                const int count = static_cast<int>(ids.size());
                const std::string g = addGroup(c, svc, s, key.c_str(), true, 1000);
                (void)addItems(c, svc, g, ids);
                DBusMessage* m = keep(method(svc, g, "opc.da.Group", "Refresh"));
                const dbus_uint16_t source = OPC_DS_CACHE;
                const dbus_uint32_t transaction = REFRESH_TRANSACTION;
                dbus_message_append_args(m, DBUS_TYPE_UINT16, &source, DBUS_TYPE_UINT32, &transaction,
                                         DBUS_TYPE_INVALID);
                add(key.c_str(),
                    "Refresh of " + std::to_string(count) + (count == 1 ? " item" : " items") +
                        " until its DataChange is in (" + form + " form)",
                    count, RefreshCall{c, m, g, count, packed});
            };
            // The 1-item Refresh has to be added directly before the full one, as the difference
            // takes the last two entries. With the two write probes present, the standard pair
            // sits at 12 and 13: minuend 13, subtrahend 12.
            refresh({t.refreshItems.front()}, std::string("refresh1_") + form);
            refresh(t.refreshItems, std::string("refresh_") + form);
            differences.push_back({std::string("datachange_") + form,
                                   "the same minus the 1-item Refresh: the items' share (" + std::string(form) +
                                       " form)",
                                   probes.size() - 1, probes.size() - 2, n});
        }
    }

    // Floors (only when the filter names them): the same requests to a bare libdbus server
    // that answers with the reply the server under test gave (see serveReference), i.e. what
    // the wire form costs the client, the bus daemon and libdbus in the server before and
    // after any work of the server's own.
    Reference reference;
    for (const char* key : {"syncread1000_cache", "packed_syncread1000_cache", "writevqt", "packed_writevqt"}) {
        const std::string floorKey = std::string("floor_") + key;
        const std::string busKey = std::string("floor_bus_") + key;
        // The empty filter is tested by itself, because selectedKey would accept any key for it
        // and the floors would then run in every unfiltered run.
        if (t.only.empty() || !(selectedKey(t.only, floorKey) || selectedKey(t.only, busKey)))
            continue;
        auto it = std::find_if(probes.begin(), probes.end(), [&](const Probe& p) { return p.figure.key == key; });
        // Gives the stored PlainCall, or null if the callable is of another type. The probe can
        // also be absent, as the writes are when there are no write items.
        const PlainCall* found = it == probes.end() ? nullptr : it->once.target<PlainCall>();
        if (!found)
            continue;
        // Copied, together with the text and item count, because add below may move the probes and
        // leave the pointers into them dangling.
        const PlainCall call = *found;
        const std::string text = it->figure.text;
        const int items = it->figure.items;
        if (reference.pid < 0)
            reference.start();
        std::string err;
        // One real answer of the server under test is recorded as the reply to be replayed.
        DBusMessage* r = sendCopy(c, call.proto, &err);
        if (!r)
            die(("floor: " + err).c_str());
        char* data = nullptr;
        int n = 0;
        if (!dbus_message_marshal(r, &data, &n))
            die("floor: marshal");
        dbus_message_unref(r);
        DBusMessage* load = method(reference.name, REFERENCE_PATH, REFERENCE_IFACE, "Load");
        const char* k = key;
        dbus_message_append_args(load, DBUS_TYPE_STRING, &k, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, n,
                                 DBUS_TYPE_INVALID);
        // The bytes have been copied into the Load message; data came from libdbus and must be
        // freed with its own function.
        dbus_free(data);
        // The call waits until the child has the reply, so the floor probes find their key loaded.
        dbus_message_unref(callOrDie(c, load, "reference Load"));
        for (const bool bus : {false, true}) {
            // The copy keeps the body of the original request; just its header fields are changed
            // to lead it to the reference server.
            DBusMessage* m = keep(dbus_message_copy(call.proto));
            dbus_message_set_destination(m, reference.name.c_str());
            dbus_message_set_path(m, REFERENCE_PATH);
            dbus_message_set_interface(m, REFERENCE_IFACE);
            dbus_message_set_member(m, ((bus ? "B_" : "C_") + std::string(key)).c_str());
            add((bus ? busKey : floorKey).c_str(),
                text + (bus ? ": its reply from a bare libdbus server, copied (client and bus only)"
                            : ": its reply from a bare libdbus server, loaded per call (+ libdbus's check)"),
                items, PlainCall{c, m, call.check});
        }
    }

    for (Probe& p : probes)
        p.selected = selectedKey(t.only, p.figure.key);
    for (const Difference& d : differences) {
        // A difference needs the blocks of both its Refreshes. Asking for datachange_standard
        // therefore also runs and prints refresh1_standard and refresh_standard.
        if (selectedKey(t.only, d.key))
            probes[d.minuend].selected = probes[d.subtrahend].selected = true;
    }

    // Warm-up and batch sizes: a block of calls takes about 15 ms.
    for (Probe& p : probes) {
        if (!p.selected)
            continue;
        // The fastest of three calls sets the batch, so that a slow first call does not make it
        // too small.
        double fastest = 1e18;
        for (int i = 0; i < 3; ++i) {
            std::string err;
            const auto t0 = Clock::now();
            const bool ok = p.once(true, &err);
            fastest = std::min(fastest, usSince(t0));
            // Warm-up calls and their failures count in the figure as well, though their times do
            // not.
            ++p.figure.calls;
            if (!ok) {
                ++p.figure.failures;
                if (p.figure.firstError.empty())
                    p.figure.firstError = err;
            }
            drain(c);
        }
        // At 100 us per call the batch is 150. A call of 20 ms would give 0 and is raised to 1;
        // very fast calls are held at 2000.
        p.batch = std::clamp(static_cast<int>(15000.0 / std::max(fastest, 1.0)), 1, 2000);
    }

    CallRun run;
    const auto start = Clock::now();
    // At least five rounds, however short the time asked for, and a round that has begun is
    // finished. Running the probes in turn puts each block near a Ping block, so a slow change in
    // the machine's load affects both.
    while (run.rounds < 5 || usSince(start) < seconds * 1e6) {
        for (Probe& p : probes) {
            if (!p.selected)
                continue;
            bool blockOk = true;
            const auto t0 = Clock::now();
            for (int i = 0; i < p.batch; ++i) {
                std::string err;
                // The first call of a block gets the full check, the rest may use the size
                // shortcut. A failure does not stop the block, so the number of calls made is
                // still batch.
                if (!p.once(i == 0, &err)) {
                    blockOk = false;
                    ++p.figure.failures;
                    if (p.figure.firstError.empty())
                        p.figure.firstError = err;
                }
            }
            // Read before drain, which is not part of the measured call.
            const double us = usSince(t0);
            p.figure.calls += p.batch;
            p.blockMeans.push_back(blockOk ? us / p.batch : std::nan(""));
            drain(c);
        }
        ++run.rounds;
    }
    run.seconds = usSince(start) / 1e6;

    const Probe& ping = probes.front();
    for (Probe& p : probes) {
        if (!p.selected)
            continue;
        std::vector<double> means, ratios;
        for (std::size_t r = 0; r < p.blockMeans.size(); ++r) {
            if (std::isnan(p.blockMeans[r]))
                continue;
            means.push_back(p.blockMeans[r]);
            // A round counts for the ratio when its Ping block is usable too, so there may be
            // fewer ratios than means.
            if (!std::isnan(ping.blockMeans[r]) && ping.blockMeans[r] > 0)
                ratios.push_back(p.blockMeans[r] / ping.blockMeans[r]);
        }
        p.figure.usPerCall = median(means);
        // The median of the ratios, not the ratio of the medians. Blocks of 200 and 220 us against
        // Pings of 50 and 110 us give 4 and 2, hence 3, whereas the medians 210 and 80 would give
        // 2.6.
        p.figure.ratio = median(ratios);
        run.figures.push_back(p.figure);
    }

    for (const Difference& d : differences) {
        if (!selectedKey(t.only, d.key))
            continue;
        const Probe& a = probes[d.minuend];
        const Probe& b = probes[d.subtrahend];
        CallFigure f;
        f.key = d.key;
        f.text = d.text;
        f.items = d.items;
        // The lower count of the two Refreshes, while the failures of both are added up, so that a
        // failure in either one shows in the difference.
        f.calls = std::min(a.figure.calls, b.figure.calls);
        f.failures = a.figure.failures + b.figure.failures;
        f.firstError = a.figure.firstError.empty() ? b.figure.firstError : a.figure.firstError;
        std::vector<double> us, ratios;
        // Both probes were selected together above and so have one entry per round. Blocks of 900
        // and 300 us in a round give 600 us for the items' share.
        for (std::size_t r = 0; r < a.blockMeans.size(); ++r) {
            const double diff = a.blockMeans[r] - b.blockMeans[r]; // NaN when either failed
            if (std::isnan(diff))
                continue;
            us.push_back(diff);
            if (!std::isnan(ping.blockMeans[r]) && ping.blockMeans[r] > 0)
                ratios.push_back(diff / ping.blockMeans[r]);
        }
        f.usPerCall = median(us);
        f.ratio = median(ratios);
        run.figures.push_back(f);
    }

    // No probe is called after this point, so the messages they borrowed can be released.
    for (DBusMessage* m : protos)
        dbus_message_unref(m);
    // Does nothing if no floor figure was asked for.
    reference.stop(c);
    for (const std::string& s : servers)
        dbus_message_unref(callOrDie(c, method(svc, s, "opc.da.Server", "Release"), "Release"));
    drain(c);
    return run;
}

void printCallFigures(const CallRun& run, const CallTarget& target, FILE* out)
{
    std::fprintf(out,
                 "Call figures against %s (libdbus client in a process of its own; %d rounds in %.1f s;\n"
                 "ratio = median over the rounds of the block mean / the Ping block mean of the same round):\n",
                 target.label.c_str(), run.rounds, run.seconds);
    // The same limit as in measureCallFigures, so the heading names the number of items that were
    // really read.
    const std::size_t many = std::min(target.readCount, target.readItems.size());
    std::fprintf(out, "  (1-item reads: %s; %zu-item reads: the first %zu of %zu items; %zu items written)\n",
                 target.readItems.empty() ? "-" : target.readItems.front().c_str(), many, many,
                 target.readItems.size(), target.writeItems.size());
    std::fprintf(out, "  %-26s %10s %8s %10s  %s\n", "key", "us/call", "/ Ping", "us/item", "figure");
    for (const CallFigure& f : run.figures) {
        // A failed figure shows its counts and first error in place of times, as a median over the
        // remaining blocks could be taken for a full result.
        if (f.failed()) {
            std::fprintf(out, "  %-26s FAILED: %lld of %lld calls failed (%s)  %s\n", f.key.c_str(), f.failures,
                         f.calls, f.firstError.c_str(), f.text.c_str());
            continue;
        }
        std::fprintf(out, "  %-26s %10.1f %8.2f %10.3f  %s\n", f.key.c_str(), f.usPerCall, f.ratio, f.usPerItem(),
                     f.text.c_str());
    }
    std::fflush(out);
}

} // namespace benchbus
