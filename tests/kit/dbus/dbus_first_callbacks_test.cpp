// The first callbacks and replies of a fresh server process, many at the same moment: the
// moment QtDBus first needs the wire signatures of the contract's structures. Each round
// starts a new test server, lets many clients (connections of their own) set up groups, and
// then has every one of them ask for the same kind of answer at once, so the first
// AddItems replies, the first DataChange, ReadComplete and WriteComplete signals of the
// process are built on several threads together.
#include "dbus_test_child.h"
#include "dbus_test_support.h"

#include "kit/opcerror.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

const QString SERVICE = QStringLiteral("BexorTest.Server._2");
const QString CLASS_PATH = QStringLiteral("/BexorTest/Server/_2");

// Fresh processes, and clients per process (more than the server's call threads).
constexpr int Rounds = 100;
constexpr int Clients = 16;
constexpr int ItemsPerClient = 20;

bool nameHasOwner(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

struct Client
{
    QString connectionName;
    QDBusConnection bus{QString()};
    std::unique_ptr<CSignalLog> log;
    QString server;
    QString group;
    QList<quint32> handles;
};

QDBusMessage method(const QString& path, const char* iface, const char* name, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(SERVICE, path, QLatin1String(iface), QLatin1String(name));
    m.setArguments(args);
    return m;
}

// Sends one call per client without waiting in between, then waits for every reply.
std::vector<QDBusMessage> callAllAtOnce(std::vector<Client>& clients, const std::function<QDBusMessage(Client&)>& make)
{
    std::vector<QDBusPendingCall> pending;
    pending.reserve(clients.size());
    for (Client& c : clients)
        pending.push_back(c.bus.asyncCall(make(c), TEST_CALL_TIMEOUT_MS));
    (void)WaitUntil([&] {
        for (const QDBusPendingCall& p : pending) {
            if (!p.isFinished())
                return false;
        }
        return true;
    });
    std::vector<QDBusMessage> replies;
    for (const QDBusPendingCall& p : pending)
        replies.push_back(p.reply());
    return replies;
}

QString describe(const QDBusMessage& m)
{
    return m.type() == QDBusMessage::ErrorMessage ? m.errorName() + u' ' + m.errorMessage() : m.signature();
}

} // namespace

TEST(DBusFirstCallbacks, ManyClientsGetTheirFirstAnswersAtOnce)
{
    RegisterDBusTypes();
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([] { return !nameHasOwner(SERVICE); }, 10000));
        CChild server;
        server.start(QStringLiteral(BEXOR_TEST_SERVER), {});
        ASSERT_TRUE(server.waitLine(QStringLiteral("READY"))) << qPrintable(server.output());

        std::vector<Client> clients(Clients);
        for (int i = 0; i < Clients; ++i) {
            Client& c = clients[i];
            c.connectionName = QStringLiteral("first-%1-%2").arg(round).arg(i);
            c.bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, c.connectionName);
            ASSERT_TRUE(c.bus.isConnected());
            c.log = std::make_unique<CSignalLog>(c.bus);
            QDBusMessage r = DBusCall(c.bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
            ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(describe(r));
            c.server = r.arguments().at(0).value<QDBusObjectPath>().path();
            // Inactive for now: its first data change comes when all are activated together.
            r = DBusCall(c.bus, SERVICE, c.server, "opc.da.Server", "AddGroup",
                         {QStringLiteral("g"), false, 10u, quint32(i), 0, 0.0, 0u});
            ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(describe(r));
            c.group = r.arguments().at(2).value<QDBusObjectPath>().path();
        }

        // The first a(uqui) replies of the process.
        QList<DBusItemDef> defs;
        for (int n = 0; n < ItemsPerClient; ++n) {
            DBusItemDef d;
            d.itemId = n % 2 ? QStringLiteral("Test.Value") : QStringLiteral("Test.Text");
            d.clientHandle = quint32(n + 1);
            defs.append(d);
        }
        auto replies = callAllAtOnce(clients, [&](Client& c) {
            return method(c.group, "opc.da.Group", "AddItems", {WireList(defs)});
        });
        ASSERT_TRUE(server.running()) << "the server died building the first AddItems replies";
        for (size_t i = 0; i < clients.size(); ++i) {
            const auto results = ReplyList<DBusItemResult>(replies[i], 0);
            ASSERT_EQ(results.size(), ItemsPerClient) << qPrintable(describe(replies[i]));
            for (const DBusItemResult& r : results)
                clients[i].handles.append(r.serverHandle);
        }

        // The first DataChange signals: every group becomes active at once.
        replies = callAllAtOnce(clients, [](Client& c) {
            return method(c.group, "opc.da.Group", "SetState", {10u, true, 0, 0.0, 0u, 0u});
        });
        const auto allGot = [&](const char* member) {
            return WaitUntil([&] {
                if (!server.running())
                    return true;
                for (const Client& c : clients) {
                    if (c.log->count(QLatin1String(member)) == 0)
                        return false;
                }
                return true;
            });
        };
        ASSERT_TRUE(allGot("DataChange"));
        ASSERT_TRUE(server.running()) << "the server died building the first DataChange signals";

        // The first ReadComplete and WriteComplete signals.
        (void)callAllAtOnce(clients, [](Client& c) {
            return method(c.group, "opc.da.Group", "AsyncRead", {1u, WireU32(c.handles)});
        });
        ASSERT_TRUE(allGot("ReadComplete"));
        ASSERT_TRUE(server.running()) << "the server died building the first ReadComplete signals";
        (void)callAllAtOnce(clients, [](Client& c) {
            QList<DBusVariant> values;
            for (qsizetype n = 0; n < c.handles.size(); ++n)
                values.append(DBusVariant(n % 2 ? Variant(std::int32_t(n)) : Variant("x")));
            return method(c.group, "opc.da.Group", "AsyncWrite", {2u, WireU32(c.handles), QVariant::fromValue(values)});
        });
        ASSERT_TRUE(allGot("WriteComplete"));
        ASSERT_TRUE(server.running()) << "the server died building the first WriteComplete signals";

        for (Client& c : clients) {
            c.log.reset();
            c.bus = QDBusConnection(QString());
            QDBusConnection::disconnectFromBus(c.connectionName);
        }
        EXPECT_TRUE(server.stop()) << qPrintable(server.output());
    }
}
