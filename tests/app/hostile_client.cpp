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
#include <dbus/dbus.h>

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
    if (mode == "toggle")
        return toggle(arg(2, 50), arg(3, 200));
    die("unknown mode " + mode);
}
