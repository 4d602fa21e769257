// The S7-PLCSIM back-end end to end: the real program offscreen on the suite's session bus,
// the PLCSIM Advanced runtime stand-in registered, a real simulator process, and a client in
// this process that writes an input and reads it back as the simulator's output; the
// simulator is killed midway and a new one started.
#include "kit/dbus/dbus_test_support.h"
#include "plcsim/adv_test_util.h"
#include "plcsim/sim_process.h"

#include "kit/opcerror.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const QString kName0 = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kPath0 = QStringLiteral("/MarloSorvanic/Bexor/_2");

class PlcsimSystem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterDBusTypes();
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("plcsim-client")));
        ASSERT_TRUE(m_bus->isConnected());
    }
    void TearDown() override
    {
        if (m_bexor.state() != QProcess::NotRunning) {
            m_bexor.kill();
            m_bexor.waitForFinished(5000);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("plcsim-client"));
        plcsim_test::SetRuntimePath(nullptr);
    }

    void StartBexor()
    {
        m_bexor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_bexor.start(QStringLiteral(BEXOR_PROGRAM), {});
        ASSERT_TRUE(m_bexor.waitForStarted(TEST_CALL_TIMEOUT_MS));
        ASSERT_TRUE(WaitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(kName0).value();
        }));
    }
    QDBusMessage Call(const QString& path, const char* iface, const char* method, const QVariantList& args = {})
    {
        return DBusCall(*m_bus, kName0, path, iface, method, args);
    }
    // A server object with a group holding EB0 and AB0 of the back-end: two clients of it.
    void AddItems()
    {
        QDBusMessage r = Call(kPath0, "opc.da.ClassObject", "CreateInstance");
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        m_server = r.arguments().at(0).value<QDBusObjectPath>().path();
        r = Call(m_server, "opc.da.Server", "AddGroup", {QStringLiteral("plcsim"), false, 100u, 1u, 0, 0.0, 0u});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        m_group = r.arguments().at(2).value<QDBusObjectPath>().path();
        DBusItemDef eb0;
        eb0.itemId = QStringLiteral("PLCSIM.EB0");
        eb0.clientHandle = 1;
        DBusItemDef ab0;
        ab0.itemId = QStringLiteral("PLCSIM.AB0");
        ab0.clientHandle = 2;
        r = Call(m_group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({eb0, ab0})});
        const auto added = ReplyList<DBusItemResult>(r, 0);
        ASSERT_EQ(added.size(), 2);
        ASSERT_EQ(added[0].error, S_OK);
        ASSERT_EQ(added[1].error, S_OK);
        m_eb0 = added[0].serverHandle;
        m_ab0 = added[1].serverHandle;
    }
    // AB0 from the device: the value and the quality.
    std::pair<Variant, quint16> ReadAB0()
    {
        const QDBusMessage r = Call(m_group, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32({m_ab0})});
        const auto values = ReplyList<DBusItemValue>(r, 0);
        if (values.size() != 1)
            return {Variant(), 0};
        Variant v;
        (void)values[0].value.decode(v);
        return {v, values[0].quality};
    }
    bool AB0Reads(BYTE value)
    {
        return WaitUntil([&] {
            const auto [v, quality] = ReadAB0();
            return quality == OPC_QUALITY_GOOD && v == Variant(value);
        });
    }
    void WriteEB0(BYTE value)
    {
        const QDBusMessage r = Call(m_group, "opc.da.Group", "SyncWrite",
                                    {WireU32({m_eb0}), QVariant::fromValue(QList<DBusVariant>{DBusVariant(Variant(value))})});
        EXPECT_EQ(ReplyErrors(r), QList<qint32>{S_OK});
    }

    std::unique_ptr<QDBusConnection> m_bus;
    QProcess m_bexor;
    QString m_server;
    QString m_group;
    quint32 m_eb0 = 0;
    quint32 m_ab0 = 0;
};

// One access mode, chosen the way a user chooses it: "bexor-sim register", then
// "bexor-sim plcsim-access <way>", which also writes the settings' PLCSIM Advanced flag.
struct AccessMode
{
    const char* name;
    const char* access;
    bool comObject; // the COM object's ProgID is registered afterwards
    int advancedFlag;
};

// Runs bexor-sim with arguments; its exit code (-1 when it did not finish).
int BexorSim(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(BEXOR_SIM_PROGRAM), args);
    if (!p.waitForFinished(TEST_CALL_TIMEOUT_MS))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class PlcsimSystemModes : public PlcsimSystem, public ::testing::WithParamInterface<AccessMode>
{
protected:
    void TearDown() override
    {
        PlcsimSystem::TearDown();
        EXPECT_EQ(BexorSim({QStringLiteral("unregister")}), 0);
    }
};

TEST_P(PlcsimSystemModes, AnInputWrittenByAClientComesBackAsTheSimulatorsOutputAcrossARestart)
{
    const AccessMode& mode = GetParam();
    ASSERT_EQ(BexorSim({QStringLiteral("register")}), 0);
    ASSERT_EQ(BexorSim({QStringLiteral("plcsim-access"), QLatin1String(mode.access)}), 0);
    QFile ini(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Bexor/Bexor.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(ini.readAll()).contains(QStringLiteral("Version=%1").arg(mode.advancedFlag)));
    HKEY key = nullptr;
    const bool progId = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\S7wspsmx.S7ProSim", 0, KEY_READ, &key) ==
                        ERROR_SUCCESS;
    if (progId)
        (void)RegCloseKey(key);
    EXPECT_EQ(progId, mode.comObject);
    plcsim_test::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--name", "Line"})) << sim.output();
    StartBexor();
    AddItems();

    WriteEB0(42);
    EXPECT_TRUE(AB0Reads(42));

    // The simulator is killed: the back-end sees it and goes back to connecting.
    sim.Stop(SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return ReadAB0().second == OPC_QUALITY_NOT_CONNECTED; }));

    plcsim_test::SimProcess next;
    ASSERT_TRUE(next.Start({"--name", "Line"})) << next.output();
    EXPECT_TRUE(AB0Reads(0)); // a fresh simulator: its inputs, and so its outputs, are 0
    WriteEB0(43);
    EXPECT_TRUE(AB0Reads(43));

    EXPECT_EQ(Call(m_server, "opc.da.Server", "Release").type(), QDBusMessage::ReplyMessage);
    m_bexor.terminate();
    EXPECT_TRUE(m_bexor.waitForFinished(TEST_CALL_TIMEOUT_MS));
    EXPECT_EQ(m_bexor.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlcsimSystemModes,
                         ::testing::Values(AccessMode{"Advanced", "advanced", true, 1},
                                           AccessMode{"ComObject", "com", true, 0},
                                           AccessMode{"Control", "control", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
