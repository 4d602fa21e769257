// ProgID -> bus name and path, VARIANT <-> (qv), FILETIME, HRESULT errors, service files.
#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_service_file.h"
#include "kit/dbus/dbus_types.h"
#include "kit/dbus/dbus_wire.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// One row of the ProgID table. An empty busName also stands for the expected refusal: MapOrRefuse
// derives the wanted answer of IsDBusProgId from it, so a row cannot ask for a name and a refusal
// together.
struct NameCase
{
    const char* label;
    const char* progId;
    const char* busName; // "" when refused
    const char* path;
};

class ProgIdNames : public ::testing::TestWithParam<NameCase>
{};

// The three functions must agree on each ProgID: a refused one gives an empty bus name, an empty
// path and false, never just one of them.
TEST_P(ProgIdNames, MapOrRefuse)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(DBusBusNameFromProgId(QString::fromUtf8(c.progId)), QString::fromUtf8(c.busName));
    EXPECT_EQ(DBusObjectPathFromProgId(QString::fromUtf8(c.progId)), QString::fromUtf8(c.path));
    // Looks at the first character only: "" starts with its NUL, so the row counts as refused.
    EXPECT_EQ(IsDBusProgId(QString::fromUtf8(c.progId)), *c.busName != 0);
}

// NameCase keeps only a pointer, so this text needs to live as long as the tests run. It has 302
// characters, above the 255 that D-Bus allows for a bus name, while its form is otherwise valid.
const std::string tooLongProgId = "A." + std::string(300, 'a');

// An element that does not start with a letter gets one more underscore, as D-Bus name elements
// must not start with a digit: "A1.B22.c3" stays as it is, "1.2" becomes "_1._2". An underscore at
// the start gets another too, so "A._x" becomes "A.__x". The path is the bus name with slashes for
// dots and one in front. A dash is refused because object paths cannot hold it, though bus names
// can.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgIdNames,
    ::testing::Values(
        NameCase{"Instance0", "MarloSorvanic.Bexor.2", "MarloSorvanic.Bexor._2", "/MarloSorvanic/Bexor/_2"},
        NameCase{"Instance1", "MarloSorvanic.Bexor.1", "MarloSorvanic.Bexor._1", "/MarloSorvanic/Bexor/_1"},
        NameCase{"VersionIndependent", "MarloSorvanic.Bexor", "MarloSorvanic.Bexor", "/MarloSorvanic/Bexor"},
        NameCase{"DigitsInsideKept", "A1.B22.c3", "A1.B22.c3", "/A1/B22/c3"},
        NameCase{"LeadingUnderscoreGetsAnother", "A._x", "A.__x", "/A/__x"},
        NameCase{"EveryNonLetterStart", "1.2", "_1._2", "/_1/_2"},
        NameCase{"SingleElement", "Bexor", "", ""},
        NameCase{"Empty", "", "", ""},
        NameCase{"EmptyElement", "A..B", "", ""},
        NameCase{"TrailingDot", "A.B.", "", ""},
        NameCase{"Dash", "A.B-c", "", ""},
        NameCase{"Slash", "A/../B.c", "", ""},
        NameCase{"Blank", "A.B c", "", ""},
        NameCase{"NonAscii", "A.B\xc3\xa4", "", ""},
        NameCase{"TooLong", tooLongProgId.c_str(), "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// One value for the tests that run over the table. Only RoundTrip reads the signature; the writer
// and reader tests compare with libdbus instead.
struct VariantCase
{
    const char* label;
    Variant value;
    const char* signature; // of the value inside the v
};

// The TEST_P cases run once per table row. The plain TEST entries with the same suite name are not
// built on this class and get no parameter.
class VariantWire : public ::testing::TestWithParam<VariantCase>
{};

// Every VARTYPE goes out as the D-Bus type of the contract and comes back unchanged.
TEST_P(VariantWire, RoundTrip)
{
    const VariantCase& c = GetParam();
    RegisterDBusTypes();
    const DBusVariant wire(c.value);
    // The VARTYPE has to travel beside the value, because the D-Bus type alone does not tell it:
    // VT_EMPTY, VT_I1 and VT_UI1 all go out as "y".
    EXPECT_EQ(wire.vt, c.value.vt());

    // Through a real marshalled argument, as a client sends it.
    QDBusArgument arg;
    arg << wire;
    EXPECT_EQ(arg.currentSignature(), QStringLiteral("(qv)"));
    // The outer signature is "(qv)" for every value, so the type inside the variant has to be
    // looked at on its own.
    EXPECT_STREQ(QDBusMetaType::typeToSignature(wire.value.metaType()), c.signature);

    Variant back;
    ASSERT_EQ(wire.decode(back), S_OK);
    EXPECT_EQ(back, c.value) << back.Describe();
}

// The server writes large item lists straight into their wire form: the body must be the one
// libdbus's own writer makes, and read back to the same value, for every VARTYPE.
std::string bodyOf(DBusMessage* m)
{
    // A marshalled message needs a serial other than zero, and the messages compared here were
    // never sent. This changes the message, so a test that checks for serial 0 must do so before
    // it calls bodyOf. The serial is in the header and does not touch the result.
    dbus_message_set_serial(m, 9);
    char* raw = nullptr;
    int len = 0;
    EXPECT_TRUE(dbus_message_marshal(m, &raw, &len));
    std::uint32_t body = 0;
    // The fixed header starts with four single bytes, then the body length as a uint32 at offset
    // 4. The body is the last part of the message, so with len 120 and a body of 40 it starts at
    // offset 80. Headers may differ between the two writers and are left out.
    std::memcpy(&body, raw + 4, sizeof(body));
    std::string out(raw + len - body, body);
    dbus_free(raw);
    return out;
}

// Builds the same reply twice, once with CDBusWireWriter and once with libdbus iterators, and
// compares the bodies byte by byte. Then it reads the fast one back with ReadDBusValue.
TEST_P(VariantWire, ServerWriterMatchesLibdbus)
{
    const VariantCase& c = GetParam();
    DBusMessage* call = dbus_message_new_method_call("a.b", "/server/1/group/2", "opc.da.Group", "SyncRead");
    // The writer takes the reply serial and the destination from the call. A bus would fill in
    // serial and sender; here they are set by hand so that the checks on 77 and ":1.42" have
    // something to find.
    dbus_message_set_serial(call, 77);
    dbus_message_set_sender(call, ":1.42");
    // Beside values of other alignments, so that padding before and after shows.
    const std::vector<Variant> values{Variant(std::uint8_t(1)), c.value, Variant(std::int64_t(-3)), c.value};

    CDBusWireWriter w(call, "a((qv)tqi)");
    // 8 is the alignment of a struct element; the string array further down passes 4. The padding
    // between an array's length and its first element does not count in that length, and endArray
    // needs the returned position to fill the length in.
    const std::size_t array = w.beginArray(8);
    for (const Variant& v : values) {
        // There is no matching end call, since a struct has no end mark on the wire and only
        // starts on a multiple of 8. For the first value, a byte, the struct starts at 8: the
        // VARTYPE takes 8 to 9, the variant's signature 10 to 12, the byte 13. Then the uint64 is
        // padded to 16, the uint16 follows at 24, the int32 is padded to 28, and the next struct
        // starts at 32.
        w.structure();
        w.value(v);
        w.u64(0x0123456789ABCDEFULL);
        w.u16(0xC0);
        w.i32(-5);
    }
    w.endArray(array);
    CDBusMsg fast = w.finish();
    ASSERT_TRUE(fast) << "libdbus refused the written message";
    EXPECT_EQ(dbus_message_get_reply_serial(fast.get()), 77u);
    EXPECT_STREQ(dbus_message_get_destination(fast.get()), ":1.42");
    EXPECT_STREQ(dbus_message_get_signature(fast.get()), "a((qv)tqi)");
    EXPECT_EQ(dbus_message_get_serial(fast.get()), 0u) << "the connection gives the serial";

    // adopt takes over the one reference that libdbus returns, so only call, a bare pointer, has
    // to be released by hand at the end.
    CDBusMsg slow = CDBusMsg::adopt(dbus_message_new_method_return(call));
    DBusMessageIter it, a, st;
    dbus_message_iter_init_append(slow.get(), &it);
    // For an array libdbus wants the signature of one element, without the leading "a". For a
    // struct it wants null, as it takes the types from what is appended.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "((qv)tqi)", &a);
    for (const Variant& v : values) {
        const dbus_uint64_t t = 0x0123456789ABCDEFULL;
        const dbus_uint16_t q = 0xC0;
        const dbus_int32_t e = -5;
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &st);
        AppendDBusValue(&st, v);
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT64, &t);
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT16, &q);
        dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &e);
        // Containers are closed from the inside out: the parent iterator must not be used again
        // until its child is closed.
        dbus_message_iter_close_container(&a, &st);
    }
    dbus_message_iter_close_container(&it, &a);
    EXPECT_EQ(bodyOf(fast.get()), bodyOf(slow.get()));

    // And the server's reader takes the value back.
    DBusMessageIter r, ra, rs;
    ASSERT_TRUE(dbus_message_iter_init(fast.get(), &r));
    // Each recurse goes one level in: r stands on the array, ra on its structs, rs on the first
    // field of the second struct. That field is the whole (qv), which is where ReadDBusValue has
    // to start.
    dbus_message_iter_recurse(&r, &ra);
    dbus_message_iter_next(&ra); // the second element holds c.value
    dbus_message_iter_recurse(&ra, &rs);
    Variant back;
    ASSERT_EQ(ReadDBusValue(&rs, back), S_OK);
    // A double NaN is not equal to itself, so it is checked for being a NaN.
    if (c.value.vt() == VT_R8 && std::isnan(c.value.dblVal()))
        EXPECT_TRUE(std::isnan(back.dblVal()));
    else
        EXPECT_EQ(back, c.value) << back.Describe();
    dbus_message_unref(call);
}

// Byte columns and texts written at once are the body libdbus writes, whatever the lengths.
TEST(VariantWire, ServerWriterColumnsMatchLibdbus)
{
    DBusMessage* call = dbus_message_new_method_call("a.b", "/server/1/group/2", "opc.da.Group", "SyncReadPacked");
    dbus_message_set_serial(call, 9);
    dbus_message_set_sender(call, ":1.7");
    // The lengths 0, 1, 7 and 4099 leave different gaps before the next length, which must start
    // on a multiple of 4. After the uint32 at 0 the lengths lie at 4, 8, 16 and 28: the single
    // byte at 12 is followed by three bytes of padding, the seven from 20 to 26 by one. The last
    // column ends at 4131, so the text array begins at 4132.
    const std::vector<std::string> columns{std::string(), std::string("\x01", 1), std::string(7, '\x7F'),
                                           std::string(4096 + 3, '\0')};
    // D-Bus strings must be valid UTF-8 without a NUL inside, so the last two texts cannot go out
    // as they are. The explicit length 10 keeps the part after the NUL in the std::string.
    const std::vector<std::string> texts{"", "W\xc3\xa4rme", "bad \xff byte", std::string("nul\0inside", 10)};

    // The signature is given up front, so the writes that follow must match it in type and order:
    // one uint32, four byte arrays, one array of strings.
    CDBusWireWriter w(call, "uayayayayas");
    w.u32(5);
    for (const std::string& c : columns)
        w.bytes(c.data(), c.size());
    const std::size_t array = w.beginArray(4);
    for (const std::string& t : texts)
        w.string(t);
    w.endArray(array);
    CDBusMsg fast = w.finish();
    ASSERT_TRUE(fast) << "libdbus refused the written message";
    EXPECT_STREQ(dbus_message_get_signature(fast.get()), "uayayayayas");

    CDBusMsg slow = CDBusMsg::adopt(dbus_message_new_method_return(call));
    DBusMessageIter it, a;
    dbus_message_iter_init_append(slow.get(), &it);
    const dbus_uint32_t five = 5;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &five);
    for (const std::string& c : columns) {
        // libdbus takes the address of a pointer to the elements, not the pointer itself, so a
        // named variable is needed.
        const auto* data = reinterpret_cast<const unsigned char*>(c.data());
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &a);
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_BYTE, &data, static_cast<int>(c.size()));
        dbus_message_iter_close_container(&it, &a);
    }
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
    // Goes through AppendDBusText because libdbus's own string append demands valid UTF-8, which
    // the text with the bad byte is not.
    for (const std::string& t : texts)
        AppendDBusText(&a, t);
    dbus_message_iter_close_container(&it, &a);
    EXPECT_EQ(bodyOf(fast.get()), bodyOf(slow.get()));
    dbus_message_unref(call);
}

// Values to write are read straight from the wire form too: the same value and result as
// libdbus's reader gives, after arguments of each alignment.
TEST_P(VariantWire, ServerRawReaderMatchesLibdbus)
{
    const VariantCase& c = GetParam();
    DBusMessage* call = dbus_message_new_method_call("a.b", "/server/1/group/2", "opc.da.Group", "AsyncWrite");
    DBusMessageIter it, a;
    dbus_message_iter_init_append(call, &it);
    const dbus_uint32_t transaction = 9;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &transaction);
    // Three handles fill bytes 8 to 19, behind the transaction at 0 and their own length at 4. The
    // length of the value array is then at 20 and its first struct at 24, already a multiple of 8.
    const dbus_uint32_t handles[] = {1, 2, 3};
    const dbus_uint32_t* h = handles;
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "u", &a);
    dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_UINT32, &h, 3);
    dbus_message_iter_close_container(&it, &a);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(qv)", &a);
    for (const Variant& v : {Variant(std::uint8_t(7)), c.value, Variant(-1.5)})
        AppendDBusValue(&a, v);
    dbus_message_iter_close_container(&it, &a);
    // A received message has a serial; this one is built by hand and gets its own before the
    // reader opens it.
    dbus_message_set_serial(call, 3);

    CDBusRawReader raw;
    ASSERT_TRUE(raw.open(call));
    // The skipped signature has to name exactly the arguments in front of the values, here the
    // transaction and the handles; otherwise the reader would not stand on the array's length.
    raw.skip("uau");
    // An array carries its length in bytes, not a count of elements, so the loop runs up to an end
    // position.
    const std::size_t end = raw.beginArray();
    std::vector<Variant> got;
    while (raw.more(end)) {
        Variant v;
        // Starts as a failure, so that a reader which returns true without setting the result is
        // noticed. The bool and the HRESULT are separate answers, and both are checked.
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(raw.value(v, hr));
        ASSERT_EQ(hr, S_OK);
        got.push_back(v);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Variant(std::uint8_t(7)));
    if (c.value.vt() == VT_R8 && std::isnan(c.value.dblVal()))
        EXPECT_TRUE(std::isnan(got[1].dblVal()));
    else
        EXPECT_EQ(got[1], c.value) << got[1].Describe();
    // The value after c.value shows that the reader moved on by the right number of bytes,
    // whatever the length and type of c.value.
    EXPECT_EQ(got[2], Variant(-1.5));
    dbus_message_unref(call);
}

// Texts the server cannot send as they are: bad UTF-8 travels replaced, a NUL ends the text;
// both writers agree.
TEST(VariantWire, ServerWritersAgreeOnTextsThatNeedMending)
{
    DBusMessage* sig = dbus_message_new_signal("/server/1/group/2", "opc.da.Group", "DataChange");
    // The literal is split after \xfe because a hex escape takes in every hex digit that follows,
    // and the "c" would become part of it. The length 5 keeps the text behind the NUL, and the
    // last text is a lead byte without its second byte.
    for (const std::string& text : {std::string("ab\xff\xfe" "c"), std::string("ab\0cd", 5), std::string("\xc3")}) {
        // A signal answers no call, so path, interface, member and destination are given directly
        // instead of being taken from a message.
        CDBusWireWriter w("/server/1/group/2", "opc.da.Group", "DataChange", ":1.5", "(qv)");
        w.value(Variant(text));
        CDBusMsg fast = w.finish();
        ASSERT_TRUE(fast);
        EXPECT_STREQ(dbus_message_get_destination(fast.get()), ":1.5");
        EXPECT_STREQ(dbus_message_get_member(fast.get()), "DataChange");
        // Each text needs a message without arguments, so the empty signal is copied and never
        // appended to itself. The copy has no destination, which does not matter as only bodies
        // are compared.
        CDBusMsg slow = CDBusMsg::adopt(dbus_message_copy(sig));
        DBusMessageIter it;
        dbus_message_iter_init_append(slow.get(), &it);
        AppendDBusValue(&it, Variant(text));
        EXPECT_EQ(bodyOf(fast.get()), bodyOf(slow.get()));
    }
    dbus_message_unref(sig);
}

// D-Bus has neither a signed byte nor a 32-bit float, so VT_I1 goes as "y" and VT_R4 as "d".
// VT_DATE shares "d" with VT_R8, and VT_ERROR and VT_INT share "i" with VT_I4. A row added here
// runs through the round trip, the server's writer and its raw reader.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantWire,
    ::testing::Values(VariantCase{"Empty", Variant(), "y"},
                      VariantCase{"I1Negative", Variant(std::int8_t(-2)), "y"},
                      VariantCase{"I1Min", Variant(std::int8_t(-128)), "y"},
                      VariantCase{"UI1Max", Variant(std::uint8_t(255)), "y"},
                      VariantCase{"I2Min", Variant(std::int16_t(-32768)), "n"},
                      VariantCase{"UI2Max", Variant(std::uint16_t(65535)), "q"},
                      VariantCase{"I4Min", Variant(std::int32_t(INT32_MIN)), "i"},
                      VariantCase{"Int", Variant::FromInt(-7), "i"},
                      VariantCase{"UI4Max", Variant(std::uint32_t(UINT32_MAX)), "u"},
                      VariantCase{"UInt", Variant::FromUInt(7), "u"},
                      VariantCase{"I8Min", Variant(std::int64_t(INT64_MIN)), "x"},
                      VariantCase{"UI8Max", Variant(std::uint64_t(UINT64_MAX)), "t"},
                      VariantCase{"R4", Variant(1.5f), "d"},
                      VariantCase{"R8", Variant(-2.25), "d"},
                      VariantCase{"R8NaN", Variant(std::numeric_limits<double>::quiet_NaN()), "d"},
                      VariantCase{"BoolTrue", Variant(true), "b"},
                      VariantCase{"BoolFalse", Variant(false), "b"},
                      VariantCase{"Bstr", Variant("Gr\xc3\xbc\xc3\x9f" "e"), "s"},
                      VariantCase{"BstrEmpty", Variant(""), "s"},
                      VariantCase{"Date", Variant::FromDate(45000.5), "d"},
                      VariantCase{"Error", Variant::FromError(static_cast<SCODE>(0xC0040007)), "i"}),
    [](const auto& info) { return std::string(info.param.label); });

// -1 becomes 256 - 1 = 255 on the wire. An empty value still sends a byte, 0, since a D-Bus
// variant cannot be without content.
TEST(VariantWire, ByteOfI1IsTwosComplement)
{
    EXPECT_EQ(DBusValueFromVariant(Variant(std::int8_t(-1))).value<uchar>(), 0xFF);
    EXPECT_EQ(DBusValueFromVariant(Variant()).value<uchar>(), 0);
}

// VARIANT_TRUE is -1, but any other non-zero value counts as true as well, and a D-Bus boolean
// knows only 0 and 1. The packed form is stricter: there a VT_BOOL of 1 is refused.
TEST(VariantWire, NonZeroVariantBoolTravelsAsTrue)
{
    EXPECT_EQ(DBusValueFromVariant(Variant::FromVariantBool(1)), QVariant(true));
}

TEST(VariantWire, RefusesWhatDoesNotMatch)
{
    struct Row
    {
        const char* label;
        VARTYPE vt;
        QVariant value;
        HRESULT want;
    };
    // The three results tell different faults apart: a VARTYPE that is not supported, a supported
    // one beside a value of the wrong D-Bus type, and the right type with a number that does not
    // fit. 1e300 is a fine double, but a float ends near 3.4e38.
    const Row rows[] = {
        {"unknown VARTYPE", 99, QVariant::fromValue<uchar>(0), DISP_E_BADVARTYPE},
        {"VT_NULL", VT_NULL, QVariant::fromValue<uchar>(0), DISP_E_BADVARTYPE},
        {"array flag", VT_ARRAY | VT_I4, QVariant::fromValue<int>(0), DISP_E_BADVARTYPE},
        {"I4 sent as s", VT_I4, QVariant(QStringLiteral("1")), DISP_E_TYPEMISMATCH},
        {"UI1 sent as n", VT_UI1, QVariant::fromValue<short>(1), DISP_E_TYPEMISMATCH},
        {"BSTR sent as i", VT_BSTR, QVariant::fromValue<int>(1), DISP_E_TYPEMISMATCH},
        {"empty sent as s", VT_EMPTY, QVariant(QStringLiteral("")), DISP_E_TYPEMISMATCH},
        {"R4 too big", VT_R4, QVariant::fromValue<double>(1e300), DISP_E_OVERFLOW},
    };
    for (const Row& r : rows) {
        // Filled beforehand with 5, so that a refused conversion which still writes to its output
        // would show.
        Variant out(std::int32_t(5));
        EXPECT_EQ(VariantFromDBusValue(r.vt, r.value, out), r.want) << r.label;
        EXPECT_EQ(out, Variant(std::int32_t(5))) << r.label << ": left alone";
    }
    // Infinity is no overflow, because a float can hold it; only finite values beyond the float
    // range are refused.
    Variant inf;
    EXPECT_EQ(VariantFromDBusValue(VT_R4, QVariant::fromValue<double>(INFINITY), inf), S_OK);
    EXPECT_TRUE(std::isinf(inf.fltVal()));
}

TEST(FileTime, EpochsAndRoundTrip)
{
    using namespace std::chrono;
    EXPECT_EQ(DBusFileTime(system_clock::time_point{}), FILETIME_UNIX_EPOCH);
    // 2001-09-09 01:46:40 UTC = 1e9 s after 1970.
    const auto t = system_clock::time_point(seconds(1000000000)) + microseconds(123456);
    // A FILETIME counts steps of 100 ns, 10,000,000 to the second. The 1e9 seconds give 1e16
    // steps, and 123456 microseconds give 1234560 more.
    EXPECT_EQ(DBusFileTime(t), FILETIME_UNIX_EPOCH + 10000000ULL * 1000000000ULL + 1234560ULL);
    // Comes back exactly because whole microseconds are whole multiples of 100 ns; a finer part of
    // the time would not fit into the count.
    EXPECT_EQ(TimePointFromDBusFileTime(DBusFileTime(t)), t);
    // The earliest time the clock can hold (1677) still lies after 1601.
    EXPECT_GT(DBusFileTime(system_clock::time_point::min()), 0u);
}

TEST(DBusErrors, NameAndMessage)
{
    struct Row
    {
        HRESULT hr;
        const char* name;
        const char* message;
    };
    // The last row is a code without a name of its own. Its error name is the general one, so the
    // code can be recovered only from the hex number at the start of the message.
    const Row rows[] = {
        {static_cast<HRESULT>(0xC0040007), "opc.da.Error.UnknownItemId", "0xC0040007 OPC_E_UNKNOWNITEMID"},
        {E_ACCESSDENIED, "opc.da.Error.AccessDenied", "0x80070005 E_ACCESSDENIED"},
        {E_INVALIDARG, "opc.da.Error.InvalidArg", "0x80070057 E_INVALIDARG"},
        {static_cast<HRESULT>(0xC0040001), "opc.da.Error.InvalidHandle", "0xC0040001 OPC_E_INVALIDHANDLE"},
        {static_cast<HRESULT>(0xC004000C), "opc.da.Error.DuplicateName", "0xC004000C OPC_E_DUPLICATENAME"},
        {E_OUTOFMEMORY, "opc.da.Error.OutOfMemory", "0x8007000E E_OUTOFMEMORY"},
        {static_cast<HRESULT>(0x8BAD0001), "opc.da.Error.Unknown", "0x8BAD0001"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DBusErrorName(r.hr), QString::fromLatin1(r.name));
        EXPECT_EQ(DBusErrorMessage(r.hr), QString::fromLatin1(r.message));
        // The added detail "x" checks that text behind the code does not disturb reading it back.
        EXPECT_EQ(HResultFromDBusError(DBusErrorName(r.hr), DBusErrorMessage(r.hr, QStringLiteral("x"))), r.hr);
    }
    EXPECT_EQ(DBusErrorMessage(E_INVALIDARG, QStringLiteral("empty array")),
              QStringLiteral("0x80070057 E_INVALIDARG: empty array"));
    // The message looks like a code, but the error name is not from the contract, so the number is
    // not used and the result is the general failure.
    EXPECT_EQ(HResultFromDBusError(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"), QStringLiteral("0x1")),
              E_FAIL);
}

// Points XDG_DATA_HOME into a temporary folder, so that writing and removing service files does
// not touch those of the user running the tests. The environment belongs to the whole process,
// hence the old values are kept and put back after each test.
class ServiceFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldData = qgetenv("XDG_DATA_HOME");
        m_oldHome = qgetenv("HOME");
        // The "data" folder does not exist yet, so the first write has to create the whole path.
        // That also lets a test see from the missing folder that nothing was written.
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8() + "/data");
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", m_oldData);
        qputenv("HOME", m_oldHome);
    }
    // A file that cannot be opened reads as empty, so a comparison with the expected content fails
    // instead of stopping the test.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    QByteArray m_oldData, m_oldHome;
};

TEST_F(ServiceFiles, WriteAndRemove)
{
    // The file is named after the mapped bus name, "._2" at its end, not after the ProgID with
    // ".2".
    const QString path = m_dir.path() + QStringLiteral("/data/dbus-1/services/MarloSorvanic.Bexor._2.service");
    EXPECT_EQ(DBusServiceFilePath(QStringLiteral("MarloSorvanic.Bexor.2")), path);
    ASSERT_EQ(WriteDBusServiceFile(QStringLiteral("MarloSorvanic.Bexor.2"), QStringLiteral("/opt/bexor/bin/bexor")), S_OK);
    EXPECT_EQ(read(path), QByteArray("[D-BUS Service]\nName=MarloSorvanic.Bexor._2\nExec=/opt/bexor/bin/bexor -embedding\n"));
    // Written again: replaced, not appended.
    ASSERT_EQ(WriteDBusServiceFile(QStringLiteral("MarloSorvanic.Bexor.2"), QStringLiteral("/usr/bin/bexor")), S_OK);
    EXPECT_EQ(read(path), QByteArray("[D-BUS Service]\nName=MarloSorvanic.Bexor._2\nExec=/usr/bin/bexor -embedding\n"));
    EXPECT_EQ(RemoveDBusServiceFile(QStringLiteral("MarloSorvanic.Bexor.2")), S_OK);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(RemoveDBusServiceFile(QStringLiteral("MarloSorvanic.Bexor.2")), S_OK) << "nothing to remove is fine";
}

TEST_F(ServiceFiles, RefusesBadNamesAndPaths)
{
    // The ProgID becomes part of a file name, so one with slashes has to be refused before any
    // path is built from it.
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("../../evil.x"), QStringLiteral("/usr/bin/bexor")), E_INVALIDARG);
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("Bexor"), QStringLiteral("/usr/bin/bexor")), E_INVALIDARG);
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("A.B"), QStringLiteral("bexor")), E_INVALIDARG);
    // The service file is read line by line, so a line break in the path would start a line of its
    // own. The quote in the next call is refused because paths are put in single quotes, and it
    // would end them early.
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("A.B"), QStringLiteral("/usr/bin/bex\nor")), E_INVALIDARG);
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("A.B"), QStringLiteral("/usr/bin/it's")), E_INVALIDARG);
    EXPECT_EQ(RemoveDBusServiceFile(QStringLiteral("../x")), E_INVALIDARG);
    // The checks come before the folder is created, so a refused call leaves no trace on disk.
    EXPECT_FALSE(QDir(m_dir.path() + QStringLiteral("/data/dbus-1/services")).exists()) << "nothing written";
}

TEST_F(ServiceFiles, QuotesPathsWithBlanks)
{
    // Inside single quotes both the blank and the "$" stand for themselves: the path stays one
    // argument and $HOME is not replaced.
    EXPECT_EQ(DBusServiceExecLine(QStringLiteral("/home/a b/bexor")), QStringLiteral("'/home/a b/bexor' -embedding"));
    EXPECT_EQ(DBusServiceExecLine(QStringLiteral("/x/$HOME/bexor")), QStringLiteral("'/x/$HOME/bexor' -embedding"));
}

TEST_F(ServiceFiles, FolderFallsBackToHome)
{
    // A relative XDG_DATA_HOME is ignored just as an unset one is, and both lead to .local/share
    // below HOME. With HOME gone as well there is no folder at all, and writing is refused.
    qputenv("XDG_DATA_HOME", "relative/path");
    qputenv("HOME", "/home/someone");
    EXPECT_EQ(DBusServiceFolder(), QStringLiteral("/home/someone/.local/share/dbus-1/services"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(DBusServiceFolder(), QStringLiteral("/home/someone/.local/share/dbus-1/services"));
    qunsetenv("HOME");
    EXPECT_EQ(DBusServiceFolder(), QString());
    EXPECT_EQ(WriteDBusServiceFile(QStringLiteral("A.B"), QStringLiteral("/usr/bin/bexor")), E_INVALIDARG);
}

// ---- The packed item columns

struct PackedCase
{
    const char* label;
    Variant value;
};

// Each row runs through three tests: the callback columns there and back, the columns of reads and
// writes, and the server's direct writer against the shared packer.
class PackedItems : public ::testing::TestWithParam<PackedCase>
{};

TEST_P(PackedItems, RoundTripKeepsTypeValueAndFields)
{
    const Variant& v = GetParam().value;
    // The value between two neighbours, so that column offsets matter.
    std::vector<opcda::CallbackItem> in{{1, Variant(std::int32_t(-5)), 11, 0xC0, 0},
                                        {0xFFFFFFFFu, v, 133000000000000123ULL, 0x18, static_cast<HRESULT>(0xC0040007)},
                                        {3, Variant("after"), 0, 0, S_FALSE}};
    const DBusPackedItems packed = PackDBusItems(in);
    // Every item has a fixed width in each byte column: 3 handles of 4 bytes make 12, 3 values of
    // 8 bytes make 24. Texts have no fixed width, so they lie in a list of their own and the value
    // column holds their index.
    EXPECT_EQ(packed.clientHandles.size(), 12);
    EXPECT_EQ(packed.values.size(), 24);
    std::vector<opcda::CallbackItem> out;
    ASSERT_TRUE(UnpackDBusItems(packed, out));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].clientHandle, in[i].clientHandle) << i;
        EXPECT_EQ(out[i].value, in[i].value) << i << " " << out[i].value.Describe();
        EXPECT_EQ(out[i].timeStamp, in[i].timeStamp) << i;
        EXPECT_EQ(out[i].quality, in[i].quality) << i;
        EXPECT_EQ(out[i].error, in[i].error) << i;
    }
}

// The rows sit at the edges of their types, where a wrong sign extension or a cut to fewer bits
// would change the value. With a text row the list holds two texts, so each item must find its
// own.
INSTANTIATE_TEST_SUITE_P(
    Types, PackedItems,
    ::testing::Values(PackedCase{"empty", Variant()}, PackedCase{"i1_negative", Variant(std::int8_t(-128))},
                      PackedCase{"ui1_top", Variant(std::uint8_t(255))}, PackedCase{"i2", Variant(std::int16_t(-2))},
                      PackedCase{"ui2", Variant(std::uint16_t(65535))},
                      PackedCase{"i4_min", Variant(std::numeric_limits<std::int32_t>::min())},
                      PackedCase{"ui4_max", Variant(std::numeric_limits<std::uint32_t>::max())},
                      PackedCase{"int", Variant::FromInt(-7)}, PackedCase{"uint", Variant::FromUInt(7)},
                      PackedCase{"i8_min", Variant(std::numeric_limits<std::int64_t>::min())},
                      PackedCase{"ui8_max", Variant(std::numeric_limits<std::uint64_t>::max())},
                      PackedCase{"r4", Variant(1.5f)}, PackedCase{"r8_nan", Variant(std::nan(""))},
                      PackedCase{"r8_negative_zero", Variant(-0.0)}, PackedCase{"date", Variant::FromDate(45000.25)},
                      PackedCase{"bool_true", Variant(true)}, PackedCase{"bool_false", Variant(false)},
                      PackedCase{"error", Variant::FromError(static_cast<SCODE>(0x80004005))},
                      PackedCase{"text_utf8", Variant("W\xc3\xa4rme")}, PackedCase{"text_empty", Variant("")}),
    [](const auto& info) { return std::string(info.param.label); });

// The columns of the calls: a read's values and a write's values come back unchanged; the
// server's decoding of a written value takes every value of the table as it is.
TEST_P(PackedItems, CallColumnsKeepTypeValueAndFields)
{
    const Variant& v = GetParam().value;
    const std::vector<opcda::ItemValue> values{{Variant("before"), 11, 0xC0, 0},
                                               {v, 133000000000000123ULL, 0x18, static_cast<HRESULT>(0xC0040007)}};
    const DBusPackedItems packed = PackDBusValues(values);
    // The answer to a read has no client handles, as its values come in the order of the request.
    // UnpackDBusValues therefore has to accept an empty handle column.
    EXPECT_TRUE(packed.clientHandles.isEmpty());
    std::vector<opcda::ItemValue> back;
    ASSERT_TRUE(UnpackDBusValues(packed, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].value, v) << back[1].value.Describe();
    EXPECT_EQ(back[1].timeStamp, values[1].timeStamp);
    EXPECT_EQ(back[1].quality, values[1].quality);
    EXPECT_EQ(back[1].error, values[1].error);

    const DBusPackedVqts w = PackDBusVqts({{Variant("before"), TRUE, 0x40, FALSE, 0}, {v, FALSE, 0, TRUE, 77}});
    // One byte per item says whether the field beside it counts. The length 2 is given because the
    // text holds a NUL.
    EXPECT_EQ(w.qualitySpecified, QByteArray("\x01\x00", 2));
    EXPECT_EQ(w.timeStampSpecified, QByteArray("\x00\x01", 2));
    // texts holds bare pointers into these byte arrays, so utf8 has to stay alive and unchanged
    // until the value is decoded.
    std::vector<QByteArray> utf8;
    std::vector<const char*> texts;
    for (const QString& t : w.texts)
        utf8.push_back(t.toUtf8());
    for (const QByteArray& t : utf8)
        texts.push_back(t.constData());
    std::uint64_t bits = 0;
    // Takes the second item by hand, as the server finds it: 1 * 8 bytes into the values and 1 * 2
    // bytes into the types. The bytes are copied out because a byte array promises no alignment
    // for wider numbers.
    std::memcpy(&bits, w.values.constData() + 8, 8);
    std::uint16_t vt = 0;
    std::memcpy(&vt, w.dataTypes.constData() + 2, 2);
    Variant decoded;
    ASSERT_EQ(DBusValueFromPacked(vt, bits, texts, decoded), S_OK);
    EXPECT_EQ(decoded, v) << decoded.Describe();
}

// The server writes the columns straight from the kit's items: the same body as the shared
// packer's columns appended with libdbus.
TEST_P(PackedItems, ServerColumnsMatchThePacker)
{
    const Variant& v = GetParam().value;
    const std::vector<opcda::CallbackItem> items{{1, Variant("t1"), 11, 0xC0, 0},
                                                 {0xFFFFFFFFu, v, 133000000000000123ULL, 0x18, -5},
                                                 {3, Variant(std::int16_t(-2)), 0, 0, S_FALSE}};
    CDBusWireWriter w("/server/1/group/2", "opc.da.Group", "DataChangePacked", ":1.5", "ayayayayayayas");
    WritePackedItems(w, items);
    CDBusMsg fast = w.finish();
    ASSERT_TRUE(fast);

    const DBusPackedItems p = PackDBusItems(items);
    CDBusMsg slow = CDBusMsg::adopt(dbus_message_new_signal("/server/1/group/2", "opc.da.Group", "DataChangePacked"));
    DBusMessageIter it, a;
    dbus_message_iter_init_append(slow.get(), &it);
    // The order must be the one of the message. All six columns are "ay", so the signature would
    // not notice two that were swapped; only the comparison of the bodies does.
    for (const QByteArray* column : {&p.clientHandles, &p.dataTypes, &p.values, &p.timeStamps, &p.qualities, &p.errors}) {
        const auto* data = reinterpret_cast<const unsigned char*>(column->constData());
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &a);
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_BYTE, &data, static_cast<int>(column->size()));
        dbus_message_iter_close_container(&it, &a);
    }
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
    for (const QString& t : p.texts)
        AppendDBusText(&a, t);
    dbus_message_iter_close_container(&it, &a);
    EXPECT_EQ(bodyOf(fast.get()), bodyOf(slow.get()));
}

// What the server refuses of a written value, as the standard form refuses a (qv) it
// cannot take: the item's own error; a text index outside texts makes the call wrong.
struct PackedInputCase
{
    const char* label;
    VARTYPE vt;
    std::uint64_t bits;
    HRESULT expected;
};

class PackedWriteInput : public ::testing::TestWithParam<PackedInputCase>
{};

TEST_P(PackedWriteInput, DecodesOrRefuses)
{
    const PackedInputCase& c = GetParam();
    const std::vector<const char*> texts{"only"};
    // Any value that no row produces would do; it shows whether a refusal left the output alone.
    Variant out = Variant(std::int32_t(99));
    EXPECT_EQ(DBusValueFromPacked(c.vt, c.bits, texts, out), c.expected);
    // For accepted values this test checks the result code only; CallColumnsKeepTypeValueAndFields
    // compares the decoded values.
    if (FAILED(c.expected)) {
        EXPECT_EQ(out, Variant(std::int32_t(99))) << "left alone";
    }
}

// Widens a negative number to all 64 bits, as the value column carries it: -1 becomes all ones,
// -128 becomes 0xFFFFFFFFFFFFFF80.
constexpr std::uint64_t Signed(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The range is checked on the full 64 bits, not on the low part. 0x80004005 for VT_ERROR is
// refused since it reads as +2147500037, while -2147467259, the same 32 bits with the sign
// extended, is taken. VT_BOOL takes -1 but not 1, and VT_EMPTY refuses the 5. VT_R4 travels as the
// bits of a double, so it can overflow too. For VT_BSTR the number is an index, and with one text
// only 0 is valid.
INSTANTIATE_TEST_SUITE_P(
    Values, PackedWriteInput,
    ::testing::Values(PackedInputCase{"i1_low_edge", VT_I1, Signed(-128), S_OK},
                      PackedInputCase{"i1_below", VT_I1, Signed(-129), DISP_E_OVERFLOW},
                      PackedInputCase{"i1_above", VT_I1, 128, DISP_E_OVERFLOW},
                      PackedInputCase{"ui1_above", VT_UI1, 256, DISP_E_OVERFLOW},
                      PackedInputCase{"ui1_negative", VT_UI1, Signed(-1), DISP_E_OVERFLOW},
                      PackedInputCase{"i2_below", VT_I2, Signed(-32769), DISP_E_OVERFLOW},
                      PackedInputCase{"ui2_above", VT_UI2, 65536, DISP_E_OVERFLOW},
                      PackedInputCase{"i4_above", VT_I4, 0x80000000ULL, DISP_E_OVERFLOW},
                      PackedInputCase{"int_below", VT_INT, Signed(-2147483649LL), DISP_E_OVERFLOW},
                      PackedInputCase{"error_above", VT_ERROR, 0x80004005ULL, DISP_E_OVERFLOW},
                      PackedInputCase{"error_sign_extended", VT_ERROR, Signed(-2147467259LL), S_OK},
                      PackedInputCase{"ui4_above", VT_UI4, 0x100000000ULL, DISP_E_OVERFLOW},
                      PackedInputCase{"uint_top", VT_UINT, 0xFFFFFFFFULL, S_OK},
                      PackedInputCase{"bool_one", VT_BOOL, 1, DISP_E_OVERFLOW},
                      PackedInputCase{"bool_true", VT_BOOL, Signed(-1), S_OK},
                      PackedInputCase{"empty_not_zero", VT_EMPTY, 5, DISP_E_OVERFLOW},
                      PackedInputCase{"r4_too_large", VT_R4, std::bit_cast<std::uint64_t>(1e300), DISP_E_OVERFLOW},
                      PackedInputCase{"r4_infinite", VT_R4, std::bit_cast<std::uint64_t>(HUGE_VAL), S_OK},
                      PackedInputCase{"unknown_vartype", 99, 0, DISP_E_BADVARTYPE},
                      PackedInputCase{"array_vartype", VT_ARRAY | VT_I4, 0, DISP_E_BADVARTYPE},
                      PackedInputCase{"text_in_range", VT_BSTR, 0, S_OK},
                      PackedInputCase{"text_out_of_range", VT_BSTR, 1, E_INVALIDARG},
                      PackedInputCase{"text_index_huge", VT_BSTR, ~0ULL, E_INVALIDARG}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PackedItemsInput, BadColumnsAreRefused)
{
    std::vector<opcda::CallbackItem> out;
    // A valid list with one text. Each faulty list starts as a copy of it, so exactly one thing is
    // wrong at a time.
    DBusPackedItems p = PackDBusItems({{1, Variant("a"), 0, 0, 0}});
    DBusPackedItems shortColumn = p;
    // A quality takes two bytes, so one byte is left for one item and the column lengths no longer
    // agree.
    shortColumn.qualities.chop(1);
    EXPECT_FALSE(UnpackDBusItems(shortColumn, out));
    DBusPackedItems noText = p;
    // The value column still holds the index of a text that is no longer there.
    noText.texts.clear();
    EXPECT_FALSE(UnpackDBusItems(noText, out));
    DBusPackedItems badType = p;
    // Changes one byte of the VARTYPE, which gives a type the unpacker does not know. Here the
    // whole list is refused, whereas a bad type in a written value is that item's own error.
    badType.dataTypes[0] = char(0x7F);
    EXPECT_FALSE(UnpackDBusItems(badType, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(UnpackDBusItems(DBusPackedItems{}, out)) << "no items is a valid list";
    std::vector<opcda::ItemValue> values;
    DBusPackedItems oddTypes = PackDBusValues({{Variant(std::int32_t(1)), 0, 0, 0}});
    // Three bytes of types for one item: a column that is too long is refused just like one that
    // is too short.
    oddTypes.dataTypes.append('\0');
    EXPECT_FALSE(UnpackDBusValues(oddTypes, values));
    EXPECT_TRUE(values.empty());
}

} // namespace
