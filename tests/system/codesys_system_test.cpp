// The real program with the simulated CoDeSys runtime: bexor runs offscreen on the suite's
// session bus, the runtime listens on its fixed port (the suite has a network namespace of its
// own), and a D-Bus client writes CoDeSys.EB0 and reads CoDeSys.AB0 back through the
// runtime's scan program. Killing and restarting the runtime reconnects the back-end.
#include "kit/dbus/dbus_types.h"
#include "kit/opcerror.h"
#include "../kit/dbus/dbus_test_support.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral(BEXOR_PROGRAM);
const QString kRuntime = QStringLiteral(CODESYS_RUNTIME);
const QString kName0 = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kPath0 = QStringLiteral("/MarloSorvanic/Bexor/_2");

// Ties a child process to the lifetime of its object: the constructor starts it and the destructor
// kills it, so an ASSERT that leaves the test early leaves no process behind.
class CProcess
{
public:
    CProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env, const QString& dir)
    {
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(dir);
        m_process.start(program, args);
    }
    ~CProcess() { Kill(); }
    void Kill()
    {
        // The test kills the runtime itself and the destructor comes here again; the state check
        // makes the second call do nothing.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            // Waiting, for at most 5 seconds, lets the old process go and free its port before a
            // new one is started.
            m_process.waitForFinished(5000);
        }
    }
    // Asks for a clean end and is true only if the process exits within 20 seconds, without a
    // crash and with code 0. After a timeout it still runs, and the destructor kills it.
    bool Terminate()
    {
        m_process.terminate();
        return m_process.waitForFinished(20000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }
    bool StdoutContains(const QString& text)
    {
        // A line can arrive in pieces, so each poll appends what is new and searches the whole
        // text collected so far.
        return WaitUntil([&] {
            m_stdout += QString::fromUtf8(m_process.readAllStandardOutput());
            return m_stdout.contains(text);
        });
    }
    QString Stderr()
    {
        m_stderr += QString::fromUtf8(m_process.readAllStandardError());
        return m_stderr;
    }

private:
    QProcess m_process;
    QString m_stdout;
    QString m_stderr;
};

// One row of the test: version and runtimeArgs belong together, as 3 goes with --v3, so that both
// sides use the same generation.
struct Generation
{
    const char* name;
    int version; // the settings file's "Version"
    QStringList runtimeArgs;
};

class CodesysSystem : public testing::TestWithParam<Generation>
{
protected:
    void SetUp() override
    {
        RegisterDBusTypes();
        // Each row has a home of its own, such as codesys-V23 under the suite's HOME, emptied
        // first so that settings from an earlier run do not count.
        m_root = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("codesys-") + QLatin1String(GetParam().name));
        QDir(m_root).removeRecursively();
        for (const char* sub : {".config/Bexor", ".local/share", "registry"})
            QDir().mkpath(m_root + u'/' + QLatin1String(sub));
        QFile ini(m_root + QStringLiteral("/.config/Bexor/Bexor.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[CoDeSys]\nVersion=%1\n").arg(GetParam().version).toUtf8());
        ini.close();
        // Copying the suite's environment hands its session bus address on to the child processes;
        // the entries below replace the paths.
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_root);
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("BEXOR_REGISTRY"), m_root + QStringLiteral("/registry"));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    // Returns once the runtime has reported that it listens. A timeout is recorded as a failure,
    // but the process is still returned, because ASSERT cannot be used in a function with a return
    // value.
    std::unique_ptr<CProcess> StartRuntime()
    {
        auto runtime = std::make_unique<CProcess>(kRuntime, QStringList{QStringLiteral("codesys")} + GetParam().runtimeArgs,
                                                  m_env, m_root);
        EXPECT_TRUE(runtime->StdoutContains(QStringLiteral("listening on")));
        return runtime;
    }

    QString m_root;
    QProcessEnvironment m_env;
};

// A client with its own connection, one group and the two items.
class CClient
{
public:
    CClient() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("codesys-client"))) {}
    ~CClient() { QDBusConnection::disconnectFromBus(m_bus.name()); }

    // Each call uses the object path that the call before it returned: server, then group, then
    // items. value() gives an empty path when an argument is missing, so a failed step shows in
    // the AddItems results.
    bool Open()
    {
        QDBusMessage r = DBusCall(m_bus, kName0, kPath0, "opc.da.ClassObject", "CreateInstance");
        m_server = r.arguments().value(0).value<QDBusObjectPath>().path();
        r = DBusCall(m_bus, kName0, m_server, "opc.da.Server", "AddGroup",
                     {QStringLiteral("g"), true, 100u, 1u, 0, 0.0, 0u});
        m_group = r.arguments().value(2).value<QDBusObjectPath>().path();
        DBusItemDef eb0, ab0;
        eb0.itemId = QStringLiteral("CoDeSys.EB0");
        eb0.clientHandle = 1;
        ab0.itemId = QStringLiteral("CoDeSys.AB0");
        ab0.clientHandle = 2;
        r = DBusCall(m_bus, kName0, m_group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({eb0, ab0})});
        const auto results = ReplyList<DBusItemResult>(r, 0);
        if (results.size() != 2 || results[0].error != S_OK || results[1].error != S_OK)
            return false;
        m_eb0 = results[0].serverHandle;
        m_ab0 = results[1].serverHandle;
        return true;
    }
    // The reply is dropped: a write may fail while the runtime is away, and RoundTrip judges by
    // what it reads back.
    void WriteEB0(quint8 value)
    {
        const QList<DBusVariant> values{DBusVariant(Variant(static_cast<BYTE>(value)))};
        (void)DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncWrite", {WireU32({m_eb0}), QVariant::fromValue(values)});
    }
    // AB0 from the device: its value and quality.
    bool ReadAB0(quint8& value, quint16& quality)
    {
        const QDBusMessage r =
            DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32({m_ab0})});
        const auto values = ReplyList<DBusItemValue>(r, 0);
        if (values.size() != 1)
            return false;
        Variant v;
        if (FAILED(values[0].value.decode(v)))
            return false;
        value = v.bVal();
        quality = values[0].quality;
        return true;
    }
    // Writes until the scan program's copy reads back good.
    bool RoundTrip(quint8 value)
    {
        // The write is repeated in each poll, because one made before the back-end is connected
        // may never reach the runtime.
        return WaitUntil([&] {
            WriteEB0(value);
            quint8 read = 0;
            quint16 quality = 0;
            return ReadAB0(read, quality) && quality == OPC_QUALITY_GOOD && read == value;
        });
    }
    bool Release() { return DBusCall(m_bus, kName0, m_server, "opc.da.Server", "Release").type() == QDBusMessage::ReplyMessage; }

private:
    QDBusConnection m_bus;
    QString m_server;
    QString m_group;
    quint32 m_eb0 = 0;
    quint32 m_ab0 = 0;
};

} // namespace

TEST_P(CodesysSystem, ClientWritesEB0ReadsAB0AndARestartedRuntimeReconnects)
{
    std::unique_ptr<CProcess> runtime = StartRuntime();
    CProcess bexor(kProgram, {}, m_env, m_root);
    ASSERT_TRUE(WaitUntil([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kName0).value(); }))
        << bexor.Stderr().toStdString();

    CClient client;
    ASSERT_TRUE(client.Open());
    EXPECT_TRUE(client.RoundTrip(42)) << bexor.Stderr().toStdString();

    // The runtime dies: the output is no longer good.
    runtime->Kill();
    // ReadAB0 must succeed as well: a call that fails does not count as lost quality, only an
    // answer with a quality other than good.
    EXPECT_TRUE(WaitUntil([&] {
        quint8 v = 0;
        quint16 q = OPC_QUALITY_GOOD;
        return client.ReadAB0(v, q) && q != OPC_QUALITY_GOOD;
    }));

    // A new runtime on the same port: the library finds it again by itself.
    runtime = StartRuntime();
    // 7 differs from the 42 written earlier, so a value kept from before the restart cannot pass.
    EXPECT_TRUE(client.RoundTrip(7)) << bexor.Stderr().toStdString();

    EXPECT_TRUE(client.Release());
    EXPECT_TRUE(bexor.Terminate()) << bexor.Stderr().toStdString();
    QFile ini(m_root + QStringLiteral("/.config/Bexor/Bexor.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // Read after the program has ended, so anything it writes to its settings on the way out is
    // covered: the version must still be there, Version=3 for V3.
    EXPECT_TRUE(QString::fromUtf8(ini.readAll()).contains(QStringLiteral("Version=%1").arg(GetParam().version)));
}

INSTANTIATE_TEST_SUITE_P(Generations, CodesysSystem,
                         testing::Values(Generation{"V23", 2, {}}, Generation{"V3", 3, {QStringLiteral("--v3")}}),
                         [](const testing::TestParamInfo<Generation>& info) { return std::string(info.param.name); });
