/*
 * Runs a simulated PLC runtime on a listening TCP socket: it parses the options, builds a table of
 * variables and copy pairs from the built-in defaults and an optional text file, and hands that
 * table to a single-threaded poll loop. A pass of the loop accepts and reads clients, answers
 * their messages, runs the copy pairs as the scan program when a scan is due, and then pushes
 * changed list values. Received bytes go through the connection's wire reader to Handle, and
 * answers go back through Queue and Flush. Writes, the scan and the pushes share one table without
 * locks, so the class must stay on one thread. A closed connection is marked by fd -1 and removed
 * at the end of the pass, because callers up the stack still hold references to it.
 */
#include "codesys_runtime.h"

#include "codesys_wire.h"
#include "net_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr size_t MAX_CONNECTIONS = 32;
// In bytes: 8u << 20 is 8388608. Queue compares the unsent remainder plus the newly encoded
// message with it.
constexpr size_t MAX_OUTPUT_BACKLOG = 8u << 20; // a client that reads nothing is dropped
// Milliseconds between scans, and also the poll timeout, so an idle loop still wakes in time for
// the next scan.
constexpr uint64_t SCAN_MS = 10;

// The handler only sets this flag, which is permitted in a signal handler; Serve tests it at the
// top of each pass and closes the sockets outside signal context.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Accepts a lower-case type name or its numeric code, so "word" and "4" both give code 4 and size
// 2. On an unknown word it returns false and leaves code and size untouched.
bool ParseTypeWord(const std::string& word, uint32_t& code, uint32_t& size)
{
    static const std::map<std::string, std::pair<uint32_t, uint32_t>> types = {
        {"bool", {0, 1}}, {"byte", {3, 1}}, {"word", {4, 2}}, {"int", {4, 2}}, {"dword", {6, 4}},
        {"0", {0, 1}},    {"3", {3, 1}},    {"4", {4, 2}},    {"6", {6, 4}},
    };
    auto it = types.find(word);
    if (it == types.end())
        return false;
    code = it->second.first;
    size = it->second.second;
    return true;
}

void AddVariable(RuntimeTable& table, const std::string& name, uint32_t code, uint32_t size)
{
    RuntimeVariable v;
    v.name = name;
    v.typeCode = code;
    v.size = size;
    table.variables.push_back(v);
}

// "<p>.EBn" -> "<p>.ABn", "<p>.ANINn" -> "<p>.ANOUTn": the default scan program.
void DefaultCopies(RuntimeTable& table)
{
    // Indexing the names first lets an input find its output wherever the two stand in the table.
    std::unordered_map<std::string, size_t> byName;
    for (size_t i = 0; i < table.variables.size(); ++i)
        byName[table.variables[i].name] = i;
    for (size_t i = 0; i < table.variables.size(); ++i) {
        const std::string& name = table.variables[i].name;
        // The last dot splits the name: "PLC_PRG.EB3" gives the prefix "PLC_PRG." and the last
        // part "EB3", hence the target "PLC_PRG.AB3". A name without a dot is matched as a whole.
        const size_t dot = name.rfind('.');
        const std::string prefix = dot == std::string::npos ? "" : name.substr(0, dot + 1);
        const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
        std::string target;
        if (last.rfind("EB", 0) == 0)
            target = prefix + "AB" + last.substr(2);
        else if (last.rfind("ANIN", 0) == 0)
            target = prefix + "ANOUT" + last.substr(4);
        // An input without a matching output gets no copy. The types of the two are not compared;
        // Scan adapts the width.
        auto it = target.empty() ? byName.end() : byName.find(target);
        if (it != byName.end())
            table.copies.emplace_back(i, it->second);
    }
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. The range covers signed
// and unsigned 32-bit values, so "-1" is stored as 0xFFFFFFFF. Trailing characters, as in "12ab",
// are refused, and the exceptions stoll throws for non-numbers or overflow become false.
bool ParseNumber(const std::string& word, uint32_t& value)
{
    try {
        size_t used = 0;
        const long long v = std::stoll(word, &used, 0);
        if (used != word.size() || v < -2147483648LL || v > 4294967295LL)
            return false;
        value = static_cast<uint32_t>(v);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Works on a local table and moves it to out only on success, so a failed parse leaves out
// unchanged and sets error with the line number. For V3 the text adds to the fixed variables;
// otherwise a non-empty text replaces the default variables, even if it declares none itself.
bool BuildRuntimeTable(bool v3, const std::string& text, RuntimeTable& out, std::string& error)
{
    RuntimeTable table;
    if (v3) {
        for (int n = 0; n < 256; ++n)
            AddVariable(table, "__MIO.MIO_IB[" + std::to_string(n) + "]", 3, 1);
        for (int n = 0; n < 256; ++n)
            AddVariable(table, "__MIO.MIO_QB[" + std::to_string(n) + "]", 3, 1);
        for (int n = 0; n < 1024; ++n)
            AddVariable(table, "__MIO.MIO_IW[" + std::to_string(n) + "]", 4, 2);
        for (int n = 0; n < 1024; ++n)
            AddVariable(table, "__MIO.MIO_QW[" + std::to_string(n) + "]", 4, 2);
        // These pairs are table positions and depend on the order of the loops above: IB at 0 to
        // 255, QB at 256 to 511, IW at 512 to 1535, QW at 1536 to 2559. MIO_IW[5], for instance,
        // is 517 and is copied to 1541, MIO_QW[5]. Changing a count or the order means changing
        // these offsets too.
        for (size_t n = 0; n < 256; ++n)
            table.copies.emplace_back(n, 256 + n);
        for (size_t n = 0; n < 1024; ++n)
            table.copies.emplace_back(512 + n, 1536 + n);
    } else if (text.empty()) {
        for (int n = 0; n < 8; ++n)
            AddVariable(table, "PLC_PRG.EB" + std::to_string(n), 3, 1);
        for (int n = 0; n < 8; ++n)
            AddVariable(table, "PLC_PRG.AB" + std::to_string(n), 3, 1);
        for (int n = 0; n < 4; ++n)
            AddVariable(table, "PLC_PRG.ANIN" + std::to_string(n), 4, 2);
        for (int n = 0; n < 4; ++n)
            AddVariable(table, "PLC_PRG.ANOUT" + std::to_string(n), 4, 2);
    }

    bool copiesGiven = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // The cut comes before the split into words, so a # inside a project name ends the name as
        // well.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "project") {
            std::string rest;
            std::getline(words, rest);
            // The rest of the line is the name, inner spaces included. The trim also drops the
            // carriage return of a CRLF file: " Demo 1" followed by a space and CR gives first 1,
            // last 6 and the six characters "Demo 1". An empty name means no project.
            const size_t first = rest.find_first_not_of(" \t");
            const size_t last = rest.find_last_not_of(" \t\r");
            table.project = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
            table.hasProject = !table.project.empty();
            if (table.project.size() > WIRE_MAX_NAME)
                return fail("project name longer than 255 characters");
        } else if (keyword == "symbol") {
            std::string name, type, word;
            if (!(words >> name >> type))
                return fail("symbol needs a name and a type");
            if (name.size() > WIRE_MAX_NAME)
                return fail("name longer than 255 characters");
            RuntimeVariable v;
            v.name = name;
            if (!ParseTypeWord(type, v.typeCode, v.size))
                return fail("unknown type " + type);
            while (words >> word) {
                if (word == "readonly") {
                    v.readOnly = true;
                } else if (word == "init") {
                    uint32_t value = 0;
                    if (!(words >> word) || !ParseNumber(word, value))
                        return fail("init needs a number");
                    // Stores the low byte first and cuts the value to the variable's size: init
                    // 0x1234 gives 34 12 for a word and 34 for a byte. The unused bytes become
                    // zero.
                    for (uint32_t i = 0; i < 4; ++i)
                        v.bytes[i] = i < v.size ? static_cast<uint8_t>(value >> (8 * i)) : 0;
                } else {
                    return fail("unknown word " + word);
                }
            }
            table.variables.push_back(v);
            // The 2560 fixed variables of a V3 table count towards this limit too.
            if (table.variables.size() > WIRE_MAX_COUNT)
                return fail("more than 4096 variables");
        } else if (keyword == "copy") {
            std::string source, destination;
            if (!(words >> source >> destination))
                return fail("copy needs a source and a destination");
            size_t s = SIZE_MAX, d = SIZE_MAX;
            // Only variables declared above the copy line can be found. The loop does not stop at
            // a match, so the last of equal names is taken.
            for (size_t i = 0; i < table.variables.size(); ++i) {
                if (table.variables[i].name == source)
                    s = i;
                if (table.variables[i].name == destination)
                    d = i;
            }
            if (s == SIZE_MAX || d == SIZE_MAX)
                return fail("copy names an unknown variable");
            if (!copiesGiven && !v3)
                table.copies.clear();
            // One explicit copy is enough to suppress the default pairing at the end. For V3 the
            // explicit copies follow the fixed ones, so one with the same destination wins,
            // because Scan runs the pairs in order.
            copiesGiven = true;
            table.copies.emplace_back(s, d);
        } else {
            return fail("unknown statement " + keyword);
        }
    }
    // Runs after the whole text is read, so an output may be declared after its input. In the
    // built-in table this pairs EB3 at 3 with AB3 at 11, and ANIN2 at 18 with ANOUT2 at 22.
    if (!v3 && !copiesGiven)
        DefaultCopies(table);
    out = std::move(table);
    return true;
}

namespace {

struct Connection
{
    // Set to -1 by Close; code that may have closed the connection tests this before going on.
    int fd = -1;
    int number = 0;
    CWireReader reader;
    // Encoded bytes the socket has not yet taken; while it is not empty, Serve also polls for
    // POLLOUT.
    std::vector<uint8_t> output;
    bool loggedIn = false;
    // One cyclic list of a client. The vectors variables, sent and everSent run in parallel, one
    // entry per requested name.
    struct List
    {
        std::vector<long> variables; // index into the table, -1 unknown
        std::vector<std::vector<uint8_t>> sent;
        // Needed beside sent so that the first push delivers a value whatever its content.
        std::vector<bool> everSent;
        uint32_t cycleMs = 10;
        // Time of the next push on the MonotonicMs clock; 0 makes a new list due in the pass that
        // defines it.
        uint64_t due = 0;
    };
    std::map<uint32_t, List> lists;
};

// Owns the variable table while it is served. The table's variables are not added or removed after
// construction, which keeps the positions in m_byName, in the copy pairs and in the clients' lists
// valid.
class CRuntime
{
public:
    CRuntime(RuntimeTable table, uint8_t generation) : m_table(std::move(table)), m_generation(generation)
    {
        for (size_t i = 0; i < m_table.variables.size(); ++i)
            m_byName.emplace(m_table.variables[i].name, i); // the first of equal names answers
    }

    // Returns 0 after a stop signal and 1 when poll fails for a reason other than an interruption.
    // The listener must be non-blocking, since accept4 runs on the loop's only thread, and it
    // stays the caller's to close.
    int Serve(int listener)
    {
        std::vector<std::unique_ptr<Connection>> connections;
        uint64_t nextScan = MonotonicMs();
        int numbers = 0;
        while (!g_stop) {
            std::vector<pollfd> fds;
            fds.push_back(pollfd{listener, POLLIN, 0});
            for (auto& c : connections)
                fds.push_back(pollfd{c->fd, static_cast<short>(POLLIN | (c->output.empty() ? 0 : POLLOUT)), 0});
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(SCAN_MS));
            if (ready < 0 && errno != EINTR)
                return 1;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    // The client is accepted first and then closed, which takes it out of the
                    // listen queue; left there, it would keep the listener readable.
                    if (connections.size() >= MAX_CONNECTIONS) {
                        std::fprintf(stderr, "codesys runtime: too many connections, one refused\n");
                        ::close(fd);
                    } else {
                        auto c = std::make_unique<Connection>();
                        c->fd = fd;
                        c->number = ++numbers;
                        connections.push_back(std::move(c));
                    }
                }
            }
            // Entry i of fds belongs to connection i - 1, as entry 0 is the listener. A connection
            // accepted just above sits at the tail without an entry and waits for the next poll.
            // With ready at 0 or below there are no events to act on.
            for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
                Connection& c = *connections[i - 1];
                // Hang-ups and errors go through Receive as well, where recv reports them and the
                // connection is closed.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    Receive(c);
                // Receive may have closed the connection, so fd is tested again.
                if (c.fd >= 0 && (fds[i].revents & POLLOUT))
                    Flush(c);
            }
            const uint64_t now = MonotonicMs();
            // The scan stands between reading and pushing, so a value written in this pass reaches
            // its copy before the lists are compared. Late scans are not made up: one due at 100
            // that runs at 117 sets the next to 127.
            if (now >= nextScan) {
                Scan();
                nextScan = now + SCAN_MS;
            }
            for (auto& c : connections)
                if (c->fd >= 0)
                    Push(*c, now);
            // Connections are erased only here, once no loop holds a reference or an index into
            // the vector.
            for (auto it = connections.begin(); it != connections.end();)
                it = (*it)->fd < 0 ? connections.erase(it) : it + 1;
        }
        for (auto& c : connections)
            ::close(c->fd);
        return 0;
    }

private:
    void Close(Connection& c, const std::string& why)
    {
        std::fprintf(stderr, "codesys runtime: connection %d closed: %s\n", c.number, why.c_str());
        ::close(c.fd);
        c.fd = -1;
    }

    // Reads at most one chunk per pass, so a busy client cannot hold up the others; poll reports
    // the remaining bytes again in the next pass.
    void Receive(Connection& c)
    {
        uint8_t chunk[16384];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            Close(c, c.reader.Pending() ? "truncated message" : "the client left");
            return;
        }
        c.reader.Feed(chunk, static_cast<size_t>(n));
        // One chunk may carry several messages or just a part of one. The loop handles the
        // complete ones and leaves the rest in the reader until more bytes arrive.
        for (;;) {
            WireMessage m;
            std::string error;
            const WireDecode r = c.reader.Next(m, error);
            if (r == WireDecode::NeedMore)
                return;
            if (r == WireDecode::Bad) {
                Close(c, "bad message: " + error);
                return;
            }
            if (!Handle(c, m))
                return;
        }
    }

    // Appends the encoded message and tries to send at once. It may close the connection, so
    // callers test fd afterwards; on a closed connection it does nothing.
    void Queue(Connection& c, const WireMessage& m)
    {
        if (c.fd < 0)
            return;
        if (!EncodeWireMessage(m, c.output)) {
            Close(c, "an answer broke the protocol's limits");
            return;
        }
        if (c.output.size() > MAX_OUTPUT_BACKLOG) {
            Close(c, "the client does not read its messages");
            return;
        }
        Flush(c);
    }

    void Flush(Connection& c)
    {
        while (c.fd >= 0 && !c.output.empty()) {
            const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
            if (n < 0) {
                // A full socket buffer is no error: the rest stays in output and goes out when
                // poll reports POLLOUT. MSG_NOSIGNAL turns a write to a departed peer into an
                // error return instead of SIGPIPE.
                if (errno == EAGAIN || errno == EINTR)
                    return;
                Close(c, std::string("send: ") + std::strerror(errno));
                return;
            }
            c.output.erase(c.output.begin(), c.output.begin() + n);
        }
    }

    // False once the connection is closed.
    bool Handle(Connection& c, const WireMessage& m)
    {
        if (!c.loggedIn && m.type != WireType::Hello) {
            Close(c, "a request before the login");
            return false;
        }
        WireMessage reply;
        // Echoes the request's number, by which an answer can be matched to its request.
        reply.requestId = m.requestId;
        switch (m.type) {
        case WireType::Hello:
            reply.type = WireType::HelloReply;
            reply.generation = m_generation;
            reply.status = m.generation == m_generation ? 0 : 1;
            // The refusal is queued before the close, and Queue tries to send at once, so the
            // client can learn this runtime's generation before the connection ends.
            Queue(c, reply);
            if (reply.status != 0) {
                Close(c, "a client for another runtime generation");
                return false;
            }
            c.loggedIn = true;
            break;
        case WireType::GetSymbols: {
            reply.type = WireType::Symbols;
            reply.hasProject = m_table.hasProject;
            reply.text = m_table.project;
            for (const RuntimeVariable& v : m_table.variables)
                reply.symbols.push_back(WireSymbol{v.name, v.typeCode, v.size});
            Queue(c, reply);
            break;
        }
        case WireType::DefineList: {
            Connection::List list;
            // A cycle of 0 becomes 1 ms. Pushes happen once per loop pass at most, so a cycle
            // below the 10 ms poll timeout is met only while other traffic wakes the loop sooner.
            list.cycleMs = std::max<uint32_t>(m.cycleMs, 1);
            for (const std::string& name : m.names) {
                auto it = m_byName.find(name);
                // An unknown name keeps its place as -1 instead of being left out, so later values
                // still carry the client's own numbering. The reply does not report it.
                list.variables.push_back(it == m_byName.end() ? -1 : static_cast<long>(it->second));
            }
            list.sent.resize(m.names.size());
            list.everSent.assign(m.names.size(), false);
            // Reusing an id replaces the old list, and with it the record of what was sent, so the
            // current values are delivered again.
            c.lists[m.listId] = std::move(list);
            reply.type = WireType::ListReply;
            reply.listId = m.listId;
            Queue(c, reply);
            break;
        }
        // Has no answer; an unknown id erases nothing.
        case WireType::DeleteList: c.lists.erase(m.listId); break;
        case WireType::Write: {
            reply.type = WireType::WriteReply;
            reply.status = 0;
            // All or nothing: every variable must exist, be writable and hold the bytes.
            for (const WireValue& v : m.values) {
                auto it = m_byName.find(v.name);
                if (it == m_byName.end() || m_table.variables[it->second].readOnly || v.bytes.empty() ||
                    v.bytes.size() > m_table.variables[it->second].size)
                    reply.status = 1;
            }
            if (reply.status == 0)
                for (const WireValue& v : m.values) {
                    // The check above found every name, so this lookup inserts nothing. Fewer
                    // bytes than the variable's size replace just the low ones: writing 56 to a
                    // word holding 0x1234 leaves 0x1256. If a name occurs twice, the later value
                    // stands.
                    RuntimeVariable& var = m_table.variables[m_byName[v.name]];
                    std::memcpy(var.bytes, v.bytes.data(), v.bytes.size());
                }
            Queue(c, reply);
            break;
        }
        case WireType::Ping:
            reply.type = WireType::Pong;
            Queue(c, reply);
            break;
        default:
            Close(c, "a message only a runtime sends");
            return false;
        }
        // Queue may have closed the connection while answering; Receive must then stop reading
        // messages for it.
        return c.fd >= 0;
    }

    // Runs the pairs in table order, so with A to B before B to C a value passes through both in
    // one scan. A client's write to a destination lasts only until the next scan overwrites it.
    void Scan()
    {
        for (const auto& [source, destination] : m_table.copies) {
            const RuntimeVariable& s = m_table.variables[source];
            RuntimeVariable& d = m_table.variables[destination];
            // The source is buffered before the destination is cleared, which keeps the value when
            // a variable is copied to itself. The zero fill supplies the upper bytes for a wider
            // destination.
            uint8_t bytes[4]{};
            std::memcpy(bytes, s.bytes, s.size);
            // A word copied into a byte keeps its low byte; a byte into a word is widened.
            std::memset(d.bytes, 0, sizeof d.bytes);
            std::memcpy(d.bytes, bytes, d.size);
        }
    }

    // Sends what differs from the last value queued for this list, compared when the list is due.
    // A value that changes and returns between two pushes is therefore not reported, and a push
    // without changes sends no message.
    void Push(Connection& c, uint64_t now)
    {
        for (auto& [id, list] : c.lists) {
            if (now < list.due)
                continue;
            list.due = now + list.cycleMs;
            WireMessage values;
            values.type = WireType::Values;
            values.listId = id;
            for (size_t i = 0; i < list.variables.size(); ++i) {
                if (list.variables[i] < 0)
                    continue;
                const RuntimeVariable& v = m_table.variables[static_cast<size_t>(list.variables[i])];
                std::vector<uint8_t> bytes(v.bytes, v.bytes + v.size);
                if (list.everSent[i] && bytes == list.sent[i])
                    continue;
                list.everSent[i] = true;
                list.sent[i] = bytes;
                // The number sent is the position within the client's list, not the table index,
                // and the name stays empty.
                values.values.push_back(WireValue{static_cast<uint32_t>(i), {}, std::move(bytes)});
            }
            if (!values.values.empty())
                Queue(c, values);
            // Queue may have closed the connection; its remaining lists are then pointless.
            if (c.fd < 0)
                return;
        }
    }

    RuntimeTable m_table;
    uint8_t m_generation;
    std::unordered_map<std::string, size_t> m_byName;
};

int Usage()
{
    std::fprintf(stderr, "usage: bexor-sim codesys [--v3] [--symbols FILE] [--project NAME] [--no-project] "
                         "[--port N] [--host ADDRESS]\n");
    return 2;
}

} // namespace

// Returns 2 for bad arguments or an unusable symbol file, 1 when it cannot listen, otherwise the
// result of Serve. The symbol file is parsed before the socket is opened, so an error in it shows
// up without a port being taken.
int RunCodesysRuntime(int argc, char** argv)
{
    bool v3 = false;
    std::string symbolsFile, project, host = "127.0.0.1";
    bool projectGiven = false, noProject = false;
    long port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value by advancing the loop's own index;
        // false when none is left.
        auto next = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string value;
        if (a == "--v3") {
            v3 = true;
        } else if (a == "--symbols") {
            if (!next(symbolsFile))
                return Usage();
        } else if (a == "--project") {
            if (!next(project))
                return Usage();
            projectGiven = true;
        } else if (a == "--no-project") {
            noProject = true;
        } else if (a == "--port") {
            if (!next(value))
                return Usage();
            char* end = nullptr;
            port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
                return Usage();
        } else if (a == "--host") {
            if (!next(host))
                return Usage();
        } else {
            return Usage();
        }
    }
    std::string text;
    if (!symbolsFile.empty()) {
        std::ifstream in(symbolsFile);
        if (!in) {
            std::fprintf(stderr, "codesys runtime: cannot read %s\n", symbolsFile.c_str());
            return 2;
        }
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    RuntimeTable table;
    std::string error;
    if (!BuildRuntimeTable(v3, text, table, error)) {
        std::fprintf(stderr, "codesys runtime: %s: %s\n", symbolsFile.c_str(), error.c_str());
        return 2;
    }
    // Applied after the file, so the command line overrides its project line. An empty name means
    // no project, and --no-project wins over --project whatever their order.
    if (projectGiven) {
        table.project = project.substr(0, WIRE_MAX_NAME);
        table.hasProject = !table.project.empty();
    }
    if (noProject) {
        table.project.clear();
        table.hasProject = false;
    }
    // -1 stands for an option not given. An explicit 0 is kept and lets the system choose a free
    // port.
    if (port < 0)
        port = v3 ? 11739 : 1200;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "codesys runtime: %s is no IPv4 address\n", host.c_str());
        return 2;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "codesys runtime: cannot listen on %s:%ld: %s\n", host.c_str(), port,
                     std::strerror(errno));
        return 1;
    }
    // Reads the bound address back, so that with port 0 the line printed below shows the port
    // really in use.
    socklen_t len = sizeof addr;
    (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGTERM, &sa, nullptr);
    (void)sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("listening on %s:%u (%s, %zu variables)\n", host.c_str(), ntohs(addr.sin_port),
                v3 ? "CoDeSys V3" : "CoDeSys V2.3", table.variables.size());
    // Standard output is usually fully buffered when it is a pipe; without the flush, a program
    // waiting for this line would not see it while the runtime serves.
    std::fflush(stdout);
    // The generation sent on the wire is 3 for V3, unlike the 7 that PlcConfig uses. The table is
    // moved away here, so its size has to be printed before this call.
    const int rc = CRuntime(std::move(table), v3 ? 3 : 2).Serve(listener);
    ::close(listener);
    return rc;
}
