// A hostile client of the real program, a process of its own so that a test may kill it at any
// moment. It talks to the bus with plain libdbus (no QtDBus in between, any message can be
// sent as it is) and prints one line per step on stdout.
//
//   hostile_client subscribe <clients> <items> <form>
//       <clients> connections at once, each a server object (callback form 0 or 1) with one
//       active group of <items> items at 10 ms; the groups are made inactive first and become
//       active at the same moment, so the first callbacks of all of them coincide. Prints
//       "FIRST <n>" when n of them had their first callback, "READY", then keeps taking
//       callbacks ("CALLBACKS <n>" every few hundred) until killed or stdin closes.
//   hostile_client bigread <items>
//       one group of <items> items; then SyncRead of 100000 handles (the items over and over)
//       in a loop, printing "READING" before the first; never waits for its last reply.
//   hostile_client writevqt <items>
//       the server object's WriteVQT of <items> items in a loop, printing "WRITING".
//   hostile_client churn <n>
//       <n> connections one after the other, each leaving with CreateInstance calls under way.
//   hostile_client racer <rounds>
//       server objects released while their transactions and callbacks are under way.
//   hostile_client halfgroup
//       a server object with a group and no items; prints "GROUP" and waits.
//   hostile_client asyncflood <items>
//       one active group of <items> items at 10 ms plus AsyncRead and Refresh calls without
//       end, never reading a reply or callback; prints "FLOODING".
//   hostile_client asyncburst <handles> <calls>
//       <calls> AsyncRead calls of <handles> handles sent before any answer is read; prints
//       "ACCEPTED <n> REFUSED <m>" (refused: opc.da.Error.OutOfMemory) once all are answered.
//   hostile_client toggle <items> <rounds>
//       one active group at 10 ms while SetCallbackForm flips between 0 and 1 <rounds> times;
//       checks each callback has the items of its form; prints "TOGGLED <callbacks>" or
//       "FAIL <why>", exit 0 when every callback was whole.
//   hostile_client watch <clients> <items> <churn>
//       <clients> connections (callback forms 0 and 1 by turns), each with one active group at
//       10 ms of the same <items> items (HOSTILE_ITEMS), whose values a "rounds" writer sets:
//       every write call gives all items one value. Each callback must carry one value for all
//       its items (a pass sees a write call whole or not at all), no item may go back to an
//       older value, and, without churn, the items seen so far must all hold the same value
//       after each callback. With churn 1 each client changes its group midway again and
//       again (SetActiveState, RemoveItems+AddItems, SetState, RemoveGroup, Release). Prints
//       "READY" when every client had a callback, "SEEN <callbacks> <changes>" now and then,
//       "DONE <callbacks> <changes>" when stdin closes.
//   hostile_client rounds <items>
//       writes the <items> items (HOSTILE_ITEMS) in a loop, each call one value for all, by
//       turns through the server object's WriteVQT and the group's SyncWrite; starts 10 above
//       the value the first item holds. Prints "WRITING", "ROUND <n>" now and then.
//   hostile_client messwrite
//       write calls that mix the same item many times, bits and bytes of one byte, a text for a
//       byte, a byte outside the window, an unknown item, another back-end's item, in a loop;
//       the last write of an item in a call is what the device holds after it. Prints
//       "MESSING", "MESSED <n>" now and then, "FAIL <why>" on a wrong answer.
#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

const char* const Service = "MarloSorvanic.Bexor._2";
const char* const ClassPath = "/MarloSorvanic/Bexor/_2";
constexpr int CallTimeoutMs = 60000;

std::mutex g_out;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> g(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why)
{
    say("FAIL " + why);
    std::_Exit(2);
}

DBusConnection* connectBus()
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!c)
        die(std::string("no bus: ") + (err.message ? err.message : "?"));
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

DBusMessage* newCall(const std::string& path, const char* iface, const char* member)
{
    return dbus_message_new_method_call(Service, path.c_str(), iface, member);
}

// Sends and waits; dies on an error reply.
DBusMessage* callOrDie(DBusConnection* c, DBusMessage* m, const char* what)
{
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, CallTimeoutMs, &err);
    dbus_message_unref(m);
    if (!r)
        die(std::string(what) + ": " + (err.name ? err.name : "?") + " " + (err.message ? err.message : ""));
    return r;
}

std::string firstPath(DBusMessage* r, int index)
{
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    for (int i = 0; i < index; ++i)
        dbus_message_iter_next(&it);
    const char* p = nullptr;
    dbus_message_iter_get_basic(&it, &p);
    return p ? p : "";
}

std::string createInstance(DBusConnection* c)
{
    DBusMessage* r = callOrDie(c, newCall(ClassPath, "opc.da.ClassObject", "CreateInstance"), "CreateInstance");
    std::string p = firstPath(r, 0);
    dbus_message_unref(r);
    return p;
}

void setCallbackForm(DBusConnection* c, const std::string& server, dbus_uint32_t form)
{
    DBusMessage* m = newCall(server, "opc.da.Server", "SetCallbackForm");
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &form, DBUS_TYPE_INVALID);
    dbus_message_unref(callOrDie(c, m, "SetCallbackForm"));
}

std::string addGroup(DBusConnection* c, const std::string& server, bool active, dbus_uint32_t rate)
{
    DBusMessage* m = newCall(server, "opc.da.Server", "AddGroup");
    const char* name = "";
    dbus_bool_t a = active;
    dbus_uint32_t clientGroup = 7, locale = 0;
    dbus_int32_t bias = 0;
    double deadband = 0;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_BOOLEAN, &a, DBUS_TYPE_UINT32, &rate,
                             DBUS_TYPE_UINT32, &clientGroup, DBUS_TYPE_INT32, &bias, DBUS_TYPE_DOUBLE, &deadband,
                             DBUS_TYPE_UINT32, &locale, DBUS_TYPE_INVALID);
    DBusMessage* r = callOrDie(c, m, "AddGroup");
    std::string p = firstPath(r, 2);
    dbus_message_unref(r);
    return p;
}

// The Virtual Controller's input bytes over and over, or the items HOSTILE_ITEMS names
// (separated by commas) over and over.
std::string itemId(int i)
{
    static const std::vector<std::string> named = [] {
        std::vector<std::string> out;
        const char* env = std::getenv("HOSTILE_ITEMS");
        std::string all = env ? env : "";
        size_t at = 0;
        while (!all.empty() && at <= all.size()) {
            const size_t comma = all.find(',', at);
            out.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        return out;
    }();
    if (!named.empty())
        return named[static_cast<size_t>(i) % named.size()];
    return "VirtualPLC.EB" + std::to_string(i % 8);
}

std::vector<dbus_uint32_t> addItems(DBusConnection* c, const std::string& group, int n)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "AddItems");
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssbuq)", &a);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(itemId(i));
    for (int i = 0; i < n; ++i) {
        const char* path = "";
        const char* id = ids[i].c_str();
        dbus_bool_t active = TRUE;
        dbus_uint32_t handle = static_cast<dbus_uint32_t>(i);
        dbus_uint16_t type = 0;
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &path);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &id);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &active);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &handle);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &type);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    DBusMessage* r = callOrDie(c, m, "AddItems");
    std::vector<dbus_uint32_t> handles;
    DBusMessageIter ri, ra, rs;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    while (dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&ra, &rs);
        dbus_uint32_t h = 0;
        dbus_message_iter_get_basic(&rs, &h);
        for (int k = 0; k < 3; ++k)
            dbus_message_iter_next(&rs);
        dbus_int32_t e = 0;
        dbus_message_iter_get_basic(&rs, &e);
        if (e < 0)
            die("AddItems: item error " + std::to_string(e));
        handles.push_back(h);
        dbus_message_iter_next(&ra);
    }
    dbus_message_unref(r);
    return handles;
}

void setActive(DBusConnection* c, const std::string& group, bool active)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "SetState");
    dbus_uint32_t rate = 10, locale = 0, clientGroup = 7;
    dbus_bool_t a = active;
    dbus_int32_t bias = 0;
    double deadband = 0;
    dbus_message_append_args(m, DBUS_TYPE_UINT32, &rate, DBUS_TYPE_BOOLEAN, &a, DBUS_TYPE_INT32, &bias,
                             DBUS_TYPE_DOUBLE, &deadband, DBUS_TYPE_UINT32, &locale, DBUS_TYPE_UINT32, &clientGroup,
                             DBUS_TYPE_INVALID);
    dbus_message_unref(callOrDie(c, m, "SetState"));
}

// The number of items a DataChange/ReadComplete carries, either form; -1 when it is not one
// of them, -2 when its columns do not agree.
int callbackItems(DBusMessage* s)
{
    const char* member = dbus_message_get_member(s);
    if (!member)
        return -1;
    DBusMessageIter it;
    if (!dbus_message_iter_init(s, &it))
        return -1;
    for (int k = 0; k < 4; ++k)
        dbus_message_iter_next(&it);
    if (std::strcmp(member, "DataChange") == 0 || std::strcmp(member, "ReadComplete") == 0) {
        if (std::strcmp(dbus_message_get_signature(s), "uuiia(u(qv)tqi)") != 0)
            return -2;
        DBusMessageIter a;
        dbus_message_iter_recurse(&it, &a);
        int n = 0;
        while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
            ++n;
            dbus_message_iter_next(&a);
        }
        return n;
    }
    if (std::strcmp(member, "DataChangePacked") == 0 || std::strcmp(member, "ReadCompletePacked") == 0) {
        if (std::strcmp(dbus_message_get_signature(s), "uuiiayayayayayayas") != 0)
            return -2;
        const int width[6] = {4, 2, 8, 8, 2, 4};
        int items = -1;
        for (int col = 0; col < 6; ++col) {
            DBusMessageIter a;
            dbus_message_iter_recurse(&it, &a);
            const unsigned char* p = nullptr;
            int n = 0;
            dbus_message_iter_get_fixed_array(&a, &p, &n);
            if (n % width[col] != 0)
                return -2;
            if (items >= 0 && n / width[col] != items)
                return -2;
            items = n / width[col];
            dbus_message_iter_next(&it);
        }
        return items;
    }
    return -1;
}

// Takes what came: the number of data-change callbacks; bad set when one was not whole.
int takeCallbacks(DBusConnection* c, int waitMs, bool* bad = nullptr, int expectItems = -1)
{
    int n = 0;
    if (!dbus_connection_read_write(c, waitMs))
        return -1; // disconnected
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL) {
            const int items = callbackItems(m);
            if (items >= 0 || items == -2) {
                ++n;
                if (bad && (items == -2 || items == 0 || (expectItems >= 0 && items > expectItems)))
                    *bad = true;
            }
        }
        dbus_message_unref(m);
    }
    return n;
}

bool stdinClosed()
{
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char buf[64];
    const ssize_t n = ::read(0, buf, sizeof(buf));
    return n <= 0 || std::strncmp(buf, "quit", 4) == 0;
}

int subscribe(int clients, int items, dbus_uint32_t form)
{
    struct Client
    {
        DBusConnection* bus = nullptr;
        std::string server, group;
    };
    std::vector<Client> all(static_cast<size_t>(clients));
    std::atomic<int> ready{0}, first{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client& c = all[static_cast<size_t>(i)];
            c.bus = connectBus();
            c.server = createInstance(c.bus);
            if (form != 0)
                setCallbackForm(c.bus, c.server, form);
            c.group = addGroup(c.bus, c.server, false, 10);
            (void)addItems(c.bus, c.group, items);
            ++ready;
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            setActive(c.bus, c.group, true);
            bool bad = false;
            while (takeCallbacks(c.bus, 1000, &bad, items) == 0) {
            }
            if (bad)
                die("a callback that is not whole");
            ++first;
        });
    }
    while (ready.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go = true;
    for (std::thread& t : threads)
        t.join();
    say("FIRST " + std::to_string(first.load()));
    say("READY");
    long total = 0, shown = 0;
    while (!stdinClosed()) {
        bool bad = false;
        for (Client& c : all) {
            const int n = takeCallbacks(c.bus, 0, &bad, items);
            if (n < 0)
                die("disconnected");
            total += n;
        }
        if (bad)
            die("a callback that is not whole");
        if (total - shown >= 200) {
            shown = total;
            say("CALLBACKS " + std::to_string(total));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

int bigread(int items)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 1000);
    const std::vector<dbus_uint32_t> handles = addItems(c, group, items);
    std::vector<dbus_uint32_t> many;
    while (many.size() < 100000)
        many.push_back(handles[many.size() % handles.size()]);
    say("READING");
    for (;;) {
        DBusMessage* m = newCall(group, "opc.da.Group", "SyncRead");
        dbus_uint16_t source = 1;
        dbus_message_append_args(m, DBUS_TYPE_UINT16, &source, DBUS_TYPE_INVALID);
        DBusMessageIter it, a;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
        const dbus_uint32_t* p = many.data();
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(many.size()));
        dbus_message_iter_close_container(&it, &a);
        dbus_message_unref(callOrDie(c, m, "SyncRead"));
        say("READ");
    }
}

int writevqt(int items)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    std::vector<std::string> ids;
    for (int i = 0; i < items; ++i)
        ids.push_back(itemId(i));
    say("WRITING");
    for (unsigned char round = 0;; ++round) {
        DBusMessage* m = newCall(server, "opc.da.Server", "WriteVQT");
        DBusMessageIter it, a, s, v, var;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
        for (const std::string& id : ids) {
            const char* p = id.c_str();
            dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &p);
        }
        dbus_message_iter_close_container(&it, &a);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "((qv)bqbt)", &a);
        for (int i = 0; i < items; ++i) {
            dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
            dbus_message_iter_open_container(&s, DBUS_TYPE_STRUCT, nullptr, &v);
            dbus_uint16_t vt = 17; // VT_UI1
            dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT16, &vt);
            dbus_message_iter_open_container(&v, DBUS_TYPE_VARIANT, "y", &var);
            unsigned char byte = round;
            dbus_message_iter_append_basic(&var, DBUS_TYPE_BYTE, &byte);
            dbus_message_iter_close_container(&v, &var);
            dbus_message_iter_close_container(&s, &v);
            dbus_bool_t no = FALSE;
            dbus_uint16_t q = 0;
            dbus_uint64_t t = 0;
            dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &no);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &q);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &no);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT64, &t);
            dbus_message_iter_close_container(&a, &s);
        }
        dbus_message_iter_close_container(&it, &a);
        dbus_message_unref(callOrDie(c, m, "WriteVQT"));
    }
}

// SyncRead from the device of the group's items in a loop; "READ <quality> <ms>" each.
int deviceread(int items)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 100);
    const std::vector<dbus_uint32_t> handles = addItems(c, group, items);
    say("GROUP");
    while (!stdinClosed()) {
        DBusMessage* m = newCall(group, "opc.da.Group", "SyncRead");
        DBusMessageIter it, a;
        dbus_message_iter_init_append(m, &it);
        const dbus_uint16_t source = 2;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
        const dbus_uint32_t* p = handles.data();
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
        dbus_message_iter_close_container(&it, &a);
        const auto t0 = std::chrono::steady_clock::now();
        DBusMessage* r = callOrDie(c, m, "SyncRead");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        DBusMessageIter ri, ra, rs;
        dbus_uint16_t q = 0;
        dbus_message_iter_init(r, &ri);
        dbus_message_iter_recurse(&ri, &ra);
        dbus_message_iter_recurse(&ra, &rs);
        dbus_message_iter_next(&rs);
        dbus_message_iter_next(&rs);
        dbus_message_iter_get_basic(&rs, &q);
        dbus_message_unref(r);
        say("READ " + std::to_string(q) + " " + std::to_string(ms.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}

// <n> connections one after the other; each sends CreateInstance calls and leaves the bus
// without waiting for (all of) their answers. Prints "DONE".
int churn(int n)
{
    for (int i = 0; i < n; ++i) {
        DBusConnection* c = connectBus();
        for (int k = 0; k < 3; ++k) {
            DBusMessage* m = newCall(ClassPath, "opc.da.ClassObject", "CreateInstance");
            dbus_connection_send(c, m, nullptr);
            dbus_message_unref(m);
        }
        if (i % 2 != 0) // one answer waited for, the others still under way
            (void)createInstance(c);
        dbus_connection_flush(c);
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
    say("DONE");
    return 0;
}

// <rounds> times: a server object with an active group at 10 ms, then AsyncRead, Refresh,
// Cancel, RemoveGroup and Release sent one after the other without waiting, so the release
// meets transactions and callbacks under way. Prints "RACED"; exit 0 when every Release was
// answered.
int racer(int rounds)
{
    DBusConnection* c = connectBus();
    for (int r = 0; r < rounds; ++r) {
        const std::string server = createInstance(c);
        const std::string group = addGroup(c, server, true, 10);
        const std::vector<dbus_uint32_t> handles = addItems(c, group, 50);
        auto send = [&](DBusMessage* m) {
            dbus_connection_send(c, m, nullptr);
            dbus_message_unref(m);
        };
        for (dbus_uint32_t tid = 1; tid <= 4; ++tid) {
            DBusMessage* m = newCall(group, "opc.da.Group", "AsyncRead");
            DBusMessageIter it, a;
            dbus_message_iter_init_append(m, &it);
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &tid);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
            const dbus_uint32_t* p = handles.data();
            dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
            dbus_message_iter_close_container(&it, &a);
            send(m);
            m = newCall(group, "opc.da.Group", "Refresh");
            const dbus_uint16_t source = (tid % 2) ? 1 : 2;
            dbus_message_append_args(m, DBUS_TYPE_UINT16, &source, DBUS_TYPE_UINT32, &tid, DBUS_TYPE_INVALID);
            send(m);
            m = newCall(group, "opc.da.Group", "Cancel");
            const dbus_uint32_t cancelId = tid; // whatever it hits
            dbus_message_append_args(m, DBUS_TYPE_UINT32, &cancelId, DBUS_TYPE_INVALID);
            send(m);
        }
        if (r % 2 == 0) {
            DBusMessage* m = newCall(server, "opc.da.Server", "RemoveGroup");
            const dbus_uint32_t serverGroup = static_cast<dbus_uint32_t>(std::stoul(group.substr(group.rfind('/') + 1)));
            const dbus_bool_t force = TRUE;
            dbus_message_append_args(m, DBUS_TYPE_UINT32, &serverGroup, DBUS_TYPE_BOOLEAN, &force, DBUS_TYPE_INVALID);
            send(m);
        }
        dbus_message_unref(callOrDie(c, newCall(server, "opc.da.Server", "Release"), "Release"));
        (void)takeCallbacks(c, 0);
    }
    say("RACED");
    return 0;
}

int halfgroup()
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    (void)addGroup(c, server, true, 10);
    say("GROUP");
    while (!stdinClosed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

int asyncflood(int items)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 10);
    const std::vector<dbus_uint32_t> handles = addItems(c, group, items);
    say("FLOODING");
    for (dbus_uint32_t tid = 1;; ++tid) {
        DBusMessage* m = newCall(group, "opc.da.Group", (tid % 2) ? "AsyncRead" : "Refresh");
        if (tid % 2) {
            dbus_message_append_args(m, DBUS_TYPE_UINT32, &tid, DBUS_TYPE_INVALID);
            DBusMessageIter it, a;
            dbus_message_iter_init_append(m, &it);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
            const dbus_uint32_t* p = handles.data();
            dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
            dbus_message_iter_close_container(&it, &a);
        } else {
            dbus_uint16_t source = 2;
            dbus_message_append_args(m, DBUS_TYPE_UINT16, &source, DBUS_TYPE_UINT32, &tid, DBUS_TYPE_INVALID);
        }
        dbus_message_set_no_reply(m, TRUE);
        dbus_connection_send(c, m, nullptr);
        dbus_message_unref(m);
        if (tid % 64 == 0)
            dbus_connection_flush(c);
    }
}

// AsyncRead calls of <handles> handles, all sent before any answer is read; then every
// answer is taken (callbacks dropped). Prints "ACCEPTED <n> REFUSED <m>".
int asyncburst(int handleCount, int calls)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 1000);
    const std::vector<dbus_uint32_t> one = addItems(c, group, 1);
    const std::vector<dbus_uint32_t> handles(static_cast<size_t>(handleCount), one[0]);
    std::vector<dbus_uint32_t> serials;
    for (dbus_uint32_t tid = 1; tid <= static_cast<dbus_uint32_t>(calls); ++tid) {
        DBusMessage* m = newCall(group, "opc.da.Group", "AsyncRead");
        DBusMessageIter it, a;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &tid);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
        const dbus_uint32_t* p = handles.data();
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
        dbus_message_iter_close_container(&it, &a);
        dbus_uint32_t serial = 0;
        dbus_connection_send(c, m, &serial);
        dbus_message_unref(m);
        serials.push_back(serial);
    }
    dbus_connection_flush(c);
    say("SENT");
    int accepted = 0, refused = 0, answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CallTimeoutMs * 4);
    while (answered < calls) {
        if (std::chrono::steady_clock::now() > deadline)
            die("answers missing: " + std::to_string(calls - answered));
        if (!dbus_connection_read_write(c, 100))
            die("disconnected");
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            const int type = dbus_message_get_type(m);
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                ++accepted;
                ++answered;
            } else if (type == DBUS_MESSAGE_TYPE_ERROR) {
                ++answered;
                if (std::strcmp(dbus_message_get_error_name(m), "opc.da.Error.OutOfMemory") == 0)
                    ++refused;
                else
                    die(std::string("error ") + dbus_message_get_error_name(m));
            }
            dbus_message_unref(m);
        }
    }
    say("ACCEPTED " + std::to_string(accepted) + " REFUSED " + std::to_string(refused));
    return 0;
}

int toggle(int items, int rounds)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 10);
    (void)addItems(c, group, items);
    long callbacks = 0;
    bool bad = false;
    for (int r = 0; r < rounds; ++r) {
        setCallbackForm(c, server, static_cast<dbus_uint32_t>(r % 2));
        // A write now and then, so that the values keep changing.
        const int n = takeCallbacks(c, 5, &bad, items);
        if (n < 0)
            die("disconnected");
        callbacks += n;
        if (bad)
            die("a callback that is not whole after " + std::to_string(callbacks));
    }
    say("TOGGLED " + std::to_string(callbacks));
    return 0;
}

// The low byte of a (qv) of a number; "" or why not.
std::string readValueOf(DBusMessageIter* qv, int* value)
{
    *value = -1;
    dbus_uint16_t vt = 0;
    dbus_message_iter_get_basic(qv, &vt);
    dbus_message_iter_next(qv);
    DBusMessageIter var;
    dbus_message_iter_recurse(qv, &var);
    if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BYTE) {
        unsigned char b = 0;
        dbus_message_iter_get_basic(&var, &b);
        *value = b;
        return {};
    }
    return "vt " + std::to_string(vt);
}

// One item of a data change: client handle, the value's byte (-1 when no byte), quality.
struct SeenItem
{
    dbus_uint32_t handle;
    int value;
    dbus_uint16_t quality;
    dbus_uint64_t time; // the item's time stamp (100 ns units)
};

// The items of a callback, "handle=value@time" (the time in microseconds within its second),
// for a report.
std::string describe(const std::vector<SeenItem>& items)
{
    std::string text;
    for (const SeenItem& s : items)
        text += " " + std::to_string(s.handle) + "=" + std::to_string(s.value) + "@" +
                std::to_string(s.time % 10000000 / 10);
    return text;
}

// The items of a DataChange in either form; false when the message is no data change.
bool dataChangeItems(DBusMessage* s, std::vector<SeenItem>* out)
{
    out->clear();
    const char* member = dbus_message_get_member(s);
    if (!member || dbus_message_get_type(s) != DBUS_MESSAGE_TYPE_SIGNAL)
        return false;
    DBusMessageIter it;
    if (!dbus_message_iter_init(s, &it))
        return false;
    for (int k = 0; k < 4; ++k)
        dbus_message_iter_next(&it);
    if (std::strcmp(member, "DataChange") == 0) {
        DBusMessageIter a, st;
        dbus_message_iter_recurse(&it, &a);
        while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
            dbus_message_iter_recurse(&a, &st);
            SeenItem item{};
            dbus_message_iter_get_basic(&st, &item.handle);
            dbus_message_iter_next(&st);
            DBusMessageIter qv;
            dbus_message_iter_recurse(&st, &qv);
            (void)readValueOf(&qv, &item.value);
            dbus_message_iter_next(&st);
            dbus_message_iter_get_basic(&st, &item.time);
            dbus_message_iter_next(&st);
            dbus_message_iter_get_basic(&st, &item.quality);
            out->push_back(item);
            dbus_message_iter_next(&a);
        }
        return true;
    }
    if (std::strcmp(member, "DataChangePacked") == 0) {
        std::vector<const unsigned char*> col(6);
        std::vector<int> len(6);
        for (int c = 0; c < 6; ++c) {
            DBusMessageIter a;
            dbus_message_iter_recurse(&it, &a);
            dbus_message_iter_get_fixed_array(&a, &col[static_cast<size_t>(c)], &len[static_cast<size_t>(c)]);
            dbus_message_iter_next(&it);
        }
        const int n = len[0] / 4;
        for (int i = 0; i < n; ++i) {
            SeenItem item{};
            std::memcpy(&item.handle, col[0] + 4 * i, 4);
            dbus_uint16_t vt = 0;
            std::memcpy(&vt, col[1] + 2 * i, 2);
            item.value = vt == 17 ? col[2][8 * i] : -1;
            std::memcpy(&item.time, col[3] + 8 * i, 8);
            std::memcpy(&item.quality, col[4] + 2 * i, 2);
            out->push_back(item);
        }
        return true;
    }
    return false;
}

std::vector<std::string> listedItems(int n)
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(itemId(i));
    return ids;
}

void appendVqt(DBusMessageIter* a, dbus_uint16_t vt, int type, const void* value)
{
    DBusMessageIter s, v, var;
    dbus_message_iter_open_container(a, DBUS_TYPE_STRUCT, nullptr, &s);
    dbus_message_iter_open_container(&s, DBUS_TYPE_STRUCT, nullptr, &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT16, &vt);
    const char sig[2] = {static_cast<char>(type), 0};
    dbus_message_iter_open_container(&v, DBUS_TYPE_VARIANT, sig, &var);
    dbus_message_iter_append_basic(&var, type, value);
    dbus_message_iter_close_container(&v, &var);
    dbus_message_iter_close_container(&s, &v);
    dbus_bool_t no = FALSE;
    dbus_uint16_t q = 0;
    dbus_uint64_t t = 0;
    dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &no);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &q);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &no);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT64, &t);
    dbus_message_iter_close_container(a, &s);
}

struct Write
{
    std::string id;
    dbus_uint16_t vt;
    int type; // the value's D-Bus type
    unsigned char byte;
    dbus_bool_t flag;
    const char* text;
};

// The server object's WriteVQT; the per-item errors.
std::vector<dbus_int32_t> serverWrite(DBusConnection* c, const std::string& server, const std::vector<Write>& writes)
{
    DBusMessage* m = newCall(server, "opc.da.Server", "WriteVQT");
    DBusMessageIter it, a;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
    for (const Write& w : writes) {
        const char* p = w.id.c_str();
        dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &p);
    }
    dbus_message_iter_close_container(&it, &a);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "((qv)bqbt)", &a);
    for (const Write& w : writes) {
        const void* value = w.type == DBUS_TYPE_BYTE      ? static_cast<const void*>(&w.byte)
                            : w.type == DBUS_TYPE_BOOLEAN ? static_cast<const void*>(&w.flag)
                                                          : static_cast<const void*>(&w.text);
        appendVqt(&a, w.vt, w.type, value);
    }
    dbus_message_iter_close_container(&it, &a);
    DBusMessage* r = callOrDie(c, m, "WriteVQT");
    std::vector<dbus_int32_t> errors;
    DBusMessageIter ri, ra;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    while (dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_INT32) {
        dbus_int32_t e = 0;
        dbus_message_iter_get_basic(&ra, &e);
        errors.push_back(e);
        dbus_message_iter_next(&ra);
    }
    dbus_message_unref(r);
    if (errors.size() != writes.size())
        die("WriteVQT: " + std::to_string(errors.size()) + " errors for " + std::to_string(writes.size()) + " items");
    return errors;
}

// SyncRead of the handles from the device: each item's byte (-1 when no byte).
std::vector<int> deviceBytes(DBusConnection* c, const std::string& group, const std::vector<dbus_uint32_t>& handles)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "SyncRead");
    DBusMessageIter it, a;
    dbus_message_iter_init_append(m, &it);
    const dbus_uint16_t source = 2;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* p = handles.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
    dbus_message_iter_close_container(&it, &a);
    DBusMessage* r = callOrDie(c, m, "SyncRead");
    std::vector<int> out;
    DBusMessageIter ri, ra, rs, qv;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    while (dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&ra, &rs);
        dbus_message_iter_recurse(&rs, &qv);
        int v = -1;
        (void)readValueOf(&qv, &v);
        out.push_back(v);
        dbus_message_iter_next(&ra);
    }
    dbus_message_unref(r);
    return out;
}

void syncWriteAll(DBusConnection* c, const std::string& group, const std::vector<dbus_uint32_t>& handles,
                  unsigned char value)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "SyncWrite");
    DBusMessageIter it, a, v, var;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* p = handles.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(handles.size()));
    dbus_message_iter_close_container(&it, &a);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(qv)", &a);
    for (size_t i = 0; i < handles.size(); ++i) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &v);
        dbus_uint16_t vt = 17;
        dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT16, &vt);
        dbus_message_iter_open_container(&v, DBUS_TYPE_VARIANT, "y", &var);
        dbus_message_iter_append_basic(&var, DBUS_TYPE_BYTE, &value);
        dbus_message_iter_close_container(&v, &var);
        dbus_message_iter_close_container(&a, &v);
    }
    dbus_message_iter_close_container(&it, &a);
    DBusMessage* r = callOrDie(c, m, "SyncWrite");
    DBusMessageIter ri, ra;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    while (dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_INT32) {
        dbus_int32_t e = 0;
        dbus_message_iter_get_basic(&ra, &e);
        if (e != 0)
            die("SyncWrite: item error " + std::to_string(e));
        dbus_message_iter_next(&ra);
    }
    dbus_message_unref(r);
}

int rounds(int items)
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 1000);
    const std::vector<dbus_uint32_t> handles = addItems(c, group, items);
    const std::vector<int> now = deviceBytes(c, group, {handles[0]});
    // Well above what a call of a killed writer still under way may land.
    unsigned char value = static_cast<unsigned char>((now.empty() ? 0 : now[0]) + 10);
    std::vector<Write> writes;
    for (const std::string& id : listedItems(items))
        writes.push_back({id, 17, DBUS_TYPE_BYTE, 0, FALSE, nullptr});
    say("WRITING");
    for (long n = 1; !stdinClosed(); ++n, ++value) {
        if (n % 2) {
            for (Write& w : writes)
                w.byte = value;
            for (dbus_int32_t e : serverWrite(c, server, writes)) {
                if (e != 0)
                    die("WriteVQT: item error " + std::to_string(e));
            }
        } else {
            syncWriteAll(c, group, handles, value);
        }
        if (n % 100 == 0)
            say("ROUND " + std::to_string(n));
    }
    return 0;
}

// The rounds' values wrap at 256: true when b is older than a.
bool olderThan(int b, int a) { return ((a - b) & 0xFF) != 0 && ((a - b) & 0xFF) < 128; }

void changeList(DBusConnection* c, const std::string& group, const std::vector<dbus_uint32_t>& range,
                std::vector<dbus_uint32_t>* handles, int from, int to, int items)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "RemoveItems");
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* p = range.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(range.size()));
    dbus_message_iter_close_container(&it, &a);
    dbus_message_unref(callOrDie(c, m, "RemoveItems"));
    // Back with the same client handles, now at the end of the list.
    m = newCall(group, "opc.da.Group", "AddItems");
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssbuq)", &a);
    const std::vector<std::string> ids = listedItems(items);
    for (int i = from; i < to; ++i) {
        const char* path = "";
        const char* id = ids[static_cast<size_t>(i)].c_str();
        dbus_bool_t active = TRUE;
        dbus_uint32_t h = static_cast<dbus_uint32_t>(i);
        dbus_uint16_t type = 0;
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &path);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &id);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &active);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &h);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &type);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    DBusMessage* r = callOrDie(c, m, "AddItems");
    DBusMessageIter ri, ra, rs;
    dbus_message_iter_init(r, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    for (int i = from; i < to && dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_STRUCT; ++i) {
        dbus_message_iter_recurse(&ra, &rs);
        dbus_message_iter_get_basic(&rs, &(*handles)[static_cast<size_t>(i)]);
        dbus_message_iter_next(&ra);
    }
    dbus_message_unref(r);
}

void setItemsActive(DBusConnection* c, const std::string& group, const std::vector<dbus_uint32_t>& range, bool on)
{
    DBusMessage* m = newCall(group, "opc.da.Group", "SetActiveState");
    DBusMessageIter it, a;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* p = range.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(range.size()));
    dbus_message_iter_close_container(&it, &a);
    const dbus_bool_t active = on;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &active);
    dbus_message_unref(callOrDie(c, m, "SetActiveState"));
}

std::atomic<bool> g_stop{false};

int watch(int clients, int items, bool churn)
{
    std::atomic<int> first{0};
    std::atomic<long> callbacks{0}, changes{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            DBusConnection* c = connectBus();
            unsigned seed = 12345u + static_cast<unsigned>(k) * 7919u + static_cast<unsigned>(::getpid());
            auto random = [&](int below) {
                seed = seed * 1103515245u + 12345u;
                return static_cast<int>((seed >> 8) % static_cast<unsigned>(below));
            };
            std::string server, group;
            std::vector<dbus_uint32_t> handles; // server handles by client handle
            std::vector<int> last(static_cast<size_t>(items), -1);
            auto build = [&] {
                server = createInstance(c);
                setCallbackForm(c, server, static_cast<dbus_uint32_t>(k % 2));
                group = addGroup(c, server, true, 10);
                handles = addItems(c, group, items);
            };
            build();
            bool counted = false;
            long mine = 0;
            std::vector<SeenItem> seen;
            while (!g_stop.load()) {
                if (!dbus_connection_read_write(c, 20))
                    die("disconnected");
                while (DBusMessage* m = dbus_connection_pop_message(c)) {
                    const bool change = dataChangeItems(m, &seen);
                    const char* path = dbus_message_get_path(m);
                    const bool ours = path && group == path;
                    dbus_message_unref(m);
                    if (!change || !ours || seen.empty())
                        continue;
                    int one = -1;
                    for (const SeenItem& s : seen) {
                        if (s.handle >= last.size())
                            die("a client handle never given: " + std::to_string(s.handle));
                        if ((s.quality & 0xC0) != 0xC0 || s.value < 0)
                            die("item " + std::to_string(s.handle) + " quality " + std::to_string(s.quality) +
                                " value " + std::to_string(s.value));
                        if (one < 0)
                            one = s.value;
                        else if (s.value != one)
                            die("one callback holds two write calls: " + std::to_string(one) + " and " +
                                std::to_string(s.value) + " (item " + std::to_string(s.handle) + "):" +
                                describe(seen));
                        int& held = last[s.handle];
                        if (held >= 0 && olderThan(s.value, held))
                            die("item " + std::to_string(s.handle) + " went back from " + std::to_string(held) +
                                " to " + std::to_string(s.value));
                        held = s.value;
                    }
                    if (!churn) {
                        for (int v : last) {
                            if (v >= 0 && v != one)
                                die("after a callback of " + std::to_string(seen.size()) + " items at " +
                                    std::to_string(one) + " another item still holds " + std::to_string(v) + ":" +
                                    describe(seen));
                        }
                    }
                    ++mine;
                    ++callbacks;
                    changes += static_cast<long>(seen.size());
                    if (!counted) {
                        counted = true;
                        ++first;
                    }
                }
                if (!churn || mine % 8 != 7)
                    continue;
                ++mine;
                const int from = random(items), to = from + 1 + random(items - from);
                const std::vector<dbus_uint32_t> range(handles.begin() + from, handles.begin() + to);
                switch (random(5)) {
                case 0: // items off and on again
                    setItemsActive(c, group, range, false);
                    setItemsActive(c, group, range, true);
                    break;
                case 1: // the list changes: the range goes and comes back at the end
                    changeList(c, group, range, &handles, from, to, items);
                    break;
                case 2:
                    setActive(c, group, false);
                    setActive(c, group, true);
                    break;
                case 3: {
                    DBusMessage* m = newCall(server, "opc.da.Server", "RemoveGroup");
                    const dbus_uint32_t serverGroup =
                        static_cast<dbus_uint32_t>(std::stoul(group.substr(group.rfind('/') + 1)));
                    const dbus_bool_t force = TRUE;
                    dbus_message_append_args(m, DBUS_TYPE_UINT32, &serverGroup, DBUS_TYPE_BOOLEAN, &force,
                                             DBUS_TYPE_INVALID);
                    dbus_message_unref(callOrDie(c, m, "RemoveGroup"));
                    group = addGroup(c, server, true, 10);
                    handles = addItems(c, group, items);
                    break;
                }
                default:
                    dbus_message_unref(callOrDie(c, newCall(server, "opc.da.Server", "Release"), "Release"));
                    build();
                    break;
                }
            }
        });
    }
    bool ready = false;
    long shown = 0;
    while (!stdinClosed()) {
        if (!ready && first.load() == clients) {
            ready = true;
            say("READY");
        }
        if (callbacks.load() - shown >= 200) {
            shown = callbacks.load();
            say("SEEN " + std::to_string(shown) + " " + std::to_string(changes.load()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_stop = true;
    for (std::thread& t : threads)
        t.join();
    say("DONE " + std::to_string(callbacks.load()) + " " + std::to_string(changes.load()));
    return 0;
}

// Write calls no sane client sends, in a loop, each checked by a read from the device after it.
int messwrite()
{
    DBusConnection* c = connectBus();
    const std::string server = createInstance(c);
    const std::string group = addGroup(c, server, true, 1000);
    ::setenv("HOSTILE_ITEMS", "VirtualPLC.AB5,VirtualPLC.AB8", 1);
    const std::vector<dbus_uint32_t> handles = addItems(c, group, 2);
    say("MESSING");
    for (long n = 1; !stdinClosed(); ++n) {
        const auto base = static_cast<unsigned char>(n * 7);
        std::vector<Write> writes;
        for (int k = 0; k < 40; ++k) // the same byte 40 times: the last one stays
            writes.push_back({"VirtualPLC.AB5", 17, DBUS_TYPE_BYTE, static_cast<unsigned char>(base + k), FALSE, nullptr});
        // A byte and its bits by turns: each on the byte as the call left it so far.
        const auto high = static_cast<unsigned char>((base & 0xF0) | 0x04);
        writes.push_back({"VirtualPLC.AB8", 17, DBUS_TYPE_BYTE, 0x00, FALSE, nullptr});
        writes.push_back({"VirtualPLC.Bits.AB8Bit01", 11, DBUS_TYPE_BOOLEAN, 0, TRUE, nullptr});
        writes.push_back({"VirtualPLC.AB8", 17, DBUS_TYPE_BYTE, high, FALSE, nullptr});
        writes.push_back({"VirtualPLC.Bits.AB8Bit00", 11, DBUS_TYPE_BOOLEAN, 0, TRUE, nullptr});
        writes.push_back({"VirtualPLC.Bits.AB8Bit02", 11, DBUS_TYPE_BOOLEAN, 0, FALSE, nullptr});
        const size_t firstBad = writes.size();
        writes.push_back({"VirtualPLC.AB6", 8, DBUS_TYPE_STRING, 0, FALSE, "no number"});
        writes.push_back({"VirtualPLC.NoSuchItem", 17, DBUS_TYPE_BYTE, base, FALSE, nullptr});
        const size_t lastBad = writes.size();
        writes.push_back({"VirtualPLC.EB230", 17, DBUS_TYPE_BYTE, base, FALSE, nullptr}); // outside the window
        writes.push_back({"CoDeSys.AB0", 17, DBUS_TYPE_BYTE, base, FALSE, nullptr});      // another back-end
        writes.push_back({"VirtualPLC.AB7", 17, DBUS_TYPE_BYTE, base, FALSE, nullptr});
        const std::vector<dbus_int32_t> errors = serverWrite(c, server, writes);
        for (size_t i = 0; i < writes.size(); ++i) {
            const bool bad = i >= firstBad && i < lastBad;
            if (i >= lastBad && i + 1 < writes.size())
                continue; // either answer will do
            if (bad ? errors[i] >= 0 : errors[i] != 0)
                die("call " + std::to_string(n) + " item " + std::to_string(i) + " (" + writes[i].id + ") answered " +
                    std::to_string(errors[i]));
        }
        const std::vector<int> now = deviceBytes(c, group, handles);
        const int ab5 = static_cast<unsigned char>(base + 39);
        const int ab8 = (high | 0x01) & ~0x04;
        if (now.size() != 2 || now[0] != ab5 || now[1] != ab8)
            die("after call " + std::to_string(n) + ": AB5 " + std::to_string(now.empty() ? -1 : now[0]) +
                " (last written " + std::to_string(ab5) + "), AB8 " + std::to_string(now.size() < 2 ? -1 : now[1]) +
                " (expected " + std::to_string(ab8) + ")");
        if (n % 50 == 0)
            say("MESSED " + std::to_string(n));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    dbus_threads_init_default();
    if (argc < 2)
        die("usage");
    const std::string mode = argv[1];
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "subscribe")
        return subscribe(arg(2, 16), arg(3, 20), static_cast<dbus_uint32_t>(arg(4, 0)));
    if (mode == "bigread")
        return bigread(arg(2, 1000));
    if (mode == "writevqt")
        return writevqt(arg(2, 640));
    if (mode == "deviceread")
        return deviceread(arg(2, 1));
    if (mode == "churn")
        return churn(arg(2, 1000));
    if (mode == "racer")
        return racer(arg(2, 100));
    if (mode == "halfgroup")
        return halfgroup();
    if (mode == "asyncflood")
        return asyncflood(arg(2, 100));
    if (mode == "asyncburst")
        return asyncburst(arg(2, 20000), arg(3, 3000));
    if (mode == "watch")
        return watch(arg(2, 4), arg(3, 128), arg(4, 0) != 0);
    if (mode == "rounds")
        return rounds(arg(2, 128));
    if (mode == "messwrite")
        return messwrite();
    if (mode == "toggle")
        return toggle(arg(2, 50), arg(3, 200));
    die("unknown mode " + mode);
}
