// The packed reads and writes of the real program from another process: build/src/app/bexor
// offscreen on the suite's private session bus, every packed method against its standard
// twin on the Virtual Controller's items, and malformed columns that the program refuses
// while it keeps serving.
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_test_support.h"
#include "program_home.h"
#include "kit/opcerror.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <algorithm>

namespace {

const QString kName = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kClass = QStringLiteral("/MarloSorvanic/Bexor/_2");

// Every test gets a fresh program: SetUp starts it and waits for its bus name, the test talks to
// it through call(), and TearDown demands a clean exit. Groups made in one test therefore do not
// exist in the next.
class PackedCallsSystem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterDBusTypes();
        const QString root = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("packed-calls"));
        QProcessEnvironment env;
        // Start 0 and 8 bytes give a window of bytes 0 to 7, so EB3 lies inside and EB8 is the
        // first byte beyond it.
        ASSERT_TRUE(MakeProgramHome(root, "[VirtualPLC]\nStartByte=0\nNumBytes=8\n", env));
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
        // A clean end: the sanitizer builds report through the exit code.
        m_program.terminate();
        EXPECT_TRUE(m_program.waitForFinished(TEST_CALL_TIMEOUT_MS));
        EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_program.exitCode(), 0) << m_program.readAllStandardError().toStdString();
    }

    QDBusMessage call(const QString& path, const char* iface, const char* method, const QVariantList& args = {})
    {
        return DBusCall(m_bus, kName, path, iface, method, args);
    }

    QProcess m_program;
    // Qt returns the existing connection for a name that is already in use, so the tests in this
    // process share one connection.
    QDBusConnection m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("packed-client"));
};

// Puts the columns in the order the packed write methods take them, after the handles or item ids.
// The malformed cases below replace columns by index, 2 for values, 5 for the time stamp flags and
// 7 for texts, so a change of order must be made there too.
QVariantList PackedWriteArgs(const QVariant& first, const std::vector<opcda::ItemVQT>& vqts)
{
    const DBusPackedVqts p = PackDBusVqts(vqts);
    return {first, p.dataTypes, p.values, p.qualitySpecified, p.qualities, p.timeStampSpecified, p.timeStamps,
            p.texts};
}

// Turns either form of read reply into one list of ItemValue, so that both can be compared
// directly. An error reply is recorded as a failure and gives an empty list, which a caller must
// not index.
std::vector<opcda::ItemValue> Values(const QDBusMessage& r, bool packed)
{
    std::vector<opcda::ItemValue> out;
    if (r.type() != QDBusMessage::ReplyMessage) {
        ADD_FAILURE() << r.errorName().toStdString() << ": " << r.errorMessage().toStdString();
        return out;
    }
    if (packed) {
        // value() gives an empty column for a missing argument, so a reply that is too short
        // reaches the unpacking check instead of reading past the list.
        const QVariantList a = r.arguments();
        DBusPackedItems p;
        p.dataTypes = a.value(0).toByteArray();
        p.values = a.value(1).toByteArray();
        p.timeStamps = a.value(2).toByteArray();
        p.qualities = a.value(3).toByteArray();
        p.errors = a.value(4).toByteArray();
        p.texts = a.value(5).toStringList();
        EXPECT_TRUE(UnpackDBusValues(p, out));
        return out;
    }
    for (const DBusItemValue& v : ReplyList<DBusItemValue>(r, 0)) {
        opcda::ItemValue item{{}, v.timeStamp, v.quality, v.error};
        EXPECT_EQ(v.value.decode(item.value), S_OK);
        out.push_back(item);
    }
    return out;
}

// The size check must be an ASSERT: it leaves the function before b is indexed past its end. Time
// stamps are compared only where stamps is set, since two reads from the device may each get a
// time of their own.
void ExpectSame(const std::vector<opcda::ItemValue>& a, const std::vector<opcda::ItemValue>& b, bool stamps,
                const std::string& label)
{
    ASSERT_EQ(a.size(), b.size()) << label;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].value, b[i].value) << label << ", item " << i << ": " << a[i].value.Describe() << " / "
                                          << b[i].value.Describe();
        EXPECT_EQ(a[i].quality, b[i].quality) << label << ", item " << i;
        EXPECT_EQ(a[i].error, b[i].error) << label << ", item " << i;
        if (stamps) {
            EXPECT_EQ(a[i].timeStamp, b[i].timeStamp) << label << ", item " << i;
        }
    }
}

// The caches of an active group, whose passes stamp them (by a read, or by a pass that stands
// for one), read with items converted to other types, an inactive item outside the
// controller's window and an unknown handle: each packed read gives what the standard reads
// around it give, item by item, with a time stamp between theirs (passes may stamp the caches
// between any two calls, more than once on a slow machine; nothing writes).
TEST_F(PackedCallsSystem, ConfirmedCachesAnswerTheSameInBothForms)
{
    QDBusMessage r = call(kClass, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    ASSERT_FALSE(server.isEmpty()) << r.errorMessage().toStdString();
    // Active, with a requested update rate of 50 ms, so that passes come often enough to fall
    // between the reads below.
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("q"), true, 50u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << r.errorMessage().toStdString();
    r = call(server, "opc.da.Server", "Browse",
             {QStringLiteral("VirtualPLC"), QString(), 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false, false,
              WireU32({})});
    QStringList ids;
    for (const DBusBrowseElement& e : ReplyList<DBusBrowseElement>(r, 2))
        ids.append(e.itemId);
    ASSERT_GT(ids.size(), 10);
    QList<DBusItemDef> defs;
    // Counts the items and picks their type: 0 stays as the tag holds it, 1 becomes a real, 2 a
    // text, 3 stays again. It equals ids.size() just for the added EB8, which is thereby inactive.
    int n = 0;
    for (const QString& id : ids + QStringList{QStringLiteral("VirtualPLC.EB8")}) {
        DBusItemDef d;
        d.itemId = id;
        d.clientHandle = static_cast<quint32>(n);
        // Converted for the client: a real, a text, or as the tag holds it.
        d.requestedDataType = n % 3 == 1 ? VT_R8 : n % 3 == 2 ? VT_BSTR : VT_EMPTY;
        // Outside the window: inactive (out of service).
        d.active = n < ids.size();
        defs.append(d);
        ++n;
    }
    r = call(group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>(defs)});
    QList<quint32> handles;
    for (const DBusItemResult& a : ReplyList<DBusItemResult>(r, 0))
        handles.append(a.serverHandle);
    ASSERT_EQ(handles.size(), defs.size()) << r.errorMessage().toStdString();
    // 1000 above the largest handle given out, so it matches none of the items; at the end of the
    // list, its result is the last one.
    handles.append(*std::max_element(handles.begin(), handles.end()) + 1000);
    const QVariantList cache{Q16(OPC_DS_CACHE), WireU32(handles)};
    // One age per handle; 0xFFFFFFFF is the largest possible, so a cached value is never too old
    // and the read can be answered from the cache.
    const QVariantList maxAge{WireU32(handles), WireU32(QList<quint32>(handles.size(), 0xFFFFFFFFu))};

    // The group's passes stamp the caches: their time stamps move on.
    const auto firstStamp = [&] { return Values(call(group, "opc.da.Group", "SyncRead", cache), false).at(0).timeStamp; };
    // Waits for three separate moves, so the stamps are known to follow repeated passes and not
    // just a first read. seen is read anew each time, because a further pass may have come since
    // the poll ended.
    ULONGLONG seen = firstStamp();
    for (int moves = 0; moves < 3; ++moves) {
        ASSERT_TRUE(WaitUntil([&] { return firstStamp() > seen; }));
        seen = firstStamp();
    }

    // The type is compared besides the value, so a number converted to another type does not pass
    // as equal. Time stamps are left out, as they may move between the calls.
    const auto same = [](const opcda::ItemValue& a, const opcda::ItemValue& b) {
        return a.value == b.value && a.value.vt() == b.value.vt() && a.quality == b.quality && a.error == b.error;
    };
    for (int round = 0; round < 5; ++round) {
        for (const auto& [standard, packed, args] :
             {std::tuple{"SyncRead", "SyncReadPacked", cache}, std::tuple{"ReadMaxAge", "ReadMaxAgePacked", maxAge}}) {
            // The order of the three calls matters, because the packed stamp must lie between the
            // other two: stamps of 100, 150 and 150 pass, while 100, 90 and 150 fail.
            const auto before = Values(call(group, "opc.da.Group", standard, args), false);
            const auto twin = Values(call(group, "opc.da.Group", packed, args), true);
            const auto after = Values(call(group, "opc.da.Group", standard, args), false);
            ASSERT_EQ(before.size(), static_cast<size_t>(handles.size()));
            ASSERT_EQ(twin.size(), before.size());
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < twin.size(); ++i)
                EXPECT_TRUE(same(twin[i], before[i]) && same(twin[i], after[i]) &&
                            before[i].timeStamp <= twin[i].timeStamp && twin[i].timeStamp <= after[i].timeStamp)
                    << packed << ", round " << round << ", item " << i << ": " << twin[i].value.Describe() << " q "
                    << twin[i].quality << " t " << twin[i].timeStamp << " e " << twin[i].error << " / "
                    << before[i].value.Describe() << " t " << before[i].timeStamp << " / " << after[i].timeStamp;
            // Equal errors alone would also hold if both forms accepted the unknown handle; this
            // pins the error itself.
            EXPECT_EQ(before.back().error, OPC_E_INVALIDHANDLE);
        }
    }
    EXPECT_EQ(call(server, "opc.da.Server", "Release").type(), QDBusMessage::ReplyMessage);
}

TEST_F(PackedCallsSystem, PackedCallsGiveWhatTheStandardCallsGive)
{
    QDBusMessage r = call(kClass, "opc.da.ClassObject", "CreateInstance");
    const QString server = r.arguments().value(0).value<QDBusObjectPath>().path();
    ASSERT_FALSE(server.isEmpty()) << r.errorMessage().toStdString();
    // Inactive: no cyclic pass stamps the caches between a call and its twin.
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("g"), false, 1000u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    ASSERT_FALSE(group.isEmpty()) << r.errorMessage().toStdString();

    // Every item of the controller's window, and one outside it.
    r = call(server, "opc.da.Server", "Browse",
             {QStringLiteral("VirtualPLC"), QString(), 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false, false,
              WireU32({})});
    QStringList ids;
    for (const DBusBrowseElement& e : ReplyList<DBusBrowseElement>(r, 2))
        ids.append(e.itemId);
    ASSERT_TRUE(ids.contains(QStringLiteral("VirtualPLC.EB3"))) << ids.join(u' ').toStdString();
    QList<DBusItemDef> defs;
    for (const QString& id : ids + QStringList{QStringLiteral("VirtualPLC.EB8")}) {
        DBusItemDef d;
        d.itemId = id;
        defs.append(d);
    }
    r = call(group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>(defs)});
    QList<quint32> handles;
    for (const DBusItemResult& a : ReplyList<DBusItemResult>(r, 0))
        handles.append(a.serverHandle);
    ASSERT_EQ(handles.size(), defs.size()) << r.errorMessage().toStdString();
    // Results come in the order of the definitions, so the position of an id in ids is also that
    // of its handle; the added EB8 is the last.
    const quint32 eb3 = handles[ids.indexOf(QStringLiteral("VirtualPLC.EB3"))];
    const quint32 eb8 = handles.last();
    const QList<quint32> cacheAges(handles.size(), 0xFFFFFFFFu);

    // Compares each read method with its packed twin on whatever the items hold now. It runs once
    // at the start and again after each row of writes, with a label that tells the rounds apart.
    const auto compareReads = [&](const std::string& label) {
        for (const quint16 source : {quint16(OPC_DS_CACHE), quint16(OPC_DS_DEVICE)}) {
            const QVariantList args{Q16(source), WireU32(handles)};
            // C++ does not fix which of the two calls runs first, so the comparison must hold in
            // either order. Only cache stamps are compared here.
            ExpectSame(Values(call(group, "opc.da.Group", "SyncRead", args), false),
                       Values(call(group, "opc.da.Group", "SyncReadPacked", args), true), source == OPC_DS_CACHE,
                       label + ", SyncRead from " + (source == OPC_DS_CACHE ? "cache" : "device"));
        }
        const QVariantList maxAge{WireU32(handles), WireU32(cacheAges)};
        ExpectSame(Values(call(group, "opc.da.Group", "ReadMaxAge", maxAge), false),
                   Values(call(group, "opc.da.Group", "ReadMaxAgePacked", maxAge), true), true, label + ", ReadMaxAge");
        const QVariantList read{ids + QStringList{QStringLiteral("VirtualPLC.Nope")},
                                WireU32(QList<quint32>(ids.size() + 1, 0xFFFFFFFFu))};
        ExpectSame(Values(call(server, "opc.da.Server", "Read", read), false),
                   Values(call(server, "opc.da.Server", "ReadPacked", read), true), true, label + ", server Read");
        ExpectSame(Values(call(kClass, "opc.da.ClassObject", "Read", read), false),
                   Values(call(kClass, "opc.da.ClassObject", "ReadPacked", read), true), true, label + ", one-shot Read");
    };
    // An ASSERT inside the lambda ends only the lambda; this macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(compareReads("at start"));

    // A value of every VARTYPE to a byte of the window, one outside it and an unknown handle:
    // the same errors in both forms, and the same value read back.
    const std::vector<Variant> table{Variant(),
                                     Variant(std::int8_t(-1)),
                                     Variant(std::uint8_t(200)),
                                     Variant(std::int16_t(77)),
                                     Variant(std::uint16_t(65535)),
                                     Variant(std::int32_t(12)),
                                     Variant(std::uint32_t(13)),
                                     Variant::FromInt(14),
                                     Variant::FromUInt(300),
                                     Variant(std::int64_t(15)),
                                     Variant(std::uint64_t(16)),
                                     Variant(17.5f),
                                     Variant(18.25),
                                     Variant(std::nan("")),
                                     Variant::FromDate(1.5),
                                     Variant(true),
                                     Variant(false),
                                     Variant::FromError(static_cast<SCODE>(0x80004005)),
                                     Variant("19"),
                                     Variant("W\xc3\xa4rme")};
    int row = 0;
    for (const Variant& v : table) {
        const std::string label = "row " + std::to_string(row++) + " (" + v.Describe() + ")";
        const QList<quint32> writeHandles{eb3, eb8, eb8 + 1000};
        const std::vector<opcda::ItemVQT> vqts(3, opcda::ItemVQT{v, FALSE, 0, FALSE, 0});
        QList<DBusVqt> standard;
        for (const opcda::ItemVQT& q : vqts)
            standard.append(DBusVqt{DBusVariant(q.value), false, 0, false, 0});
        // Puts EB3 back to 1 before each write. Without it, if the standard write left 77 and the
        // packed one wrote nothing, the read would still show 77 and the two would seem equal.
        const auto reset = [&] {
            r = call(group, "opc.da.Group", "SyncWrite", {WireU32({eb3}), WireList<DBusVariant>({DBusVariant(Variant(std::uint8_t(1)))})});
            EXPECT_EQ(ReplyErrors(r), QList<qint32>{S_OK}) << label;
        };
        // Reads EB3 from the device, so it shows what was written and not a cached value. A failed
        // read gives an empty Variant, after Values has recorded the failure.
        const auto eb3Now = [&] {
            const auto values = Values(call(group, "opc.da.Group", "SyncReadPacked", {Q16(OPC_DS_DEVICE), WireU32({eb3})}), true);
            return values.empty() ? Variant() : values[0].value;
        };

        reset();
        r = call(group, "opc.da.Group", "WriteVQT", {WireU32(writeHandles), WireList<DBusVqt>(standard)});
        // Reference for the row: WriteVQTPacked must give this same list, and the writes by item
        // id must agree with its first entry.
        const QList<qint32> errors = ReplyErrors(r);
        ASSERT_EQ(errors.size(), 3) << label << ": " << r.errorMessage().toStdString();
        // Either error is allowed for EB8, the range error or the one EB3 got, because a value may
        // be refused for itself before its place is looked at.
        EXPECT_TRUE(errors[1] == OPC_E_RANGE || errors[1] == errors[0]) << label << ": outside the window";
        EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE) << label;
        const Variant standardResult = eb3Now();

        reset();
        r = call(group, "opc.da.Group", "WriteVQTPacked", PackedWriteArgs(WireU32(writeHandles), vqts));
        EXPECT_EQ(ReplyErrors(r), errors) << label << ": " << r.errorMessage().toStdString();
        EXPECT_EQ(eb3Now(), standardResult) << label;

        const QStringList writeIds{QStringLiteral("VirtualPLC.EB3"), QStringLiteral("VirtualPLC.EB8"),
                                   QStringLiteral("VirtualPLC.Nope")};
        for (const QString& path : {server, kClass}) {
            const char* iface = path == server ? "opc.da.Server" : "opc.da.ClassObject";
            reset();
            const QList<qint32> a = ReplyErrors(call(path, iface, "WriteVQT", {writeIds, WireList<DBusVqt>(standard)}));
            const Variant afterA = eb3Now();
            reset();
            const QList<qint32> b = ReplyErrors(call(path, iface, "WriteVQTPacked", PackedWriteArgs(writeIds, vqts)));
            EXPECT_EQ(b, a) << label << ", " << iface;
            // Only the first entry is held against the group's errors, since the third stands for
            // an unknown name here, not an unknown handle.
            EXPECT_EQ(a.value(0), errors[0]) << label << ", " << iface;
            EXPECT_EQ(eb3Now(), afterA) << label << ", " << iface;
        }
        reset();
        const QList<qint32> a = ReplyErrors(
            call(group, "opc.da.Group", "SyncWrite", {WireU32(writeHandles), WireList<DBusVariant>({DBusVariant(v), DBusVariant(v), DBusVariant(v)})}));
        reset();
        // SyncWrite carries bare values, so its packed form takes just the type, value and text
        // columns and leaves the quality and time stamp ones out.
        const DBusPackedVqts p = PackDBusVqts(vqts);
        const QList<qint32> b =
            ReplyErrors(call(group, "opc.da.Group", "SyncWritePacked", {WireU32(writeHandles), p.dataTypes, p.values, p.texts}));
        EXPECT_EQ(b, a) << label << ", SyncWrite";
        EXPECT_EQ(eb3Now(), standardResult) << label << ", SyncWrite";
        // The last write stays in place, so the reads are compared with the value this row left in
        // EB3.
        ASSERT_NO_FATAL_FAILURE(compareReads(label));
    }

    // Malformed columns: refused as a whole, nothing written, the program serves on.
    (void)call(group, "opc.da.Group", "SyncWrite", {WireU32({eb3}), WireList<DBusVariant>({DBusVariant(Variant(std::uint8_t(9)))})});
    // EB3 holds 9 and each refused call offers 5, so a 9 at the end proves that none of them
    // wrote.
    const opcda::ItemVQT five{Variant(std::uint8_t(5)), FALSE, 0, FALSE, 0};
    QVariantList shortColumn = PackedWriteArgs(WireU32({eb3}), {five});
    shortColumn[2] = QByteArray(7, 0);
    QVariantList badFlag = PackedWriteArgs(WireU32({eb3}), {five});
    badFlag[5] = QByteArray(1, 2);
    QVariantList noText = PackedWriteArgs(WireU32({eb3}), {{Variant("5"), FALSE, 0, FALSE, 0}});
    // The value is a text, but the column that should hold it is empty.
    noText[7] = QStringList{};
    // The last case has two handles for columns of one row, so the counts do not match.
    for (const QVariantList& args : {shortColumn, badFlag, noText, PackedWriteArgs(WireU32({eb3, eb3}), {five})}) {
        r = call(group, "opc.da.Group", "WriteVQTPacked", args);
        EXPECT_EQ(r.errorName(), QStringLiteral("opc.da.Error.InvalidArg")) << r.errorMessage().toStdString();
    }
    const auto values = Values(call(group, "opc.da.Group", "SyncReadPacked", {Q16(OPC_DS_DEVICE), WireU32({eb3})}), true);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, Variant(std::uint8_t(9)));
    // Answers to ordinary calls after the four refusals show that the program still serves.
    EXPECT_EQ(call(server, "opc.da.Server", "GetStatus").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(call(server, "opc.da.Server", "Release").type(), QDBusMessage::ReplyMessage);
}

} // namespace
