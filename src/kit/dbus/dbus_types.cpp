/*
 * Turns Variants and time points into the values that travel over D-Bus and back, and teaches
 * QtDBus to stream the structures declared in the header. A Variant goes out through
 * DBusValueFromVariant() and returns through VariantFromDBusValue(), which checks the value
 * against wireType() before it converts anything. The stream operators come in pairs that must
 * name the same fields in the same order, since that order is the wire signature.
 * RegisterDBusTypes() has to run before the structures are marshalled, because QtDBus finds the
 * operators through its registry.
 */
#include "kit/dbus/dbus_types.h"

#include <QDBusMetaType>

#include <cmath>
#include <limits>
#include <mutex>

// The type named in fromValue decides the D-Bus type that goes out, so each case must agree with
// wireType() below; otherwise VariantFromDBusValue() would refuse a value sent from here.
QVariant DBusValueFromVariant(const Variant& v)
{
    switch (v.vt()) {
    // D-Bus has no signed byte, so the bit pattern travels: -1 goes out as 255, and the cast to
    // int8_t on the way back makes it -1 again.
    case VT_I1: return QVariant::fromValue<uchar>(static_cast<uchar>(v.cVal()));
    case VT_UI1: return QVariant::fromValue<uchar>(v.bVal());
    case VT_I2: return QVariant::fromValue<short>(v.iVal());
    case VT_UI2: return QVariant::fromValue<ushort>(v.uiVal());
    case VT_I4: return QVariant::fromValue<int>(v.lVal());
    case VT_INT: return QVariant::fromValue<int>(v.intVal());
    case VT_UI4: return QVariant::fromValue<uint>(v.ulVal());
    case VT_UINT: return QVariant::fromValue<uint>(v.uintVal());
    case VT_I8: return QVariant::fromValue<qlonglong>(v.llVal());
    case VT_UI8: return QVariant::fromValue<qulonglong>(v.ullVal());
    // D-Bus has no single-precision real. Widening to double is exact, so the way back gives the
    // same float.
    case VT_R4: return QVariant::fromValue<double>(v.fltVal());
    case VT_R8: return QVariant::fromValue<double>(v.dblVal());
    case VT_DATE: return QVariant::fromValue<double>(v.date());
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE and any other value counts
    // as true.
    case VT_BOOL: return QVariant::fromValue<bool>(v.boolVal() != VARIANT_FALSE);
    case VT_BSTR: return QVariant::fromValue<QString>(QString::fromStdString(v.bstrVal()));
    case VT_ERROR: return QVariant::fromValue<int>(v.scode());
    // An unlisted VARTYPE lands here too. DBusVariant still keeps its original vt beside the byte,
    // so decode() answers DISP_E_BADVARTYPE rather than an empty value.
    default: return QVariant::fromValue<uchar>(0); // VT_EMPTY
    }
}

namespace {

// The D-Bus type each VARTYPE travels as; Unknown for a VARTYPE the server does not know.
QMetaType::Type wireType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_I1:
    case VT_UI1: return QMetaType::UChar;
    case VT_I2: return QMetaType::Short;
    case VT_UI2: return QMetaType::UShort;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return QMetaType::Int;
    case VT_UI4:
    case VT_UINT: return QMetaType::UInt;
    case VT_I8: return QMetaType::LongLong;
    case VT_UI8: return QMetaType::ULongLong;
    case VT_R4:
    case VT_R8:
    case VT_DATE: return QMetaType::Double;
    case VT_BOOL: return QMetaType::Bool;
    case VT_BSTR: return QMetaType::QString;
    default: return QMetaType::UnknownType;
    }
}

} // namespace

// Checks first and converts second: the VARTYPE must be known, then the value's type must match
// it. The assignments to out come last, in the switch.
HRESULT VariantFromDBusValue(VARTYPE vt, const QVariant& value, Variant& out)
{
    const QMetaType::Type want = wireType(vt);
    if (want == QMetaType::UnknownType)
        return DISP_E_BADVARTYPE;
    // An exact match with no conversion: an int offered for VT_UI4 is refused even when it is
    // positive. An invalid QVariant fails here as well, since its type id is UnknownType.
    if (value.metaType().id() != want)
        return DISP_E_TYPEMISMATCH;
    switch (vt) {
    case VT_EMPTY: out = Variant(); break;
    case VT_I1: out = Variant(static_cast<std::int8_t>(value.value<uchar>())); break;
    case VT_UI1: out = Variant(static_cast<std::uint8_t>(value.value<uchar>())); break;
    case VT_I2: out = Variant(static_cast<std::int16_t>(value.value<short>())); break;
    case VT_UI2: out = Variant(static_cast<std::uint16_t>(value.value<ushort>())); break;
    case VT_I4: out = Variant(static_cast<std::int32_t>(value.value<int>())); break;
    case VT_INT: out = Variant::FromInt(value.value<int>()); break;
    case VT_ERROR: out = Variant::FromError(value.value<int>()); break;
    case VT_UI4: out = Variant(static_cast<std::uint32_t>(value.value<uint>())); break;
    case VT_UINT: out = Variant::FromUInt(value.value<uint>()); break;
    case VT_I8: out = Variant(static_cast<std::int64_t>(value.value<qlonglong>())); break;
    case VT_UI8: out = Variant(static_cast<std::uint64_t>(value.value<qulonglong>())); break;
    case VT_R4: {
        const double d = value.value<double>();
        // Narrowing a finite double beyond the float range is undefined in C++, so 1e39 is refused
        // here (the largest float is about 3.4e38). Infinities and NaN have float forms and pass.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<float>(d));
        break;
    }
    case VT_R8: out = Variant(value.value<double>()); break;
    case VT_DATE: out = Variant::FromDate(value.value<double>()); break;
    case VT_BOOL: out = Variant(value.value<bool>()); break;
    case VT_BSTR: out = Variant(value.value<QString>().toStdString()); break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// Counts 100-ns ticks from the Unix epoch and shifts them to the FILETIME origin. 1234 ns after
// the epoch is 12 ticks, the rest being cut off, and gives 116444736000000012.
std::uint64_t DBusFileTime(std::chrono::system_clock::time_point t)
{
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const std::int64_t ticks = std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count();
    const std::int64_t ft = ticks + static_cast<std::int64_t>(FILETIME_UNIX_EPOCH);
    // A time before 1601 has no FILETIME; it becomes 0 instead of wrapping to a huge unsigned
    // number.
    return ft < 0 ? 0 : static_cast<std::uint64_t>(ft);
}

std::chrono::system_clock::time_point TimePointFromDBusFileTime(std::uint64_t ft)
{
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // For a time before 1970 the unsigned subtraction wraps, and the cast to signed turns it into
    // the negative count wanted: 10 below the epoch constant gives -10 ticks, one microsecond
    // before 1970.
    const std::int64_t ticks = static_cast<std::int64_t>(ft - FILETIME_UNIX_EPOCH);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusVariant& v)
{
    a.beginStructure();
    // QDBusVariant makes the value travel as a D-Bus variant with its own signature. Streamed
    // without it, the structure could not have the fixed signature (qv).
    a << static_cast<quint16>(v.vt) << QDBusVariant(v.value);
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusVariant& v)
{
    // Read into locals because the value arrives wrapped; variant() takes the wrapping off.
    // Nothing checks here that vt and value belong together, so use decode() before trusting the
    // pair.
    QDBusVariant dv;
    quint16 vt = 0;
    a.beginStructure();
    a >> vt >> dv;
    a.endStructure();
    v.vt = vt;
    v.value = dv.variant();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemValue& v)
{
    a.beginStructure();
    // v.value goes through the DBusVariant operator above and so nests as its own structure,
    // giving ((qv)tqi).
    a << v.value << v.timeStamp << v.quality << v.error;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemValue& v)
{
    a.beginStructure();
    a >> v.value >> v.timeStamp >> v.quality >> v.error;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemState& v)
{
    a.beginStructure();
    // The same fields as DBusItemValue with the client handle in front, written flat and not as a
    // nested DBusItemValue; a field added to one does not reach the other.
    a << v.clientHandle << v.value << v.timeStamp << v.quality << v.error;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemState& v)
{
    a.beginStructure();
    a >> v.clientHandle >> v.value >> v.timeStamp >> v.quality >> v.error;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusVqt& v)
{
    a.beginStructure();
    // The quality and time stamp travel even when their flags are false, because a D-Bus structure
    // has no optional fields. The receiver has to look at the flag before it uses the field after
    // it.
    a << v.value << v.qualitySpecified << v.quality << v.timeStampSpecified << v.timeStamp;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusVqt& v)
{
    a.beginStructure();
    a >> v.value >> v.qualitySpecified >> v.quality >> v.timeStampSpecified >> v.timeStamp;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemDef& v)
{
    a.beginStructure();
    a << v.accessPath << v.itemId << v.active << v.clientHandle << v.requestedDataType;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemDef& v)
{
    a.beginStructure();
    a >> v.accessPath >> v.itemId >> v.active >> v.clientHandle >> v.requestedDataType;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemResult& v)
{
    a.beginStructure();
    a << v.serverHandle << v.canonicalDataType << v.accessRights << v.error;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemResult& v)
{
    a.beginStructure();
    a >> v.serverHandle >> v.canonicalDataType >> v.accessRights >> v.error;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemError& v)
{
    a.beginStructure();
    a << v.clientHandle << v.error;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemError& v)
{
    a.beginStructure();
    a >> v.clientHandle >> v.error;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemProperty& v)
{
    a.beginStructure();
    a << v.propertyId << v.error << v.description << v.value;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemProperty& v)
{
    a.beginStructure();
    a >> v.propertyId >> v.error >> v.description >> v.value;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusBrowseElement& v)
{
    a.beginStructure();
    // The list is written by QtDBus's container operator, which opens an array and streams each
    // DBusItemProperty through its own operator. An empty list still writes an array with its
    // element signature.
    a << v.name << v.itemId << v.hasChildren << v.isItem << v.properties;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusBrowseElement& v)
{
    a.beginStructure();
    a >> v.name >> v.itemId >> v.hasChildren >> v.isItem >> v.properties;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusItemProperties& v)
{
    a.beginStructure();
    a << v.error << v.properties;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemProperties& v)
{
    a.beginStructure();
    // The list operator clears v.properties before it fills it, so nothing from an earlier read
    // remains.
    a >> v.error >> v.properties;
    a.endStructure();
    return a;
}

namespace {

// Registers T with QtDBus and builds its wire signature at once. QtDBus builds a signature
// on first use and hands out a pointer into the text it stores; two threads that use a type
// for the first time together each store their own text, and the one that stored first
// reads on in freed memory (a struct's signature taken for an array's). Built here, once,
// before any thread marshals, every later use only reads.
template <typename T>
void registerWithSignature()
{
    const QMetaType type = QMetaType::fromType<T>();
    // Must come before the signature is asked for: QtDBus derives the signature of a custom type
    // by running its registered operator<<, and without one it has none to give.
    qDBusRegisterMetaType<T>();
    (void)QDBusMetaType::typeToSignature(type);
}

// The element goes first, since the signature of QList<T> is built from that of T.
template <typename T>
void registerWithList()
{
    registerWithSignature<T>();
    registerWithSignature<QList<T>>();
}

} // namespace

void RegisterDBusTypes()
{
    // Callers that arrive during the first run wait in call_once until it ends, so on return the
    // signatures are built for them too.
    static std::once_flag once;
    std::call_once(once, [] {
        registerWithList<DBusVariant>();
        registerWithList<DBusItemValue>();
        registerWithList<DBusItemState>();
        registerWithList<DBusVqt>();
        registerWithList<DBusItemDef>();
        registerWithList<DBusItemResult>();
        registerWithList<DBusItemError>();
        // Stays ahead of DBusBrowseElement and DBusItemProperties: both hold a
        // QList<DBusItemProperty>, and writing that array asks QtDBus for the element's signature.
        registerWithList<DBusItemProperty>();
        registerWithList<DBusBrowseElement>();
        registerWithList<DBusItemProperties>();
        // QtDBus's own lists are built on first use as well.
        registerWithSignature<QList<quint32>>();
        registerWithSignature<QList<qint32>>();
        registerWithSignature<QList<quint16>>();
    });
}
