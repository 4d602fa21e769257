// The real program, started as a user, a registration run or the bus would start it: each
// test runs build/src/app/bexor offscreen on the suite's private session bus, with a home,
// settings folder and registry hive of its own, and looks at what it leaves behind.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include "kit/dbus/dbus_test_support.h"

#include <gtest/gtest.h>

#include "support/private_bus.h"

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>
#include <sys/types.h>

namespace {

const QString kProgram = QStringLiteral(BEXOR_PROGRAM);
const QString kName0 = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kPath0 = QStringLiteral("/MarloSorvanic/Bexor/_2");
constexpr int kWaitMs = 20000;

// The 35 keys of the four back-end sections.
const char* const kSettingsKeys[] = {
    "Process", "Controller", "StartByte", "NumBytes", "StartByteAI", "NumBytesAI", "StartByteAO", "NumBytesAO",
    "ActMode", "UseAnalog1", "UseAnalog2", "UseAnalog3", "UseAnalog4", "INRange1", "INRange2", "INRange3",
    "INRange4", "OUTRange1", "OUTRange2", "OUTRange3", "OUTRange4", "StartByte", "NumBytes", "StartByteAI",
    "NumBytesAI", "StartByteAO", "NumBytesAO", "Version", "StartByte", "NumBytes", "StartByteAI", "NumBytesAI",
    "StartByteAO", "NumBytesAO", "Version"};

bool WaitFor(const std::function<bool()>& pred, int ms = kWaitMs)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

QString ReadText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void WriteText(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

// Section -> key -> value of a settings file; false when a line is neither a section, a
// key=value pair nor blank.
bool ParseIni(const QString& text, QMap<QString, QMap<QString, QString>>& out, QString* badLine = nullptr)
{
    QString section;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            out[section];
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0 || section.isEmpty()) {
            if (badLine)
                *badLine = line;
            return false;
        }
        out[section].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return true;
}

bool NameOwned(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// One home of the program: HOME, settings and data folders, registry hive.
class Home
{
public:
    explicit Home(const QString& name)
    {
        m_root = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("system-") + name);
        QDir(m_root).removeRecursively();
        for (const char* sub : {".config", ".local/share", "registry"})
            QDir().mkpath(m_root + u'/' + QLatin1String(sub));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_root);
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root + QStringLiteral("/.config"));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/.local/share"));
        m_env.insert(QStringLiteral("BEXOR_REGISTRY"), m_root + QStringLiteral("/registry"));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    [[nodiscard]] const QString& Root() const { return m_root; }
    QProcessEnvironment& Env() { return m_env; }
    [[nodiscard]] QString Ini() const { return m_root + QStringLiteral("/.config/Bexor/Bexor.ini"); }
    [[nodiscard]] QString SystemHive() const { return ReadText(m_root + QStringLiteral("/registry/system.reg")); }
    [[nodiscard]] QString UserHive() const { return ReadText(m_root + QStringLiteral("/registry/user.reg")); }
    [[nodiscard]] QString ServiceFile(const QString& busName) const
    {
        return m_root + QStringLiteral("/.local/share/dbus-1/services/") + busName + QStringLiteral(".service");
    }

private:
    QString m_root;
    QProcessEnvironment m_env;
};

// One run of the program.
class Bexor
{
public:
    Bexor(Home& home, const QStringList& args, const QString& program = kProgram)
    {
        m_process.setProcessEnvironment(home.Env());
        m_process.setWorkingDirectory(home.Root());
        m_process.start(program, args);
    }
    ~Bexor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    [[nodiscard]] bool Started() { return m_process.waitForStarted(kWaitMs); }
    // Waits until the program ends; true when it ended by itself with exit code 0.
    [[nodiscard]] bool EndsCleanly(int ms = kWaitMs)
    {
        if (!m_process.waitForFinished(ms))
            return false;
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    [[nodiscard]] bool Running() const { return m_process.state() == QProcess::Running; }
    [[nodiscard]] bool Serving() { return WaitFor([] { return NameOwned(kName0); }); }
    void Terminate() { m_process.terminate(); }
    // Ctrl+C in the terminal.
    void Interrupt() { ::kill(static_cast<pid_t>(m_process.processId()), SIGINT); }
    // Everything the program wrote to stderr so far.
    QString Stderr()
    {
        m_stderr += QString::fromUtf8(m_process.readAllStandardError());
        return m_stderr;
    }
    [[nodiscard]] bool StderrContains(const QString& text)
    {
        return WaitFor([&] { return Stderr().contains(text); });
    }

private:
    QProcess m_process;
    QString m_stderr;
};

// A one-shot call of the class object through gdbus, as the README shows it; stdout.
QString Gdbus(const QString& method, const QStringList& args, const QString& name = kName0,
              const QString& path = kPath0)
{
    QProcess p;
    QStringList all{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), name,
                    QStringLiteral("--object-path"), path, QStringLiteral("--method"),
                    QStringLiteral("opc.da.ClassObject.") + method};
    all += args;
    p.start(QStringLiteral("gdbus"), all);
    if (!p.waitForFinished(kWaitMs))
        return QStringLiteral("timeout");
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

QString ReadEB3(const QString& name = kName0, const QString& path = kPath0)
{
    return Gdbus(QStringLiteral("Read"), {QStringLiteral("['VirtualPLC.EB3']"), QStringLiteral("[uint32 0]")}, name,
                 path);
}

QString WriteEB3(int value)
{
    return Gdbus(QStringLiteral("WriteVQT"),
                 {QStringLiteral("['VirtualPLC.EB3']"),
                  QStringLiteral("[((uint16 17, <byte %1>), false, uint16 0, false, uint64 0)]").arg(value)});
}

// A client that keeps its server object (a connection of its own).
class HeldClient
{
public:
    HeldClient() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, NextName())) {}
    ~HeldClient() { QDBusConnection::disconnectFromBus(m_bus.name()); }

    bool Connect()
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"), QStringLiteral("CreateInstance"));
        const QDBusMessage reply = m_bus.call(m, QDBus::Block, kWaitMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        m_server = reply.arguments().at(0).value<QDBusObjectPath>().path();
        return !m_server.isEmpty();
    }
    bool Release()
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(kName0, m_server, QStringLiteral("opc.da.Server"), QStringLiteral("Release"));
        return m_bus.call(m, QDBus::Block, kWaitMs).type() == QDBusMessage::ReplyMessage;
    }
    // The same calls sent without waiting: a one-shot read of the class object, a new server
    // object, the release of the server object at path.
    QDBusPendingCall OneShotReadAsync(const QString& itemId)
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"), QStringLiteral("Read"));
        m << QStringList{itemId} << QVariant::fromValue(QList<quint32>{0});
        return m_bus.asyncCall(m, kWaitMs);
    }
    QDBusPendingCall ConnectAsync()
    {
        return m_bus.asyncCall(
            QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"), QStringLiteral("CreateInstance")),
            kWaitMs);
    }
    QDBusPendingCall ReleaseAsync(const QString& server)
    {
        return m_bus.asyncCall(
            QDBusMessage::createMethodCall(kName0, server, QStringLiteral("opc.da.Server"), QStringLiteral("Release")),
            kWaitMs);
    }

private:
    static QString NextName()
    {
        static int n = 0;
        return QStringLiteral("held-client-%1").arg(++n);
    }
    QDBusConnection m_bus;
    QString m_server;
};

void ExpectEveryKey(const QString& iniPath)
{
    QMap<QString, QMap<QString, QString>> ini;
    QString bad;
    ASSERT_TRUE(ParseIni(ReadText(iniPath), ini, &bad)) << "bad line: " << bad.toStdString();
    int count = 0;
    for (const char* section : {"VirtualPLC", "Duvalink", "PLCSIM", "CoDeSys"})
        count += static_cast<int>(ini.value(QLatin1String(section)).size());
    EXPECT_EQ(count, static_cast<int>(std::size(kSettingsKeys))) << ReadText(iniPath).toStdString();
    for (const char* key : {"Process", "Controller", "ActMode", "StartByte"})
        EXPECT_TRUE(ini.value(QStringLiteral("VirtualPLC")).contains(QLatin1String(key))) << key;
}

bool Installed(const Home& home)
{
    return home.UserHive().contains(QStringLiteral("\"Installed\"=dword:00000001"));
}

} // namespace

// ---- registration ---------------------------------------------------------------------------

TEST(BexorSystem, RegserverRegistersBothClassesWritesSettingsAndEndsWithoutWindow)
{
    Home home(QStringLiteral("regserver"));
    Bexor run(home, {QStringLiteral("-regserver")});
    ASSERT_TRUE(run.Started());
    // A run that made the main window would keep running until it is closed.
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    EXPECT_FALSE(NameOwned(kName0));

    const QString system = home.SystemHive();
    for (const char* text : {"MarloSorvanic.Bexor.2", "MarloSorvanic.Bexor.1", "Marlo Sorvanic Bexor V4.x",
                             "599F7049-0FB1-4F91-A575-0C60FD81682D", "D86E4EBA-9019-4343-99B6-6FB8A95FBFB7",
                             "LocalServer32"})
        EXPECT_TRUE(system.contains(QLatin1String(text), Qt::CaseInsensitive)) << text;
    for (const char* name : {"MarloSorvanic.Bexor._2", "MarloSorvanic.Bexor._1", "MarloSorvanic.Bexor"}) {
        const QString service = ReadText(home.ServiceFile(QLatin1String(name)));
        EXPECT_TRUE(service.contains(QStringLiteral("Name=") + QLatin1String(name))) << name;
        EXPECT_TRUE(service.contains(kProgram + QStringLiteral(" -embedding"))) << service.toStdString();
    }

    QMap<QString, QMap<QString, QString>> ini;
    ASSERT_TRUE(ParseIni(ReadText(home.Ini()), ini));
    EXPECT_EQ(ini.value(QStringLiteral("Bexor")).value(QStringLiteral("REGDONE")), QStringLiteral("1"));
    ExpectEveryKey(home.Ini());
    EXPECT_TRUE(Installed(home));

    Bexor unreg(home, {QStringLiteral("-unregserver")});
    ASSERT_TRUE(unreg.EndsCleanly()) << unreg.Stderr().toStdString();
    const QString after = home.SystemHive();
    EXPECT_FALSE(after.contains(QStringLiteral("599F7049-0FB1-4F91-A575-0C60FD81682D"), Qt::CaseInsensitive));
    EXPECT_FALSE(after.contains(QStringLiteral("MarloSorvanic.Bexor.1"), Qt::CaseInsensitive));
    for (const char* name : {"MarloSorvanic.Bexor._2", "MarloSorvanic.Bexor._1", "MarloSorvanic.Bexor"})
        EXPECT_FALSE(QFileInfo::exists(home.ServiceFile(QLatin1String(name)))) << name;
}

struct SwitchCase
{
    const char* name;
    QStringList args;
    bool registers;
};

class BexorSwitches : public testing::TestWithParam<SwitchCase>
{
};

// Each of these lines ends the run by itself; whether it registered shows in the hive.
TEST_P(BexorSwitches, RegistrationSwitchesMatchAnywhereWithoutCase)
{
    const SwitchCase& c = GetParam();
    Home home(QStringLiteral("switch-") + QLatin1String(c.name));
    Bexor run(home, c.args);
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    EXPECT_EQ(ReadText(home.ServiceFile(kName0)).isEmpty(), !c.registers);
    EXPECT_EQ(ReadText(home.Ini()).contains(QStringLiteral("REGDONE=1")), c.registers);
    EXPECT_TRUE(Installed(home));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BexorSwitches,
    testing::Values(SwitchCase{"MixedCaseSlash", {QStringLiteral("/RegServer")}, true},
                    SwitchCase{"Capitals", {QStringLiteral("-REGSERVER")}, true},
                    SwitchCase{"InsideAWord", {QStringLiteral("x-regserverx")}, true},
                    SwitchCase{"WithEmbedding", {QStringLiteral("-Embedding"), QStringLiteral("-regserver")}, true},
                    SwitchCase{"Unregserver", {QStringLiteral("-unregserver")}, false},
                    SwitchCase{"SlashUnregserver", {QStringLiteral("/UNREGSERVER")}, false}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// ---- started by the user ------------------------------------------------------------------------

TEST(BexorSystem, ClientReadsAndWritesThenSigtermSavesWellFormedSettings)
{
    Home home(QStringLiteral("user"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();

    EXPECT_TRUE(ReadEB3().contains(QStringLiteral("(uint16 17, <byte 0x00>)"))) << ReadEB3().toStdString();
    EXPECT_TRUE(WriteEB3(42).contains(QStringLiteral("([0],)")));
    const QString read = ReadEB3();
    EXPECT_TRUE(read.contains(QStringLiteral("<byte 0x2a>"))) << read.toStdString();
    EXPECT_TRUE(read.contains(QStringLiteral("uint16 192"))) << read.toStdString();

    // The last one-shot client has gone: a program started by the user keeps running.
    QThread::msleep(300);
    EXPECT_TRUE(run.Running());

    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    EXPECT_FALSE(NameOwned(kName0));
    ExpectEveryKey(home.Ini());
    EXPECT_TRUE(Installed(home));
}

// Without a registration run the registry knows neither class; every bus name is still
// offered, and a version-4 client reaches instance 1 through its own name.
TEST(BexorSystem, UnregisteredRunOwnsAllThreeNamesAndServesInstance1)
{
    Home home(QStringLiteral("unregistered"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    // The names are claimed one after the other: the first one owned does not mean the rest are.
    for (const char* name : {"MarloSorvanic.Bexor._2", "MarloSorvanic.Bexor._1", "MarloSorvanic.Bexor"})
        EXPECT_TRUE(WaitFor([&] { return NameOwned(QLatin1String(name)); })) << name;
    const QString read = ReadEB3(QStringLiteral("MarloSorvanic.Bexor._1"), QStringLiteral("/MarloSorvanic/Bexor/_1"));
    EXPECT_TRUE(read.contains(QStringLiteral("uint16 192"))) << read.toStdString();
    EXPECT_TRUE(run.StderrContains(QStringLiteral("Bexor is switched to the mode of version 4")))
        << run.Stderr().toStdString();
    const QString status = Gdbus(QStringLiteral("GetStatus"), {}, QStringLiteral("MarloSorvanic.Bexor"),
                                 QStringLiteral("/MarloSorvanic/Bexor"));
    EXPECT_TRUE(status.contains(QStringLiteral("uint32 1"))) << status.toStdString();
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
}

// A write the device does not take answers an error for the item; the other items of the
// same call are written.
TEST(BexorSystem, WriteOutsideTheWindowAnswersAnErrorForTheItem)
{
    Home home(QStringLiteral("badwrite"));
    WriteText(home.Ini(), QStringLiteral("[VirtualPLC]\nStartByte=0\nNumBytes=8\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    const QString written = Gdbus(QStringLiteral("WriteVQT"),
                                  {QStringLiteral("['VirtualPLC.EB8', 'VirtualPLC.EB7']"),
                                   QStringLiteral("[((uint16 17, <byte 5>), false, uint16 0, false, uint64 0), "
                                                  "((uint16 17, <byte 6>), false, uint16 0, false, uint64 0)]")});
    // OPC_E_RANGE (0xC004000B) for EB8, S_OK for EB7.
    EXPECT_TRUE(written.contains(QStringLiteral("([-1073479669, 0],)"))) << written.toStdString();
    const QString read = Gdbus(QStringLiteral("Read"), {QStringLiteral("['VirtualPLC.EB7']"), QStringLiteral("[uint32 0]")});
    EXPECT_TRUE(read.contains(QStringLiteral("<byte 0x06>"))) << read.toStdString();
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
}

TEST(BexorSystem, CloseIsRefusedWhileAClientHoldsAServerObject)
{
    Home home(QStringLiteral("refused"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    HeldClient client;
    ASSERT_TRUE(client.Connect());

    // A signal closes the way the close box does: refused with the count.
    run.Terminate();
    EXPECT_TRUE(run.StderrContains(QStringLiteral("1 application(s) are connected to Bexor.")))
        << run.Stderr().toStdString();
    QThread::msleep(300);
    EXPECT_TRUE(run.Running());
    EXPECT_FALSE(QFileInfo::exists(home.Ini()));

    ASSERT_TRUE(client.Release());
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    ExpectEveryKey(home.Ini());
}

// Many clients at once against the program: one-shot reads and clients that connect and leave,
// each on a bus connection of its own with its calls in flight together, beside two clients
// that stay. Afterwards the program counts exactly the two (the close names them), and once
// they are gone it closes. (The calls are sent without threads of the test's own:
// ThreadSanitizer refuses new threads in a process that started children while it had
// threads.)
TEST(BexorSystem, ClientCountIsRightAfterBurstsOfOneShotCallsAndClientsComingAndGoing)
{
    Home home(QStringLiteral("burst"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    HeldClient kept[2];
    for (HeldClient& client : kept)
        ASSERT_TRUE(client.Connect());

    constexpr int kClients = 8;
    constexpr int kRounds = 40;
    HeldClient comers[kClients];
    int failures = 0;
    auto settle = [&](std::vector<QDBusPendingCall>& calls, std::vector<QDBusMessage>* replies) {
        for (QDBusPendingCall& call : calls) {
            call.waitForFinished();
            if (call.isError())
                ++failures;
            if (replies != nullptr)
                replies->push_back(call.reply());
        }
        calls.clear();
    };
    for (int r = 0; r < kRounds; ++r) {
        // Even clients read one-shot, odd ones connect; then the odd ones leave.
        std::vector<QDBusPendingCall> calls;
        for (int c = 0; c < kClients; ++c)
            calls.push_back(c % 2 == 0 ? comers[c].OneShotReadAsync(QStringLiteral("VirtualPLC.EB3"))
                                       : comers[c].ConnectAsync());
        std::vector<QDBusMessage> replies;
        settle(calls, &replies);
        for (int c = 1; c < kClients; c += 2) {
            const QDBusMessage& made = replies[static_cast<size_t>(c)];
            if (made.type() == QDBusMessage::ReplyMessage && !made.arguments().isEmpty())
                calls.push_back(comers[c].ReleaseAsync(made.arguments().at(0).value<QDBusObjectPath>().path()));
        }
        settle(calls, nullptr);
    }
    EXPECT_EQ(failures, 0);

    run.Terminate();
    EXPECT_TRUE(run.StderrContains(QStringLiteral("2 application(s) are connected to Bexor.")))
        << run.Stderr().toStdString();
    QThread::msleep(100);
    EXPECT_TRUE(run.Running());

    for (HeldClient& client : kept)
        ASSERT_TRUE(client.Release());
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
}

TEST(BexorSystem, WithoutAUsableDisplayItRunsOffscreenAndCtrlCClosesIt)
{
    Home home(QStringLiteral("nodisplay"));
    home.Env().remove(QStringLiteral("QT_QPA_PLATFORM"));
    home.Env().insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    EXPECT_TRUE(ReadEB3().contains(QStringLiteral("uint16 192")));
    run.Interrupt();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    ExpectEveryKey(home.Ini());
}

TEST(BexorSystem, StoredVersion4ModeMovesStartAddressWithMessage)
{
    Home home(QStringLiteral("actmode"));
    WriteText(home.Ini(), QStringLiteral("[VirtualPLC]\nActMode=1\nStartByte=0\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    EXPECT_TRUE(run.StderrContains(QStringLiteral("Bexor is switched to the mode of version 4")))
        << run.Stderr().toStdString();
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    QMap<QString, QMap<QString, QString>> ini;
    ASSERT_TRUE(ParseIni(ReadText(home.Ini()), ini));
    EXPECT_EQ(ini.value(QStringLiteral("VirtualPLC")).value(QStringLiteral("ActMode")), QStringLiteral("1"));
    EXPECT_EQ(ini.value(QStringLiteral("VirtualPLC")).value(QStringLiteral("StartByte")), QStringLiteral("1"));
}

TEST(BexorSystem, SettingsLandBesideTheProgramWhenTheDataFolderCannotBeMade)
{
    Home home(QStringLiteral("nodatafolder"));
    // The program's own folder must be writable: a copy of it.
    const QString folder = home.Root() + QStringLiteral("/program");
    QDir().mkpath(folder);
    const QString copy = folder + QStringLiteral("/bexor");
    ASSERT_TRUE(QFile::copy(kProgram, copy));
    // The application-data folder is a file, so no folder can be made below it.
    const QString blocker = home.Root() + QStringLiteral("/not-a-folder");
    WriteText(blocker, QStringLiteral("x"));
    home.Env().insert(QStringLiteral("XDG_CONFIG_HOME"), blocker);

    Bexor run(home, {QStringLiteral("-regserver")}, copy);
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    EXPECT_TRUE(ReadText(folder + QStringLiteral("/Bexor.ini")).contains(QStringLiteral("REGDONE=1")));
    ExpectEveryKey(folder + QStringLiteral("/Bexor.ini"));
}

// The bus daemon dies under a running Bexor that a client uses: it says so on stderr and in
// its trace, lets the client's objects go (no client can reach them) and ends in order,
// saving its settings, so that the bus can start a fresh one.
TEST(BexorSystem, LostBusConnectionEndsInOrderSavingSettings)
{
    Home home(QStringLiteral("buslost"));
    const QString traceFile = home.Root() + QStringLiteral("/bexor-trace.log");
    WriteText(home.Root() + QStringLiteral("/registry/system.reg"),
              QStringLiteral("WINE REGISTRY Version 2\n\n[Software\\\\Marlo\\\\Marlo Sorvanic Bexor]\n\"TraceFile\"=\"") +
                  traceFile + QStringLiteral("\"\n"));
    CPrivateBus bus;
    ASSERT_TRUE(bus.Start());
    home.Env().insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());

    QDBusConnection client = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("bexor-bus-lost"));
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(WaitFor([&] { return client.interface()->isServiceRegistered(kName0).value(); }))
        << run.Stderr().toStdString();
    QDBusMessage create =
        QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"), QStringLiteral("CreateInstance"));
    ASSERT_EQ(client.call(create, QDBus::Block, kWaitMs).type(), QDBusMessage::ReplyMessage);

    bus.Kill();
    EXPECT_TRUE(run.StderrContains(QStringLiteral("the connection to the session bus was lost")))
        << run.Stderr().toStdString();
    // A client still counted would have the close refused.
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    EXPECT_FALSE(run.Stderr().contains(QStringLiteral("application(s) are connected"))) << run.Stderr().toStdString();
    ExpectEveryKey(home.Ini());
    EXPECT_TRUE(ReadText(traceFile).contains(QStringLiteral("the connection to the session bus is lost")))
        << ReadText(traceFile).toStdString();
    client = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bexor-bus-lost"));
}

// The trace settings of the registry are read at start-up (the trace goes to the file they
// name, created anew, at the levels they give) and written back at exit: a value changed in
// the hive while the program runs is replaced by the program's own.
TEST(BexorSystem, TraceSettingsAreReadAtStartAndWrittenAtExit)
{
    Home home(QStringLiteral("tracesettings"));
    const QString traceFile = home.Root() + QStringLiteral("/bexor-trace.log");
    WriteText(traceFile, QStringLiteral("a line of the last run\r\n"));
    const QString hive = home.Root() + QStringLiteral("/registry/system.reg");
    const QString key = QStringLiteral("WINE REGISTRY Version 2\n\n[Software\\\\Marlo\\\\Marlo Sorvanic Bexor]\n");
    WriteText(hive, key + QStringLiteral("\"TraceFile\"=\"") + traceFile +
                        QStringLiteral("\"\n\"TraceInfo\"=dword:ffffffff\n\"TraceFileMaxSize\"=dword:00123456\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    // Info lines of every group reach the file, which no longer holds the last run's line.
    ASSERT_TRUE(WaitFor([&] { return ReadText(traceFile).contains(QStringLiteral("\r\nI ")) ||
                                     ReadText(traceFile).startsWith(QStringLiteral("I ")); }))
        << ReadText(traceFile).toStdString();
    EXPECT_FALSE(ReadText(traceFile).contains(QStringLiteral("a line of the last run")));

    WriteText(hive, key + QStringLiteral("\"TraceFile\"=\"elsewhere\"\n\"TraceInfo\"=dword:00000000\n"));
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    const QString written = home.SystemHive();
    EXPECT_TRUE(written.contains(QStringLiteral("\"TraceInfo\"=dword:ffffffff"))) << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("\"TraceFileMaxSize\"=dword:00123456"))) << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("\"TraceFile\"=\"") + traceFile + QStringLiteral("\"")))
        << written.toStdString();
}

// A folder where the settings file belongs: the exit says so on stderr and in the trace and
// still ends cleanly; the folder stays as it is.
TEST(BexorSystem, SettingsPathThatIsAFolderIsReportedAtTheExit)
{
    Home home(QStringLiteral("inifolder"));
    QDir().mkpath(home.Ini() + QStringLiteral("/inside"));
    const QString traceFile = home.Root() + QStringLiteral("/bexor-trace.log");
    WriteText(home.Root() + QStringLiteral("/registry/system.reg"),
              QStringLiteral("WINE REGISTRY Version 2\n\n[Software\\\\Marlo\\\\Marlo Sorvanic Bexor]\n\"TraceFile\"=\"") +
                  traceFile + QStringLiteral("\"\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    const QString report = QStringLiteral("the settings file ") + home.Ini() +
                           QStringLiteral(" cannot be written (it is a folder, not a file); the settings are not saved");
    EXPECT_TRUE(run.Stderr().contains(report)) << run.Stderr().toStdString();
    EXPECT_TRUE(ReadText(traceFile).contains(report)) << ReadText(traceFile).toStdString();
    EXPECT_TRUE(QFileInfo(home.Ini() + QStringLiteral("/inside")).isDir());
}

// ---- started by COM ----------------------------------------------------------------------------------

TEST(BexorSystem, StartedWithEmbeddingEndsWhenTheLastClientReleases)
{
    Home home(QStringLiteral("embedding"));
    Bexor run(home, {QStringLiteral("-embedding")});
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    HeldClient client;
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(WriteEB3(7).contains(QStringLiteral("([0],)")));
    EXPECT_TRUE(ReadEB3().contains(QStringLiteral("<byte 0x07>")));
    // One-shot calls came and went while the held client stayed: still running.
    QThread::msleep(300);
    ASSERT_TRUE(run.Running());

    ASSERT_TRUE(client.Release());
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
    ExpectEveryKey(home.Ini());
    EXPECT_TRUE(Installed(home));
}

// The bus starts a registered Bexor for a client's call; it ends when the call is done.
// Runs in the suite's own home: the bus reads the service files of that home.
TEST(BexorSystem, BusActivationOfARegisteredNameServesTheCallAndEnds)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    {
        QProcess reg;
        reg.setProcessEnvironment(env);
        reg.start(kProgram, {QStringLiteral("-regserver")});
        ASSERT_TRUE(reg.waitForFinished(kWaitMs));
        ASSERT_EQ(reg.exitCode(), 0);
    }
    const QString ini = QDir(env.value(QStringLiteral("XDG_CONFIG_HOME"))).filePath(QStringLiteral("Bexor/Bexor.ini"));
    QFile::remove(ini);
    ASSERT_FALSE(NameOwned(kName0));

    const QString read = ReadEB3();
    EXPECT_TRUE(read.contains(QStringLiteral("uint16 192"))) << read.toStdString();
    EXPECT_TRUE(WaitFor([] { return !NameOwned(kName0); }));
    EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(ini); }));

    QProcess unreg;
    unreg.start(kProgram, {QStringLiteral("-unregserver")});
    ASSERT_TRUE(unreg.waitForFinished(kWaitMs));
}

// ---- the Duvalink back-end with the stand-in control ----------------------------------------

namespace {

QString ReadItem(const QString& item)
{
    return Gdbus(QStringLiteral("Read"), {QStringLiteral("['%1']").arg(item), QStringLiteral("[uint32 0]")});
}

#ifdef BEXOR_SIM_TOOL
// Runs `bexor-sim register` (or unregister) for the home.
bool RunSimTool(Home& home, const QString& command)
{
    QProcess p;
    p.setProcessEnvironment(home.Env());
    p.start(QStringLiteral(BEXOR_SIM_TOOL), {command});
    return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A client in this process that holds a server object with one group of Duvalink items (each
// item counts as a client of the back-end) on a bus connection of its own.
class DuvalinkClient
{
public:
    DuvalinkClient() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("duvalink-client")))
    {
        RegisterDBusTypes();
    }
    ~DuvalinkClient() { QDBusConnection::disconnectFromBus(m_bus.name()); }

    bool Connect(const QStringList& items)
    {
        QDBusMessage r = DBusCall(m_bus, kName0, kPath0, "opc.da.ClassObject", "CreateInstance");
        if (r.type() != QDBusMessage::ReplyMessage)
            return false;
        const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
        r = DBusCall(m_bus, kName0, server, "opc.da.Server", "AddGroup",
                     {QStringLiteral("io"), false, 1000u, 1u, 0, 0.0, 0u});
        m_group = r.arguments().value(2).value<QDBusObjectPath>().path();
        QList<DBusItemDef> defs;
        for (const QString& id : items) {
            DBusItemDef d;
            d.itemId = id;
            d.clientHandle = static_cast<quint32>(defs.size() + 1);
            defs.append(d);
        }
        r = DBusCall(m_bus, kName0, m_group, "opc.da.Group", "AddItems", {WireList(defs)});
        for (const DBusItemResult& result : ReplyList<DBusItemResult>(r, 0)) {
            if (result.error != S_OK)
                return false;
            m_handles.append(result.serverHandle);
        }
        return m_handles.size() == items.size();
    }
    // Item i read from the device: its value and quality.
    bool Read(int i, Variant& value, quint16& quality)
    {
        const QDBusMessage r = DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncRead",
                                        {Q16(2), WireU32({m_handles.value(i)})});
        const auto values = ReplyList<DBusItemValue>(r, 0);
        if (values.size() != 1 || FAILED(values[0].value.decode(value)))
            return false;
        quality = values[0].quality;
        return true;
    }
    HRESULT Write(int i, const Variant& value)
    {
        QList<DBusVariant> values{DBusVariant(value)};
        const QDBusMessage r = DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncWrite",
                                        {WireU32({m_handles.value(i)}), QVariant::fromValue(values)});
        return ReplyErrors(r).value(0, E_FAIL);
    }

private:
    QDBusConnection m_bus;
    QString m_group;
    QList<quint32> m_handles;
};
#endif

} // namespace

#ifdef BEXOR_SIM_TOOL
TEST(BexorSystem, DuvalinkOutputWrittenByAClientComesBackOnTheInputThroughTheStandIn)
{
    Home home(QStringLiteral("duvalink"));
    ASSERT_TRUE(RunSimTool(home, QStringLiteral("register")));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();

    DuvalinkClient client;
    ASSERT_TRUE(client.Connect({QStringLiteral("Duvalink1.OutputPort1"), QStringLiteral("Duvalink1.InputPort1")}));
    // The first client connects the back-end; its cycle opens the devices.
    Variant value;
    quint16 quality = 0;
    ASSERT_TRUE(WaitFor([&] { return client.Read(0, value, quality) && quality == 0xC0; }))
        << "quality " << quality << run.Stderr().toStdString();
    EXPECT_EQ(client.Write(0, Variant(BYTE{0x5A})), S_OK);
    EXPECT_TRUE(WaitFor([&] { return client.Read(1, value, quality) && quality == 0xC0 && value.llVal() == 0x5A; }))
        << "quality " << quality << " value " << value.llVal();
    EXPECT_TRUE(client.Read(0, value, quality));
    EXPECT_EQ(value.llVal(), 0x5A);
    // The default settings file the stand-in wrote: one Analog/Digital Vex on COM3.
    const QString settings = ReadText(home.Root() + QStringLiteral("/.config/bexor/duvalink-sim.ini"));
    EXPECT_TRUE(settings.contains(QStringLiteral("ComPort=3"))) << settings.toStdString();
    EXPECT_TRUE(settings.contains(QStringLiteral("Model=3"))) << settings.toStdString();
}
#endif

TEST(BexorSystem, WithoutTheStandInTheDuvalinkItemsAnswerNotConnected)
{
    Home home(QStringLiteral("duvalink-none"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    const QString read = ReadItem(QStringLiteral("Duvalink1.InputPort1"));
    EXPECT_TRUE(read.contains(QStringLiteral("uint16 8,"))) << read.toStdString();
    run.Terminate();
    ASSERT_TRUE(run.EndsCleanly()) << run.Stderr().toStdString();
}

// ---- subscriptions ---------------------------------------------------------------------------

namespace {

// A client on a bus connection of its own with one group of items.
class GroupClient
{
public:
    explicit GroupClient(const QString& name)
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)), m_log(m_bus)
    {
        RegisterDBusTypes();
    }
    ~GroupClient() { QDBusConnection::disconnectFromBus(m_bus.name()); }

    bool Connect(bool active, quint32 rate, const QStringList& items)
    {
        QDBusMessage r = DBusCall(m_bus, kName0, kPath0, "opc.da.ClassObject", "CreateInstance");
        if (r.type() != QDBusMessage::ReplyMessage)
            return false;
        const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
        r = DBusCall(m_bus, kName0, server, "opc.da.Server", "AddGroup",
                     {QStringLiteral("g"), active, rate, 1u, 0, 0.0, 0u});
        m_group = r.arguments().value(2).value<QDBusObjectPath>().path();
        QList<DBusItemDef> defs;
        for (const QString& id : items) {
            DBusItemDef d;
            d.itemId = id;
            d.clientHandle = static_cast<quint32>(defs.size());
            defs.append(d);
        }
        r = DBusCall(m_bus, kName0, m_group, "opc.da.Group", "AddItems", {WireList(defs)});
        m_handles.clear();
        for (const DBusItemResult& result : ReplyList<DBusItemResult>(r, 0)) {
            if (result.error != S_OK)
                return false;
            m_handles.append(result.serverHandle);
        }
        return m_handles.size() == items.size();
    }
    HRESULT Write(const QList<Variant>& values)
    {
        QList<DBusVariant> wire;
        for (const Variant& v : values)
            wire.append(DBusVariant(v));
        const QDBusMessage r =
            DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncWrite", {WireU32(m_handles), QVariant::fromValue(wire)});
        for (qint32 e : ReplyErrors(r))
            if (e != S_OK)
                return e;
        return ReplyResult(r);
    }
    // Every item read from the group's cache.
    QList<DBusItemValue> CacheRead()
    {
        const QDBusMessage r =
            DBusCall(m_bus, kName0, m_group, "opc.da.Group", "SyncRead", {Q16(1), WireU32(m_handles)}); // 1: cache
        return ReplyList<DBusItemValue>(r, 0);
    }
    // The items of each DataChange that came since the last call, one list per update.
    QList<QList<DBusItemState>> Updates()
    {
        QList<QList<DBusItemState>> out;
        for (const QDBusMessage& m : m_log.take(QStringLiteral("DataChange")))
            out.append(ReplyList<DBusItemState>(m, 4));
        return out;
    }
    // The items of every DataChange that came since the last call, in order.
    QList<DBusItemState> Changes()
    {
        QList<DBusItemState> out;
        for (const QDBusMessage& m : m_log.take(QStringLiteral("DataChange")))
            out += ReplyList<DBusItemState>(m, 4);
        return out;
    }

private:
    QDBusConnection m_bus;
    CSignalLog m_log;
    QString m_group;
    QList<quint32> m_handles;
};

} // namespace

TEST(BexorSystem, SubscriberOfVirtualControllerItemsSeesEveryValueAnotherClientWrites)
{
    Home home(QStringLiteral("subscription"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    // The writer writes the byte; the subscriber also watches two of its bits, tags of their
    // own that only the Virtual Controller's image ties to the byte.
    GroupClient subscriber(QStringLiteral("subscriber"));
    ASSERT_TRUE(subscriber.Connect(true, 10,
                                   {QStringLiteral("VirtualPLC.EB3"), QStringLiteral("VirtualPLC.Bits.EB3Bit00"),
                                    QStringLiteral("VirtualPLC.Bits.EB3Bit07"),
                                    QStringLiteral("VirtualPLC.Analog.ANIN1"), QStringLiteral("VirtualPLC.AB3")}));
    GroupClient writer(QStringLiteral("writer"));
    ASSERT_TRUE(
        writer.Connect(false, 1000, {QStringLiteral("VirtualPLC.EB3"), QStringLiteral("VirtualPLC.Analog.ANIN1")}));

    // The latest state per client handle.
    std::map<quint32, DBusItemState> latest;
    auto is = [&](quint32 handle, const Variant& expected) {
        Variant v;
        return latest.count(handle) != 0 && SUCCEEDED(latest[handle].value.decode(v)) && v == expected;
    };
    auto seen = [&](BYTE byte, SHORT analog) {
        for (const DBusItemState& s : subscriber.Changes())
            latest[s.clientHandle] = s;
        return is(0, Variant(byte)) && is(1, Variant((byte & 0x01) != 0)) && is(2, Variant((byte & 0x80) != 0)) &&
               is(3, Variant(analog)) && is(4, Variant(BYTE{0}));
    };
    ASSERT_TRUE(WaitFor([&] { return seen(0, 0); })) << "the first update";
    quint64 stamp = latest[1].timeStamp;
    // Each written value reaches the subscriber before the next is written, so none of them
    // falls into the update period of another; the output byte never changes.
    for (int k = 1; k <= 24; ++k) {
        const BYTE byte = static_cast<BYTE>(k * 37);
        const SHORT analog = static_cast<SHORT>(-k * 1000);
        ASSERT_EQ(writer.Write({Variant(byte), Variant(analog)}), S_OK);
        ASSERT_TRUE(WaitFor([&] { return seen(byte, analog); })) << "write " << k;
        EXPECT_EQ(latest[0].quality, 0xC0);
        EXPECT_GE(latest[0].timeStamp, stamp) << "write " << k;
        stamp = latest[0].timeStamp;
    }
}

TEST(BexorSystem, PolledItemsThatStayTheSameShowTheTimeOfTheLatestPassInTheCache)
{
    Home home(QStringLiteral("quiet-poll"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    // Input items only: with the default settings an output item is read at every pass.
    GroupClient poller(QStringLiteral("poller"));
    const QStringList items{QStringLiteral("VirtualPLC.EB5"), QStringLiteral("VirtualPLC.Bits.EB5Bit03"),
                            QStringLiteral("VirtualPLC.Analog.ANIN2"), QStringLiteral("VirtualPLC.EB6")};
    ASSERT_TRUE(poller.Connect(true, 10, items));
    GroupClient writer(QStringLiteral("writer"));
    ASSERT_TRUE(writer.Connect(false, 1000, {QStringLiteral("VirtualPLC.EB5")}));
    std::map<quint32, DBusItemState> latest;
    auto take = [&] {
        for (const DBusItemState& s : poller.Changes())
            latest[s.clientHandle] = s;
    };
    ASSERT_TRUE(WaitFor([&] {
        take();
        return latest.size() == static_cast<size_t>(items.size());
    })) << "the first update";
    // Nothing changes: no update, yet every read from the cache gives the values and qualities
    // as they were, with a time stamp that moves on with the group's passes.
    quint64 last = 0;
    for (const auto& [h, s] : latest)
        last = std::max(last, s.timeStamp);
    for (int k = 0; k < 5; ++k) {
        QList<DBusItemValue> values;
        ASSERT_TRUE(WaitFor([&] {
            values = poller.CacheRead();
            if (values.size() != items.size())
                return false;
            for (const DBusItemValue& v : values)
                if (v.timeStamp <= last)
                    return false;
            return true;
        })) << "read " << k;
        for (int i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].quality, latest[static_cast<quint32>(i)].quality) << i;
            Variant now, sent;
            ASSERT_TRUE(SUCCEEDED(values[i].value.decode(now)));
            ASSERT_TRUE(SUCCEEDED(latest[static_cast<quint32>(i)].value.decode(sent)));
            EXPECT_TRUE(now == sent) << i;
        }
        for (const DBusItemValue& v : values)
            last = std::max(last, v.timeStamp);
    }
    take();
    for (const auto& [h, s] : latest)
        EXPECT_LT(s.timeStamp, last) << "no update while nothing changed: " << h;
    // A change after those passes is reported at once, with a later time stamp, and only for
    // the items it changed.
    ASSERT_EQ(writer.Write({Variant(BYTE{0x08})}), S_OK);
    QList<DBusItemState> changes;
    ASSERT_TRUE(WaitFor([&] {
        changes += poller.Changes();
        return changes.size() >= 2;
    }));
    std::set<quint32> changed;
    for (const DBusItemState& s : changes) {
        changed.insert(s.clientHandle);
        EXPECT_GT(s.timeStamp, last) << s.clientHandle;
    }
    EXPECT_EQ(changed, (std::set<quint32>{0, 1}));
}

namespace {

// The first count input bytes of the Virtual Controller, each followed by its bits 0 and 7
// (items), and the bytes alone (bytes).
void BytesWithEdgeBits(int count, QStringList& items, QStringList& bytes)
{
    for (int b = 0; b < count; ++b) {
        const QString eb = QStringLiteral("EB%1").arg(b);
        bytes << QStringLiteral("VirtualPLC.") + eb;
        items << QStringLiteral("VirtualPLC.") + eb << QStringLiteral("VirtualPLC.Bits.%1Bit00").arg(eb)
              << QStringLiteral("VirtualPLC.Bits.%1Bit07").arg(eb);
    }
}

} // namespace

TEST(BexorSystem, ClientsPollingTheSameLongListEachSeeEveryWrittenValueWhileOneOfThemGoes)
{
    // Three clients poll the same 120 items in the same order (their passes share the answers
    // of each slot), a fourth polls them in the reverse order; another client writes the bytes.
    Home home(QStringLiteral("shared-lists"));
    QDir().mkpath(home.Root() + QStringLiteral("/.config/Bexor"));
    WriteText(home.Ini(), QStringLiteral("[VirtualPLC]\nProcess=1\nController=2\nStartByte=0\nNumBytes=256\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    constexpr int BYTES = 40;
    QStringList items, bytes;
    BytesWithEdgeBits(BYTES, items, bytes);
    QStringList reversed(items.rbegin(), items.rend());
    std::vector<std::unique_ptr<GroupClient>> clients;
    for (int k = 0; k < 4; ++k) {
        clients.push_back(std::make_unique<GroupClient>(QStringLiteral("poller%1").arg(k)));
        ASSERT_TRUE(clients.back()->Connect(true, 10, k == 3 ? reversed : items)) << k;
    }
    GroupClient writer(QStringLiteral("writer"));
    ASSERT_TRUE(writer.Connect(false, 1000, bytes));
    // The latest value per client and item (the client handle is the place in its list).
    std::vector<std::map<quint32, Variant>> latest(clients.size());
    auto expected = [&](int k, quint32 handle, int round) {
        const int place = k == 3 ? static_cast<int>(items.size()) - 1 - static_cast<int>(handle) : static_cast<int>(handle);
        const BYTE byte = static_cast<BYTE>(round * 29 + place / 3);
        switch (place % 3) {
        case 0: return Variant(byte);
        case 1: return Variant((byte & 0x01) != 0);
        default: return Variant((byte & 0x80) != 0);
        }
    };
    auto allSeen = [&](int round) {
        for (size_t k = 0; k < clients.size(); ++k) {
            if (!clients[k])
                continue;
            for (const DBusItemState& s : clients[k]->Changes()) {
                Variant v;
                if (SUCCEEDED(s.value.decode(v)) && s.quality == 0xC0)
                    latest[k][s.clientHandle] = v;
            }
            for (quint32 h = 0; h < static_cast<quint32>(items.size()); ++h)
                if (latest[k].count(h) == 0 || !(latest[k][h] == expected(static_cast<int>(k), h, round)))
                    return false;
        }
        return true;
    };
    for (int round = 1; round <= 8; ++round) {
        if (round == 4)
            clients[1].reset(); // its passes stop sharing; the others go on
        QList<Variant> values;
        for (int b = 0; b < BYTES; ++b)
            values.append(Variant(static_cast<BYTE>(round * 29 + b)));
        ASSERT_EQ(writer.Write(values), S_OK);
        ASSERT_TRUE(WaitFor([&] { return allSeen(round); })) << "round " << round;
    }
    EXPECT_TRUE(run.Running());
}

TEST(BexorSystem, EveryUpdateOfPollingClientsShowsEachWriteCallWholeOrNotAtAll)
{
    // Two clients poll 40 bytes and two bits of each at 10 ms while a third writes all the
    // bytes in one call, round after round, faster than the updates come.
    Home home(QStringLiteral("whole-calls"));
    QDir().mkpath(home.Root() + QStringLiteral("/.config/Bexor"));
    WriteText(home.Ini(), QStringLiteral("[VirtualPLC]\nProcess=1\nController=2\nStartByte=0\nNumBytes=256\n"));
    Bexor run(home, {});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Serving()) << run.Stderr().toStdString();
    constexpr int BYTES = 40;
    QStringList items, bytes;
    BytesWithEdgeBits(BYTES, items, bytes);
    std::vector<std::unique_ptr<GroupClient>> clients;
    for (int k = 0; k < 2; ++k) {
        clients.push_back(std::make_unique<GroupClient>(QStringLiteral("poller%1").arg(k)));
        ASSERT_TRUE(clients.back()->Connect(true, 10, items)) << k;
    }
    GroupClient writer(QStringLiteral("writer"));
    ASSERT_TRUE(writer.Connect(false, 1000, bytes));

    // Each client's view, update by update: every byte the same (one call's), every bit its
    // byte's. Byte values of a round: round * 37 (mod 256), so the bits flip now and then.
    std::vector<std::map<quint32, Variant>> view(clients.size());
    std::vector<int> updates(clients.size(), 0);
    QString mixed;
    auto take = [&] {
        for (size_t k = 0; k < clients.size(); ++k) {
            for (const QList<DBusItemState>& update : clients[k]->Updates()) {
                ++updates[k];
                for (const DBusItemState& s : update) {
                    Variant v;
                    if (SUCCEEDED(s.value.decode(v)))
                        view[k][s.clientHandle] = v;
                }
                if (view[k].count(0) == 0)
                    continue;
                const Variant byte0 = view[k][0];
                for (quint32 h = 0; h < static_cast<quint32>(items.size()) && mixed.isEmpty(); ++h) {
                    const quint32 byteHandle = h - h % 3;
                    if (view[k].count(h) == 0 || view[k].count(byteHandle) == 0)
                        continue;
                    const Variant& byte = view[k][byteHandle];
                    const Variant& v = view[k][h];
                    bool same = true;
                    switch (h % 3) {
                    case 0: same = v == byte0; break;
                    case 1: same = v == Variant((byte.ulVal() & 0x01) != 0); break;
                    default: same = v == Variant((byte.ulVal() & 0x80) != 0); break;
                    }
                    if (!same)
                        mixed = QStringLiteral("client %1, update %2 of %3 items: %4 %5, %6 %7")
                                    .arg(k)
                                    .arg(updates[k])
                                    .arg(update.size())
                                    .arg(items[0])
                                    .arg(byte0.ulVal())
                                    .arg(items[h])
                                    .arg(v.ulVal());
                }
            }
        }
    };
    constexpr int ROUNDS = 300;
    for (int round = 1; round <= ROUNDS; ++round) {
        QList<Variant> values;
        for (int b = 0; b < BYTES; ++b)
            values.append(Variant(static_cast<BYTE>(round * 37)));
        ASSERT_EQ(writer.Write(values), S_OK);
        QCoreApplication::processEvents();
        take();
    }
    // The last round reaches both clients whole.
    const Variant last(static_cast<BYTE>(ROUNDS * 37));
    ASSERT_TRUE(WaitFor([&] {
        take();
        for (const auto& v : view)
            for (quint32 h = 0; h < static_cast<quint32>(items.size()); h += 3)
                if (v.count(h) == 0 || !(v.at(h) == last))
                    return false;
        return true;
    }));
    EXPECT_TRUE(mixed.isEmpty()) << mixed.toStdString();
    for (int n : updates)
        EXPECT_GT(n, 1);
    EXPECT_TRUE(run.Running());
}
