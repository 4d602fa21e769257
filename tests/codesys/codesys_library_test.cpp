// PLCHandlerDll against the real simulated runtime, each test on a free port of its own: the
// connection on the library's threads, state and data callbacks that call back into the
// library, symbols, writes, a runtime killed and restarted, and bad peers on both sides.
#include "PLCHandler.h"
#include "codesys_wire.h"
#include "net_util.h"
#include "runtime_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Records every event; on changed values it reads them at once, as the program does.
class CRecorder : public CPLCHandlerCallback
{
public:
    CRecorder() : CPLCHandlerCallback(nullptr, 0) {}
    // Runs on the library's thread while the test thread polls the results, so what it stores is
    // guarded by m_lock or atomic. The meaning of info depends on kind: a state number or the
    // handle of a variable list.
    long OnHandlerEvent(CPLCHandler* handler, long kind, void* info) override
    {
        if (kind == HANDLER_EVENT_STATE_CHANGED) {
            std::lock_guard<std::mutex> lock(m_lock);
            // The state travels in the pointer value itself. It is converted back to a number and
            // must not be dereferenced.
            m_states.push_back(static_cast<long>(reinterpret_cast<intptr_t>(info)));
            return 0;
        }
        if (kind != HANDLER_EVENT_DATA_CHANGED)
            return 0;
        PlcVarValue** values = nullptr;
        unsigned long* indices = nullptr;
        unsigned long count = 0;
        // For a data event info is the list handle, and the library calls made here run inside its
        // own callback. A failed read or an empty change set leaves the recorder untouched.
        if (handler->CycReadChangedVars(info, &values, &indices, &count) != RESULT_OK || count == 0)
            return 0;
        char** names = nullptr;
        if (handler->CycGetSymbolList(info, &names) != RESULT_OK || names == nullptr)
            return 0;
        // The lock is taken only after both library calls are done, so the recorder never waits
        // for the library while holding it.
        std::lock_guard<std::mutex> lock(m_lock);
        for (unsigned long i = 0; i < count; ++i) {
            // The value bytes start five bytes into the record, low byte first. A two-byte value
            // 0x34, 0x12 becomes 0x34 | 0x12 << 8 = 0x1234. A one-byte value must not touch
            // bytes[1].
            const auto* bytes = reinterpret_cast<const unsigned char*>(values[i]) + 5;
            // indices[i] is the position of the changed variable in the list, which finds its name
            // even when only some of the variables changed.
            m_values[names[indices[i]]] = static_cast<unsigned>(bytes[0] | (values[i]->bySize > 1 ? bytes[1] << 8 : 0));
        }
        // Counts the callbacks that delivered something, not the single values.
        ++m_dataEvents;
        return 0;
    }
    // Returns a copy, so a test can index and compare it while the library's thread appends
    // further states.
    std::vector<long> States()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_states;
    }
    // Searches the whole history, so a state that was passed through between two polls is still
    // found. GetState would miss it.
    bool Saw(long state)
    {
        for (long s : States())
            if (s == state)
                return true;
        return false;
    }
    // Gives -1 while no value has arrived. Stored values are unsigned and at most 0xFFFF, so -1
    // cannot be mistaken for one of them.
    long Value(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_values.find(name);
        return it == m_values.end() ? -1 : static_cast<long>(it->second);
    }

    std::atomic<int> m_dataEvents{0};

private:
    std::mutex m_lock;
    std::vector<long> m_states;
    std::map<std::string, unsigned> m_values;
};

// A configuration as the program builds it, for host and port.
struct CConfig
{
    // Fills the records with the device and parameter names of the chosen generation. The pointers
    // lead into this object itself, so a copy of a CConfig would still point at the original.
    CConfig(int port, bool v3)
    {
        config.pszName = const_cast<char*>("Bexor");
        config.ulRtsGeneration = v3 ? 7 : 2;
        device.pszDeviceName = const_cast<char*>(v3 ? "Tcp/Ip" : "Tcp/Ip (Level 2 Route)");
        device.ulNumParams = 2;
        device.ppd = params;
        params[0].pszName = const_cast<char*>(v3 ? "IpAddress" : "Address");
        params[0].pParameter = &values[0];
        // ulType tells which field carries the value: pszValue for the host, ulValue for the port.
        values[0].ulType = PARAM_TYPE_TEXT;
        values[0].pszValue = const_cast<char*>("localhost");
        params[1].pszName = const_cast<char*>("Port");
        params[1].pParameter = &values[1];
        values[1].ulType = PARAM_TYPE_NUMBER;
        values[1].ulValue = static_cast<uint32_t>(port);
    }
    // Members end in reverse order, so params is gone before device is. Clearing ppd keeps device
    // from ending with a pointer to an array that no longer exists.
    ~CConfig() { device.ppd = nullptr; }
    PlcConfig config;
    PlcDeviceDesc device;
    PlcParameterDesc params[2];
    PlcParameter values[2];
};

// Wraps one variable in the parallel arrays of the library call. The size sent is the number of
// bytes given, whatever the variable's type, so tests can send too few or too many.
long Write(CPLCHandler& handler, const char* name, std::vector<unsigned char> bytes)
{
    char* names[1] = {const_cast<char*>(name)};
    unsigned char* values[1] = {bytes.data()};
    unsigned long sizes[1] = {bytes.size()};
    return handler.SyncWriteVarsToPlc(names, 1, values, sizes);
}

class CodesysLibrary : public testing::Test
{
protected:
    // A handler connected to the runtime.
    void Connect(CPLCHandler& handler, int port, bool v3 = false)
    {
        // A failing ASSERT leaves only this helper and not the test. The tests therefore follow it
        // with Running or a wait of their own.
        CConfig c(port, v3);
        ASSERT_EQ(handler.SetConfig(&c.config, &c.device), RESULT_OK);
        ASSERT_EQ(handler.Connect(0, &m_recorder, 1), RESULT_OK);
    }
    // Polls, because Connect returns before the connection exists.
    bool Running(CPLCHandler& handler)
    {
        return WaitUntil([&] { return handler.GetState() == STATE_RUNNING; });
    }

    // Each test keeps its handler as a local, so the handler ends before these members do and its
    // callbacks cannot reach a recorder that is gone.
    CRuntimeProcess m_runtime;
    CRecorder m_recorder;
};

} // namespace

TEST_F(CodesysLibrary, ConnectReturnsAtOnceAndReportsConnectingThenRunning)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    EXPECT_EQ(handler.GetState(), STATE_TERMINATED);
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    // GetState and the callback report the same change separately, so seeing RUNNING in one does
    // not prove that the other has it yet.
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.Saw(STATE_RUNNING); }));
    const std::vector<long> states = m_recorder.States();
    ASSERT_GE(states.size(), 2u);
    // Only the last two entries are compared, which leaves room for earlier states in the history.
    EXPECT_EQ(states[states.size() - 2], STATE_CONNECTING);
    EXPECT_EQ(states.back(), STATE_RUNNING);

    EXPECT_EQ(handler.Disconnect(), RESULT_OK);
    ASSERT_TRUE(WaitUntil([&] { return handler.GetState() == STATE_TERMINATED; }));
    // TERMINATED has to be the last recorded entry before its predecessor is looked at, otherwise
    // the index below could hit a different pair.
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.States().back() == STATE_TERMINATED; }));
    const std::vector<long> after = m_recorder.States();
    EXPECT_EQ(after[after.size() - 2], STATE_TERMINATING);
}

TEST_F(CodesysLibrary, RefusesAConfigurationWithoutAddressOrPort)
{
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    CConfig c(1200, false);
    // params[1] is still filled in, but a count of 1 hides it, so for the library the port is
    // missing.
    c.device.ulNumParams = 1;
    EXPECT_EQ(handler.SetConfig(&c.config, &c.device), RESULT_INVALID_PARAMETER);
    c.device.ulNumParams = 2;
    c.device.pszDeviceName = const_cast<char*>("Serial (RS232)");
    EXPECT_EQ(handler.SetConfig(&c.config, &c.device), RESULT_INVALID_PARAMETER);
    // Neither refused SetConfig may leave a usable configuration behind, so Connect has nothing to
    // work with.
    EXPECT_EQ(handler.Connect(0, &m_recorder, 1), RESULT_NO_CONFIGURATION);
}

TEST_F(CodesysLibrary, KeepsTryingWithoutARuntimeAndConnectsOnceOneListens)
{
    // A port that was free a moment ago.
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    // Port 0 lets the system choose. The number is kept because the second runtime must listen
    // exactly where the handler keeps trying.
    const int port = m_runtime.Port();
    m_runtime.Kill();

    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, port);
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.Saw(STATE_CONNECTING); }));
    EXPECT_NE(handler.GetState(), STATE_RUNNING);

    ASSERT_TRUE(m_runtime.Start({"--port", std::to_string(port)}));
    EXPECT_TRUE(Running(handler));
}

TEST_F(CodesysLibrary, KilledRuntimeLeavesRunningAndTheListLivesOnAfterTheRestart)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    const int port = m_runtime.Port();
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, port);
    ASSERT_TRUE(Running(handler));
    char* names[] = {const_cast<char*>("PLC_PRG.EB1"), const_cast<char*>("PLC_PRG.AB1")};
    long rc = -1;
    void* list = handler.CycDefineVarList(names, 2, 1, nullptr, &m_recorder, nullptr, 0, &rc);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(rc, RESULT_OK);
    // The first value, 0, proves that the list delivers before the runtime is killed. Without it a
    // list that never worked could pass as one that was lost.
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.Value("PLC_PRG.AB1") == 0; }));

    m_runtime.Kill();
    ASSERT_TRUE(WaitUntil([&] { return handler.GetState() != STATE_RUNNING; }));
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Saw(STATE_CONNECTION_LOST); }));
    // The exact result is left open, since the handler may already be trying to connect again at
    // this moment.
    EXPECT_NE(Write(handler, "PLC_PRG.EB1", {5}), RESULT_OK);

    ASSERT_TRUE(m_runtime.Start({"--port", std::to_string(port)}));
    ASSERT_TRUE(Running(handler));
    ASSERT_TRUE(WaitUntil([&] { return Write(handler, "PLC_PRG.EB1", {9}) == RESULT_OK; }));
    // The list is not defined again after the restart. The written 9 goes to EB1, the runtime
    // copies it to AB1, and it must come back through the old list handle.
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Value("PLC_PRG.AB1") == 9; }));
    EXPECT_EQ(handler.CycDeleteVarList(list, 1), RESULT_OK);
    // A deleted handle has to be recognised and refused, both by a second deletion and by the read
    // below.
    EXPECT_EQ(handler.CycDeleteVarList(list, 1), RESULT_INVALID_HANDLE);
    PlcVarValue** values = nullptr;
    unsigned long* indices = nullptr;
    unsigned long count = 0;
    EXPECT_EQ(handler.CycReadChangedVars(list, &values, &indices, &count), RESULT_INVALID_HANDLE);
}

// A runtime that stops answering (not closed, just silent) is given up after the configured
// timeout of silence; once it answers again the handler connects anew.
TEST_F(CodesysLibrary, SilentRuntimeIsGivenUpAndFoundAgain)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    // The capture starts before the connection is made, so the trace line about the silence cannot
    // slip past it.
    testing::internal::CaptureStderr();
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    // A paused process keeps its socket open, so no close or reset tells the library anything and
    // only its own timeout can find the loss.
    m_runtime.Pause();
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Saw(STATE_CONNECTION_LOST); }));
    EXPECT_EQ(Write(handler, "PLC_PRG.EB0", {1}), RESULT_NOT_CONNECTED);
    m_runtime.Resume();
    EXPECT_TRUE(Running(handler));
    EXPECT_TRUE(WaitUntil([&] { return Write(handler, "PLC_PRG.EB0", {2}) == RESULT_OK; }));
    const std::string err = testing::internal::GetCapturedStderr();
    // CConfig sets no timeout, so the 1000 ms are the value that applies when the caller leaves it
    // alone.
    EXPECT_NE(err.find("has not answered for 1000 ms"), std::string::npos) << err;
}

TEST_F(CodesysLibrary, SymbolTableAndProjectWhileItemAccessIsHeld)
{
    const std::string file = WriteTestFile("symbols.txt", "project Plant 7\n"
                                                           "symbol .EB3 byte\n"
                                                           "symbol Main.ANIN2 word init 0xFFFF\n"
                                                           "symbol Flag bool readonly\n");
    ASSERT_TRUE(m_runtime.Start({"--port", "0", "--symbols", file}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    PlcSymbolDesc* symbols = nullptr;
    unsigned long count = 0;
    // The symbols come over the connection, so loading them earlier must fail with a clear result.
    EXPECT_EQ(handler.LoadSymbolsFromPlc(), RESULT_NOT_CONNECTED);
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    // GetAllItems works only between EnterItemAccess and LeaveItemAccess, and the descriptions are
    // read inside that bracket.
    EXPECT_EQ(handler.GetAllItems(&symbols, &count), RESULT_NOT_IN_ACCESS);
    ASSERT_EQ(handler.LoadSymbolsFromPlc(), RESULT_OK);
    ASSERT_EQ(handler.EnterItemAccess(), RESULT_OK);
    ASSERT_EQ(handler.GetAllItems(&symbols, &count), RESULT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(symbols[0].pszName, ".EB3");
    // The type ids seen here are 3 for byte, 4 for word and 0 for bool.
    EXPECT_EQ(symbols[0].ulTypeId, 3u);
    EXPECT_STREQ(symbols[1].pszName, "Main.ANIN2");
    EXPECT_EQ(symbols[1].ulTypeId, 4u);
    EXPECT_EQ(symbols[2].ulTypeId, 0u);
    EXPECT_EQ(handler.LeaveItemAccess(), RESULT_OK);
    ProjectInfoTag* info = nullptr;
    ASSERT_EQ(handler.GetProjectInfo(&info), RESULT_OK);
    EXPECT_STREQ(info->pszProject, "Plant 7");

    char* names[] = {const_cast<char*>("Main.ANIN2")};
    ASSERT_NE(handler.CycDefineVarList(names, 1, 1, nullptr, &m_recorder, nullptr, 0, nullptr), nullptr);
    // The value arrives as 65535 and not as -1, which Value would also return for a variable that
    // never came.
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Value("Main.ANIN2") == 0xFFFF; }));
}

TEST_F(CodesysLibrary, RuntimeWithoutProjectAnswersANullName)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0", "--no-project"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    ASSERT_EQ(handler.LoadSymbolsFromPlc(), RESULT_OK);
    ProjectInfoTag* info = nullptr;
    ASSERT_EQ(handler.GetProjectInfo(&info), RESULT_OK);
    // The call succeeds and the name is null, not an empty string, so a caller has to test the
    // pointer before using the text.
    EXPECT_EQ(info->pszProject, nullptr);
}

struct WriteCase
{
    const char* name;
    const char* variable;
    std::vector<unsigned char> bytes;
    long result;
};

// The base fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class CodesysLibraryWrites : public CodesysLibrary, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(CodesysLibraryWrites, RuntimeDecides)
{
    const std::string file = WriteTestFile("writes.txt", "symbol .EB0 byte\nsymbol .ANIN0 word\n"
                                                         "symbol Locked byte readonly\n");
    ASSERT_TRUE(m_runtime.Start({"--port", "0", "--symbols", file}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    EXPECT_EQ(Write(handler, GetParam().variable, GetParam().bytes), GetParam().result);
}

// A word takes one or two bytes, a byte only one. What the runtime turns down gives
// RESULT_REFUSED, while nine bytes are answered with RESULT_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysLibraryWrites,
    testing::Values(WriteCase{"Byte", ".EB0", {7}, RESULT_OK}, WriteCase{"WordTwoBytes", ".ANIN0", {1, 2}, RESULT_OK},
                    WriteCase{"WordLowByteOnly", ".ANIN0", {1}, RESULT_OK},
                    WriteCase{"TwoBytesIntoAByte", ".EB0", {1, 2}, RESULT_REFUSED},
                    WriteCase{"ReadOnly", "Locked", {1}, RESULT_REFUSED},
                    WriteCase{"Unknown", ".EB9", {1}, RESULT_REFUSED},
                    WriteCase{"NineBytes", ".EB0", {1, 2, 3, 4, 5, 6, 7, 8, 9}, RESULT_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(CodesysLibrary, AV23ClientIsRefusedByAV3Runtime)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0", "--v3"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port(), false);
    // The wait for the runtime's message comes first. Checked right after Connect, a state other
    // than RUNNING would prove nothing.
    EXPECT_TRUE(m_runtime.WaitForStderr("another runtime generation"));
    EXPECT_NE(handler.GetState(), STATE_RUNNING);
}

TEST_F(CodesysLibrary, V3RuntimeServesTheMioVariablesAndCopiesInputsToOutputs)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0", "--v3"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port(), true);
    ASSERT_TRUE(Running(handler));
    char* names[] = {const_cast<char*>("__MIO.MIO_QB[3]"), const_cast<char*>("__MIO.MIO_QW[700]")};
    // Only outputs are in the list and only inputs are written below, so each value seen has gone
    // through the runtime's copy from input to output.
    ASSERT_NE(handler.CycDefineVarList(names, 2, 1, nullptr, &m_recorder, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(Write(handler, "__MIO.MIO_IB[3]", {0x81}), RESULT_OK);
    EXPECT_EQ(Write(handler, "__MIO.MIO_IW[700]", {0x34, 0x12}), RESULT_OK);
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Value("__MIO.MIO_QB[3]") == 0x81; }));
    EXPECT_TRUE(WaitUntil([&] { return m_recorder.Value("__MIO.MIO_QW[700]") == 0x1234; }));
}

// Bad and cut messages close only their own connection, each with one trace line.
TEST_F(CodesysLibrary, RuntimeClosesABadOrTruncatedConnectionAndServesTheOthers)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));

    // Sends the bytes on a connection of its own, beside the handler's, and then closes it. The
    // ASSERTs leave only the lambda.
    auto raw = [&](const std::vector<uint8_t>& bytes) {
        std::string why;
        const int fd = ConnectTcp("127.0.0.1", static_cast<uint16_t>(m_runtime.Port()), why);
        ASSERT_GE(fd, 0) << why;
        ASSERT_TRUE(SendAll(fd, bytes.data(), bytes.size()));
        // The runtime closes it: reading gives the end.
        char c;
        // Waits for the runtime's close only when the message does not start with B. The cut frame
        // must not wait, because the runtime would still expect the rest and neither side would
        // move.
        if (bytes.size() >= 4 && bytes[0] != 'B') {
            EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        }
        ::close(fd);
    };
    raw({'G', 'E', 'T', ' ', '/'});
    EXPECT_TRUE(m_runtime.WaitForStderr("bad message: bad magic"));
    // An oversized frame is refused from its header.
    raw({'B', 'X', 'C', 'S', 1, 11, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_TRUE(m_runtime.WaitForStderr("bad message: payload too long"));
    // A frame that ends early, then the client goes.
    WireMessage hello;
    hello.type = WireType::Hello;
    hello.generation = 2;
    hello.text = "cut";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeWireMessage(hello, bytes));
    // The header still announces the full payload, so the runtime waits for two more bytes until
    // the client's close shows that the frame is cut.
    bytes.resize(bytes.size() - 2);
    raw(bytes);
    EXPECT_TRUE(m_runtime.WaitForStderr("truncated message"));
    // A request before the login.
    WireMessage ping;
    ping.type = WireType::Ping;
    bytes.clear();
    ASSERT_TRUE(EncodeWireMessage(ping, bytes));
    raw(bytes);
    EXPECT_TRUE(m_runtime.WaitForStderr("a request before the login"));

    // The handler has stayed connected to the same runtime all along and must not have noticed the
    // four bad connections.
    EXPECT_EQ(handler.GetState(), STATE_RUNNING);
    EXPECT_EQ(Write(handler, "PLC_PRG.EB0", {1}), RESULT_OK);
}

// A peer that logs in and then sends garbage: the library drops the connection with a trace
// line, reports the loss and tries again.
TEST_F(CodesysLibrary, BadMessageFromTheRuntimeClosesTheConnection)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    // The port was left 0, so the system chose one at bind. It is read back here for the handler.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<int> logins{0};
    // Serves two logins in turn. The first gets garbage after a valid reply, the second only the
    // reply.
    std::thread peer([&] {
        for (int round = 0; round < 2; ++round) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            CWireReader reader;
            WireMessage m;
            std::string error;
            uint8_t chunk[512];
            // Collects chunks until one whole message is decoded, since TCP may deliver the hello
            // in pieces.
            while (reader.Next(m, error) != WireDecode::Complete) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                reader.Feed(chunk, static_cast<size_t>(n));
            }
            WireMessage reply;
            reply.type = WireType::HelloReply;
            reply.generation = 2;
            std::vector<uint8_t> bytes;
            (void)EncodeWireMessage(reply, bytes);
            // The second login can only be counted after the first connection has ended, so a
            // count of 2 shows that the library dropped it and tried again.
            ++logins;
            if (round == 0) {
                // The garbage starts with the right magic and is sent behind the reply, so the
                // login succeeds first and the fault is met on an established connection.
                const uint8_t garbage[] = {'B', 'X', 'C', 'S', 9, 9, 9, 9};
                bytes.insert(bytes.end(), garbage, garbage + sizeof garbage);
            }
            (void)SendAll(fd, bytes.data(), bytes.size());
            // Reads until the handler closes. The peer never closes first, so the loss must come
            // from the bad message.
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            ::close(fd);
        }
    });
    testing::internal::CaptureStderr();
    {
        // The inner scope ends the handler before the trace is read and the peer is joined. While
        // it lived, its open second connection would keep the peer in its receive loop.
        CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
        Connect(handler, ntohs(addr.sin_port));
        EXPECT_TRUE(WaitUntil([&] { return logins.load() == 2; }));
        EXPECT_TRUE(m_recorder.Saw(STATE_CONNECTION_LOST));
        ::shutdown(listener, SHUT_RDWR);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The join can return because the handler's end finishes the receive loop, and the listener's
    // shutdown wakes an accept that is still waiting if a login never came.
    peer.join();
    ::close(listener);
    EXPECT_NE(err.find("bad message from the runtime"), std::string::npos) << err;
}

// Lists defined and deleted on one thread while their callbacks run on the library's and
// writes come from two more; deletion waits for a running callback of its list.
TEST_F(CodesysLibrary, ListsComeAndGoWhileCallbacksAndWritesRun)
{
    ASSERT_TRUE(m_runtime.Start({"--port", "0"}));
    CEasyPLCHandler handler(reinterpret_cast<void*>(-1));
    Connect(handler, m_runtime.Port());
    ASSERT_TRUE(Running(handler));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            // The counter wraps from 255 to 0, so successive writes always differ and keep
            // producing changed values.
            unsigned char v = 0;
            while (!stop)
                (void)Write(handler, w == 0 ? "PLC_PRG.EB0" : "PLC_PRG.ANIN1", {v++});
        });
    char* names[] = {const_cast<char*>("PLC_PRG.AB0"), const_cast<char*>("PLC_PRG.ANOUT1"),
                     const_cast<char*>("PLC_PRG.EB0")};
    for (int i = 0; i < 200; ++i) {
        void* list = handler.CycDefineVarList(names, 3, 1, nullptr, &m_recorder, nullptr, 0, nullptr);
        ASSERT_NE(list, nullptr);
        // Rounds 0, 20, 40 and so on wait up to two seconds for a callback newer than the count
        // taken here. The other rounds delete at once, perhaps before any value arrived.
        if (i % 20 == 0)
            (void)WaitUntil([&, seen = m_recorder.m_dataEvents.load()] { return m_recorder.m_dataEvents.load() > seen; },
                            2000);
        ASSERT_EQ(handler.CycDeleteVarList(list, 1), RESULT_OK);
    }
    // Both writers watch this flag, so it must be set before the joins or they would never return.
    stop = true;
    for (auto& t : writers)
        t.join();
    EXPECT_GT(m_recorder.m_dataEvents.load(), 0);
}
