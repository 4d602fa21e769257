// Test client of the D-Bus suites, a process of its own.
//
//   dbus_test_client scenario <bus name> <class object path>
//       runs a whole client session and prints "OK <step>" per step; exit 0 when all passed
//   dbus_test_client hold <bus name> <class object path>
//       makes a server object with a group of two items, prints "READY <server> <group>",
//       then waits; each DataChange prints "DATACHANGE <value of item 1>", a ShutdownRequest
//       prints "SHUTDOWN <reason>" and releases the object ("RELEASED"). "quit" on stdin ends it.
#include "dbus_test_support.h"

#include "kit/opcerror.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// QDBusConnection has no default constructor, so this starts as an unconnected placeholder. main
// replaces it with the session bus before scenario or hold runs, and both build their signal log
// from it.
QDBusConnection g_bus{QString()};
QString g_service;
// Set by check on a failure and not cleared again, so one failed step makes scenario return 1 even
// when later steps pass.
bool g_failed = false;

// Standard output to a pipe is block buffered, so without the flush a parent waiting for a line
// would see it only when the buffer fills or the process ends. One call makes one line, provided
// the text holds no line break.
void say(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Reports one step and hands ok back, so a caller can stop where later steps need the result. A
// caller that ignores it goes on, and the failure still reaches the exit code through g_failed.
// The detail argument is built even when the step passes, so it must be valid to evaluate for good
// replies too.
bool check(bool ok, const QString& step, const QString& detail = {})
{
    if (ok) {
        say(QStringLiteral("OK ") + step);
    } else {
        say(QStringLiteral("FAIL ") + step + QStringLiteral(": ") + detail);
        g_failed = true;
    }
    return ok;
}

QDBusMessage call(const QString& path, const char* iface, const char* method, const QVariantList& args = {})
{
    return DBusCall(g_bus, g_service, path, iface, method, args);
}

// Gives the detail text for failed steps. For a reply it shows the D-Bus signature, which tells a
// reply of the wrong shape from a wrong value: a lone object path gives "reply (o)".
QString describe(const QDBusMessage& m)
{
    if (m.type() == QDBusMessage::ErrorMessage)
        return m.errorName() + u' ' + m.errorMessage();
    return QStringLiteral("reply (%1)").arg(m.signature());
}

// Sets only the item ID and the client handle; the other members keep the defaults of DBusItemDef.
// The ID must be Latin-1.
DBusItemDef item(const char* id, quint32 clientHandle)
{
    DBusItemDef d;
    d.itemId = QLatin1String(id);
    d.clientHandle = clientHandle;
    return d;
}

// Packs the whole list into a single QVariant, because the call takes the values as one argument
// beside the handles. The values must stand in the same order as the handles they belong to.
QVariant writeValues(const QList<Variant>& values)
{
    QList<DBusVariant> out;
    for (const Variant& v : values)
        out.append(DBusVariant(v));
    return QVariant::fromValue(out);
}

// The value of one item of a ReadComplete/DataChange (by client handle); VT_EMPTY if absent.
Variant itemValue(const QDBusMessage& signal, quint32 clientHandle)
{
    // Argument 4 of both signals is the item list. An entry that matches the handle but can't be
    // decoded is passed over, so a caller sees the same empty result as for an absent item.
    for (const DBusItemState& s : ReplyList<DBusItemState>(signal, 4)) {
        Variant v;
        if (s.clientHandle == clientHandle && SUCCEEDED(s.value.decode(v)))
            return v;
    }
    return Variant();
}

// Returns early only where the following steps need a path or handle from the failed one; other
// failures are recorded and the run goes on. The steps build on each other: Test.Value goes
// through 42, 43, 44, 45 and 46, and later checks expect the value an earlier step wrote.
int scenario(const QString& classPath)
{
    // Created before the first call, so that signals caused by the calls below find the log
    // already listening.
    CSignalLog log(g_bus);

    QDBusMessage r = call(classPath, "opc.da.ClassObject", "CreateInstance");
    if (!check(r.type() == QDBusMessage::ReplyMessage, QStringLiteral("connect"), describe(r)))
        return 1;
    const QString server = r.arguments().at(0).value<QDBusObjectPath>().path();

    r = call(server, "opc.da.Server", "GetStatus");
    // The size is tested first, so argument 3 is not touched when an error or a short reply came
    // back.
    check(r.arguments().size() == 10 && r.arguments().at(3).toUInt() == OPC_STATUS_RUNNING, QStringLiteral("status"),
          describe(r));

    // The empty item ID browses from the root, and 0 as the maximum sets no limit on the elements
    // returned. Only the branch Test hangs below the root.
    r = call(server, "opc.da.Server", "Browse",
             {QString(), QString(), 0u, OPC_BROWSE_FILTER_ALL, QString(), QString(), false, false, WireU32({})});
    auto elements = ReplyList<DBusBrowseElement>(r, 2);
    check(elements.size() == 1 && elements[0].name == QLatin1String("Test") && elements[0].hasChildren,
          QStringLiteral("browse root"), describe(r));
    r = call(server, "opc.da.Server", "Browse",
             {QStringLiteral("Test"), QString(), 0u, OPC_BROWSE_FILTER_ITEMS, QString(), QString(), false, false,
              WireU32({})});
    elements = ReplyList<DBusBrowseElement>(r, 2);
    bool sawValue = false;
    for (const auto& e : elements)
        sawValue = sawValue || (e.itemId == QLatin1String("Test.Value") && e.isItem);
    // The six are Value, Text, ReadOnly, Counter, Slow and Gate. The items filter leaves out the
    // branch Types, and Test.Types.Any lies one level deeper. A new leaf directly below Test in
    // the server changes this number.
    check(elements.size() == 6 && sawValue, QStringLiteral("browse items"), describe(r));

    // A group for the synchronous and asynchronous calls (active: an inactive group's cache
    // reads are "out of service").
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("io"), true, 50u, 11u, 0, 0.0, 0u});
    // Argument 1 is the update rate the server granted; the step expects the requested 50 ms
    // unchanged. Argument 2 is the path of the new group object, which all group calls need, so a
    // failure ends the run.
    if (!check(r.type() == QDBusMessage::ReplyMessage && r.arguments().at(1).toUInt() == 50u,
               QStringLiteral("AddGroup"), describe(r)))
        return 1;
    const QString io = r.arguments().at(2).value<QDBusObjectPath>().path();

    // One call mixes good and bad items to show that errors are reported per item. "Test.Nope" is
    // well formed but doesn't exist, while "Test..Bad" has an empty name part, so the two give
    // different codes.
    r = call(io, "opc.da.Group", "AddItems",
             {WireList<DBusItemDef>({item("Test.Value", 1), item("Test.ReadOnly", 2), item("Test.Nope", 3),
                                     item("Test..Bad", 4)})});
    const auto added = ReplyList<DBusItemResult>(r, 0);
    if (!check(added.size() == 4 && added[0].error == S_OK && added[1].error == S_OK &&
                   added[2].error == OPC_E_UNKNOWNITEMID && added[3].error == OPC_E_INVALIDITEMID &&
                   added[0].canonicalDataType == VT_I4 && added[1].accessRights == OPC_READABLE,
               QStringLiteral("AddItems"), describe(r)))
        return 1;
    // Calls name items by these server handles. Signals carry the client handles given above
    // instead, 1 for Test.Value and 2 for Test.ReadOnly.
    const quint32 hValue = added[0].serverHandle, hReadOnly = added[1].serverHandle;

    // The counter counts every device read, cyclic ones included: it lives in an inactive
    // group of its own, so only this client's reads count it up.
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("dev"), false, 50u, 12u, 0, 0.0, 0u});
    // value(2) gives an empty variant when the reply is too short, where at(2) would assert. The
    // path is then empty, and the failure shows in the AddItems check below.
    const QString dev = r.arguments().value(2).value<QDBusObjectPath>().path();
    r = call(dev, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({item("Test.Counter", 5)})});
    const auto counterAdded = ReplyList<DBusItemResult>(r, 0);
    if (!check(counterAdded.size() == 1 && counterAdded[0].error == S_OK, QStringLiteral("AddItems counter"),
               describe(r)))
        return 1;
    const quint32 hCounter = counterAdded[0].serverHandle;

    r = call(io, "opc.da.Group", "SyncRead", {Q16(OPC_DS_CACHE), WireU32({hValue, hReadOnly})});
    auto values = ReplyList<DBusItemValue>(r, 0);
    Variant v;
    // Entry 1 is Test.ReadOnly, which the server fills with 7 and good quality at start. The
    // decode stands before the comparison because it fills v. The time stamp must lie after the
    // Unix epoch, which an unset one of 0 would not.
    check(values.size() == 2 && SUCCEEDED(values[1].value.decode(v)) && v == Variant(std::int32_t(7)) &&
              values[1].quality == OPC_QUALITY_GOOD && values[1].timeStamp > FILETIME_UNIX_EPOCH,
          QStringLiteral("SyncRead cache"),
          values.isEmpty() ? describe(r)
                           : QStringLiteral("%1 quality %2 time %3 error %4")
                                 .arg(QString::fromStdString(v.Describe()))
                                 .arg(values.last().quality)
                                 .arg(values.last().timeStamp)
                                 .arg(values.last().error));

    // Two device reads in a row must differ by exactly one, for example 3 and then 4. The absolute
    // count isn't checked, since the server's counter keeps running across clients. Device reads
    // work although the group is inactive.
    r = call(dev, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32({hCounter})});
    Variant first, second;
    values = ReplyList<DBusItemValue>(r, 0);
    const bool gotFirst = values.size() == 1 && SUCCEEDED(values[0].value.decode(first));
    r = call(dev, "opc.da.Group", "SyncRead", {Q16(OPC_DS_DEVICE), WireU32({hCounter})});
    values = ReplyList<DBusItemValue>(r, 0);
    check(gotFirst && values.size() == 1 && SUCCEEDED(values[0].value.decode(second)) &&
              second.lVal() == first.lVal() + 1,
          QStringLiteral("SyncRead device"), describe(r));

    // The second write must fail alone: Test.ReadOnly has no write access, and its error must not
    // hold back the write of 42. The read that follows confirms both, with 42 stored and 7 still
    // in place of the attempted 1.
    r = call(io, "opc.da.Group", "SyncWrite",
             {WireU32({hValue, hReadOnly}), writeValues({Variant(std::int32_t(42)), Variant(std::int32_t(1))})});
    auto errors = ReplyErrors(r);
    check(errors == QList<qint32>{S_OK, OPC_E_BADRIGHTS}, QStringLiteral("SyncWrite"), describe(r));
    r = call(io, "opc.da.Group", "SyncRead", {Q16(OPC_DS_CACHE), WireU32({hValue, hReadOnly})});
    values = ReplyList<DBusItemValue>(r, 0);
    Variant ro;
    check(values.size() == 2 && SUCCEEDED(values[0].value.decode(v)) && v == Variant(std::int32_t(42)) &&
              SUCCEEDED(values[1].value.decode(ro)) && ro == Variant(std::int32_t(7)),
          QStringLiteral("SyncWrite stored, read-only unchanged"), describe(r));

    // 77 is the transaction number chosen by this client. The reply only accepts the read; the
    // value comes later in ReadComplete, which must carry 77, the group's client handle 11 and the
    // group's path.
    r = call(io, "opc.da.Group", "AsyncRead", {77u, WireU32({hValue})});
    check(r.type() == QDBusMessage::ReplyMessage && ReplyErrors(r, 1) == QList<qint32>{S_OK},
          QStringLiteral("AsyncRead"), describe(r));
    check(WaitUntil([&] { return log.count(QStringLiteral("ReadComplete")) > 0; }), QStringLiteral("ReadComplete"));
    auto completes = log.take(QStringLiteral("ReadComplete"));
    check(completes.size() == 1 && completes[0].arguments().at(0).toUInt() == 77u &&
              completes[0].arguments().at(1).toUInt() == 11u && completes[0].path() == io &&
              itemValue(completes[0], 1) == Variant(std::int32_t(42)),
          QStringLiteral("ReadComplete content"));

    // Leaves 43 in Test.Value, which the subscription below expects as its first value.
    r = call(io, "opc.da.Group", "AsyncWrite", {78u, WireU32({hValue}), writeValues({Variant(std::int32_t(43))})});
    check(r.type() == QDBusMessage::ReplyMessage && ReplyErrors(r, 1) == QList<qint32>{S_OK},
          QStringLiteral("AsyncWrite"), describe(r));
    check(WaitUntil([&] { return log.count(QStringLiteral("WriteComplete")) > 0; }), QStringLiteral("WriteComplete"));
    completes = log.take(QStringLiteral("WriteComplete"));
    // Guards against a signal that never came: with no WriteComplete the list stays empty and the
    // check fails instead of reading a missing element.
    const auto written = completes.isEmpty() ? QList<DBusItemError>() : ReplyList<DBusItemError>(completes[0], 3);
    check(completes.size() == 1 && completes[0].arguments().at(0).toUInt() == 78u && written.size() == 1 &&
              written[0].clientHandle == 1 && written[0].error == S_OK,
          QStringLiteral("WriteComplete content"));

    // A subscription: first the current value, then changes only.
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("sub"), true, 20u, 22u, 0, 0.0, 0u});
    const QString sub = r.arguments().value(2).value<QDBusObjectPath>().path();
    r = call(sub, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({item("Test.Value", 9)})});
    check(ReplyList<DBusItemResult>(r, 0).value(0).error == S_OK, QStringLiteral("subscribe"), describe(r));
    // The next data change of the subscription (those of the io group are dropped).
    QList<QDBusMessage> changes;
    // One take can bring several signals, so those of sub are queued and handed out one per call;
    // no change is skipped. A batch with sub 44 and sub 45 serves two calls. On a timeout it
    // returns false and leaves out untouched. Transaction 0 marks a change that no Refresh asked
    // for, and 22 is the client handle of sub.
    auto nextChange = [&](Variant* out) {
        if (!WaitUntil([&] {
                for (const QDBusMessage& m : log.take(QStringLiteral("DataChange"))) {
                    if (m.path() == sub)
                        changes.append(m);
                }
                return !changes.isEmpty();
            }))
            return false;
        const QDBusMessage m = changes.takeFirst();
        *out = itemValue(m, 9);
        return m.arguments().at(0).toUInt() == 0u && m.arguments().at(1).toUInt() == 22u;
    };
    Variant change;
    check(nextChange(&change) && change == Variant(std::int32_t(43)), QStringLiteral("DataChange first value"),
          QString::fromStdString(change.Describe()));
    // Writes through the io group, while the change is watched in sub: both groups hold an item on
    // the same tag. The errors are mostly left unread, as a failed write shows up when the
    // expected change doesn't come.
    const auto write = [&](std::int32_t value) {
        return ReplyErrors(call(io, "opc.da.Group", "SyncWrite", {WireU32({hValue}), writeValues({Variant(value)})}));
    };
    write(44);
    // Waiting for 44 before the next writes matters: values written within one update period could
    // be reported as a single change.
    check(nextChange(&change) && change == Variant(std::int32_t(44)), QStringLiteral("DataChange on change"),
          QString::fromStdString(change.Describe()));
    write(44); // unchanged: nothing to report
    write(45);
    // If the repeated 44 had been reported, it would be first in the queue and the comparison with
    // 45 would fail.
    check(nextChange(&change) && change == Variant(std::int32_t(45)), QStringLiteral("DataChange changes only"),
          QString::fromStdString(change.Describe()));

    // The rest of the interfaces, once each through the wire.
    r = call(server, "opc.da.Server", "GetErrorString", {qint32(OPC_E_UNKNOWNITEMID), 0u});
    // Only tests that some text came back, so the check doesn't depend on wording or language.
    check(r.type() == QDBusMessage::ReplyMessage && !r.arguments().value(0).toString().isEmpty(),
          QStringLiteral("GetErrorString"), describe(r));
    r = call(server, "opc.da.Server", "SetClientName", {QStringLiteral("test client")});
    check(r.type() == QDBusMessage::ReplyMessage, QStringLiteral("SetClientName"), describe(r));
    r = call(server, "opc.da.Server", "QueryAvailableLocaleIDs");
    check(!ReplyList<quint32>(r, 0).isEmpty(), QStringLiteral("QueryAvailableLocaleIDs"), describe(r));
    r = call(server, "opc.da.Server", "SetLocaleID", {0x409u});
    // Reads back what was just set, 0x409 being US English, so one step covers both methods.
    const QDBusMessage locale = call(server, "opc.da.Server", "GetLocaleID");
    check(r.type() == QDBusMessage::ReplyMessage && locale.arguments().value(0).toUInt() == 0x409u,
          QStringLiteral("Set/GetLocaleID"), describe(locale));
    r = call(server, "opc.da.Server", "GetProperties",
             {QStringList{QStringLiteral("Test.ReadOnly")}, true, WireU32({OPC_PROPERTY_VALUE, OPC_PROPERTY_ACCESS_RIGHTS})});
    const auto props = ReplyList<DBusItemProperties>(r, 0);
    // Properties come in the order asked for, so entry 0 is the value and entry 1 the access
    // rights.
    check(props.size() == 1 && props[0].error == S_OK && props[0].properties.size() == 2 &&
              SUCCEEDED(props[0].properties[0].value.decode(v)) && v == Variant(std::int32_t(7)),
          QStringLiteral("GetProperties"), describe(r));
    r = call(server, "opc.da.Server", "Read", {QStringList{QStringLiteral("Test.Value")}, WireU32({0u})});
    check(ReplyList<DBusItemValue>(r, 0).size() == 1, QStringLiteral("Read"), describe(r));
    r = call(server, "opc.da.Server", "GetGroupByName", {QStringLiteral("io")});
    // Has to run before the group is renamed to "io2" further down.
    check(r.arguments().value(0).value<QDBusObjectPath>().path() == io, QStringLiteral("GetGroupByName"), describe(r));
    r = call(io, "opc.da.Group", "ValidateItems", {WireList<DBusItemDef>({item("Test.Text", 6)}), false});
    const auto validated = ReplyList<DBusItemResult>(r, 0);
    // Validation adds nothing to the group, so the server handle must be 0 even though the item is
    // good.
    check(validated.size() == 1 && validated[0].error == S_OK && validated[0].serverHandle == 0 &&
              validated[0].canonicalDataType == VT_BSTR,
          QStringLiteral("ValidateItems"), describe(r));
    r = call(dev, "opc.da.Group", "SetActiveState", {WireU32({hCounter}), false});
    check(ReplyErrors(r) == QList<qint32>{S_OK}, QStringLiteral("SetActiveState"), describe(r));
    r = call(dev, "opc.da.Group", "SetClientHandles", {WireU32({hCounter}), WireU32({55u})});
    check(ReplyErrors(r) == QList<qint32>{S_OK}, QStringLiteral("SetClientHandles"), describe(r));
    // From here on Test.ReadOnly is delivered in this group as a string: the next read expects
    // "7", not the number 7. Checks that expect the number therefore stand above.
    r = call(io, "opc.da.Group", "SetDatatypes", {WireU32({hReadOnly}), QVariant::fromValue(QList<quint16>{VT_BSTR})});
    check(ReplyErrors(r) == QList<qint32>{S_OK}, QStringLiteral("SetDatatypes"), describe(r));
    r = call(io, "opc.da.Group", "ReadMaxAge", {WireU32({hReadOnly}), WireU32({0u})});
    values = ReplyList<DBusItemValue>(r, 0);
    check(values.size() == 1 && SUCCEEDED(values[0].value.decode(v)) && v == Variant("7"),
          QStringLiteral("ReadMaxAge in the requested type"), describe(r));
    DBusVqt vqt;
    vqt.value = DBusVariant(Variant(std::int32_t(46)));
    r = call(io, "opc.da.Group", "WriteVQT", {WireU32({hValue}), WireList<DBusVqt>({vqt})});
    check(ReplyErrors(r) == QList<qint32>{S_OK}, QStringLiteral("group WriteVQT"), describe(r));
    // With callbacks disabled the group sends no data changes. They are switched on again before
    // Refresh, whose answer arrives as a DataChange.
    r = call(io, "opc.da.Group", "SetEnable", {false});
    const QDBusMessage enabled = call(io, "opc.da.Group", "GetEnable");
    check(r.type() == QDBusMessage::ReplyMessage && enabled.arguments().value(0) == QVariant(false),
          QStringLiteral("Set/GetEnable"), describe(enabled));
    (void)call(io, "opc.da.Group", "SetEnable", {true});
    r = call(io, "opc.da.Group", "Refresh", {Q16(OPC_DS_CACHE), 79u});
    check(r.type() == QDBusMessage::ReplyMessage, QStringLiteral("Refresh"), describe(r));
    // Subscription changes of the same group may arrive in between, with transaction 0. They are
    // taken and dropped until the one with 79 comes.
    check(WaitUntil([&] {
              for (const QDBusMessage& m : log.take(QStringLiteral("DataChange"))) {
                  if (m.path() == io && m.arguments().at(0).toUInt() == 79u)
                      return true;
              }
              return false;
          }),
          QStringLiteral("Refresh DataChange"));
    r = call(io, "opc.da.Group", "Cancel", {424242u});
    // The number was never handed out, so the call must fail. Only the prefix of the error name is
    // checked, not the exact code.
    check(r.type() == QDBusMessage::ErrorMessage && r.errorName().startsWith(QStringLiteral("opc.da.Error.")),
          QStringLiteral("Cancel of an unknown transaction"), describe(r));
    r = call(io, "opc.da.Group", "SetName", {QStringLiteral("io2")});
    const QDBusMessage state = call(io, "opc.da.Group", "GetState");
    // Argument 7 is the server handle of the group, which is also the last part of its path: a
    // path ending in "/12" must give 12.
    check(r.type() == QDBusMessage::ReplyMessage && state.arguments().value(2).toString() == QLatin1String("io2") &&
              state.arguments().value(7).toUInt() == io.section(u'/', -1).toUInt(),
          QStringLiteral("SetName/GetState"), describe(state));

    // Pairs a valid handle with an invented one to show that the bad one doesn't stop the removal.
    // hValue can't be used for successful calls after this.
    r = call(io, "opc.da.Group", "RemoveItems", {WireU32({hValue, 12345u})});
    check(ReplyErrors(r) == QList<qint32>{S_OK, OPC_E_INVALIDHANDLE}, QStringLiteral("RemoveItems"), describe(r));
    r = call(io, "opc.da.Group", "SyncRead", {Q16(OPC_DS_CACHE), WireU32({hValue})});
    check(ReplyList<DBusItemValue>(r, 0).value(0).error == OPC_E_INVALIDHANDLE, QStringLiteral("removed item gone"),
          describe(r));

    // The groups io, dev and sub are left in place on purpose of the checks below: releasing the
    // server object must take its groups along, so both paths then answer with the standard
    // unknown object error.
    r = call(server, "opc.da.Server", "Release");
    check(r.type() == QDBusMessage::ReplyMessage, QStringLiteral("Release"), describe(r));
    r = call(server, "opc.da.Server", "GetStatus");
    check(r.errorName() == QLatin1String(DBUS_ERROR_UNKNOWN_OBJECT), QStringLiteral("released object gone"),
          describe(r));
    r = call(io, "opc.da.Group", "GetState");
    check(r.errorName() == QLatin1String(DBUS_ERROR_UNKNOWN_OBJECT), QStringLiteral("released group gone"),
          describe(r));
    return g_failed ? 1 : 0;
}

// Prints its results directly instead of through check, because the parent process waits for these
// exact line starts. After READY everything happens in the event loop, until quit or the end of
// input.
int hold(const QString& classPath)
{
    CSignalLog log(g_bus);
    QDBusMessage r = call(classPath, "opc.da.ClassObject", "CreateInstance");
    if (r.type() != QDBusMessage::ReplyMessage) {
        say(QStringLiteral("FAIL connect: ") + describe(r));
        return 1;
    }
    const QString server = r.arguments().at(0).value<QDBusObjectPath>().path();
    r = call(server, "opc.da.Server", "AddGroup", {QStringLiteral("hold"), true, 50u, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    r = call(group, "opc.da.Group", "AddItems", {WireList<DBusItemDef>({item("Test.Value", 1), item("Test.Text", 2)})});
    const auto added = ReplyList<DBusItemResult>(r, 0);
    if (added.size() != 2 || added[0].error != S_OK || added[1].error != S_OK) {
        say(QStringLiteral("FAIL AddItems: ") + describe(r));
        return 1;
    }
    // Printed only once both items are in, so the parent may change values or shut the server down
    // as soon as it reads this line.
    say(QStringLiteral("READY %1 %2").arg(server, group));

    bool released = false;
    // Input that arrives before the event loop runs waits in the pipe and is picked up then. End
    // of input also ends the client, so it doesn't stay behind when the parent closes the pipe.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0 || std::string(buf).find("quit") != std::string::npos)
            qApp->quit();
    });
    QTimer poll;
    // Each tick prints data changes before shutdown requests, so values already logged are not
    // lost behind the release. The handlers use locals by reference, which is valid because exec
    // below returns before they go out of scope.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const QDBusMessage& m : log.take(QStringLiteral("DataChange")))
            say(QStringLiteral("DATACHANGE %1").arg(QString::fromStdString(itemValue(m, 1).Describe())));
        for (const QDBusMessage& m : log.take(QStringLiteral("ShutdownRequest"))) {
            say(QStringLiteral("SHUTDOWN ") + m.arguments().value(0).toString());
            if (!released) {
                // Set before the calls below, so that a timer tick during one of them would not
                // release the object a second time.
                released = true;
                // A round trip first: any second request sent before it arrives before it.
                (void)call(server, "opc.da.Server", "GetStatus");
                // A repeated request gets its own SHUTDOWN line ahead of RELEASED, so the parent
                // can count how many were sent.
                for (const QDBusMessage& again : log.take(QStringLiteral("ShutdownRequest")))
                    say(QStringLiteral("SHUTDOWN ") + again.arguments().value(0).toString());
                r = call(server, "opc.da.Server", "Release");
                // A failed release prints the error in place of RELEASED. Either way the client
                // keeps running until it is told to quit.
                say(r.type() == QDBusMessage::ReplyMessage ? QStringLiteral("RELEASED") : describe(r));
            }
        }
    });
    poll.start(10);
    return qApp->exec();
}

} // namespace

// Exit code 2 means wrong usage or an unknown mode; 1 means the chosen mode failed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        say(QStringLiteral("usage: dbus_test_client scenario|hold <bus name> <class object path>"));
        return 2;
    }
    // The D-Bus types must be registered before the first call, since Qt can't marshal custom
    // types it has no registration for.
    RegisterDBusTypes();
    g_bus = QDBusConnection::sessionBus();
    g_service = QString::fromLocal8Bit(argv[2]);
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString classPath = QString::fromLocal8Bit(argv[3]);
    if (mode == QLatin1String("scenario"))
        return scenario(classPath);
    if (mode == QLatin1String("hold"))
        return hold(classPath);
    return 2;
}
