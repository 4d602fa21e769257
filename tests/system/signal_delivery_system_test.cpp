// The real program's data changes to several clients from other processes' point of view:
// build/src/app/bexor offscreen on the suite's private session bus, a client that stops
// reading its connection beside clients that read theirs.
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_test_support.h"
#include "program_home.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

const QString kName = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kClass = QStringLiteral("/MarloSorvanic/Bexor/_2");

class SignalDeliverySystem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterDBusTypes();
        const QString root = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("signal-delivery"));
        QProcessEnvironment env;
        ASSERT_TRUE(MakeProgramHome(root, "[VirtualPLC]\nStartByte=0\nNumBytes=64\n", env));
        m_program.setProcessEnvironment(env);
        m_program.setWorkingDirectory(root);
        m_program.start(QStringLiteral(BEXOR_PROGRAM), {});
        ASSERT_TRUE(m_program.waitForStarted(TEST_CALL_TIMEOUT_MS));
        ASSERT_TRUE(WaitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(kName).value();
        })) << m_program.readAllStandardError().toStdString();
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("reader"));
        if (m_stuck) {
            dbus_connection_close(m_stuck);
            dbus_connection_unref(m_stuck);
        }
        m_program.terminate();
        EXPECT_TRUE(m_program.waitForFinished(TEST_CALL_TIMEOUT_MS));
        EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_program.exitCode(), 0) << m_program.readAllStandardError().toStdString();
    }

    // A call on the connection that stops reading (it reads only for its replies).
    DBusMessage* rawCall(const std::string& path, const char* iface, const char* method,
                         const std::function<void(DBusMessageIter*)>& args = {})
    {
        DBusMessage* m = dbus_message_new_method_call(kName.toUtf8().constData(), path.c_str(), iface, method);
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        if (args)
            args(&it);
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* r = dbus_connection_send_with_reply_and_block(m_stuck, m, TEST_CALL_TIMEOUT_MS, &err);
        dbus_message_unref(m);
        EXPECT_TRUE(r) << method << ": " << (err.message ? err.message : "");
        dbus_error_free(&err);
        return r;
    }
    static std::string replyPath(DBusMessage* r, int index)
    {
        DBusMessageIter it;
        if (!r || !dbus_message_iter_init(r, &it))
            return {};
        for (int i = 0; i < index; ++i)
            dbus_message_iter_next(&it);
        const char* p = nullptr;
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_OBJECT_PATH)
            dbus_message_iter_get_basic(&it, &p);
        dbus_message_unref(r);
        return p ? p : "";
    }

    QProcess m_program;
    DBusConnection* m_stuck = nullptr;
};

// The values of client handle `handle` in a packed DataChange, appended to `out`.
void PackedValuesOf(DBusMessage* m, quint32 handle, std::vector<quint64>* out)
{
    DBusMessageIter it, a;
    dbus_message_iter_init(m, &it);
    const unsigned char* columns[3] = {};
    int lengths[3] = {};
    for (int arg = 0; arg < 7; ++arg, dbus_message_iter_next(&it)) {
        const int slot = arg == 4 ? 0 : arg == 6 ? 1 : -1; // clientHandles, values
        if (slot < 0)
            continue;
        dbus_message_iter_recurse(&it, &a);
        dbus_message_iter_get_fixed_array(&a, &columns[slot], &lengths[slot]);
    }
    for (int i = 0; i < lengths[0] / 4; ++i) {
        quint32 h = 0;
        quint64 v = 0;
        std::memcpy(&h, columns[0] + 4 * i, 4);
        std::memcpy(&v, columns[1] + 8 * i, 8);
        if (h == handle)
            out->push_back(v);
    }
}

// A client whose connection goes unread (the bus keeps what is sent to it) must not hold up
// the clients that read: they get every value written, in order, while its signals pile up;
// and it gets its own group's updates, in order and up to the last value, once it reads again.
TEST_F(SignalDeliverySystem, AClientThatStopsReadingHoldsUpNoOtherAndGetsItsUpdatesLater)
{
    // The items of the controller's window.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("reader"));
    CSignalLog log(bus);
    QDBusMessage r = DBusCall(bus, kName, kClass, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    ASSERT_FALSE(server.isEmpty()) << r.errorMessage().toStdString();
    r = DBusCall(bus, kName, server, "opc.da.Server", "Browse",
                 {QStringLiteral("VirtualPLC"), QString(), 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false,
                  false, WireU32({})});
    QStringList ids;
    for (const DBusBrowseElement& e : ReplyList<DBusBrowseElement>(r, 2))
        ids.append(e.itemId);
    ASSERT_TRUE(ids.contains(QStringLiteral("VirtualPLC.EB63"))) << ids.join(u' ').toStdString();

    // The client that stops reading: every item in a 10 ms group, packed callbacks.
    DBusError err;
    dbus_error_init(&err);
    m_stuck = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    ASSERT_TRUE(m_stuck) << (err.message ? err.message : "");
    dbus_connection_set_exit_on_disconnect(m_stuck, FALSE);
    const std::string stuckServer = replyPath(rawCall(kClass.toStdString(), "opc.da.ClassObject", "CreateInstance"), 0);
    ASSERT_FALSE(stuckServer.empty());
    DBusMessage* form = rawCall(stuckServer, "opc.da.Server", "SetCallbackForm", [](DBusMessageIter* it) {
        const dbus_uint32_t packed = 1;
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &packed);
    });
    ASSERT_TRUE(form);
    dbus_message_unref(form);
    const std::string stuckGroup = replyPath(rawCall(stuckServer, "opc.da.Server", "AddGroup", [](DBusMessageIter* it) {
        const char* name = "stuck";
        const dbus_bool_t active = TRUE;
        const dbus_uint32_t rate = 10, clientGroup = 1, locale = 0;
        const dbus_int32_t bias = 0;
        const double deadband = 0;
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &name);
        dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &active);
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &rate);
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &clientGroup);
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &bias);
        dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &deadband);
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &locale);
    }), 2);
    ASSERT_FALSE(stuckGroup.empty());
    std::vector<QByteArray> idBytes;
    for (const QString& id : ids)
        idBytes.push_back(id.toUtf8());
    DBusMessage* added = rawCall(stuckGroup, "opc.da.Group", "AddItems", [&](DBusMessageIter* it) {
        DBusMessageIter a, st;
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(ssbuq)", &a);
        for (size_t i = 0; i < idBytes.size(); ++i) {
            const char* path = "";
            const char* id = idBytes[i].constData();
            const dbus_bool_t active = TRUE;
            const dbus_uint32_t handle = static_cast<dbus_uint32_t>(i);
            const dbus_uint16_t type = 0;
            dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &st);
            dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &path);
            dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &id);
            dbus_message_iter_append_basic(&st, DBUS_TYPE_BOOLEAN, &active);
            dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &handle);
            dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT16, &type);
            dbus_message_iter_close_container(&a, &st);
        }
        dbus_message_iter_close_container(it, &a);
    });
    ASSERT_TRUE(added);
    dbus_message_unref(added);
    const auto stuckEb0 = static_cast<quint32>(ids.indexOf(QStringLiteral("VirtualPLC.EB0")));

    // The reading client: a 10 ms group of EB0 (standard form), and a group to write with.
    r = DBusCall(bus, kName, server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), true, 10u, 7u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << r.errorMessage().toStdString();
    QList<DBusItemDef> defs;
    for (int i = 0; i < ids.size(); ++i) {
        DBusItemDef d;
        d.itemId = ids[i];
        d.clientHandle = static_cast<quint32>(i);
        d.active = ids[i] == QStringLiteral("VirtualPLC.EB0");
        defs.append(d);
    }
    r = DBusCall(bus, kName, group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>(defs)});
    QList<quint32> handles;
    for (const DBusItemResult& a : ReplyList<DBusItemResult>(r, 0))
        handles.append(a.serverHandle);
    ASSERT_EQ(handles.size(), defs.size()) << r.errorMessage().toStdString();
    // The input bytes of the controller's window (the tree also names bytes outside it).
    QList<quint32> bytes;
    for (int b = 0; b < 64; ++b)
        bytes.append(handles[ids.indexOf(QStringLiteral("VirtualPLC.EB%1").arg(b))]);
    const auto readerEb0 = static_cast<quint32>(ids.indexOf(QStringLiteral("VirtualPLC.EB0")));

    // Rounds: every input byte (and so each of its bits) takes the round's number; the next round begins once the
    // reading client has it (so each value stays for at least one update of both groups).
    std::vector<quint64> seen;
    auto seenEb0 = [&] {
        for (const QDBusMessage& m : log.take(QStringLiteral("DataChange"))) {
            QList<DBusItemState> states;
            EXPECT_TRUE(ReadDBusArray(m.arguments().value(4).value<QDBusArgument>(), states));
            for (const DBusItemState& st : states) {
                Variant v;
                EXPECT_EQ(st.value.decode(v), S_OK);
                if (st.clientHandle == readerEb0)
                    seen.push_back(v.bVal());
            }
        }
        return seen.empty() ? ~0ULL : seen.back();
    };
    constexpr int ROUNDS = 60;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::vector<opcda::ItemVQT> vqts(bytes.size());
        for (opcda::ItemVQT& v : vqts)
            v.value = Variant(static_cast<std::uint8_t>(round));
        const DBusPackedVqts p = PackDBusVqts(vqts);
        r = DBusCall(bus, kName, group, "opc.da.Group", "SyncWritePacked", {WireU32(bytes), p.dataTypes, p.values, p.texts});
        const QList<qint32> errors = ReplyErrors(r);
        ASSERT_EQ(errors.size(), bytes.size()) << r.errorMessage().toStdString();
        for (int i = 0; i < errors.size(); ++i)
            ASSERT_EQ(errors[i], S_OK) << "round " << round << ", " << ids[handles.indexOf(bytes[i])].toStdString();
        ASSERT_TRUE(WaitUntil([&] { return seenEb0() == static_cast<quint64>(round); })) << "round " << round;
    }
    // Every value, in order (the first update may bring the value from before the rounds).
    if (!seen.empty() && seen.front() == 0)
        seen.erase(seen.begin());
    std::vector<quint64> expected;
    for (int round = 1; round <= ROUNDS; ++round)
        expected.push_back(static_cast<quint64>(round));
    EXPECT_EQ(seen, expected);

    // The client that stopped reads again: its group's updates are there, in order, up to the
    // last value. (A pass of its larger group that falls into a later slot reports only the
    // value of then, as for any client; so not every round need be among them.)
    std::vector<quint64> stuckSeen;
    const std::string stuckGroupPath = stuckGroup;
    ASSERT_TRUE(WaitUntil([&] {
        dbus_connection_read_write(m_stuck, 10);
        while (DBusMessage* m = dbus_connection_pop_message(m_stuck)) {
            if (dbus_message_is_signal(m, "opc.da.Group", "DataChangePacked") && dbus_message_has_path(m, stuckGroupPath.c_str()))
                PackedValuesOf(m, stuckEb0, &stuckSeen);
            dbus_message_unref(m);
        }
        return !stuckSeen.empty() && stuckSeen.back() == static_cast<quint64>(ROUNDS);
    }));
    ASSERT_GE(stuckSeen.size(), 2u);
    for (size_t i = 1; i < stuckSeen.size(); ++i)
        EXPECT_LT(stuckSeen[i - 1], stuckSeen[i]) << "update " << i;

    // Both let their server objects go, so the program ends when asked.
    DBusMessage* released = rawCall(stuckServer, "opc.da.Server", "Release");
    if (released)
        dbus_message_unref(released);
    EXPECT_EQ(DBusCall(bus, kName, server, "opc.da.Server", "Release").type(), QDBusMessage::ReplyMessage);
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("reader"));
}

} // namespace
