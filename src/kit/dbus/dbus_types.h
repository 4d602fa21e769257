// The OPC types on the wire: VARIANT as (qv), FILETIME as t, and the structures of the
// opc.da interfaces. Server and clients share these, so both sides marshal the same way.
#pragma once

#include "win/variant.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <cstdint>

// ---- VARIANT <-> (qv)

// The D-Bus value of a Variant: VT_EMPTY byte 0, VT_I1 its byte (two's complement), VT_UI1 y,
// VT_I2 n, VT_UI2 q, VT_I4/VT_INT i, VT_UI4/VT_UINT u, VT_I8 x, VT_UI8 t, VT_R4/VT_R8/VT_DATE d,
// VT_BOOL b, VT_BSTR s, VT_ERROR i.
[[nodiscard]] QVariant DBusValueFromVariant(const Variant& v);
// The Variant of a VARTYPE and a D-Bus value. DISP_E_BADVARTYPE for a VARTYPE the server does
// not know, DISP_E_TYPEMISMATCH when the value's D-Bus type is not the one of the VARTYPE,
// DISP_E_OVERFLOW for a real that does not fit VT_R4; out is left alone on failure.
[[nodiscard]] HRESULT VariantFromDBusValue(VARTYPE vt, const QVariant& value, Variant& out);

// (qv) as one struct on the wire. A decoded value keeps what came; decode() checks it.
struct DBusVariant
{
    VARTYPE vt = VT_EMPTY;
    QVariant value = QVariant::fromValue<uchar>(0);

    DBusVariant() = default;
    explicit DBusVariant(const Variant& v) : vt(v.vt()), value(DBusValueFromVariant(v)) {}
    [[nodiscard]] HRESULT decode(Variant& out) const { return VariantFromDBusValue(vt, value, out); }
};

// ---- FILETIME <-> t (100-ns intervals since 1601-01-01 UTC)

inline constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;
[[nodiscard]] std::uint64_t DBusFileTime(std::chrono::system_clock::time_point t);
[[nodiscard]] std::chrono::system_clock::time_point TimePointFromDBusFileTime(std::uint64_t ft);

// ---- Structures of the contract

// ((qv)tqi): a value read, with time stamp, quality and error.
struct DBusItemValue
{
    DBusVariant value;
    quint64 timeStamp = 0;
    quint16 quality = 0;
    qint32 error = 0;
};

// (u(qv)tqi): one item of a DataChange or ReadComplete.
struct DBusItemState
{
    quint32 clientHandle = 0;
    DBusVariant value;
    quint64 timeStamp = 0;
    quint16 quality = 0;
    qint32 error = 0;
};

// ((qv)bqbt): a value to write with quality and time stamp, each given or not.
struct DBusVqt
{
    DBusVariant value;
    bool qualitySpecified = false;
    quint16 quality = 0;
    bool timeStampSpecified = false;
    quint64 timeStamp = 0;
};

// (ssbuq): an item to add or validate.
struct DBusItemDef
{
    QString accessPath;
    QString itemId;
    bool active = true;
    quint32 clientHandle = 0;
    quint16 requestedDataType = VT_EMPTY;
};

// (uqui): the outcome of adding or validating one item.
struct DBusItemResult
{
    quint32 serverHandle = 0;
    quint16 canonicalDataType = VT_EMPTY;
    quint32 accessRights = 0;
    qint32 error = 0;
};

// (ui): one item of a WriteComplete.
struct DBusItemError
{
    quint32 clientHandle = 0;
    qint32 error = 0;
};

// (uis(qv)): one property of an item.
struct DBusItemProperty
{
    quint32 propertyId = 0;
    qint32 error = 0;
    QString description;
    DBusVariant value;
};

// (ssbba(uis(qv))): one element of a Browse.
struct DBusBrowseElement
{
    QString name;
    QString itemId;
    bool hasChildren = false;
    bool isItem = false;
    QList<DBusItemProperty> properties;
};

// (ia(uis(qv))): the properties of one item of GetProperties.
struct DBusItemProperties
{
    qint32 error = 0;
    QList<DBusItemProperty> properties;
};

Q_DECLARE_METATYPE(DBusVariant)
Q_DECLARE_METATYPE(DBusItemValue)
Q_DECLARE_METATYPE(DBusItemState)
Q_DECLARE_METATYPE(DBusVqt)
Q_DECLARE_METATYPE(DBusItemDef)
Q_DECLARE_METATYPE(DBusItemResult)
Q_DECLARE_METATYPE(DBusItemError)
Q_DECLARE_METATYPE(DBusItemProperty)
Q_DECLARE_METATYPE(DBusBrowseElement)
Q_DECLARE_METATYPE(DBusItemProperties)

QDBusArgument& operator<<(QDBusArgument& a, const DBusVariant& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusVariant& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemValue& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemValue& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemState& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemState& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusVqt& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusVqt& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemDef& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemDef& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemResult& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemResult& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemError& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemError& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemProperty& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemProperty& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusBrowseElement& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusBrowseElement& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusItemProperties& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusItemProperties& v);

// Registers the structures with QtDBus and builds their wire signatures (once per process;
// safe to call again). Call it before any thread sends or receives them.
void RegisterDBusTypes();

// The largest array a call may carry; more is E_INVALIDARG.
inline constexpr qsizetype DBUS_MAX_ARRAY = 100000;

// Reads an array of T from an argument, element by element, stopping past `limit` elements.
// False when the array holds more than `limit`.
template <typename T>
[[nodiscard]] bool ReadDBusArray(const QDBusArgument& arg, QList<T>& out, qsizetype limit = DBUS_MAX_ARRAY)
{
    out.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        if (out.size() >= limit) {
            arg.endArray();
            return false;
        }
        T v{};
        arg >> v;
        out.append(std::move(v));
    }
    arg.endArray();
    return true;
}
