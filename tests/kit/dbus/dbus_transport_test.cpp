// The transport end to end: the test server and test clients in processes of their own,
// this process as a further client, gdbus as a client nobody here wrote, and activation of
// a registered name by the bus.
#include "dbus_test_child.h"
#include "dbus_test_support.h"
#include "support/private_bus.h"

#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_service_file.h"
#include "kit/opcerror.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>

namespace {

// The D-Bus form of the program ID BexorTest.Server.2, the name the activation test registers. An
// element of a bus name may not begin with a digit, so the version is written _2. The constant
// must match the name the server process claims, as the tests both look it up and send their calls
// to it.
const QString SERVICE = QStringLiteral("BexorTest.Server._2");
// The object path of the class object: SERVICE with its dots turned into slashes and a leading
// slash. Calls to it need no server object of the caller's own, so it is the starting point of
// each session (CreateInstance) and of the one-shot calls.
const QString CLASS_PATH = QStringLiteral("/BexorTest/Server/_2");

// Asks the bus daemon whether the name has an owner. The question goes over this process's session
// bus and does not start an activatable service, so it can be polled while a server is expected to
// end. It says nothing about a server on a CPrivateBus.
bool nameHasOwner(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// Gives each test a server process of its own on the session bus. SetUp returns once the name is
// owned and TearDown waits until it is free again, so the counts in the server's output and the
// values of its tags start afresh in each test. Tests that need another bus, or a server the bus
// starts, use plain TEST instead.
class DBusServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The structures sent as arguments and read from replies (DBusItemDef, DBusVqt and the
        // like) have to be registered with Qt D-Bus before the first message that carries them.
        RegisterDBusTypes();
        // A process that still held the name would answer this test's calls with the state of an
        // earlier test, so the test ends here rather than give misleading results.
        ASSERT_FALSE(nameHasOwner(SERVICE)) << "a server of an earlier test still runs";
        m_server.start(QStringLiteral(BEXOR_TEST_SERVER), {});
        // Starting the process does not yet mean that it can be called. The READY line is the
        // signal to go on, and the next check shows that the name is owned by the time the line is
        // printed.
        ASSERT_TRUE(m_server.waitLine(QStringLiteral("READY"))) << qPrintable(m_server.output());
        ASSERT_TRUE(nameHasOwner(SERVICE));
    }
    void TearDown() override
    {
        // A clean end: the sanitizers of CI report through the exit code.
        EXPECT_TRUE(m_server.stop()) << qPrintable(m_server.output());
        // The process may be gone before the bus has given up its name. Waiting here keeps the
        // next SetUp from finding the name still owned. The result is not checked, as that SetUp
        // would report a name that stayed.
        WaitUntil([] { return !nameHasOwner(SERVICE); }, 10000);
    }

    // A connection of this process of its own, a client with its own unique name.
    static QDBusConnection client(const char* name)
    {
        // connectToBus hands back an existing connection when the name is already in use in this
        // process, so two clients of one test need different names. The connection also outlives
        // the returned handle: it stays registered under its name until disconnectFromBus, which
        // is why the tests end with that call.
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QLatin1String(name));
    }

    // Starts a holding client and gives its server and group paths.
    static void startHolder(CChild& child, QString* server, QString* group)
    {
        // In hold mode the client creates a server object and a group, prints their paths and
        // stays alive. The counts of the tests that follow show one server and two items for a
        // holder.
        child.start(QStringLiteral(BEXOR_TEST_CLIENT), {QStringLiteral("hold"), SERVICE, CLASS_PATH});
        // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with empty paths.
        ASSERT_TRUE(child.waitLine(QStringLiteral("READY"))) << qPrintable(child.output());
        // The line reads "READY <server path> <group path>". A space is a sound separator because
        // D-Bus object paths cannot contain one.
        const QStringList parts = child.lastLine(QStringLiteral("READY")).split(u' ');
        // Checked before the two paths are taken by index, since a line of another shape would be
        // read out of range.
        ASSERT_EQ(parts.size(), 3);
        *server = parts[1];
        *group = parts[2];
    }

    // Belongs to the fixture object, which gtest creates anew for each test, so waitLine and
    // lastLine see the output of this test's server alone.
    CChild m_server;
};

// ---- The packed calls (values as columns) beside the standard ones

// The arguments of a packed write: the first argument (handles or item IDs), then the columns.
QVariantList PackedWriteArgs(const QVariant& first, const std::vector<opcda::ItemVQT>& vqts)
{
    // PackDBusVqts turns the list of items into parallel columns, in which entry i of each
    // per-item column belongs to item i. Texts go to a string list of their own and the values
    // column refers to them by index.
    const DBusPackedVqts p = PackDBusVqts(vqts);
    // The order is that of the method's signature. The bad-input test replaces columns by
    // position: 0 handles or IDs, 1 data types, 2 values, 3 and 4 the quality flag and quality, 5
    // and 6 the time stamp flag and time stamp, 7 texts.
    return {first, p.dataTypes, p.values, p.qualitySpecified, p.qualities, p.timeStampSpecified, p.timeStamps,
            p.texts};
}

// The arguments of SyncWritePacked, which carries values without quality or time stamp. The
// positions differ from PackedWriteArgs: 0 handles, 1 data types, 2 values, 3 texts.
QVariantList PackedValueArgs(const QVariant& first, const std::vector<Variant>& values)
{
    // The packer takes full items, so each value is wrapped in one with both flags off. The
    // quality and time stamp columns that come out of it are then left out of the arguments.
    std::vector<opcda::ItemVQT> vqts;
    for (const Variant& v : values)
        vqts.push_back(opcda::ItemVQT{v, FALSE, 0, FALSE, 0});
    const DBusPackedVqts p = PackDBusVqts(vqts);
    return {first, p.dataTypes, p.values, p.texts};
}

// The values of a reply in either form; ok false when it is no values reply.
std::vector<opcda::ItemValue> ReplyValues(const QDBusMessage& r, bool packed, bool* ok)
{
    // Brings both wire forms to the same plain items, so that a test can compare a packed reply
    // with a standard one field by field. A caller has to look at ok first: an error reply gives
    // an empty list, and after a failed decode the list may hold incomplete items.
    std::vector<opcda::ItemValue> out;
    *ok = r.type() == QDBusMessage::ReplyMessage;
    if (!*ok)
        return out;
    if (packed) {
        // A packed read answers with exactly six arguments. With fewer, value() yields empty
        // columns instead of reading out of range, and ok stays false whatever the unpacking says.
        const QVariantList a = r.arguments();
        *ok = a.size() == 6;
        // The client handle column stays unset here: a read reply lists its items in the order of
        // the request, unlike a callback, for which CallbackItems fills that column too.
        DBusPackedItems p;
        p.dataTypes = a.value(0).toByteArray();
        p.values = a.value(1).toByteArray();
        p.timeStamps = a.value(2).toByteArray();
        p.qualities = a.value(3).toByteArray();
        p.errors = a.value(4).toByteArray();
        p.texts = a.value(5).toStringList();
        *ok = *ok && UnpackDBusValues(p, out);
        return out;
    }
    // The standard form is one array of structures in the first argument. Items are added even
    // when their value does not decode, so positions still match the request, and a single failure
    // is enough to clear ok.
    for (const DBusItemValue& v : ReplyList<DBusItemValue>(r, 0)) {
        opcda::ItemValue item{{}, v.timeStamp, v.quality, v.error};
        *ok = *ok && v.value.decode(item.value) == S_OK;
        out.push_back(item);
    }
    return out;
}

// Values of every VARTYPE of the contract, with their edges.
std::vector<Variant> EveryVartype()
{
    // The numeric types are given at their limits, since that is where a wrong width or sign in
    // the eight-byte slots of the packed form would show. FromInt, FromUInt, FromDate and
    // FromError are needed because those types share a C++ type with another VARTYPE. The rows are
    // compared with ==, so the NaN row relies on Variant counting two NaNs as equal. The text with
    // the two escapes is UTF-8 with one character of two bytes, and the last row is an empty text.
    return {Variant(),
            Variant(std::int8_t(-128)),
            Variant(std::uint8_t(255)),
            Variant(std::int16_t(-32768)),
            Variant(std::uint16_t(65535)),
            Variant(std::numeric_limits<std::int32_t>::min()),
            Variant(std::numeric_limits<std::uint32_t>::max()),
            Variant::FromInt(-7),
            Variant::FromUInt(7),
            Variant(std::numeric_limits<std::int64_t>::min()),
            Variant(std::numeric_limits<std::uint64_t>::max()),
            Variant(1.5f),
            Variant(-std::numeric_limits<float>::max()),
            Variant(std::nan("")),
            Variant(-0.0),
            Variant::FromDate(45000.25),
            Variant(true),
            Variant(false),
            Variant::FromError(static_cast<SCODE>(0x80004005)),
            Variant("W\xc3\xa4rme"),
            Variant("")};
}

// Runs the scripted scenario of the test client as a separate process and judges it by its exit
// code and its FAIL lines. The server's count line then shows that the client left nothing behind.
TEST_F(DBusServerTest, ClientSessionInAnotherProcess)
{
    CChild client;
    client.start(QStringLiteral(BEXOR_TEST_CLIENT), {QStringLiteral("scenario"), SERVICE, CLASS_PATH});
    // The process has to have ended before its exit code and its full output can be judged.
    ASSERT_TRUE(client.finish()) << qPrintable(client.output());
    EXPECT_EQ(client.exitCode(), 0) << qPrintable(client.output());
    EXPECT_EQ(client.countLines(QStringLiteral("FAIL")), 0);
    // Everything the client made is gone with its Release.
    EXPECT_TRUE(m_server.waitLine(QStringLiteral("servers=0 items=0")));
    // waitLine is satisfied once the line has appeared. Reading the last count line as well shows
    // that no later count has replaced it.
    EXPECT_EQ(m_server.lastLine(QStringLiteral("servers=")), QStringLiteral("servers=0 items=0"));
}

// Checks ownership in three ways: direct calls of a second client on the first client's paths are
// refused, callbacks of the first client do not reach the second, and the refused calls have left
// the first client's objects in place.
TEST_F(DBusServerTest, SecondClientCannotUseTheFirstClientsObjects)
{
    CChild holder;
    QString server, group;
    ASSERT_NO_FATAL_FAILURE(startHolder(holder, &server, &group));
    // One server object with two items is the holder's whole stock. The same line is expected
    // again at the end, after the refused Release and RemoveItems.
    ASSERT_TRUE(m_server.waitLine(QStringLiteral("servers=1 items=2")));

    QDBusConnection other = client("second");
    // One refused call: onGroup chooses the holder's group path over its server path, and label
    // names the row in a failure.
    struct Row
    {
        const char* label;
        bool onGroup;
        const char* iface;
        const char* method;
        QVariantList args;
    };
    const QList<DBusVariant> one{DBusVariant(Variant(std::int32_t(5)))};
    // The arguments have the shape the methods take, so the refusal comes from the ownership check
    // and not from a signature error. The handles 1 and 2 need not be ones the holder was given:
    // AccessDenied is expected for the call as a whole, ahead of any per-item result.
    const Row rows[] = {
        {"GetStatus", false, "opc.da.Server", "GetStatus", {}},
        {"Read", false, "opc.da.Server", "Read", {QStringList{QStringLiteral("Test.Value")}, WireU32({0u})}},
        {"AddGroup", false, "opc.da.Server", "AddGroup", {QStringLiteral("x"), true, 100u, 1u, 0, 0.0, 0u}},
        {"Release", false, "opc.da.Server", "Release", {}},
        {"GetState", true, "opc.da.Group", "GetState", {}},
        {"SyncRead", true, "opc.da.Group", "SyncRead", {Q16(OPC_DS_CACHE), WireU32({1u})}},
        {"SyncWrite", true, "opc.da.Group", "SyncWrite", {WireU32({1u}), QVariant::fromValue(one)}},
        {"RemoveItems", true, "opc.da.Group", "RemoveItems", {WireU32({1u, 2u})}},
        // The packed twins are the owner's alone as well.
        {"ReadPacked", false, "opc.da.Server", "ReadPacked", {QStringList{QStringLiteral("Test.Value")}, WireU32({0u})}},
        {"server WriteVQTPacked", false, "opc.da.Server", "WriteVQTPacked",
         PackedWriteArgs(QStringList{QStringLiteral("Test.Value")}, {{Variant(std::int32_t(5)), FALSE, 0, FALSE, 0}})},
        {"SyncReadPacked", true, "opc.da.Group", "SyncReadPacked", {Q16(OPC_DS_CACHE), WireU32({1u})}},
        {"ReadMaxAgePacked", true, "opc.da.Group", "ReadMaxAgePacked", {WireU32({1u}), WireU32({0u})}},
        {"WriteVQTPacked", true, "opc.da.Group", "WriteVQTPacked",
         PackedWriteArgs(WireU32({1u}), {{Variant(std::int32_t(5)), FALSE, 0, FALSE, 0}})},
        {"SyncWritePacked", true, "opc.da.Group", "SyncWritePacked",
         PackedValueArgs(WireU32({1u}), {Variant(std::int32_t(5))})},
    };
    for (const Row& r : rows) {
        // Release is among the rows. Were it carried out, the rows after it would answer with an
        // unknown object instead of AccessDenied.
        const QDBusMessage reply = DBusCall(other, SERVICE, r.onGroup ? group : server, r.iface, r.method, r.args);
        EXPECT_EQ(reply.errorName(), QStringLiteral("opc.da.Error.AccessDenied")) << r.label;
        // The message starts with the HRESULT in hexadecimal and its symbolic name, so a client
        // can get the OPC code back from a D-Bus error.
        EXPECT_TRUE(reply.errorMessage().startsWith(QStringLiteral("0x80070005 E_ACCESSDENIED"))) << r.label;
    }
    // Callbacks go to their owner only: a change the second client makes reaches the first
    // client's subscription, and nothing reaches the second client.
    CSignalLog otherLog(other);
    // The first notification, with the initial value 0, has to be in before the value is changed.
    // If the write came first, that notification could already carry 77 and this line would not
    // appear.
    ASSERT_TRUE(holder.waitLine(QStringLiteral("DATACHANGE VT_I4 0"))) << qPrintable(holder.output());
    const QList<DBusVqt> vqt{DBusVqt{DBusVariant(Variant(std::int32_t(77))), false, 0, false, 0}};
    // The write goes through the class object, which a client may call without owning anything.
    // That lets the second client change a tag the holder subscribes to without touching the
    // holder's objects.
    const QDBusMessage written = DBusCall(other, SERVICE, CLASS_PATH, "opc.da.ClassObject", "WriteVQT",
                                          {QStringList{QStringLiteral("Test.Value")}, QVariant::fromValue(vqt)});
    EXPECT_EQ(ReplyErrors(written), QList<qint32>{S_OK}) << qPrintable(written.errorMessage());
    // The holder prints this on receiving the callback, which proves that the server has sent it.
    // Checking the second client's log before this point would prove nothing.
    EXPECT_TRUE(holder.waitLine(QStringLiteral("DATACHANGE VT_I4 77"))) << qPrintable(holder.output());
    (void)DBusCall(other, SERVICE, CLASS_PATH, "opc.da.ClassObject", "GetStatus"); // a round trip
    // The bus keeps the order of messages from one sender, so a signal sent to this client before
    // the reply of the round trip has arrived by now. The event loop still has to run to bring it
    // to the slot of otherLog.
    QCoreApplication::processEvents();
    EXPECT_EQ(otherLog.count(QStringLiteral("DataChange")), 0);

    // The owner's objects are all still there.
    const QDBusMessage xml = DBusCall(other, SERVICE, group, "org.freedesktop.DBus.Introspectable", "Introspect");
    // Introspection is open to a client that does not own the object, so it can show from outside
    // that the group is still exported at its path.
    EXPECT_TRUE(xml.arguments().value(0).toString().contains(QStringLiteral("opc.da.Group")));
    EXPECT_EQ(m_server.lastLine(QStringLiteral("servers=")), QStringLiteral("servers=1 items=2"));
    // Drops this handle before the name is released. otherLog keeps a handle of its own, so the
    // connection finally closes when the log goes out of scope at the end of the test.
    other = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

// A client that dies without Release: the server has to learn from the bus that the client's
// connection is gone and free its objects by itself.
TEST_F(DBusServerTest, KilledClientIsReleased)
{
    CChild holder;
    QString server, group;
    ASSERT_NO_FATAL_FAILURE(startHolder(holder, &server, &group));
    ASSERT_TRUE(m_server.waitLine(QStringLiteral("servers=1 items=2")));
    // SIGKILL cannot be handled, so the client gets no chance to call Release or to close its
    // connection in order.
    ASSERT_EQ(::kill(static_cast<pid_t>(holder.pid()), SIGKILL), 0);
    EXPECT_TRUE(m_server.waitLine(QStringLiteral("servers=0 items=0"))) << qPrintable(m_server.output());
    const QDBusMessage reply = DBusCall(QDBusConnection::sessionBus(), SERVICE, server, "opc.da.Server", "GetStatus");
    // The error tells two cases apart. This connection does not own the object, so one that was
    // still there would answer AccessDenied, while UnknownObject shows that the path itself is
    // gone.
    EXPECT_EQ(reply.errorName(), QLatin1String(DBUS_ERROR_UNKNOWN_OBJECT));
}

// Two holders receive the server's shutdown request, release their objects and are then counted:
// one SHUTDOWN line each, although the server was told to shut down twice.
TEST_F(DBusServerTest, ShutdownRequestReachesEachClientOnce)
{
    CChild a, b;
    QString serverA, groupA, serverB, groupB;
    ASSERT_NO_FATAL_FAILURE(startHolder(a, &serverA, &groupA));
    ASSERT_NO_FATAL_FAILURE(startHolder(b, &serverB, &groupB));
    // Both clients must be known to the server before the request goes out, as one that came later
    // would not be among those notified. Two holders make 2 servers and 2 x 2 = 4 items.
    ASSERT_TRUE(m_server.waitLine(QStringLiteral("servers=2 items=4")));
    // Asked twice: each client still hears it once.
    m_server.write("shutdown\nshutdown\n");
    // A holder reacts to the request by releasing its objects and printing RELEASED, so this line
    // also shows that the signal has been handled and not merely sent.
    ASSERT_TRUE(a.waitLine(QStringLiteral("RELEASED"))) << qPrintable(a.output());
    ASSERT_TRUE(b.waitLine(QStringLiteral("RELEASED"))) << qPrintable(b.output());
    ASSERT_TRUE(m_server.waitLine(QStringLiteral("servers=0 items=0")));
    // One more round trip each way, so anything still under way has arrived.
    (void)DBusCall(QDBusConnection::sessionBus(), SERVICE, CLASS_PATH, "opc.da.ClassObject", "GetStatus");
    // The children are stopped before the lines are counted, so that their output is complete. A
    // second SHUTDOWN line printed late would otherwise escape the check.
    a.stop();
    b.stop();
    EXPECT_EQ(a.countLines(QStringLiteral("SHUTDOWN Server shutdown")), 1) << qPrintable(a.output());
    EXPECT_EQ(b.countLines(QStringLiteral("SHUTDOWN Server shutdown")), 1) << qPrintable(b.output());
}

// A call that waits in its device read holds up no other client: Test.Slow waits until
// another client writes Test.Gate.
TEST_F(DBusServerTest, SlowCallDoesNotHoldOtherClients)
{
    // Two connections of one process are two clients to the server, each with a unique name and
    // objects of its own.
    QDBusConnection a = client("slow-a"), b = client("slow-b");
    // Builds the chain each client needs: server object, inactive group, one item. It returns the
    // group path and gives the item's server handle through the pointer. Replies are not checked
    // on the way, as a failure at any step shows up in the handle assertions below.
    auto makeGroupWith = [&](QDBusConnection& bus, const char* itemId, quint32* handle) {
        QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
        const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
        // AddGroup answers with the server handle, the revised update rate and the group's path,
        // in that order, so the path is argument 2.
        r = DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), false, 1000u, 1u, 0, 0.0, 0u});
        const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
        DBusItemDef d;
        d.itemId = QLatin1String(itemId);
        r = DBusCall(bus, SERVICE, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({d})});
        *handle = ReplyList<DBusItemResult>(r, 0).value(0).serverHandle;
        return group;
    };
    quint32 slow = 0, gate = 0;
    const QString groupA = makeGroupWith(a, "Test.Slow", &slow);
    const QString groupB = makeGroupWith(b, "Test.Gate", &gate);
    // Without a valid handle for both items the read would not wait, or the write would not open
    // the gate, and the test would say nothing about waiting calls.
    ASSERT_NE(slow, 0u);
    ASSERT_NE(gate, 0u);

    QDBusMessage read = QDBusMessage::createMethodCall(SERVICE, groupA, QStringLiteral("opc.da.Group"), QStringLiteral("SyncRead"));
    // The source must be the device: the wait is in the device read, and a read from the cache
    // would not reach it.
    read.setArguments({Q16(OPC_DS_DEVICE), WireU32({slow})});
    // Sent without waiting, because the write that lets the read finish comes from this same
    // thread. A blocking call here would last until its timeout.
    QDBusPendingCall pending = a.asyncCall(read, TEST_CALL_TIMEOUT_MS);
    const QList<DBusVariant> one{DBusVariant(Variant(std::int32_t(1)))};
    // The heart of the test: this blocking call has to be answered while the read is still
    // waiting. A server that handled its calls strictly one after another would leave the write
    // queued behind a read that can end only through that write.
    const QDBusMessage written = DBusCall(b, SERVICE, groupB, "opc.da.Group", "SyncWrite", {WireU32({gate}), QVariant::fromValue(one)});
    EXPECT_EQ(ReplyErrors(written), QList<qint32>{S_OK});
    // Blocks until the reply is in. The gate is open by now, so the wait is short unless the
    // server failed to resume the read.
    pending.waitForFinished();
    const auto values = ReplyList<DBusItemValue>(pending.reply(), 0);
    ASSERT_EQ(values.size(), 1) << qPrintable(pending.reply().errorMessage());
    EXPECT_EQ(values[0].quality, OPC_QUALITY_GOOD) << "the read was let through by the other client's write";
    // Both clients leave the bus: their server objects go.
    a = b = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("slow-a"));
    QDBusConnection::disconnectFromBus(QStringLiteral("slow-b"));
    EXPECT_TRUE(m_server.waitLine(QStringLiteral("servers=0 items=0")));
}

// Bad input answers an error (or the per-item code) and changes nothing.
TEST_F(DBusServerTest, BadInputChangesNothing)
{
    // One client with one inactive group and one item of Test.Value is set up, and then a table of
    // faulty calls runs against it. After each row the visible state must equal the state from
    // before the table.
    QDBusConnection bus = client("bad-input");
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), false, 1000u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << qPrintable(r.errorMessage());
    DBusItemDef d;
    d.itemId = QStringLiteral("Test.Value");
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({d})});
    const quint32 h = ReplyList<DBusItemResult>(r, 0).value(0).serverHandle;
    // The later rows build on this handle: handles meant to be valid are h, and the unknown one is
    // derived from it.
    ASSERT_NE(h, 0u);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One entry more than the limit, each of them the valid handle h, so the length is the sole
    // fault in the rows that use the list.
    QList<quint32> huge(DBUS_MAX_ARRAY + 1, h);
    DBusVariant unknownType;
    unknownType.vt = 99;
    // Says VT_I4 but carries a D-Bus string. The expected answer is a type mismatch even though
    // the text reads as a number: the server does not convert between wire types.
    DBusVariant wrongWire;
    wrongWire.vt = VT_I4;
    wrongWire.value = QStringLiteral("12");
    // A copy of the good definition in which just the requested type is wrong, so its error cannot
    // come from the item ID.
    DBusItemDef badType = d;
    badType.requestedDataType = 99;
    // Variants a client nobody here wrote may send: containers, another string type, a
    // real too large for VT_R4; and a good value beside a bad one.
    DBusVariant nestedArray;
    nestedArray.vt = VT_I4;
    nestedArray.value = QVariant::fromValue(QList<qint32>{1, 2});
    DBusVariant nestedStruct;
    nestedStruct.vt = VT_I4;
    nestedStruct.value = QVariant::fromValue(DBusItemError{1, 2});
    DBusVariant pathAsText;
    pathAsText.vt = VT_BSTR;
    // An object path is text to a reader but has a D-Bus type of its own, different from the
    // string that VT_BSTR calls for.
    pathAsText.value = QVariant::fromValue(QDBusObjectPath(QStringLiteral("/x")));
    DBusVariant tooLargeForR4;
    // The value arrives as a double, and 1e300 is far above the largest float, about 3.4e38. The
    // expected code is therefore an overflow and not a type mismatch.
    tooLargeForR4.vt = VT_R4;
    tooLargeForR4.value = 1e300;
    // Test.Value already holds 0 at this point. The rows that put a good value beside a bad one
    // really do write it, and the state comparison still holds because the value does not change.
    const DBusVariant sameValue(Variant(std::int32_t(0)));
    // Wraps values as write items with neither quality nor time stamp given, so that the WriteVQT
    // rows differ from the SyncWrite rows in form and not in content.
    const auto vqtsOf = [](const QList<DBusVariant>& values) {
        QList<DBusVqt> out;
        for (const DBusVariant& v : values)
            out.append(DBusVqt{v, false, 0, false, 0});
        return WireList<DBusVqt>(out);
    };

    // Packed write arguments of one good item with argument `index` replaced.
    const opcda::ItemVQT goodVqt{Variant(std::int32_t(0)), FALSE, 0, FALSE, 0};
    // Starts from a correct call each time and spoils one argument, counted as in PackedWriteArgs,
    // so that each row tests a single fault.
    const auto packedWith = [&](int index, const QVariant& replacement) {
        QVariantList args = PackedWriteArgs(WireU32({h}), {goodVqt});
        args[index] = replacement;
        return args;
    };
    // Two items for the same handle: a VT_I4 of 0 and a VT_I2 of 0. The second is then given a
    // number its type cannot hold, which Variant itself could not express.
    QVariantList outOfRange = PackedValueArgs(WireU32({h, h}), {Variant(std::int32_t(0)), Variant(std::int16_t(0))});
    QByteArray bits = outOfRange[2].toByteArray();
    // The values column has eight bytes per item, lowest byte first. Item 1 starts at byte 8, and
    // setting its byte 2 to 1 gives 1 x 65536, above the 32767 that a VT_I2 can hold.
    bits[8 + 2] = 1; // 65536 as a VT_I2
    outOfRange[2] = bits;
    QVariantList unknownPacked = PackedValueArgs(WireU32({h}), {Variant(std::int32_t(0))});
    // Each type takes two bytes, low byte first, and 0x63 is 99. The length is passed explicitly
    // because the second byte is zero and would otherwise end the string.
    unknownPacked[1] = QByteArray("\x63\x00", 2); // VARTYPE 99
    QVariantList oneShotBadText = PackedWriteArgs(QStringList{QStringLiteral("Test.Text")}, {{Variant("x"), FALSE, 0, FALSE, 0}});
    // The value slot of a text holds its index in the texts list. With the list emptied, index 0
    // points outside it while the columns still agree in length. Argument 7 is the texts column.
    oneShotBadText[7] = QStringList{};
    QVariantList groupBadText = PackedWriteArgs(WireU32({h}), {{Variant("x"), FALSE, 0, FALSE, 0}});
    groupBadText[7] = QStringList{};

    // Chooses the object a row calls. Server and Group stand for the paths created above, and Path
    // takes the text in the row, for objects that do not exist and for the class object.
    enum Target { Server, Group, Path };
    // A row expects one of two outcomes. With error set, the whole call fails under that name.
    // With a null error, the call succeeds and itemErrors is compared with the list of codes in
    // the reply.
    struct Row
    {
        const char* label;
        Target target;
        QString path; // for Path rows
        const char* iface;
        const char* method;
        QVariantList args;
        const char* error;         // whole-call error name, or null
        // One code per item in the order of the request. This shows that a bad item does not spoil
        // its neighbours: a good value beside an unknown VARTYPE gives S_OK, DISP_E_BADVARTYPE.
        QList<qint32> itemErrors;  // per-item errors when the call succeeds
        // The position of the error list in the reply. It is the first argument except in the
        // AsyncWrite row, where the list comes second.
        int itemArg;
    };
    // The rows are ordered by kind: wrong signatures and unknown objects, limits and ranges of
    // plain arguments, values that fail item by item, and last the packed methods. In the packed
    // methods a fault in the shape of the columns refuses the whole call, as no item could be
    // assigned with certainty, while a fault in one value is reported for that item alone.
    const Row rows[] = {
        {"wrong signature", Server, {}, "opc.da.Server", "AddGroup", {QStringLiteral("g2")}, "opc.da.Error.InvalidArg", {}, 0},
        {"arguments swapped", Group, {}, "opc.da.Group", "SyncRead", {WireU32({h}), Q16(1)}, "opc.da.Error.InvalidArg", {}, 0},
        {"unknown method", Server, {}, "opc.da.Server", "Frobnicate", {}, "org.freedesktop.DBus.Error.UnknownMethod", {}, 0},
        {"group method on a server", Server, {}, "opc.da.Group", "GetState", {}, "org.freedesktop.DBus.Error.UnknownInterface", {}, 0},
        {"unknown server", Path, QStringLiteral("/server/99999"), "opc.da.Server", "GetStatus", {}, DBUS_ERROR_UNKNOWN_OBJECT, {}, 0},
        {"unknown group", Path, server + QStringLiteral("/group/999"), "opc.da.Group", "GetState", {}, DBUS_ERROR_UNKNOWN_OBJECT, {}, 0},
        {"malformed path", Path, QStringLiteral("/server/x1"), "opc.da.Server", "GetStatus", {}, DBUS_ERROR_UNKNOWN_OBJECT, {}, 0},
        {"empty handles", Group, {}, "opc.da.Group", "SyncRead", {Q16(1), WireU32({})}, "opc.da.Error.InvalidArg", {}, 0},
        {"empty items", Group, {}, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({})}, "opc.da.Error.InvalidArg", {}, 0},
        {"empty item IDs", Server, {}, "opc.da.Server", "Read", {QStringList{}, WireU32({})}, "opc.da.Error.InvalidArg", {}, 0},
        {"huge array", Group, {}, "opc.da.Group", "RemoveItems", {WireU32(huge)}, "opc.da.Error.InvalidArg", {}, 0},
        {"lengths differ", Group, {}, "opc.da.Group", "SetClientHandles", {WireU32({h}), WireU32({1u, 2u})}, "opc.da.Error.InvalidArg", {}, 0},
        {"bad data source", Group, {}, "opc.da.Group", "SyncRead", {Q16(3), WireU32({h})}, "opc.da.Error.InvalidArg", {}, 0},
        {"NaN deadband", Server, {}, "opc.da.Server", "AddGroup", {QStringLiteral("n"), true, 100u, 1u, 0, nan, 0u}, "opc.da.Error.InvalidArg", {}, 0},
        {"negative deadband", Server, {}, "opc.da.Server", "AddGroup", {QStringLiteral("n"), true, 100u, 1u, 0, -1.0, 0u}, "opc.da.Error.InvalidArg", {}, 0},
        {"deadband over 100", Group, {}, "opc.da.Group", "SetState", {100u, true, 0, 101.0, 0u, 1u}, "opc.da.Error.InvalidArg", {}, 0},
        {"NaN deadband in SetState", Group, {}, "opc.da.Group", "SetState", {100u, true, 0, nan, 0u, 1u}, "opc.da.Error.InvalidArg", {}, 0},
        {"mask bits unknown", Group, {}, "opc.da.Group", "SetStateMask", {0x40u}, "opc.da.Error.InvalidArg", {}, 0},
        {"unknown handle", Group, {}, "opc.da.Group", "SetActiveState", {WireU32({h + 1000}), true}, nullptr, {OPC_E_INVALIDHANDLE}, 0},
        {"unknown VARTYPE", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({unknownType})}, nullptr, {DISP_E_BADVARTYPE}, 0},
        {"value of the wrong D-Bus type", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({wrongWire})}, nullptr, {DISP_E_TYPEMISMATCH}, 0},
        {"variant holding an array", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({nestedArray})}, nullptr, {DISP_E_TYPEMISMATCH}, 0},
        {"variant holding a structure", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({nestedStruct})}, nullptr, {DISP_E_TYPEMISMATCH}, 0},
        {"object path as text", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({pathAsText})}, nullptr, {DISP_E_TYPEMISMATCH}, 0},
        {"real too large for VT_R4", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h}), WireList<DBusVariant>({tooLargeForR4})}, nullptr, {DISP_E_OVERFLOW}, 0},
        {"good value beside an unknown VARTYPE", Group, {}, "opc.da.Group", "SyncWrite", {WireU32({h, h}), WireList<DBusVariant>({sameValue, unknownType})}, nullptr, {S_OK, DISP_E_BADVARTYPE}, 0},
        {"WriteVQT: nested and unknown beside a good value", Group, {}, "opc.da.Group", "WriteVQT", {WireU32({h, h, h}), vqtsOf({nestedArray, sameValue, unknownType})}, nullptr, {DISP_E_TYPEMISMATCH, S_OK, DISP_E_BADVARTYPE}, 0},
        {"AsyncWrite: structure in the variant", Group, {}, "opc.da.Group", "AsyncWrite", {7u, WireU32({h}), WireList<DBusVariant>({nestedStruct})}, nullptr, {DISP_E_TYPEMISMATCH}, 1},
        {"server WriteVQT: lengths differ", Server, {}, "opc.da.Server", "WriteVQT", {QStringList{QStringLiteral("Test.Value")}, vqtsOf({sameValue, sameValue})}, "opc.da.Error.InvalidArg", {}, 0},
        {"unknown requested type", Group, {}, "opc.da.Group", "SetDatatypes", {WireU32({h}), QVariant::fromValue(QList<quint16>{99})}, nullptr, {OPC_E_BADTYPE}, 0},
        // The packed methods: whole-call faults of the columns, per-item faults of values.
        {"packed: columns differ in length", Group, {}, "opc.da.Group", "WriteVQTPacked", packedWith(2, QByteArray(7, 0)), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: odd dataTypes", Group, {}, "opc.da.Group", "WriteVQTPacked", packedWith(1, QByteArray(3, 0)), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: a flag other than 0 or 1", Group, {}, "opc.da.Group", "WriteVQTPacked", packedWith(3, QByteArray(1, 2)), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: text index outside texts", Group, {}, "opc.da.Group", "WriteVQTPacked", groupBadText, "opc.da.Error.InvalidArg", {}, 0},
        {"packed: no items", Group, {}, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32({}), {}), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: no handles", Group, {}, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32({}), {goodVqt}), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: handles and columns differ", Group, {}, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32({h, h}), {goodVqt}), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: more than 100000 items", Group, {}, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32(huge), std::vector<opcda::ItemVQT>(huge.size(), goodVqt)), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: a column of another type", Group, {}, "opc.da.Group", "WriteVQTPacked", packedWith(1, WireU32({3u})), "opc.da.Error.InvalidArg", {}, 0},
        {"packed: integer outside its VARTYPE beside a good value", Group, {}, "opc.da.Group", "SyncWritePacked", outOfRange, nullptr, {S_OK, DISP_E_OVERFLOW}, 0},
        {"packed: unknown VARTYPE", Group, {}, "opc.da.Group", "SyncWritePacked", unknownPacked, nullptr, {DISP_E_BADVARTYPE}, 0},
        {"SyncReadPacked: bad data source", Group, {}, "opc.da.Group", "SyncReadPacked", {Q16(3), WireU32({h})}, "opc.da.Error.InvalidArg", {}, 0},
        {"SyncReadPacked: empty handles", Group, {}, "opc.da.Group", "SyncReadPacked", {Q16(1), WireU32({})}, "opc.da.Error.InvalidArg", {}, 0},
        {"ReadMaxAgePacked: lengths differ", Group, {}, "opc.da.Group", "ReadMaxAgePacked", {WireU32({h}), WireU32({0u, 0u})}, "opc.da.Error.InvalidArg", {}, 0},
        {"server ReadPacked: no item IDs", Server, {}, "opc.da.Server", "ReadPacked", {QStringList{}, WireU32({})}, "opc.da.Error.InvalidArg", {}, 0},
        {"server WriteVQTPacked: IDs and columns differ", Server, {}, "opc.da.Server", "WriteVQTPacked", PackedWriteArgs(QStringList{QStringLiteral("Test.Value")}, {goodVqt, goodVqt}), "opc.da.Error.InvalidArg", {}, 0},
        {"one-shot WriteVQTPacked: text index outside texts", Path, CLASS_PATH, "opc.da.ClassObject", "WriteVQTPacked", oneShotBadText, "opc.da.Error.InvalidArg", {}, 0},
    };
    // Gathers what the faulty calls could have altered into one line of text: the number of groups
    // from GetStatus, the item's value, and the group's update rate and deadband from GetState.
    auto state = [&] {
        const QDBusMessage s = DBusCall(bus, SERVICE, server, "opc.da.Server", "GetStatus");
        const QDBusMessage v = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncRead", {Q16(1), WireU32({h})});
        const QDBusMessage g = DBusCall(bus, SERVICE, group, "opc.da.Group", "GetState");
        const auto values = ReplyList<DBusItemValue>(v, 0);
        // A failed read shows as a question mark instead of indexing an empty list, so the
        // comparison fails with a readable text.
        return QStringLiteral("groups=%1 value=%2 rate=%3 deadband=%4")
            .arg(s.arguments().value(4).toUInt())
            .arg(values.isEmpty() ? QStringLiteral("?") : values[0].value.value.toString())
            .arg(g.arguments().value(0).toUInt())
            .arg(g.arguments().value(4).toDouble());
    };
    const QString before = state();
    // Pins the starting point to literal values. Without it the later comparisons would also hold
    // if the queries failed the same way before and after.
    ASSERT_EQ(before, QStringLiteral("groups=1 value=0 rate=1000 deadband=0"));
    for (const Row& row : rows) {
        const QString path = row.target == Server ? server : row.target == Group ? group : row.path;
        const QDBusMessage reply = DBusCall(bus, SERVICE, path, row.iface, row.method, row.args);
        // For a row with a whole-call error the name has to match exactly, which also separates an
        // unknown method from an unknown interface and from an unknown object.
        if (row.error) {
            EXPECT_EQ(reply.errorName(), QLatin1String(row.error)) << row.label << ": " << qPrintable(reply.errorMessage());
            // Errors of the opc.da family carry an HRESULT at the start of their message, and the
            // standard D-Bus errors do not. The rows of that family are all InvalidArg, so a
            // single prefix is enough.
            if (QLatin1String(row.error).startsWith(QLatin1String("opc.da.Error."))) {
                EXPECT_TRUE(reply.errorMessage().startsWith(QStringLiteral("0x80070057 E_INVALIDARG"))) << row.label;
            }
        } else {
            EXPECT_EQ(ReplyErrors(reply, row.itemArg), row.itemErrors) << row.label << ": " << qPrintable(reply.errorMessage());
        }
        // Compared after each row and not once at the end, so the label names the very call that
        // changed something.
        EXPECT_EQ(state(), before) << row.label;
    }
    // Bad item definitions get their own codes; the good one beside them is added.
    DBusItemDef unknown = d, malformed = d;
    unknown.itemId = QStringLiteral("Test.Missing");
    malformed.itemId = QStringLiteral("..");
    // Four definitions in one call. The results come in the order of the request: unknown ID,
    // malformed ID, bad type, good.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "ValidateItems", {WireList<DBusItemDef>({unknown, malformed, badType, d}), false});
    const auto results = ReplyList<DBusItemResult>(r, 0);
    // The four results are read by index below, so their number has to be certain first.
    ASSERT_EQ(results.size(), 4) << qPrintable(r.errorMessage());
    EXPECT_EQ(results[0].error, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(results[1].error, OPC_E_INVALIDITEMID);
    EXPECT_EQ(results[2].error, OPC_E_BADTYPE);
    EXPECT_EQ(results[3].error, S_OK);
    EXPECT_EQ(state(), before);
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bad-input"));
}

// A reply that grows with the product of two inputs is bounded: GetProperties too large is
// refused before any property is read, a Browse page ends early with a continuation point.
// The client's connection and the server stay on the bus.
TEST_F(DBusServerTest, RepliesFromTwoInputsAreBounded)
{
    QDBusConnection bus = client("bounded");
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    ASSERT_FALSE(server.isEmpty()) << qPrintable(r.errorMessage());
    // Property IDs 1 to 6 over and over: for n = 8 the list is 1, 2, 3, 4, 5, 6, 1, 2. Repeats
    // count like different IDs, so a long list is possible with just six real properties. For n =
    // 0 the list is empty, which asks for all properties.
    const auto ids = [](int n) {
        QList<quint32> out;
        for (int i = 0; i < n; ++i)
            out.append(quint32(i % 6 + 1));
        return out;
    };
    // The same item n times. The size of the reply depends on the number of entries and not on how
    // many different items they name.
    const auto items = [](int n) { return QStringList(n, QStringLiteral("Test.Value")); };

    struct Row
    {
        const char* label;
        bool oneShot; // through the class object
        int items;
        int propertyIds; // 0: every property (six each)
        bool refused;
    };
    // The rows fit a count of one per item plus one per property. 400 items with 250 IDs make 400
    // x 251 = 100400, over the bound of 100000, while 10 items with 9999 IDs make 10 x 10000 =
    // 100000 and pass. With all properties an item counts 1 + 6 = 7, so 20000 items give 140000
    // and are refused, and 14000 give 98000 and pass.
    const Row rows[] = {
        {"the issue's 3000 x 3000", false, 3000, 3000, true},
        {"just over the bound", false, 400, 250, true},
        {"every property of many items", false, 20000, 0, true},
        {"one-shot over the bound", true, 1000, 1000, true},
        {"at the bound", false, 10, 9999, false},
        {"every property of some items", true, 14000, 0, false},
    };
    for (const Row& row : rows) {
        const QVariantList args{items(row.items), true, WireU32(ids(row.propertyIds))};
        // Both the class object and a server object offer the call with the same arguments, and
        // the bound has to hold on both roads.
        const QDBusMessage reply = row.oneShot ? DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "GetProperties", args)
                                               : DBusCall(bus, SERVICE, server, "opc.da.Server", "GetProperties", args);
        if (row.refused) {
            EXPECT_EQ(reply.errorName(), QStringLiteral("opc.da.Error.OutOfMemory")) << row.label;
            EXPECT_TRUE(reply.errorMessage().startsWith(QStringLiteral("0x8007000E E_OUTOFMEMORY"))) << row.label;
            // The message names the bound, so a client can see that the request was too large and
            // that the server is not really short of memory.
            EXPECT_TRUE(reply.errorMessage().contains(QStringLiteral("more than 100000"))) << row.label << ": "
                                                                                            << qPrintable(reply.errorMessage());
        } else {
            const auto results = ReplyList<DBusItemProperties>(reply, 0);
            ASSERT_EQ(results.size(), row.items) << row.label << ": " << qPrintable(reply.errorMessage());
            // The last item is checked because a reply cut short would show at its end. No IDs in
            // the row means that all six properties of the item are expected.
            EXPECT_EQ(results.last().properties.size(), row.propertyIds ? row.propertyIds : 6) << row.label;
        }
        // Asked after refused and accepted rows alike: an answer shows that the server is still on
        // the bus and the client's server object still exists.
        EXPECT_EQ(DBusCall(bus, SERVICE, server, "opc.da.Server", "GetStatus").type(), QDBusMessage::ReplyMessage)
            << row.label;
    }

    // Six leaves below Test, each with 20000 properties asked for: four fit a page.
    const auto page = [&](const QString& continuation) {
        // Asks for one page of the elements below Test, starting at the given continuation point.
        // The 0 after it sets no limit of the client's own, so it is the server that decides where
        // a page ends.
        return DBusCall(bus, SERVICE, server, "opc.da.Server", "Browse",
                        {QStringLiteral("Test"), continuation, 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false,
                         false, WireU32(ids(20000))});
    };
    r = page(QString());
    auto elements = ReplyList<DBusBrowseElement>(r, 2);
    // By the same count an element weighs 1 + 20000. Four make 80004, and a fifth would bring the
    // page to 100005, over the bound of 100000.
    ASSERT_EQ(elements.size(), 4) << qPrintable(r.errorMessage());
    EXPECT_EQ(elements[0].properties.size(), 20000);
    // The first argument of the reply says whether more elements follow, the second is the
    // continuation point and the third is the list of elements.
    EXPECT_EQ(r.arguments().value(0), QVariant(true));
    const QString next = r.arguments().value(1).toString();
    EXPECT_FALSE(next.isEmpty());
    r = page(next);
    elements = ReplyList<DBusBrowseElement>(r, 2);
    // The second page brings the remaining two of the six, and the flag is now false. No element
    // was lost or repeated in number.
    EXPECT_EQ(elements.size(), 2) << qPrintable(r.errorMessage());
    EXPECT_EQ(r.arguments().value(0), QVariant(false));
    // One element larger than a page still comes, alone.
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "Browse",
                 {QStringLiteral("Test"), QString(), 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false, false,
                  WireU32(ids(int(DBUS_MAX_ARRAY)))});
    // This element alone counts DBUS_MAX_ARRAY + 1 and exceeds a page. It has to be sent all the
    // same, since a page with no element would leave the client asking from the same point for
    // ever.
    EXPECT_EQ(ReplyList<DBusBrowseElement>(r, 2).size(), 1) << qPrintable(r.errorMessage());
    EXPECT_EQ(r.arguments().value(0), QVariant(true));

    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bounded"));
}

// Groups live at their own paths, from AddGroup to RemoveGroup; rates at the edges are
// revised as OPC DA says, and SetStateMask limits what SetState changes.
// A reply larger than the bus carries in one message would make the bus daemon drop the
// server's connection (every client would lose it): it is answered with an error instead,
// and the server stays on the bus. 70 items of a 1 MiB text are too many, 10 are not.
TEST_F(DBusServerTest, ReplyTooLargeForTheBusIsAnErrorAndTheServerStays)
{
    QDBusConnection bus = client("too-large");
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), false, 1000u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << qPrintable(r.errorMessage());
    DBusItemDef d;
    d.itemId = QStringLiteral("Test.Text");
    // The same item 70 times in one group. Each entry gets a server handle of its own, so a single
    // text in the server can be asked for 70 times in one read.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>(QList<DBusItemDef>(70, d))});
    const auto added = ReplyList<DBusItemResult>(r, 0);
    ASSERT_EQ(added.size(), 70) << qPrintable(r.errorMessage());
    QList<quint32> handles;
    for (const DBusItemResult& a : added)
        handles.append(a.serverHandle);

    const std::string text(1024 * 1024, 'x');
    // One write through the first handle is enough, as all 70 handles stand for the same tag. The
    // request carries the text once and stays far below the limit.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncWrite",
                 {WireU32({handles[0]}), WireList<DBusVariant>({DBusVariant(Variant(text))})});
    ASSERT_EQ(ReplyErrors(r), QList<qint32>{S_OK}) << qPrintable(r.errorMessage());

    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32(handles)});
    // The reply would hold 70 x 1 MiB = 70 MiB, more than the 64 MiB D-Bus allows for one array.
    // The server has to notice this before sending, because the daemon answers an invalid message
    // by closing the sender's connection.
    EXPECT_EQ(r.errorName(), QStringLiteral("opc.da.Error.OutOfMemory"));
    EXPECT_TRUE(r.errorMessage().startsWith(QStringLiteral("0x8007000E E_OUTOFMEMORY"))) << qPrintable(r.errorMessage());

    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32(handles.mid(0, 10))});
    const auto values = ReplyList<DBusItemValue>(r, 0);
    ASSERT_EQ(values.size(), 10) << qPrintable(r.errorMessage());
    // The last of the ten values has its full length, so a reply that fits arrives whole and is
    // not shortened to stay below the limit.
    EXPECT_EQ(values[9].value.value.toString().size(), 1024 * 1024);
    // The same in the packed form: the texts alone are too many.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncReadPacked", {Q16(OPC_DS_DEVICE), WireU32(handles)});
    // In the packed form the texts travel in a string list, apart from the value slots, so a size
    // check that looked at the byte columns alone would let this reply through.
    EXPECT_EQ(r.errorName(), QStringLiteral("opc.da.Error.OutOfMemory")) << qPrintable(r.errorMessage());
    bool ok = false;
    const auto packed = ReplyValues(
        DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncReadPacked", {Q16(OPC_DS_DEVICE), WireU32(handles.mid(0, 10))}),
        true, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(packed.size(), 10u);
    // bstrVal gives the text itself, here plain ASCII, so its size equals the number of characters
    // written.
    EXPECT_EQ(packed[9].value.bstrVal().size(), 1024u * 1024u);
    // The name would be free by now if the daemon had dropped the server's connection. The status
    // call after it shows that the client's server object has survived as well.
    EXPECT_TRUE(nameHasOwner(SERVICE));
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "GetStatus");
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(r.errorMessage());
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("too-large"));
}

// Follows groups through their life: creation with revised rates, refusal of a duplicate name,
// lookup by name, changes of state under a mask, and removal, after which the path no longer
// answers.
TEST_F(DBusServerTest, GroupsThroughTheirPaths)
{
    QDBusConnection bus = client("groups");
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    // Creates an active group with client handle 5. The later checks rely on these starting
    // values: active, time bias 0, client handle 5.
    auto addGroup = [&](const QString& name, quint32 rate) {
        return DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {name, true, rate, 5u, 0, 0.0, 0u});
    };
    struct RateRow
    {
        const char* name;
        quint32 requested;
        quint32 revised;
    };
    // Rates below 10 are raised to 10, and 10 itself is kept. The largest 32-bit rate must come
    // back unchanged, which would fail if the server rounded it up and overflowed.
    for (const RateRow& row : {RateRow{"zero", 0u, 10u}, RateRow{"one", 1u, 10u}, RateRow{"minimum", 10u, 10u},
                               RateRow{"largest", 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        r = addGroup(QLatin1String(row.name), row.requested);
        EXPECT_EQ(r.arguments().value(1).toUInt(), row.revised) << row.name << qPrintable(r.errorMessage());
    }
    // The name is taken by the first of the rate groups. The refusal must not leave a group
    // behind, which the final count of four confirms.
    r = addGroup(QStringLiteral("zero"), 100u);
    EXPECT_EQ(r.errorName(), QStringLiteral("opc.da.Error.DuplicateName"));

    r = addGroup(QStringLiteral("g"), 100u);
    const quint32 handle = r.arguments().value(0).toUInt();
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    // The path is made from the server's path and the server handle of the group, so a client that
    // knows the handle can tell the path.
    EXPECT_EQ(group, server + QStringLiteral("/group/") + QString::number(handle));
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "GetGroupByName", {QStringLiteral("g")});
    EXPECT_EQ(r.arguments().value(0).value<QDBusObjectPath>().path(), group);

    // Only the rate applies while the mask says so; then everything again.
    EXPECT_EQ(DBusCall(bus, SERVICE, group, "opc.da.Group", "SetStateMask", {quint32(OPC_GROUPSTATE_UPDATERATE)}).type(),
              QDBusMessage::ReplyMessage);
    // Asks for a change in all six values while the mask admits the update rate alone. The order
    // is rate, active, time bias, deadband, locale, client handle.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SetState", {250u, false, 60, 5.0, 0u, 99u});
    EXPECT_EQ(r.arguments().value(0).toUInt(), 250u) << qPrintable(r.errorMessage());
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "GetState");
    // GetState has positions of its own: 0 is the rate, 1 active, 3 the time bias, 4 the deadband
    // and 6 the client handle.
    EXPECT_EQ(r.arguments().value(0).toUInt(), 250u);
    EXPECT_TRUE(r.arguments().value(1).toBool()) << "active left alone";
    EXPECT_EQ(r.arguments().value(3).toInt(), 0) << "time bias left alone";
    EXPECT_EQ(r.arguments().value(6).toUInt(), 5u) << "client handle left alone";
    (void)DBusCall(bus, SERVICE, group, "opc.da.Group", "SetStateMask", {quint32(OPC_GROUPSTATE_ALL)});
    // With the full mask the same kind of call now takes effect in all parts. The rate 0 is
    // revised to 10, as it is in AddGroup.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SetState", {0u, false, 60, 5.0, 0u, 99u});
    EXPECT_EQ(r.arguments().value(0).toUInt(), 10u);
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "GetState");
    EXPECT_FALSE(r.arguments().value(1).toBool());
    EXPECT_EQ(r.arguments().value(3).toInt(), 60);
    EXPECT_EQ(r.arguments().value(4).toDouble(), 5.0);
    EXPECT_EQ(r.arguments().value(6).toUInt(), 99u);

    // RemoveGroup takes the server handle and is called on the server object, not on the group's
    // own path.
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "RemoveGroup", {handle, false});
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(r.errorMessage());
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "GetState");
    // The object is gone from the bus together with the group. A path that still answered would
    // let a client work with a removed group.
    EXPECT_EQ(r.errorName(), QLatin1String(DBUS_ERROR_UNKNOWN_OBJECT));
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "RemoveGroup", {handle, false});
    // Removing the group again has to fail with an error of the OPC family, since the server
    // object that gets the call still exists and just the handle is unknown. The test leaves open
    // which error it is.
    EXPECT_TRUE(r.errorName().startsWith(QStringLiteral("opc.da.Error."))) << qPrintable(r.errorName());
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "GetStatus");
    // Left are zero, one, minimum and largest. The refused duplicate was not added and g has been
    // removed.
    EXPECT_EQ(r.arguments().value(4).toUInt(), 4u) << "the four rate groups are left";
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("groups"));
}

// The items of a DataChange or ReadComplete in either form, by client handle.
std::map<quint32, opcda::CallbackItem> CallbackItems(const QDBusMessage& m)
{
    // Keyed by client handle, so that two callbacks can be compared even if the server lists their
    // items in a different order. If a handle occurred twice, the later item would replace the
    // earlier one.
    std::map<quint32, opcda::CallbackItem> out;
    std::vector<opcda::CallbackItem> items;
    const QVariantList a = m.arguments();
    // The signal name tells the form. In both forms the first four arguments are the same header,
    // and the items begin at argument 4: one array of structures in the standard form, seven
    // columns in the packed one.
    if (m.member().endsWith(QStringLiteral("Packed"))) {
        DBusPackedItems p;
        p.clientHandles = a.value(4).toByteArray();
        p.dataTypes = a.value(5).toByteArray();
        p.values = a.value(6).toByteArray();
        p.timeStamps = a.value(7).toByteArray();
        p.qualities = a.value(8).toByteArray();
        p.errors = a.value(9).toByteArray();
        p.texts = a.value(10).toStringList();
        // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that
        // returns a value. A failed unpack is recorded, and the size check of the caller then
        // stops the comparison.
        EXPECT_TRUE(UnpackDBusItems(p, items));
    } else {
        QList<DBusItemState> states;
        EXPECT_TRUE(ReadDBusArray(a.value(4).value<QDBusArgument>(), states));
        for (const DBusItemState& st : states) {
            opcda::CallbackItem item{st.clientHandle, {}, st.timeStamp, st.quality, st.error};
            // The value travels as a VARTYPE with a D-Bus variant, and decode turns the pair back
            // into a Variant. A pair that does not fit together is reported here.
            EXPECT_EQ(st.value.decode(item.value), S_OK);
            items.push_back(item);
        }
    }
    for (const opcda::CallbackItem& item : items)
        out[item.clientHandle] = item;
    return out;
}

TEST_F(DBusServerTest, PackedCallbacksCarryWhatTheStandardFormCarries)
{
    // Two clients with the same group: one keeps the standard form, one asks for the packed
    // one. Their first data change and an asynchronous read bring the same items.
    QDBusConnection plainBus = client("plain");
    QDBusConnection packedBus = client("packed");
    // The logs are connected before the groups exist. A signal that arrived before its match rule
    // was in place would be lost, and the first data change comes soon after the items are added.
    CSignalLog plainLog(plainBus), packedLog(packedBus);
    // Gives both clients the same group with the same client handles, so that the callbacks can
    // differ in nothing but their form. The group path and the server handles come back through
    // the pointers for the later AsyncRead.
    auto setUp = [&](QDBusConnection& bus, bool packed, QString* group, QList<quint32>* handles) {
        QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
        const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
        if (packed) {
            // An unknown form is refused, and 1 then selects the packed one. This happens before
            // the group is created, so that its first data change is already sent in the chosen
            // form.
            EXPECT_EQ(ReplyResult(DBusCall(bus, SERVICE, server, "opc.da.Server", "SetCallbackForm", {2u})),
                      E_INVALIDARG);
            EXPECT_EQ(ReplyResult(DBusCall(bus, SERVICE, server, "opc.da.Server", "SetCallbackForm", {1u})), S_OK);
        }
        r = DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), true, 10u, 5u, 0, 0.0, 0u});
        *group = r.arguments().value(2).value<QDBusObjectPath>().path();
        QList<DBusItemDef> defs;
        quint32 clientHandle = 100;
        for (const char* id : {"Test.Value", "Test.Text", "Test.ReadOnly"}) {
            DBusItemDef d;
            d.itemId = QLatin1String(id);
            // The handles run 100 for Test.Value, 101 for Test.Text and 102 for Test.ReadOnly. The
            // comparison below looks up the last two by number.
            d.clientHandle = clientHandle++;
            defs.append(d);
        }
        r = DBusCall(bus, SERVICE, *group, "opc.da.Group", "AddItems", {QVariant::fromValue(defs)});
        for (const DBusItemResult& res : ReplyList<DBusItemResult>(r, 0))
            handles->append(res.serverHandle);
        EXPECT_EQ(handles->size(), 3);
    };
    QString plainGroup, packedGroup;
    QList<quint32> plainHandles, packedHandles;
    setUp(plainBus, false, &plainGroup, &plainHandles);
    setUp(packedBus, true, &packedGroup, &packedHandles);

    // Compares the headers as they are and the items by client handle. The header can be equal
    // because both groups were created with client handle 5 and both reads use transaction 9.
    auto compare = [](const QDBusMessage& plain, const QDBusMessage& packed) {
        EXPECT_EQ(plain.arguments().mid(0, 4), packed.arguments().mid(0, 4)) << "transaction, group, masters";
        const auto a = CallbackItems(plain);
        const auto b = CallbackItems(packed);
        ASSERT_EQ(a.size(), 3u);
        ASSERT_EQ(b.size(), 3u);
        for (const auto& [handle, item] : a) {
            // at() is reached after both sizes were found to be 3. It throws if the packed
            // callback holds a handle the standard one does not have.
            const opcda::CallbackItem& other = b.at(handle);
            EXPECT_EQ(item.value, other.value) << handle;
            EXPECT_EQ(item.timeStamp, other.timeStamp) << handle;
            EXPECT_EQ(item.quality, other.quality) << handle;
            EXPECT_EQ(item.error, other.error) << handle;
        }
        // Known contents of two tags. Agreement alone would not reveal an error that both forms
        // have in common, such as two empty values.
        EXPECT_EQ(b.at(101).value, Variant("hello"));
        EXPECT_EQ(b.at(102).value, Variant(std::int32_t(7)));
    };
    // Signals reach the log through the event loop of this thread, so the wait has to run it. A
    // plain sleep would leave the count at zero.
    ASSERT_TRUE(WaitUntil([&] { return plainLog.count(QStringLiteral("DataChange")) > 0; }));
    ASSERT_TRUE(WaitUntil([&] { return packedLog.count(QStringLiteral("DataChangePacked")) > 0; }));
    EXPECT_EQ(plainLog.count(QStringLiteral("DataChangePacked")), 0);
    // Checked after the packed signal has come: a server that sent both forms would double the
    // traffic that the packed form is meant to save.
    EXPECT_EQ(packedLog.count(QStringLiteral("DataChange")), 0) << "a packed client gets only the packed form";
    // take also removes the messages from the log, so what is compared here cannot be mixed up
    // with callbacks that arrive later.
    compare(plainLog.take(QStringLiteral("DataChange")).first(), packedLog.take(QStringLiteral("DataChangePacked")).first());

    (void)DBusCall(plainBus, SERVICE, plainGroup, "opc.da.Group", "AsyncRead", {9u, WireU32(plainHandles)});
    (void)DBusCall(packedBus, SERVICE, packedGroup, "opc.da.Group", "AsyncRead", {9u, WireU32(packedHandles)});
    ASSERT_TRUE(WaitUntil([&] { return plainLog.count(QStringLiteral("ReadComplete")) > 0; }));
    ASSERT_TRUE(WaitUntil([&] { return packedLog.count(QStringLiteral("ReadCompletePacked")) > 0; }));
    const QDBusMessage plainRead = plainLog.take(QStringLiteral("ReadComplete")).first();
    // The transaction number of the request comes back in the callback, which is how a client
    // tells several outstanding reads apart.
    EXPECT_EQ(plainRead.arguments().value(0).toUInt(), 9u);
    compare(plainRead, packedLog.take(QStringLiteral("ReadCompletePacked")).first());

    plainBus = QDBusConnection(QString());
    packedBus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("plain"));
    QDBusConnection::disconnectFromBus(QStringLiteral("packed"));
}

// Every packed method gives what its standard twin gives: the same values, qualities, time
// stamps and per-item errors for a value of every VARTYPE, and the same write results
// (written, read-only, unknown handle or ID, a value of no known VARTYPE).
TEST_F(DBusServerTest, PackedCallsGiveWhatTheStandardCallsGive)
{
    QDBusConnection bus = client("packed-calls");
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), true, 1000u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << qPrintable(r.errorMessage());
    // The positions matter further down: 0 is the tag that takes a value of any type, 1 the
    // read-only one and 3 the VT_I4 tag used for the refused values.
    const QStringList ids{QStringLiteral("Test.Types.Any"), QStringLiteral("Test.ReadOnly"), QStringLiteral("Test.Text"),
                          QStringLiteral("Test.Value")};
    QList<DBusItemDef> defs;
    for (const QString& id : ids) {
        DBusItemDef d;
        d.itemId = id;
        defs.append(d);
    }
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>(defs)});
    QList<quint32> handles;
    for (const DBusItemResult& a : ReplyList<DBusItemResult>(r, 0)) {
        EXPECT_EQ(a.error, S_OK);
        handles.append(a.serverHandle);
    }
    ASSERT_EQ(handles.size(), ids.size()) << qPrintable(r.errorMessage());
    // An offset well beyond the last handle given out, so it belongs to no item of this group.
    const quint32 unknownHandle = handles.last() + 1000;
    // A maximum age of 0xFFFFFFFF accepts a cached value however old, while 0 asks for a fresh
    // read from the device. The two lists therefore stand for the two data sources.
    const QList<quint32> cacheAges(ids.size(), 0xFFFFFFFFu), deviceAges(ids.size(), 0u);

    // One read of every road in both forms: the same items.
    struct ReadRoad
    {
        const char* label;
        QString path;
        const char* iface;
        const char* standard;
        const char* packed;
        QVariantList args;
    };
    // The first item of each row is the typeless tag, which lets the comparison find the written
    // value at the front. The server row has a fifth ID that does not exist, to compare the
    // per-item error in both forms. compareReads looks for the word device in the labels, so they
    // are more than descriptions.
    const ReadRoad reads[] = {
        {"group SyncRead, cache", group, "opc.da.Group", "SyncRead", "SyncReadPacked", {Q16(OPC_DS_CACHE), WireU32(handles)}},
        {"group SyncRead, device", group, "opc.da.Group", "SyncRead", "SyncReadPacked", {Q16(OPC_DS_DEVICE), WireU32(handles)}},
        {"group SyncRead, an unknown handle", group, "opc.da.Group", "SyncRead", "SyncReadPacked",
         {Q16(OPC_DS_CACHE), WireU32({handles[0], unknownHandle})}},
        {"group ReadMaxAge, cache", group, "opc.da.Group", "ReadMaxAge", "ReadMaxAgePacked", {WireU32(handles), WireU32(cacheAges)}},
        {"group ReadMaxAge, device", group, "opc.da.Group", "ReadMaxAge", "ReadMaxAgePacked", {WireU32(handles), WireU32(deviceAges)}},
        {"server Read", server, "opc.da.Server", "Read", "ReadPacked",
         {ids + QStringList{QStringLiteral("Test.Nope")}, WireU32(cacheAges + QList<quint32>{0u})}},
        {"one-shot Read", CLASS_PATH, "opc.da.ClassObject", "Read", "ReadPacked", {ids, WireU32(cacheAges)}},
    };
    // The first item's quality and time stamp as the WriteVQTs give them.
    constexpr WORD givenQuality = OPC_QUALITY_LOCAL_OVERRIDE;
    // A fixed time stamp given with the write. A read from the cache must bring back exactly this
    // number, which a stamp taken by the server at the moment of writing would not equal.
    constexpr ULONGLONG givenStamp = 116444736000000000ULL;
    // Runs all rows in both forms and compares them with each other and with the value written.
    // Agreement between the forms alone is not enough: both could return the same old value.
    const auto compareReads = [&](const Variant& written, const std::string& label) {
        for (const ReadRoad& road : reads) {
            const QDBusMessage a = DBusCall(bus, SERVICE, road.path, road.iface, road.standard, road.args);
            const QDBusMessage b = DBusCall(bus, SERVICE, road.path, road.iface, road.packed, road.args);
            bool okA = false, okB = false;
            const auto va = ReplyValues(a, false, &okA);
            const auto vb = ReplyValues(b, true, &okB);
            ASSERT_TRUE(okA) << label << ", " << road.label << ": " << qPrintable(a.errorMessage());
            ASSERT_TRUE(okB) << label << ", " << road.label << ": " << qPrintable(b.errorMessage());
            ASSERT_EQ(va.size(), vb.size()) << label << ", " << road.label;
            // Taken from the label, which marks the rows that read from the device. For them some
            // of the checks below are left out.
            const bool device = std::string(road.label).find("device") != std::string::npos;
            for (size_t i = 0; i < va.size(); ++i) {
                EXPECT_EQ(va[i].value, vb[i].value) << label << ", " << road.label << ", item " << i;
                EXPECT_EQ(va[i].quality, vb[i].quality) << label << ", " << road.label << ", item " << i;
                EXPECT_EQ(va[i].error, vb[i].error) << label << ", " << road.label << ", item " << i;
                // The two calls are two separate device reads, so their time stamps may differ.
                // The value, quality and error are compared all the same.
                if (!device) {
                    EXPECT_EQ(va[i].timeStamp, vb[i].timeStamp) << label << ", " << road.label << ", item " << i;
                }
            }
            EXPECT_EQ(vb.front().value, written) << label << ", " << road.label << ": " << vb.front().value.Describe();
            // The quality and time stamp given with the write are what the cache holds. A device
            // read gets its own, so these two checks cover the cached rows alone.
            if (!device) {
                EXPECT_EQ(vb.front().quality, givenQuality) << label << ", " << road.label;
                EXPECT_EQ(vb.front().timeStamp, givenStamp) << label << ", " << road.label;
            }
            // Picks the row with the additional unknown ID, which is its last item. Wrapping the
            // literal in std::string compares the text, where == on two character pointers would
            // compare addresses.
            if (road.standard == std::string("Read") && road.path == server) {
                EXPECT_EQ(vb.back().error, OPC_E_UNKNOWNITEMID) << label;
            }
        }
    };

    // Writes of both forms: each value to the typeless tag (and the read-only one, and an
    // unknown handle); the standard write first, then the packed one of another value of the
    // same type, the standard read-back must then show the packed write.
    Variant previous = Variant(std::int32_t(0));
    int row = 0;
    // One round per VARTYPE, each with a standard and a packed write of the same value and all
    // read rows after each write. The label carries the row number and the value, as several rows
    // share a type.
    for (const Variant& v : EveryVartype()) {
        const std::string label = "row " + std::to_string(row++) + " (" + v.Describe() + ")";
        // One item for each outcome: the typeless tag with quality and time stamp, the read-only
        // tag, and an unknown handle. For the latter two the content does not matter, because they
        // are refused.
        const std::vector<opcda::ItemVQT> vqts{{v, TRUE, givenQuality, TRUE, givenStamp},
                                               {v, TRUE, OPC_QUALITY_GOOD, FALSE, 0},
                                               {v, FALSE, 0, TRUE, 116444736000000000ULL}};
        const QList<quint32> writeHandles{handles[0], handles[1], unknownHandle};
        QList<DBusVqt> standardVqts;
        for (const opcda::ItemVQT& q : vqts)
            standardVqts.append(DBusVqt{DBusVariant(q.value), q.qualitySpecified != FALSE, q.quality,
                                        q.timeStampSpecified != FALSE, q.timeStamp});

        // Standard first: the value written, then every read road compared.
        r = DBusCall(bus, SERVICE, group, "opc.da.Group", "WriteVQT", {WireU32(writeHandles), WireList<DBusVqt>(standardVqts)});
        const QList<qint32> standardErrors = ReplyErrors(r);
        // The three codes are read by index next, and they also serve as the reference for the
        // packed write.
        ASSERT_EQ(standardErrors.size(), 3) << label << ": " << qPrintable(r.errorMessage());
        EXPECT_EQ(standardErrors[0], S_OK) << label;
        EXPECT_EQ(standardErrors[1], OPC_E_BADRIGHTS) << label;
        EXPECT_EQ(standardErrors[2], OPC_E_INVALIDHANDLE) << label;
        // The assertions inside the lambda leave just the lambda. The wrapper ends the test, so
        // that a broken read is not reported again for all the remaining types.
        ASSERT_NO_FATAL_FAILURE(compareReads(v, label));

        // Back to the previous value with the standard form, then the packed form writes v.
        r = DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncWrite",
                     {WireU32({handles[0]}), WireList<DBusVariant>({DBusVariant(previous)})});
        // The tag held the previous value just before this call. Without that step it would still
        // hold v from the standard write, and a packed write that did nothing would pass.
        r = DBusCall(bus, SERVICE, group, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32(writeHandles), vqts));
        EXPECT_EQ(ReplyErrors(r), standardErrors) << label << ": " << qPrintable(r.errorMessage());
        ASSERT_NO_FATAL_FAILURE(compareReads(v, label + ", written packed"));

        // The other writes, each against its standard twin.
        struct WriteRoad
        {
            const char* label;
            QString path;
            const char* iface;
            const char* standard;
            QVariantList standardArgs;
            const char* packed;
            QVariantList packedArgs;
        };
        // The same three cases as writeHandles, named by item ID for the calls that need no group:
        // writable, read-only, unknown.
        const QStringList writeIds{ids[0], ids[1], QStringLiteral("Test.Nope")};
        const WriteRoad writes[] = {
            {"group SyncWrite", group, "opc.da.Group", "SyncWrite",
             {WireU32(writeHandles), WireList<DBusVariant>({DBusVariant(v), DBusVariant(v), DBusVariant(v)})},
             "SyncWritePacked", PackedValueArgs(WireU32(writeHandles), {v, v, v})},
            {"server WriteVQT", server, "opc.da.Server", "WriteVQT", {writeIds, WireList<DBusVqt>(standardVqts)},
             "WriteVQTPacked", PackedWriteArgs(writeIds, vqts)},
            {"one-shot WriteVQT", CLASS_PATH, "opc.da.ClassObject", "WriteVQT", {writeIds, WireList<DBusVqt>(standardVqts)},
             "WriteVQTPacked", PackedWriteArgs(writeIds, vqts)},
        };
        for (const WriteRoad& w : writes) {
            const QDBusMessage a = DBusCall(bus, SERVICE, w.path, w.iface, w.standard, w.standardArgs);
            (void)DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncWrite",
                           {WireU32({handles[0]}), WireList<DBusVariant>({DBusVariant(previous)})});
            // As before, the tag was set back between the standard and the packed write, so the
            // value read below is the work of this call.
            const QDBusMessage b = DBusCall(bus, SERVICE, w.path, w.iface, w.packed, w.packedArgs);
            EXPECT_EQ(ReplyErrors(b), ReplyErrors(a)) << label << ", " << w.label << ": " << qPrintable(b.errorMessage())
                                                      << " / " << qPrintable(a.errorMessage());
            // Equal error lists could also mean that both calls failed. The first item is the
            // writable one and has to succeed.
            EXPECT_EQ(ReplyErrors(a).value(0), S_OK) << label << ", " << w.label;
            bool ok = false;
            const auto back = ReplyValues(DBusCall(bus, SERVICE, group, "opc.da.Group", "SyncReadPacked",
                                                   {Q16(OPC_DS_CACHE), WireU32({handles[0]})}),
                                          true, &ok);
            ASSERT_TRUE(ok) << label;
            // Read back from the cache, which shows the value with the type it was written in,
            // since the tag has no type of its own to convert it to.
            EXPECT_EQ(back.at(0).value, v) << label << ", " << w.label << ": " << back.at(0).value.Describe();
        }
        // Keeps the tag's reset value different from the next row's value. An empty value is
        // replaced by the number 0, so that the reset writes a real value.
        previous = v.IsEmpty() ? Variant(std::int32_t(0)) : v;
    }

    // Per-item refusals of values in both forms: no known VARTYPE, a real too large for VT_R4.
    DBusVariant unknownType;
    unknownType.vt = 99;
    DBusVariant tooLargeForR4;
    tooLargeForR4.vt = VT_R4;
    tooLargeForR4.value = 1e300;
    // Three values for the same VT_I4 tag in one call. The two bad ones get their codes and the 5
    // is still written.
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "WriteVQT",
                 {WireU32({handles[3], handles[3], handles[3]}),
                  WireList<DBusVqt>({DBusVqt{unknownType, false, 0, false, 0}, DBusVqt{tooLargeForR4, false, 0, false, 0},
                                     DBusVqt{DBusVariant(Variant(std::int32_t(5))), false, 0, false, 0}})});
    const QList<qint32> refused{DISP_E_BADVARTYPE, DISP_E_OVERFLOW, S_OK};
    EXPECT_EQ(ReplyErrors(r), refused) << qPrintable(r.errorMessage());
    // A Variant cannot hold an unknown type or a VT_R4 of 1e300, so three ordinary items are
    // packed first and the bytes of two of them are changed afterwards. The lengths of the columns
    // stay right, which keeps the call from being refused as a whole.
    QVariantList args = PackedWriteArgs(WireU32({handles[3], handles[3], handles[3]}),
                                        {{Variant(std::int32_t(1)), FALSE, 0, FALSE, 0},
                                         {Variant(1.0), FALSE, 0, FALSE, 0},
                                         {Variant(std::int32_t(5)), FALSE, 0, FALSE, 0}});
    QByteArray types = args[1].toByteArray();
    // Two bytes per type, low byte first: item 0 is at offset 0 and item 1 at offset 2. The high
    // bytes stay zero, as all the types involved are below 256.
    types[0] = char(99);
    types[2] = char(VT_R4);
    args[1] = types;
    QByteArray values = args[2].toByteArray();
    const double huge = 1e300;
    // Item 1 has its eight bytes from offset 8 on. A VT_R4 is carried as a double there, which is
    // why the column can hold a number too large for the type. memcpy copies the bit pattern
    // without any conversion.
    std::memcpy(values.data() + 8, &huge, 8);
    args[2] = values;
    r = DBusCall(bus, SERVICE, group, "opc.da.Group", "WriteVQTPacked", args);
    // The same list as for the standard call: the forms agree on the codes as well as on which
    // items are refused.
    EXPECT_EQ(ReplyErrors(r), refused) << qPrintable(r.errorMessage());

    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("packed-calls"));
    EXPECT_TRUE(m_server.waitLine(QStringLiteral("servers=0 items=0")));
}

// A client nobody here wrote: gdbus, with the one-shot calls of the class object.
TEST_F(DBusServerTest, GdbusOneShotCalls)
{
    // Runs one gdbus call on the class object and returns what it printed. Results go to standard
    // output and errors to standard error, so both are joined and a refused call can be checked in
    // the same way as a successful one.
    auto gdbus = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                                     QStringLiteral("--dest"), SERVICE, QStringLiteral("--object-path"),
                                                     CLASS_PATH, QStringLiteral("--method")} + args);
        p.waitForFinished(TEST_CALL_TIMEOUT_MS);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
    };
    // The arguments are in GVariant text form. The number types are spelled out because a plain 42
    // or 0 would be taken as a 32-bit integer. The reply is a tuple with one array, printed with a
    // trailing comma, and its single 0 is S_OK.
    EXPECT_EQ(gdbus({QStringLiteral("opc.da.ClassObject.WriteVQT"), QStringLiteral("['Test.Value']"),
                     QStringLiteral("[((uint16 3, <int32 42>), false, uint16 0, false, uint64 0)]")}),
              QStringLiteral("([0],)"));
    const QString read = gdbus({QStringLiteral("opc.da.ClassObject.Read"), QStringLiteral("['Test.Value', 'Test.Nope']"),
                                QStringLiteral("[uint32 0, 0]")});
    // The time stamp after the value varies from run to run, so the text is checked in pieces: the
    // start up to the stamp, then the quality 192 (good) with error 0.
    EXPECT_TRUE(read.startsWith(QStringLiteral("([((uint16 3, <42>), uint64 "))) << qPrintable(read);
    EXPECT_TRUE(read.contains(QStringLiteral("uint16 192, 0)"))) << qPrintable(read);
    // The error of the unknown item appears as a signed decimal number, so the expected text is
    // made from the constant in the same way.
    EXPECT_TRUE(read.contains(QString::number(OPC_E_UNKNOWNITEMID))) << qPrintable(read);
    // An empty array has no element to show its type, so it is written with the type in front: @au
    // [] is an empty list of property IDs.
    const QString browse = gdbus({QStringLiteral("opc.da.ClassObject.Browse"), QStringLiteral("Test"), QString(),
                                  QStringLiteral("0"), QStringLiteral("3"), QString(), QString(), QStringLiteral("false"),
                                  QStringLiteral("false"), QStringLiteral("@au []")});
    for (const char* id : {"'Test.Value'", "'Test.ReadOnly'", "'Test.Counter'"})
        EXPECT_TRUE(browse.contains(QLatin1String(id))) << id << ": " << qPrintable(browse);
    // The packed twins through the same foreign client: columns of bytes and the texts.
    const QString packedRead = gdbus({QStringLiteral("opc.da.ClassObject.ReadPacked"),
                                      QStringLiteral("['Test.Value', 'Test.Text']"), QStringLiteral("[uint32 0, 0]")});
    // The first column holds the types with two bytes each: 3 is VT_I4 and 8 is VT_BSTR. The
    // values column follows with 0x2a, the 42 written at the start of this test, in its lowest
    // byte.
    EXPECT_TRUE(packedRead.startsWith(QStringLiteral("([byte 0x03, 0x00, 0x08, 0x00], [byte 0x2a, 0x00"))) << qPrintable(packedRead);
    EXPECT_TRUE(packedRead.endsWith(QStringLiteral("['hello'])"))) << qPrintable(packedRead);
    // The seven columns of one item, joined with a bar because commas occur inside them. It is a
    // VT_I4 of 43 without quality or time stamp: two bytes of type, eight of value, one flag, two
    // of quality, one flag, eight of time stamp, no texts.
    const QString columns = QStringLiteral("[byte 3, 0]|[byte 43, 0, 0, 0, 0, 0, 0, 0]|[byte 0]|[byte 0, 0]|[byte 0]|"
                                           "[byte 0, 0, 0, 0, 0, 0, 0, 0]|@as []");
    EXPECT_EQ(gdbus(QStringList{QStringLiteral("opc.da.ClassObject.WriteVQTPacked"), QStringLiteral("['Test.Value']")} +
                    columns.split(u'|')),
              QStringLiteral("([0],)"));
    // The values column shrinks from eight bytes to one while the others still describe a whole
    // item. The replacement works on a copy, as the original text is const.
    const QString shortValues = gdbus(QStringList{QStringLiteral("opc.da.ClassObject.WriteVQTPacked"),
                                                  QStringLiteral("['Test.Value']")} +
                                      QString(columns).replace(QStringLiteral("43, 0, 0, 0, 0, 0, 0, 0"), QStringLiteral("43")).split(u'|'));
    EXPECT_TRUE(shortValues.contains(QStringLiteral("opc.da.Error.InvalidArg"))) << qPrintable(shortValues);
    // The message names the reason, which is all a user of a command line tool gets to see.
    EXPECT_TRUE(shortValues.contains(QStringLiteral("the columns differ in length"))) << qPrintable(shortValues);
    const QString refused = gdbus({QStringLiteral("opc.da.ClassObject.Read"), QStringLiteral("@as []"), QStringLiteral("@au []")});
    EXPECT_TRUE(refused.contains(QStringLiteral("opc.da.Error.InvalidArg"))) << qPrintable(refused);
    // Every one-shot call was a connection of its own and is gone again.
    EXPECT_TRUE(m_server.waitLine(QStringLiteral("servers=0")));
    EXPECT_EQ(m_server.lastLine(QStringLiteral("servers=")), QStringLiteral("servers=0 items=0"));

    // With a client holding a group, the tree shows the three interfaces of the contract.
    CChild holder;
    QString server, group;
    // A server and a group object exist just as long as a client holds them, so a holder is needed
    // for their interfaces to appear in the tree.
    ASSERT_NO_FATAL_FAILURE(startHolder(holder, &server, &group));
    QProcess p;
    // Starts at the root and descends through the child nodes, so this also checks that the
    // intermediate paths list their children.
    p.start(QStringLiteral("gdbus"), {QStringLiteral("introspect"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                      SERVICE, QStringLiteral("--object-path"), QStringLiteral("/"), QStringLiteral("--recurse")});
    p.waitForFinished(TEST_CALL_TIMEOUT_MS);
    const QString tree = QString::fromUtf8(p.readAllStandardOutput());
    for (const char* iface : {"interface opc.da.ClassObject", "interface opc.da.Server", "interface opc.da.Group",
                              "DataChange(", "ShutdownRequest("})
        EXPECT_TRUE(tree.contains(QLatin1String(iface))) << iface << "\n" << qPrintable(tree);
}

// Registered but not running: a call to the name starts the server with -embedding, and the
// server ends when its last client is gone.
// The bus daemon dies under a server with clients: the server says so, releases what every
// client held (none can reach it any more) and ends by itself.
TEST(DBusBusLost, ServerReleasesEveryClientAndEnds)
{
    RegisterDBusTypes();
    CPrivateBus bus;
    ASSERT_TRUE(bus.Start());
    CChild server;
    // The environment carries the address of the private bus and has to be set before the start,
    // or the server would go to the session bus.
    server.setEnvironment(bus.Environment());
    server.start(QStringLiteral(BEXOR_TEST_SERVER), {});
    ASSERT_TRUE(server.waitLine(QStringLiteral("READY"))) << qPrintable(server.output());

    // A client in another process and one in this process, each with a group of items.
    CChild holder;
    holder.setEnvironment(bus.Environment());
    // Done by hand and not with the fixture's helper, which leaves the child in the default
    // environment.
    holder.start(QStringLiteral(BEXOR_TEST_CLIENT), {QStringLiteral("hold"), SERVICE, CLASS_PATH});
    ASSERT_TRUE(holder.waitLine(QStringLiteral("READY"))) << qPrintable(holder.output());
    {
        // The handle goes at the end of this block, but the connection stays open under its name
        // until disconnectFromBus at the end of the test. The server therefore still counts this
        // client when the bus dies.
        QDBusConnection own = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("bus-lost-client"));
        ASSERT_TRUE(own.isConnected());
        QDBusMessage r = DBusCall(own, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
        const QString path = r.arguments().value(0).value<QDBusObjectPath>().path();
        r = DBusCall(own, SERVICE, path, "opc.da.Server", "AddGroup", {QStringLiteral("g"), true, 100u, 1u, 0, 0.0, 0u});
        const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
        DBusItemDef d;
        d.itemId = QStringLiteral("Test.Value");
        // The same definition three times makes three items, as the server does not merge
        // duplicates. With the holder's two this gives the five expected below.
        r = DBusCall(own, SERVICE, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({d, d, d})});
        ASSERT_EQ(ReplyList<DBusItemResult>(r, 0).size(), 3) << qPrintable(r.errorMessage());
    }
    // Both clients must be in the server's books before the bus is killed, otherwise the release
    // of their objects would not be put to the test.
    ASSERT_TRUE(server.waitLine(QStringLiteral("servers=2 items=5"))) << qPrintable(server.output());

    bus.Kill();
    ASSERT_TRUE(server.waitLine(QStringLiteral("BUS LOST"))) << qPrintable(server.output());
    // Read without a further wait, so the server has to have released its clients and printed the
    // count by the time it reports the lost bus.
    EXPECT_EQ(server.lastLine(QStringLiteral("servers=")), QStringLiteral("servers=0 items=0"));
    // Waits for the process to end without telling it to. The exit code 0 then shows an orderly
    // end and not a crash on the dead connection.
    ASSERT_TRUE(server.finish());
    EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
    QDBusConnection::disconnectFromBus(QStringLiteral("bus-lost-client"));
}

// Goes through registration as a user would: write the service files, let a first call start the
// server, check that all its names belong to one process, let it end with its last client, and
// remove the files again.
TEST(DBusActivation, RegisteredNameStartsTheServer)
{
    RegisterDBusTypes();
    // With a server already running the first call would reach that one, and nothing would be
    // learned about activation.
    ASSERT_FALSE(nameHasOwner(SERVICE));
    CChild reg;
    reg.start(QStringLiteral(BEXOR_TEST_SERVER), {QStringLiteral("-regserver")});
    ASSERT_TRUE(reg.finish());
    ASSERT_EQ(reg.exitCode(), 0);
    // The service file needs an absolute path, because the bus daemon starts the program without
    // knowing the directory this test runs in.
    const QString program = QFileInfo(QStringLiteral(BEXOR_TEST_SERVER)).absoluteFilePath();
    for (const char* progId : {"BexorTest.Server.2", "BexorTest.Server.1", "BexorTest.Server"}) {
        QFile f(DBusServiceFilePath(QLatin1String(progId)));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << progId;
        // The trailing newline is part of the comparison, so the line has to end with the option.
        // The option is how the server knows that it was started for a client.
        EXPECT_TRUE(f.readAll().contains("Exec=" + program.toUtf8() + " -embedding\n")) << progId;
    }
    // Registration writes files and ends. The name must still be free, so that it is the next call
    // that brings the server up.
    ASSERT_FALSE(nameHasOwner(SERVICE));

    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("activate"));
    // The daemon holds this message back while it starts the server and delivers it once the name
    // is owned. The call therefore takes as long as the start and needs no wait of its own.
    QDBusMessage r = DBusCall(bus, SERVICE, CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(r.errorMessage());
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "GetStatus");
    // Argument 9 of the status is a text in which the server tells how it was started, which
    // proves that -embedding was passed on.
    EXPECT_EQ(r.arguments().value(9).toString(), QStringLiteral("BexorTest (started by the bus)"));
    // The version-independent name and the other instance's name lead to the same process.
    EXPECT_TRUE(nameHasOwner(QStringLiteral("BexorTest.Server")));
    EXPECT_TRUE(nameHasOwner(QStringLiteral("BexorTest.Server._1")));
    const QString owner = bus.interface()->serviceOwner(SERVICE).value();
    // Compares the unique connection names behind the two service names. Equal ones mean a single
    // process, where two servers would each keep values of their own.
    EXPECT_EQ(bus.interface()->serviceOwner(QStringLiteral("BexorTest.Server")).value(), owner);
    // The version-independent name has a class object at a path formed by the same rule: dots
    // become slashes.
    r = DBusCall(bus, QStringLiteral("BexorTest.Server"), QStringLiteral("/BexorTest/Server"), "opc.da.ClassObject", "GetStatus");
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << qPrintable(r.errorMessage());

    // The last client gone ends a server the bus started.
    r = DBusCall(bus, SERVICE, server, "opc.da.Server", "Release");
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage);
    // The name becomes free when the process gives up its connection. Asking for it does not start
    // the server again, as a method call to the name would.
    EXPECT_TRUE(WaitUntil([] { return !nameHasOwner(SERVICE); })) << "the server did not end";
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("activate"));

    CChild unreg;
    // Run after the server has ended. As long as the service files exist, a call to one of the
    // names would start it again.
    unreg.start(QStringLiteral(BEXOR_TEST_SERVER), {QStringLiteral("-unregserver")});
    ASSERT_TRUE(unreg.finish());
    // The same three program IDs as at registration, so that none of the files stays behind and
    // makes a later test start a server unasked.
    for (const char* progId : {"BexorTest.Server.2", "BexorTest.Server.1", "BexorTest.Server"})
        EXPECT_FALSE(QFile::exists(DBusServiceFilePath(QLatin1String(progId)))) << progId;
}

} // namespace
