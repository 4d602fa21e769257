// The real program under attack from outside: build/src/app/bexor offscreen on the suite's
// private session bus (or a bus of the test's own), and clients in other processes that
// come in numbers, die midway, send what no sane client sends, or lose the bus under it.
// After each attack the program must still serve, let go of what the clients held, and end
// in order.
#include "kit/dbus/dbus_test_child.h"
#include "kit/dbus/dbus_wire.h"
#include "kit/opcerror.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include "support/private_bus.h"

#include <dbus/dbus.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif

namespace {

// Lets a message go through the kit's counted reference (libdbus ends its unref with tail
// jumps into its own lock's unlock, which ThreadSanitizer would put on the caller).
void Unref(DBusMessage* m) { (void)CDBusMsg::adopt(m); }

const QString kProgram = QStringLiteral(BEXOR_PROGRAM);
const QString kClient = QStringLiteral(HOSTILE_CLIENT);
const char* const kName = "MarloSorvanic.Bexor._2";
const char* const kClassPath = "/MarloSorvanic/Bexor/_2";
constexpr int kWaitMs = 60000;

QString ReadText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// /proc/<pid>/status: one field in its own unit (kB for memory); -1 when missing.
long ProcField(qint64 pid, const char* field)
{
    const QString status = ReadText(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QString& line : status.split(u'\n')) {
        if (line.startsWith(QLatin1String(field) + u':'))
            return line.section(u':', 1).trimmed().section(u' ', 0, 0).toLong();
    }
    return -1;
}

// One run of the program with a home of its own.
class Program
{
public:
    explicit Program(const QString& name, const QString& busAddress = {})
    {
        m_root = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("hostile-") + name);
        QDir(m_root).removeRecursively();
        for (const char* sub : {".config", ".local/share", "registry"})
            QDir().mkpath(m_root + u'/' + QLatin1String(sub));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_root);
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("BEXOR_REGISTRY"), m_root + QStringLiteral("/registry"));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!busAddress.isEmpty())
            m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        m_process.setProcessEnvironment(m_env);
        m_process.setWorkingDirectory(m_root);
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Limits the program's address space (no more threads once it is used up).
    void LimitAddressSpace(rlim_t bytes)
    {
        m_process.setChildProcessModifier([bytes] {
            const rlimit limit{bytes, bytes};
            (void)::setrlimit(RLIMIT_AS, &limit);
        });
    }
    // Every trace level of every group goes to a file: the texts clients send reach the trace.
    void TraceEverything()
    {
        m_trace = m_root + QStringLiteral("/trace.log");
        QFile hive(m_root + QStringLiteral("/registry/system.reg"));
        if (hive.open(QIODevice::WriteOnly))
            hive.write(QStringLiteral("WINE REGISTRY Version 2\n\n[Software\\\\Marlo\\\\Marlo Sorvanic Bexor]\n"
                                      "\"TraceFile\"=\"%1\"\n\"TraceError\"=dword:ffffffff\n"
                                      "\"TraceWarning\"=dword:ffffffff\n\"TraceInfo\"=dword:ffffffff\n"
                                      "\"TraceDebug\"=dword:ffffffff\n")
                           .arg(m_trace)
                           .toUtf8());
    }
    [[nodiscard]] QString Trace() const { return ReadText(m_trace); }
    [[nodiscard]] bool Start(const QStringList& args = {})
    {
        m_process.start(kProgram, args);
        return m_process.waitForStarted(kWaitMs);
    }
    [[nodiscard]] const QProcessEnvironment& Env() const { return m_env; }
    [[nodiscard]] qint64 Pid() const { return m_process.processId(); }
    [[nodiscard]] bool Running() const { return m_process.state() == QProcess::Running; }
    [[nodiscard]] long Threads() const { return ProcField(Pid(), "Threads"); }
    [[nodiscard]] long RssKb() const { return ProcField(Pid(), "VmRSS"); }
    [[nodiscard]] QString Ini() const { return m_root + QStringLiteral("/.config/Bexor/Bexor.ini"); }
    void Terminate() { m_process.terminate(); }
    [[nodiscard]] bool EndsCleanly(int ms = kWaitMs)
    {
        if (!WaitUntil([&] { return m_process.state() == QProcess::NotRunning; }, ms))
            return false;
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString Stderr()
    {
        m_stderr += QString::fromUtf8(m_process.readAllStandardError());
        return m_stderr;
    }
    [[nodiscard]] bool StderrContains(const QString& text)
    {
        return WaitUntil([&] { return Stderr().contains(text); }, kWaitMs);
    }
    // Every setting section the exit writes.
    [[nodiscard]] bool SettingsSaved() const
    {
        const QString ini = ReadText(Ini());
        return ini.contains(QStringLiteral("[VirtualPLC]")) && ini.contains(QStringLiteral("[CoDeSys]"));
    }

private:
    QString m_root;
    QString m_trace;
    QProcessEnvironment m_env;
    QProcess m_process;
    QString m_stderr;
};

// A plain libdbus connection of the test, to send anything at all.
class RawBus
{
public:
    explicit RawBus(const QString& address = {})
    {
        DBusError err;
        dbus_error_init(&err);
        if (address.isEmpty()) {
            m_conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        } else {
            m_conn = dbus_connection_open_private(address.toUtf8().constData(), &err);
            if (m_conn && !dbus_bus_register(m_conn, &err)) {
                dbus_connection_close(m_conn);
                dbus_connection_unref(m_conn);
                m_conn = nullptr;
            }
        }
        dbus_error_free(&err);
        if (m_conn)
            dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
    }
    ~RawBus()
    {
        if (m_conn) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }
    RawBus(const RawBus&) = delete;
    RawBus& operator=(const RawBus&) = delete;

    [[nodiscard]] bool Connected() const { return m_conn && dbus_connection_get_is_connected(m_conn); }
    [[nodiscard]] DBusConnection* Get() const { return m_conn; }
    [[nodiscard]] std::string UniqueName() const { return dbus_bus_get_unique_name(m_conn); }

    // Sends and waits: "" for a reply, the error's name for an error, "timeout" when none
    // came. The reply itself in *reply when asked for.
    std::string Call(DBusMessage* m, DBusMessage** reply = nullptr, int ms = kWaitMs)
    {
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* r = dbus_connection_send_with_reply_and_block(m_conn, m, ms, &err);
        Unref(m);
        std::string out;
        if (!r) {
            out = err.name ? err.name : "?";
            if (out == DBUS_ERROR_NO_REPLY || out == DBUS_ERROR_TIMEOUT)
                out = "timeout";
            m_lastError = err.message ? err.message : "";
        }
        dbus_error_free(&err);
        if (reply)
            *reply = r;
        else if (r)
            Unref(r);
        return out;
    }
    [[nodiscard]] const std::string& LastError() const { return m_lastError; }

    std::string CreateInstance()
    {
        DBusMessage* r = nullptr;
        if (!Call(Method(kClassPath, "opc.da.ClassObject", "CreateInstance"), &r).empty() || !r)
            return {};
        const char* p = nullptr;
        dbus_message_get_args(r, nullptr, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
        std::string path = p ? p : "";
        Unref(r);
        return path;
    }
    std::string AddGroup(const std::string& server)
    {
        DBusMessage* m = Method(server, "opc.da.Server", "AddGroup");
        const char* name = "";
        dbus_bool_t active = TRUE;
        dbus_uint32_t rate = 100, clientGroup = 1, locale = 0;
        dbus_int32_t bias = 0;
        double deadband = 0;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_BOOLEAN, &active, DBUS_TYPE_UINT32, &rate,
                                 DBUS_TYPE_UINT32, &clientGroup, DBUS_TYPE_INT32, &bias, DBUS_TYPE_DOUBLE, &deadband,
                                 DBUS_TYPE_UINT32, &locale, DBUS_TYPE_INVALID);
        DBusMessage* r = nullptr;
        if (!Call(m, &r).empty() || !r)
            return {};
        dbus_uint32_t serverGroup = 0, revised = 0;
        const char* p = nullptr;
        dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &serverGroup, DBUS_TYPE_UINT32, &revised,
                              DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
        std::string path = p ? p : "";
        Unref(r);
        return path;
    }
    // A one-shot Read of one item: its quality, or -1 on any failure.
    int OneShotQuality(const char* itemId = "VirtualPLC.EB0")
    {
        DBusMessage* m = Method(kClassPath, "opc.da.ClassObject", "Read");
        DBusMessageIter it, a;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
        dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &itemId);
        dbus_message_iter_close_container(&it, &a);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
        const dbus_uint32_t age = 0;
        dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &age);
        dbus_message_iter_close_container(&it, &a);
        DBusMessage* r = nullptr;
        if (!Call(m, &r).empty() || !r)
            return -1;
        int quality = -1;
        DBusMessageIter ri, ra, rs;
        if (dbus_message_iter_init(r, &ri) && dbus_message_iter_get_arg_type(&ri) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&ri, &ra);
            if (dbus_message_iter_get_arg_type(&ra) == DBUS_TYPE_STRUCT) {
                dbus_message_iter_recurse(&ra, &rs);
                dbus_message_iter_next(&rs);
                dbus_message_iter_next(&rs);
                dbus_uint16_t q = 0;
                dbus_message_iter_get_basic(&rs, &q);
                quality = q;
            }
        }
        Unref(r);
        return quality;
    }

    static DBusMessage* Method(const std::string& path, const char* iface, const char* member)
    {
        return dbus_message_new_method_call(kName, path.c_str(), iface, member);
    }

private:
    DBusConnection* m_conn = nullptr;
    std::string m_lastError;
};

bool NameOwned(RawBus& bus)
{
    return dbus_bus_name_has_owner(bus.Get(), kName, nullptr) != FALSE;
}

// The program's thread count once it stopped changing for a while.
long SettledThreads(const Program& program)
{
    long last = program.Threads();
    int same = 0;
    (void)WaitUntil([&] {
        QThread::msleep(100);
        const long now = program.Threads();
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 5;
    }, kWaitMs);
    return last;
}

// A hostile client process.
class Hostile : public CChild
{
public:
    Hostile(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        setEnvironment(env);
        start(kClient, args);
    }
    // SIGKILL, if it still runs (a pid of 0 would hit the whole process group).
    void Kill() const
    {
        if (running() && pid() > 0)
            (void)::kill(static_cast<pid_t>(pid()), SIGKILL);
    }
};

// The program started and serving on the suite's bus, with a client of the test's own.
class HostileProgram : public testing::Test
{
protected:
    void StartProgram(const char* name, const QStringList& args = {}, bool traceEverything = false,
                      const QString& ini = {})
    {
        m_program = std::make_unique<Program>(QLatin1String(name));
        if (traceEverything)
            m_program->TraceEverything();
        if (!ini.isEmpty()) {
            QDir().mkpath(QFileInfo(m_program->Ini()).path());
            QFile file(m_program->Ini());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(ini.toUtf8());
        }
        ASSERT_TRUE(m_program->Start(args));
        ASSERT_TRUE(m_bus.Connected());
        ASSERT_TRUE(WaitUntil([&] { return NameOwned(m_bus); }, kWaitMs)) << qPrintable(m_program->Stderr());
    }
    // The program ends on SIGTERM as a closed window ends it: refused while any client still
    // counts. A killed client's objects go a moment after the bus reports it gone, so the
    // close is asked for again until it ends; one object left counted would refuse it for good.
    void ExpectClosesInOrder()
    {
        const bool ended = WaitUntil([&] {
            m_program->Terminate();
            return m_program->EndsCleanly(500) || !m_program->Running();
        }, kWaitMs);
        ASSERT_TRUE(ended) << qPrintable(m_program->Stderr());
        ASSERT_TRUE(m_program->EndsCleanly(0)) << qPrintable(m_program->Stderr());
        EXPECT_TRUE(m_program->SettingsSaved()) << qPrintable(ReadText(m_program->Ini()));
    }

    std::unique_ptr<Program> m_program;
    RawBus m_bus;
};

// One-shot reads from threads of their own until told to stop; counts what failed.
class OneShotLoad
{
public:
    explicit OneShotLoad(int threads, const QString& address = {})
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, address] {
                RawBus bus(address);
                while (!m_stop.load()) {
                    if (!bus.Connected() || bus.OneShotQuality() < 0)
                        ++m_failed;
                    else
                        ++m_done;
                    if (!bus.Connected())
                        return;
                }
            });
        }
    }
    ~OneShotLoad() { Stop(); }
    OneShotLoad(const OneShotLoad&) = delete;
    OneShotLoad& operator=(const OneShotLoad&) = delete;
    void Stop()
    {
        m_stop = true;
        for (std::thread& t : m_threads) {
            if (t.joinable())
                t.join();
        }
    }
    [[nodiscard]] int Done() const { return m_done.load(); }
    [[nodiscard]] int Failed() const { return m_failed.load(); }

private:
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_done{0}, m_failed{0};
};

} // namespace

// Dozens of clients set up at once, half of them in the packed form, and all their groups
// become active at the same moment, while a writer keeps the values changing and one-shot
// readers come and go; every client gets whole callbacks. Then every one of them is killed.
TEST_F(HostileProgram, ManyClientsFirstCallbacksAtOnceInBothFormsThenAllKilled)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("many"));
    Hostile writer({QStringLiteral("writevqt"), QStringLiteral("64")});
    ASSERT_TRUE(writer.waitLine(QStringLiteral("WRITING"))) << qPrintable(writer.output());
    Hostile standard({QStringLiteral("subscribe"), QStringLiteral("24"), QStringLiteral("20"), QStringLiteral("0")});
    Hostile packed({QStringLiteral("subscribe"), QStringLiteral("24"), QStringLiteral("20"), QStringLiteral("1")});
    // After the processes are started: no fork while threads of this process run.
    OneShotLoad oneShots(4);
    for (Hostile* c : {&standard, &packed}) {
        ASSERT_TRUE(c->waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(c->output());
        EXPECT_EQ(c->lastLine(QStringLiteral("FIRST")), QStringLiteral("FIRST 24"));
        // Callbacks keep coming, each one whole.
        EXPECT_TRUE(c->waitLine(QStringLiteral("CALLBACKS"), kWaitMs)) << qPrintable(c->output());
        EXPECT_EQ(c->countLines(QStringLiteral("FAIL")), 0) << qPrintable(c->output());
    }
    oneShots.Stop();
    EXPECT_GT(oneShots.Done(), 0);
    EXPECT_EQ(oneShots.Failed(), 0);
    for (Hostile* c : {&standard, &packed, &writer})
        c->Kill();
    EXPECT_EQ(m_bus.OneShotQuality(), 0xC0);
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

struct KillRow
{
    const char* name;
    QStringList args;
    const char* ready; // the line after which the client is busy
};

class HostileKills : public HostileProgram, public testing::WithParamInterface<KillRow>
{
};

// A client killed in the middle of what it does: its objects go, the program keeps serving
// the others, and its threads and memory stay bounded over many rounds.
TEST_P(HostileKills, KilledMidwayIsReleasedAndTheOthersAreServed)
{
    const KillRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartProgram(row.name));
    // A client that stays all along; it fails on a callback that is not whole.
    Hostile survivor({QStringLiteral("subscribe"), QStringLiteral("2"), QStringLiteral("8"), QStringLiteral("0")});
    ASSERT_TRUE(survivor.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(survivor.output());

    auto round = [&] {
        Hostile victim(row.args);
        ASSERT_TRUE(victim.waitLine(QLatin1String(row.ready), kWaitMs)) << qPrintable(victim.output());
        // Somewhere in the middle of its calls or callbacks.
        QThread::msleep(QRandomGenerator::global()->bounded(20, 300));
        victim.Kill();
        ASSERT_TRUE(victim.finish());
        ASSERT_EQ(m_bus.OneShotQuality(), 0xC0) << m_bus.LastError();
    };
    // The first round makes the threads a program keeps (its call pools).
    ASSERT_NO_FATAL_FAILURE(round());
    const long threads = SettledThreads(*m_program);
    const long rss = m_program->RssKb();
    constexpr int Rounds = 8;
    for (int i = 0; i < Rounds; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(round());
    }
    // Each server object has a work thread: one left behind shows here.
    EXPECT_TRUE(WaitUntil([&] { return m_program->Threads() <= threads; }, kWaitMs))
        << m_program->Threads() << " threads, " << threads << " after the first round";
#ifndef HOSTILE_SANITIZED
    // Memory that grew with every round would be far beyond this after eight (a sanitizer
    // keeps freed memory back for a while).
    EXPECT_LT(m_program->RssKb(), rss + 256 * 1024) << rss << " kB after the first round";
#else
    (void)rss;
#endif
    EXPECT_TRUE(survivor.running()) << qPrintable(survivor.output());
    EXPECT_EQ(survivor.countLines(QStringLiteral("FAIL")), 0) << qPrintable(survivor.output());
    survivor.Kill();
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HostileKills,
    testing::Values(
        KillRow{"DuringALargeSyncReadReply", {QStringLiteral("bigread"), QStringLiteral("1000")}, "READING"},
        KillRow{"DuringWriteVQT", {QStringLiteral("writevqt"), QStringLiteral("640")}, "WRITING"},
        KillRow{"BetweenAddGroupAndAddItems", {QStringLiteral("halfgroup")}, "GROUP"},
        KillRow{"WithCallbacksInFlight",
                {QStringLiteral("subscribe"), QStringLiteral("6"), QStringLiteral("100"), QStringLiteral("1")},
                "FIRST"},
        KillRow{"FloodingAsyncCallsWithoutReading", {QStringLiteral("asyncflood"), QStringLiteral("100")}, "FLOODING"}),
    [](const testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

// Clients whose groups list the same 128 bytes in the same order (their passes share each
// slot's answers) while a writer gives all the bytes one value per call, by turns through
// WriteVQT and SyncWrite, and another client sends write calls no sane client sends (the same
// byte 40 times, a byte and its bits by turns, a text for a byte, unknown items, a byte
// outside the window, another back-end's item). Every callback shows one write call whole
// and no byte goes back to an older value, in the clients that keep their groups, in those
// that change them midway (items off and on, removed and added, the group off and on,
// removed, the server object released) and in those killed midway; the writer is killed
// mid-call now and then. Threads and memory stay bounded and the program closes in order.
TEST_F(HostileProgram, SharedListsSeeEachWriteCallWholeWhileClientsChangeTheirGroupsAndDie)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("sharing", {}, false,
                                         QStringLiteral("[VirtualPLC]\nProcess=1\nController=2\nStartByte=0\n"
                                                        "NumBytes=200\n")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList bytes;
    for (int b = 0; b < 128; ++b)
        bytes << QStringLiteral("VirtualPLC.EB%1").arg(b);
    env.insert(QStringLiteral("HOSTILE_ITEMS"), bytes.join(u','));
    const QStringList writerArgs{QStringLiteral("rounds"), QStringLiteral("128")};
    auto writer = std::make_unique<Hostile>(writerArgs, env);
    ASSERT_TRUE(writer->waitLine(QStringLiteral("WRITING"), kWaitMs)) << qPrintable(writer->output());
    Hostile steady({QStringLiteral("watch"), QStringLiteral("6"), QStringLiteral("128"), QStringLiteral("0")}, env);
    Hostile changing({QStringLiteral("watch"), QStringLiteral("6"), QStringLiteral("128"), QStringLiteral("1")}, env);
    Hostile messy({QStringLiteral("messwrite")}, env);
    ASSERT_TRUE(steady.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(steady.output());
    ASSERT_TRUE(changing.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(changing.output());
    ASSERT_TRUE(messy.waitLine(QStringLiteral("MESSING"), kWaitMs)) << qPrintable(messy.output());

    auto round = [&](int i) {
        Hostile victim({QStringLiteral("watch"), QStringLiteral("3"), QStringLiteral("128"),
                        QString::number(i % 2)},
                       env);
        ASSERT_TRUE(victim.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(victim.output());
        QThread::msleep(QRandomGenerator::global()->bounded(20, 300));
        victim.Kill();
        ASSERT_TRUE(victim.finish());
        EXPECT_EQ(victim.countLines(QStringLiteral("FAIL")), 0) << qPrintable(victim.output());
        if (i % 2 == 0) { // the writer dies in the middle of a call, a new one goes on
            writer->Kill();
            ASSERT_TRUE(writer->finish());
            EXPECT_EQ(writer->countLines(QStringLiteral("FAIL")), 0) << qPrintable(writer->output());
            writer = std::make_unique<Hostile>(writerArgs, env);
            ASSERT_TRUE(writer->waitLine(QStringLiteral("WRITING"), kWaitMs)) << qPrintable(writer->output());
        }
        ASSERT_EQ(m_bus.OneShotQuality(), 0xC0) << m_bus.LastError();
    };
    // The first round makes the threads a program keeps (its call pools).
    ASSERT_NO_FATAL_FAILURE(round(0));
    const long threads = SettledThreads(*m_program);
    const long rss = m_program->RssKb();
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(round(i));
    }
    // The clients that stayed still get the values as they change.
    for (Hostile* c : {&steady, &changing}) {
        const int shown = c->countLines(QStringLiteral("SEEN"));
        EXPECT_TRUE(WaitUntil([&] { return c->countLines(QStringLiteral("SEEN")) > shown; }, kWaitMs))
            << qPrintable(c->output());
    }
    EXPECT_TRUE(WaitUntil([&] { return m_program->Threads() <= threads; }, kWaitMs))
        << m_program->Threads() << " threads, " << threads << " after the first round";
#ifndef HOSTILE_SANITIZED
    EXPECT_LT(m_program->RssKb(), rss + 256 * 1024) << rss << " kB after the first round";
#else
    (void)rss;
#endif
    for (Hostile* c : {&steady, &changing, &messy, writer.get()}) {
        EXPECT_TRUE(c->stop()) << qPrintable(c->output());
        EXPECT_EQ(c->countLines(QStringLiteral("FAIL")), 0) << qPrintable(c->output());
    }
    EXPECT_EQ(steady.countLines(QStringLiteral("DONE")), 1) << qPrintable(steady.output());
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// Thousands of connections come and go, each leaving while its CreateInstance calls are
// still under way: no server object made for a client already gone stays behind.
TEST_F(HostileProgram, ClientsLeavingWithCreateInstanceUnderWayLeaveNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("churn"));
    const long threads = SettledThreads(*m_program);
    Hostile churn({QStringLiteral("churn"), QStringLiteral("1500")});
    ASSERT_TRUE(churn.finish(kWaitMs * 4)) << qPrintable(churn.output());
    EXPECT_EQ(churn.lastLine(QStringLiteral("DONE")), QStringLiteral("DONE")) << qPrintable(churn.output());
    // Each server object has a work thread: one left behind shows here.
    EXPECT_TRUE(WaitUntil([&] { return m_program->Threads() <= threads; }, kWaitMs))
        << m_program->Threads() << " threads, " << threads << " before";
    EXPECT_EQ(m_bus.OneShotQuality(), 0xC0) << m_bus.LastError();
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// Server objects released, and groups removed, right behind asynchronous reads, refreshes
// and cancels of their own, so the releases meet transactions and callbacks under way.
TEST_F(HostileProgram, ReleasedWithTransactionsAndCallbacksUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("racer"));
    const long threads = SettledThreads(*m_program);
    Hostile racer({QStringLiteral("racer"), QStringLiteral("150")});
    ASSERT_TRUE(racer.finish(kWaitMs * 4)) << qPrintable(racer.output());
    EXPECT_EQ(racer.exitCode(), 0) << qPrintable(racer.output());
    EXPECT_EQ(racer.lastLine(QStringLiteral("RACED")), QStringLiteral("RACED")) << qPrintable(racer.output());
    EXPECT_TRUE(WaitUntil([&] { return m_program->Threads() <= threads; }, kWaitMs))
        << m_program->Threads() << " threads, " << threads << " before";
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// SetCallbackForm flips back and forth while callbacks flow: each one arrives whole, in
// the one form or the other.
TEST_F(HostileProgram, CallbackFormToggledMidStream)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("toggle"));
    Hostile writer({QStringLiteral("writevqt"), QStringLiteral("8")});
    ASSERT_TRUE(writer.waitLine(QStringLiteral("WRITING"))) << qPrintable(writer.output());
    Hostile toggler({QStringLiteral("toggle"), QStringLiteral("50"), QStringLiteral("400")});
    ASSERT_TRUE(toggler.finish(kWaitMs * 2)) << qPrintable(toggler.output());
    EXPECT_EQ(toggler.exitCode(), 0) << qPrintable(toggler.output());
    EXPECT_FALSE(toggler.lastLine(QStringLiteral("TOGGLED")).isEmpty()) << qPrintable(toggler.output());
    writer.Kill();
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// A client that makes server objects until the system has no thread left for their work
// threads hears E_OUTOFMEMORY; the program stays, serves the others, and its count of
// clients stays right (it still closes once that client is gone).
TEST_F(HostileProgram, ServerObjectsBeyondTheThreadsToBeHadAreRefused)
{
#ifdef HOSTILE_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limited address space";
#endif
    m_program = std::make_unique<Program>(QStringLiteral("threads"));
    // Enough for the program; each work thread's stack takes 8 MiB of it.
    m_program->LimitAddressSpace(rlim_t{3} * 1024 * 1024 * 1024);
    ASSERT_TRUE(m_program->Start());
    ASSERT_TRUE(WaitUntil([&] { return NameOwned(m_bus); }, kWaitMs)) << qPrintable(m_program->Stderr());
    {
        RawBus greedy;
        std::string error;
        int made = 0;
        for (; made < 5000 && error.empty(); ++made) {
            if (greedy.CreateInstance().empty())
                error = greedy.Call(RawBus::Method(kClassPath, "opc.da.ClassObject", "CreateInstance"));
        }
        ASSERT_TRUE(m_program->Running()) << qPrintable(m_program->Stderr());
        EXPECT_EQ(error, "opc.da.Error.OutOfMemory") << made << " made; " << greedy.LastError();
        // The others are still served (a one-shot call needs no thread of its own).
        EXPECT_EQ(m_bus.OneShotQuality(), 0xC0) << m_bus.LastError();
    }
    // The greedy client left: every object it had goes, and nothing else is counted.
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// A client sends thousands of AsyncRead calls of 20000 handles before it reads any answer:
// far faster than their callbacks can be made. Beyond a bounded queue the calls answer
// E_OUTOFMEMORY; the queue no longer grows with the client's calls (it took ~0.8 GB per 1000
// of these), and the program goes on serving.
TEST_F(HostileProgram, AsyncCallsFasterThanTheyRunAreRefusedBeyondABoundedQueue)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("asyncburst"));
    const long rss = m_program->RssKb();
#ifndef HOSTILE_SANITIZED
    Hostile burst({QStringLiteral("asyncburst"), QStringLiteral("20000"), QStringLiteral("3000")});
#else
    // Fewer and smaller under a sanitizer, whose checks slow each callback down: still far
    // more than the queue takes.
    Hostile burst({QStringLiteral("asyncburst"), QStringLiteral("5000"), QStringLiteral("600")});
#endif
    ASSERT_TRUE(burst.finish(kWaitMs * 4)) << qPrintable(burst.output());
    ASSERT_EQ(burst.exitCode(), 0) << qPrintable(burst.output());
    const QString answers = burst.lastLine(QStringLiteral("ACCEPTED"));
    EXPECT_GT(answers.section(u' ', 1, 1).toInt(), 0) << qPrintable(answers);
    EXPECT_GT(answers.section(u' ', 3, 3).toInt(), 0) << qPrintable(answers);
#ifndef HOSTILE_SANITIZED
    EXPECT_LT(m_program->RssKb(), rss + 1536 * 1024) << rss << " kB before";
#else
    (void)rss; // a sanitizer keeps freed memory back for a while
#endif
    EXPECT_EQ(m_bus.OneShotQuality(), 0xC0) << m_bus.LastError();
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// The bus daemon dies while clients are busy: the program says so, lets every client go and
// ends in order, saving its settings; it neither hangs nor goes on without its bus.
TEST(HostileBus, DaemonKilledUnderLoadEndsInOrder)
{
    CPrivateBus daemon;
    ASSERT_TRUE(daemon.Start());
    Program program(QStringLiteral("buslost"), daemon.Address());
    ASSERT_TRUE(program.Start());
    RawBus bus(daemon.Address());
    ASSERT_TRUE(bus.Connected());
    ASSERT_TRUE(WaitUntil([&] { return NameOwned(bus); }, kWaitMs)) << qPrintable(program.Stderr());
    const QProcessEnvironment env = daemon.Environment();
    Hostile subscribers({QStringLiteral("subscribe"), QStringLiteral("8"), QStringLiteral("50"), QStringLiteral("1")}, env);
    Hostile writer({QStringLiteral("writevqt"), QStringLiteral("640")}, env);
    Hostile reader({QStringLiteral("bigread"), QStringLiteral("1000")}, env);
    ASSERT_TRUE(subscribers.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(subscribers.output());
    ASSERT_TRUE(writer.waitLine(QStringLiteral("WRITING")));
    ASSERT_TRUE(reader.waitLine(QStringLiteral("READ")));
    {
        OneShotLoad oneShots(4, daemon.Address());
        QThread::msleep(200);
        daemon.Kill();
    }
    EXPECT_TRUE(program.StderrContains(QStringLiteral("the connection to the session bus was lost")))
        << qPrintable(program.Stderr());
    ASSERT_TRUE(program.EndsCleanly()) << qPrintable(program.Stderr());
    EXPECT_FALSE(program.Stderr().contains(QStringLiteral("application(s) are connected"))) << qPrintable(program.Stderr());
    EXPECT_TRUE(program.SettingsSaved());
    for (Hostile* c : {&subscribers, &writer, &reader})
        c->Kill();
}

// SIGTERM while one-shot clients keep the program busy: it ends in order, settings saved.
TEST_F(HostileProgram, SigtermUnderOneShotLoadEndsInOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("sigterm"));
    OneShotLoad oneShots(8);
    ASSERT_TRUE(WaitUntil([&] { return oneShots.Done() > 50; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// Started by the bus (-embedding) for clients that all die at once while busy: the program
// ends by itself once the last of them is let go.
TEST_F(HostileProgram, EmbeddedProgramEndsWhenItsKilledClientsAreLetGo)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("embedding", {QStringLiteral("-embedding")}));
    Hostile subscribers({QStringLiteral("subscribe"), QStringLiteral("8"), QStringLiteral("50"), QStringLiteral("0")});
    Hostile writer({QStringLiteral("writevqt"), QStringLiteral("640")});
    ASSERT_TRUE(subscribers.waitLine(QStringLiteral("READY"), kWaitMs)) << qPrintable(subscribers.output());
    ASSERT_TRUE(writer.waitLine(QStringLiteral("WRITING")));
    subscribers.Kill();
    writer.Kill();
    ASSERT_TRUE(m_program->EndsCleanly()) << qPrintable(m_program->Stderr());
    EXPECT_TRUE(m_program->SettingsSaved());
}

namespace {

// Builders of calls that no sane client sends.
void AppendStrings(DBusMessageIter* it, const std::vector<std::string>& texts)
{
    DBusMessageIter a;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
    for (const std::string& t : texts) {
        const char* p = t.c_str();
        dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &p);
    }
    dbus_message_iter_close_container(it, &a);
}

void AppendU32s(DBusMessageIter* it, const std::vector<dbus_uint32_t>& v)
{
    DBusMessageIter a;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "u", &a);
    const dbus_uint32_t* p = v.data();
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &p, static_cast<int>(v.size()));
    dbus_message_iter_close_container(it, &a);
}

void AppendText(DBusMessageIter* it, const std::string& t)
{
    const char* p = t.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// a(ssbuq) of n items with the given ID.
DBusMessage* AddItemsCall(const std::string& group, size_t n, const std::string& id)
{
    DBusMessage* m = RawBus::Method(group, "opc.da.Group", "AddItems");
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssbuq)", &a);
    for (size_t i = 0; i < n; ++i) {
        const char* path = "";
        const char* p = id.c_str();
        dbus_bool_t active = TRUE;
        dbus_uint32_t handle = static_cast<dbus_uint32_t>(i);
        dbus_uint16_t type = 0;
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &path);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &p);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_BOOLEAN, &active);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &handle);
        dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &type);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    return m;
}

// SyncWrite of one handle; `value` appends what goes inside the (qv)'s variant.
DBusMessage* SyncWriteCall(const std::string& group, dbus_uint32_t handle, dbus_uint16_t vt, const char* signature,
                           const std::function<void(DBusMessageIter*)>& value)
{
    DBusMessage* m = RawBus::Method(group, "opc.da.Group", "SyncWrite");
    DBusMessageIter it, a, s, v;
    dbus_message_iter_init_append(m, &it);
    AppendU32s(&it, {handle});
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(qv)", &a);
    dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &vt);
    dbus_message_iter_open_container(&s, DBUS_TYPE_VARIANT, signature, &v);
    value(&v);
    dbus_message_iter_close_container(&s, &v);
    dbus_message_iter_close_container(&a, &s);
    dbus_message_iter_close_container(&it, &a);
    return m;
}

// A variant inside a variant, `depth` times, around a byte.
void NestedVariant(DBusMessageIter* it, int depth)
{
    if (depth == 0) {
        const unsigned char b = 1;
        dbus_message_iter_append_basic(it, DBUS_TYPE_BYTE, &b);
        return;
    }
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, depth == 1 ? "y" : "v", &v);
    NestedVariant(&v, depth - 1);
    dbus_message_iter_close_container(it, &v);
}

// The first per-item error of an `ai` reply; 1 when there is none.
int FirstItemError(DBusMessage* r)
{
    DBusMessageIter it, a;
    if (!r || !dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return 1;
    dbus_message_iter_recurse(&it, &a);
    if (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INT32)
        return 1;
    dbus_int32_t e = 0;
    dbus_message_iter_get_basic(&a, &e);
    return e;
}

} // namespace

namespace {

// A message written by hand in big-endian byte order, as a client on such a machine sends it.
class BigEndianWriter
{
public:
    void U8(std::uint8_t v) { m_buf.push_back(static_cast<char>(v)); }
    void U16(std::uint16_t v)
    {
        Pad(2);
        U8(static_cast<std::uint8_t>(v >> 8));
        U8(static_cast<std::uint8_t>(v));
    }
    void U32(std::uint32_t v)
    {
        Pad(4);
        for (int shift = 24; shift >= 0; shift -= 8)
            U8(static_cast<std::uint8_t>(v >> shift));
    }
    void Text(const std::string& t) // s or o
    {
        U32(static_cast<std::uint32_t>(t.size()));
        m_buf += t;
        U8(0);
    }
    void Signature(const std::string& t)
    {
        U8(static_cast<std::uint8_t>(t.size()));
        m_buf += t;
        U8(0);
    }
    void Pad(size_t a) { m_buf.resize((m_buf.size() + a - 1) / a * a, '\0'); }
    // Writes the four bytes at `at` again (a length known only later).
    void PutU32(size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_buf[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    }
    [[nodiscard]] size_t Size() const { return m_buf.size(); }
    std::string& Bytes() { return m_buf; }

private:
    std::string m_buf;
};

// SyncWrite(au {handle}, a(qv) {(VT_UI1, <byte value>)}) to the group, big-endian.
DBusMessage* BigEndianSyncWrite(const std::string& group, dbus_uint32_t handle, std::uint8_t value)
{
    BigEndianWriter w;
    w.U8('B');
    w.U8(DBUS_MESSAGE_TYPE_METHOD_CALL);
    w.U8(0);
    w.U8(1);
    w.U32(0); // body length, below
    w.U32(1); // serial, given anew on sending
    w.U32(0); // length of the header fields, below
    const size_t fieldsStart = w.Size();
    const struct
    {
        std::uint8_t code;
        char type;
        std::string value;
    } fields[] = {{1, 'o', group}, {2, 's', "opc.da.Group"}, {3, 's', "SyncWrite"}, {6, 's', kName}, {8, 'g', "aua(qv)"}};
    for (const auto& f : fields) {
        w.Pad(8);
        w.U8(f.code);
        w.Signature(std::string(1, f.type));
        if (f.type == 'g')
            w.Signature(f.value);
        else
            w.Text(f.value);
    }
    w.PutU32(12, static_cast<std::uint32_t>(w.Size() - fieldsStart));
    w.Pad(8);
    const size_t body = w.Size();
    w.U32(4);
    w.U32(handle);
    w.U32(0); // length of a(qv), below
    const size_t arrayLength = w.Size() - 4;
    w.Pad(8);
    const size_t arrayStart = w.Size();
    w.U16(17); // VT_UI1
    w.Signature("y");
    w.U8(value);
    w.PutU32(arrayLength, static_cast<std::uint32_t>(w.Size() - arrayStart));
    w.PutU32(4, static_cast<std::uint32_t>(w.Size() - body));
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* m = dbus_message_demarshal(w.Bytes().data(), static_cast<int>(w.Size()), &err);
    dbus_error_free(&err);
    if (m)
        dbus_message_set_serial(m, 0);
    return m;
}

} // namespace

// A client on a big-endian machine writes a value: it arrives as written (the server reads
// such messages with libdbus, not with its own little-endian reader).
TEST_F(HostileProgram, BigEndianWriteIsReadAsWritten)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("bigendian"));
    const std::string server = m_bus.CreateInstance();
    const std::string group = m_bus.AddGroup(server);
    ASSERT_FALSE(group.empty()) << m_bus.LastError();
    DBusMessage* added = nullptr;
    ASSERT_EQ(m_bus.Call(AddItemsCall(group, 1, "VirtualPLC.EB5"), &added), "") << m_bus.LastError();
    dbus_uint32_t handle = 0;
    {
        DBusMessageIter it, a, s;
        dbus_message_iter_init(added, &it);
        dbus_message_iter_recurse(&it, &a);
        dbus_message_iter_recurse(&a, &s);
        dbus_message_iter_get_basic(&s, &handle);
        Unref(added);
    }
    DBusMessage* write = BigEndianSyncWrite(group, handle, 0x5A);
    ASSERT_NE(write, nullptr);
    ASSERT_EQ(dbus_message_get_signature(write), std::string("aua(qv)"));
    DBusMessage* reply = nullptr;
    ASSERT_EQ(m_bus.Call(write, &reply), "") << m_bus.LastError();
    EXPECT_EQ(FirstItemError(reply), 0);
    Unref(reply);
    // Read back through a one-shot call.
    DBusMessage* m = RawBus::Method(kClassPath, "opc.da.ClassObject", "Read");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    AppendStrings(&it, {"VirtualPLC.EB5"});
    AppendU32s(&it, {0});
    ASSERT_EQ(m_bus.Call(m, &reply), "") << m_bus.LastError();
    DBusMessageIter ri, ra, rs, qv, v;
    dbus_message_iter_init(reply, &ri);
    dbus_message_iter_recurse(&ri, &ra);
    dbus_message_iter_recurse(&ra, &rs);
    dbus_message_iter_recurse(&rs, &qv);
    dbus_message_iter_next(&qv);
    dbus_message_iter_recurse(&qv, &v);
    unsigned char byte = 0;
    ASSERT_EQ(dbus_message_iter_get_arg_type(&v), DBUS_TYPE_BYTE);
    dbus_message_iter_get_basic(&v, &byte);
    EXPECT_EQ(byte, 0x5A);
    Unref(reply);
    ASSERT_EQ(m_bus.Call(RawBus::Method(server, "opc.da.Server", "Release")), "");
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}

// Wrong, odd and oversized calls, and calls on objects that are not the caller's: each one
// is answered (no hang), none changes what a client holds, and the program stays. The trace
// takes every level meanwhile, so the clients' texts pass through it too.
TEST_F(HostileProgram, MalformedAndOversizedCallsAreAnsweredAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram("malformed", {}, true));
    const std::string server = m_bus.CreateInstance();
    ASSERT_FALSE(server.empty()) << m_bus.LastError();
    const std::string group = m_bus.AddGroup(server);
    ASSERT_FALSE(group.empty()) << m_bus.LastError();
    DBusMessage* added = nullptr;
    ASSERT_EQ(m_bus.Call(AddItemsCall(group, 1, "VirtualPLC.EB0"), &added), "") << m_bus.LastError();
    dbus_uint32_t handle = 0;
    {
        DBusMessageIter it, a, s;
        dbus_message_iter_init(added, &it);
        dbus_message_iter_recurse(&it, &a);
        dbus_message_iter_recurse(&a, &s);
        dbus_message_iter_get_basic(&s, &handle);
        Unref(added);
    }
    // The group still answers as it did.
    auto groupIntact = [&] {
        DBusMessage* m = RawBus::Method(group, "opc.da.Group", "SyncRead");
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        const dbus_uint16_t source = 1;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
        AppendU32s(&it, {handle});
        return m_bus.Call(m);
    };
    RawBus other;
    ASSERT_TRUE(other.Connected());
    const std::string serverName = [&] {
        DBusError err;
        dbus_error_init(&err);
        std::string name;
        DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
        const char* n = kName;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
        DBusMessage* r = nullptr;
        if (m_bus.Call(m, &r).empty() && r) {
            const char* owner = nullptr;
            dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
            name = owner ? owner : "";
            Unref(r);
        }
        dbus_error_free(&err);
        return name;
    }();
    ASSERT_FALSE(serverName.empty());

    const std::string format = "%s%n%x%p%s%s%s%n";
    const std::string huge(20 * 1024 * 1024, 'x');
    struct Attack
    {
        const char* label;
        std::function<DBusMessage*()> make;
        std::string expected; // "" a reply, else the error's name; "*" any answer
        bool byOther = false;
        std::function<bool(DBusMessage*)> check = nullptr;
    };
    const std::vector<Attack> attacks = {
        {"AddItems of more than 100000 items", [&] { return AddItemsCall(group, 100001, "VirtualPLC.EB0"); },
         "opc.da.Error.InvalidArg"},
        {"AddItems of 100000 unknown IDs of 400 characters",
         [&] { return AddItemsCall(group, 100000, std::string(400, 'q')); }, ""},
        {"AddItems of format characters", [&] { return AddItemsCall(group, 10, format); }, ""},
        {"Read of 100000 format-character IDs",
         [&] {
             DBusMessage* m = RawBus::Method(kClassPath, "opc.da.ClassObject", "Read");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendStrings(&it, std::vector<std::string>(100000, format));
             AppendU32s(&it, std::vector<dbus_uint32_t>(100000, 0));
             return m;
         },
         ""},
        {"Read of a million item IDs",
         [&] {
             DBusMessage* m = RawBus::Method(kClassPath, "opc.da.ClassObject", "Read");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendStrings(&it, std::vector<std::string>(1000000, "VirtualPLC.EB0"));
             AppendU32s(&it, std::vector<dbus_uint32_t>(1000000, 0));
             return m;
         },
         "opc.da.Error.InvalidArg"},
        {"SyncRead of ten million handles",
         [&] {
             DBusMessage* m = RawBus::Method(group, "opc.da.Group", "SyncRead");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             const dbus_uint16_t source = 2;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
             AppendU32s(&it, std::vector<dbus_uint32_t>(10000000, handle));
             return m;
         },
         "opc.da.Error.InvalidArg"},
        {"SyncRead of 100000 handles of one item from the device",
         [&] {
             DBusMessage* m = RawBus::Method(group, "opc.da.Group", "SyncRead");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             const dbus_uint16_t source = 2;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &source);
             AppendU32s(&it, std::vector<dbus_uint32_t>(100000, handle));
             return m;
         },
         ""},
        {"GetProperties of 100000 IDs times 100000 properties",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "GetProperties");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendStrings(&it, std::vector<std::string>(100000, "VirtualPLC.EB0"));
             const dbus_bool_t values = TRUE;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &values);
             AppendU32s(&it, std::vector<dbus_uint32_t>(100000, 1));
             return m;
         },
         "opc.da.Error.OutOfMemory"},
        {"Browse with every property and 100000 property IDs",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "Browse");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendText(&it, "");
             AppendText(&it, "");
             const dbus_uint32_t max = 0, filter = 1;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &max);
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &filter);
             AppendText(&it, format);
             AppendText(&it, format);
             const dbus_bool_t yes = TRUE;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &yes);
             dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &yes);
             std::vector<dbus_uint32_t> ids(100000);
             for (size_t i = 0; i < ids.size(); ++i)
                 ids[i] = static_cast<dbus_uint32_t>(i);
             AppendU32s(&it, ids);
             return m;
         },
         "*"},
        {"Browse with a continuation point of format characters",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "Browse");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendText(&it, format);
             AppendText(&it, format);
             const dbus_uint32_t max = 0, filter = 1;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &max);
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &filter);
             AppendText(&it, "");
             AppendText(&it, "");
             const dbus_bool_t no = FALSE;
             dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &no);
             dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &no);
             AppendU32s(&it, {});
             return m;
         },
         "*"},
        {"SetClientName of 20 MB",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "SetClientName");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendText(&it, huge);
             return m;
         },
         ""},
        {"AddGroup named with 20 MB of format characters",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "AddGroup");
             std::string name;
             while (name.size() < huge.size())
                 name += format;
             const char* n = name.c_str();
             dbus_bool_t active = FALSE;
             dbus_uint32_t rate = 1000, clientGroup = 2, locale = 0;
             dbus_int32_t bias = 0;
             double deadband = 0;
             dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_BOOLEAN, &active, DBUS_TYPE_UINT32, &rate,
                                      DBUS_TYPE_UINT32, &clientGroup, DBUS_TYPE_INT32, &bias, DBUS_TYPE_DOUBLE,
                                      &deadband, DBUS_TYPE_UINT32, &locale, DBUS_TYPE_INVALID);
             return m;
         },
         ""},
        {"GetGroupByName of 20 MB",
         [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "GetGroupByName");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendText(&it, huge);
             return m;
         },
         "*"},
        {"SyncWrite of a variant nested 60 deep",
         [&] { return SyncWriteCall(group, handle, 17, "v", [](DBusMessageIter* v) { NestedVariant(v, 59); }); },
         "", false, [](DBusMessage* r) { return FirstItemError(r) == static_cast<int>(DISP_E_TYPEMISMATCH); }},
        {"SyncWrite of a variant holding an array of 100000 strings",
         [&] {
             return SyncWriteCall(group, handle, 8, "as", [](DBusMessageIter* v) {
                 AppendStrings(v, std::vector<std::string>(100000, "%n"));
             });
         },
         "", false, [](DBusMessage* r) { return FirstItemError(r) == static_cast<int>(DISP_E_TYPEMISMATCH); }},
        {"SyncWrite of a text of 20 MB as the byte's VARTYPE",
         [&] { return SyncWriteCall(group, handle, 17, "s", [&](DBusMessageIter* v) { AppendText(v, huge); }); },
         "", false, [](DBusMessage* r) { return FirstItemError(r) == static_cast<int>(DISP_E_TYPEMISMATCH); }},
        {"SyncWrite of a VARTYPE that is an array flag",
         [&] {
             return SyncWriteCall(group, handle, 0x2011, "y", [](DBusMessageIter* v) {
                 const unsigned char b = 1;
                 dbus_message_iter_append_basic(v, DBUS_TYPE_BYTE, &b);
             });
         },
         "", false, [](DBusMessage* r) { return FirstItemError(r) == static_cast<int>(DISP_E_BADVARTYPE); }},
        {"SyncWrite with a signature that is not SyncWrite's",
         [&] {
             DBusMessage* m = RawBus::Method(group, "opc.da.Group", "SyncWrite");
             DBusMessageIter it;
             dbus_message_iter_init_append(m, &it);
             AppendU32s(&it, {handle});
             AppendU32s(&it, {handle});
             return m;
         },
         "opc.da.Error.InvalidArg"},
        {"SetCallbackForm 2", [&] {
             DBusMessage* m = RawBus::Method(server, "opc.da.Server", "SetCallbackForm");
             const dbus_uint32_t form = 2;
             dbus_message_append_args(m, DBUS_TYPE_UINT32, &form, DBUS_TYPE_INVALID);
             return m;
         }, "opc.da.Error.InvalidArg"},
        {"SetCallbackForm on a group", [&] {
             DBusMessage* m = RawBus::Method(group, "opc.da.Server", "SetCallbackForm");
             const dbus_uint32_t form = 1;
             dbus_message_append_args(m, DBUS_TYPE_UINT32, &form, DBUS_TYPE_INVALID);
             return m;
         }, DBUS_ERROR_UNKNOWN_INTERFACE},
        {"Properties.GetAll on the server object", [&] {
             DBusMessage* m = RawBus::Method(server, DBUS_INTERFACE_PROPERTIES, "GetAll");
             const char* iface = "opc.da.Server";
             dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
             return m;
         }, "*"},
        {"another client's server object", [&] { return RawBus::Method(server, "opc.da.Server", "GetStatus"); },
         "opc.da.Error.AccessDenied", true},
        {"another client's Release without an interface",
         [&] { return dbus_message_new_method_call(kName, server.c_str(), nullptr, "Release"); },
         "opc.da.Error.AccessDenied", true},
        {"another client's group", [&] { return RawBus::Method(group, "opc.da.Group", "GetState"); },
         "opc.da.Error.AccessDenied", true},
        {"another client's group, SyncWrite",
         [&] {
             return SyncWriteCall(group, handle, 17, "y", [](DBusMessageIter* v) {
                 const unsigned char b = 9;
                 dbus_message_iter_append_basic(v, DBUS_TYPE_BYTE, &b);
             });
         },
         "opc.da.Error.AccessDenied", true},
        {"/server/0", [&] { return RawBus::Method("/server/0", "opc.da.Server", "GetStatus"); },
         DBUS_ERROR_UNKNOWN_OBJECT},
        {"a server number with a leading zero",
         [&] { return RawBus::Method("/server/0" + server.substr(8), "opc.da.Server", "GetStatus"); },
         DBUS_ERROR_UNKNOWN_OBJECT},
        {"a server number beyond 32 bits",
         [&] { return RawBus::Method("/server/4294967297", "opc.da.Server", "GetStatus"); },
         DBUS_ERROR_UNKNOWN_OBJECT},
        {"a group path without its number",
         [&] { return RawBus::Method(server + "/group", "opc.da.Group", "GetState"); }, DBUS_ERROR_UNKNOWN_OBJECT},
        {"below a group", [&] { return RawBus::Method(group + "/group/1", "opc.da.Group", "GetState"); },
         DBUS_ERROR_UNKNOWN_OBJECT},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.label);
        RawBus& bus = a.byOther ? other : m_bus;
        DBusMessage* reply = nullptr;
        const std::string got = bus.Call(a.make(), &reply);
        if (a.expected == "*") {
            EXPECT_NE(got, "timeout");
        } else {
            EXPECT_EQ(got, a.expected) << bus.LastError();
        }
        if (a.check) {
            EXPECT_TRUE(a.check(reply));
        }
        if (reply)
            Unref(reply);
        ASSERT_TRUE(m_program->Running()) << qPrintable(m_program->Stderr());
        EXPECT_EQ(groupIntact(), "") << m_bus.LastError();
    }

    // A client tells the server, as if it were the bus, that the owner left: nothing goes.
    {
        DBusMessage* s = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged");
        dbus_message_set_destination(s, serverName.c_str());
        const std::string owner = m_bus.UniqueName();
        const char* n = owner.c_str();
        const char* empty = "";
        dbus_message_append_args(s, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &empty,
                                 DBUS_TYPE_INVALID);
        ASSERT_TRUE(dbus_connection_send(other.Get(), s, nullptr));
        Unref(s);
        // Signals on the server's interfaces sent to it are not calls either.
        s = dbus_message_new_signal(group.c_str(), "opc.da.Group", "DataChange");
        dbus_message_set_destination(s, serverName.c_str());
        ASSERT_TRUE(dbus_connection_send(other.Get(), s, nullptr));
        Unref(s);
        dbus_connection_flush(other.Get());
        // A round trip of the other client: its signals were handled by then.
        EXPECT_EQ(other.OneShotQuality(), 0xC0);
        EXPECT_EQ(groupIntact(), "") << m_bus.LastError();
    }

    // Released objects answer as unknown.
    {
        const std::string second = m_bus.CreateInstance();
        const std::string secondGroup = m_bus.AddGroup(second);
        ASSERT_EQ(m_bus.Call(RawBus::Method(second, "opc.da.Server", "Release")), "");
        EXPECT_EQ(m_bus.Call(RawBus::Method(second, "opc.da.Server", "Release")), DBUS_ERROR_UNKNOWN_OBJECT);
        EXPECT_EQ(m_bus.Call(RawBus::Method(secondGroup, "opc.da.Group", "GetState")), DBUS_ERROR_UNKNOWN_OBJECT);
    }
    EXPECT_FALSE(m_program->Trace().isEmpty());
    ASSERT_EQ(m_bus.Call(RawBus::Method(server, "opc.da.Server", "Release")), "");
    ASSERT_NO_FATAL_FAILURE(ExpectClosesInOrder());
}
