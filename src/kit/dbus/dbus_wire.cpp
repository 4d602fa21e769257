#include "kit/dbus/dbus_wire.h"

#include "kit/dbus/dbus_errors.h"

#include <QByteArray>

#include <cmath>
#include <limits>

int DBusWireTypeOf(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_I1:
    case VT_UI1: return DBUS_TYPE_BYTE;
    case VT_I2: return DBUS_TYPE_INT16;
    case VT_UI2: return DBUS_TYPE_UINT16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return DBUS_TYPE_INT32;
    case VT_UI4:
    case VT_UINT: return DBUS_TYPE_UINT32;
    case VT_I8: return DBUS_TYPE_INT64;
    case VT_UI8: return DBUS_TYPE_UINT64;
    case VT_R4:
    case VT_R8:
    case VT_DATE: return DBUS_TYPE_DOUBLE;
    case VT_BOOL: return DBUS_TYPE_BOOLEAN;
    case VT_BSTR: return DBUS_TYPE_STRING;
    default: return DBUS_TYPE_INVALID;
    }
}

std::size_t& DBusAppendedBytes()
{
    thread_local std::size_t bytes = 0;
    return bytes;
}

void AppendDBusText(DBusMessageIter* it, const std::string& text)
{
    DBusAppendedBytes() += 8 + text.size();
    if (dbus_validate_utf8(text.c_str(), nullptr)) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
        return;
    }
    const QByteArray fixed = QString::fromUtf8(text.data(), static_cast<qsizetype>(strnlen(text.c_str(), text.size())))
                                 .toUtf8();
    const char* p = fixed.constData();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void AppendDBusText(DBusMessageIter* it, const QString& text)
{
    DBusAppendedBytes() += 8 + 3 * static_cast<std::size_t>(text.size());
    const QByteArray utf8 = text.toUtf8();
    const char* p = utf8.constData();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void AppendDBusValue(DBusMessageIter* it, const Variant& v)
{
    DBusMessageIter s, var;
    const VARTYPE vt = v.vt();
    int type = DBusWireTypeOf(vt);
    DBusAppendedBytes() += 48; // (qv) and the fields beside it, padding included
    const dbus_uint16_t wireVt = vt;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s);
    dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &wireVt);
    if (type == DBUS_TYPE_INVALID)
        type = DBUS_TYPE_BYTE; // a VARTYPE of no wire type travels as VT_EMPTY's byte 0
    const char sig[2] = {static_cast<char>(type), 0};
    dbus_message_iter_open_container(&s, DBUS_TYPE_VARIANT, sig, &var);
    DBusBasicValue b{};
    switch (vt) {
    case VT_I1: b.byt = static_cast<unsigned char>(v.cVal()); break;
    case VT_UI1: b.byt = v.bVal(); break;
    case VT_I2: b.i16 = v.iVal(); break;
    case VT_UI2: b.u16 = v.uiVal(); break;
    case VT_I4: b.i32 = v.lVal(); break;
    case VT_INT: b.i32 = v.intVal(); break;
    case VT_ERROR: b.i32 = v.scode(); break;
    case VT_UI4: b.u32 = v.ulVal(); break;
    case VT_UINT: b.u32 = v.uintVal(); break;
    case VT_I8: b.i64 = v.llVal(); break;
    case VT_UI8: b.u64 = v.ullVal(); break;
    case VT_R4: b.dbl = v.fltVal(); break;
    case VT_R8: b.dbl = v.dblVal(); break;
    case VT_DATE: b.dbl = v.date(); break;
    case VT_BOOL: b.bool_val = v.boolVal() != VARIANT_FALSE; break;
    case VT_BSTR:
        AppendDBusText(&var, v.bstrVal());
        dbus_message_iter_close_container(&s, &var);
        dbus_message_iter_close_container(it, &s);
        return;
    default: b.byt = 0; break; // VT_EMPTY
    }
    dbus_message_iter_append_basic(&var, type, &b);
    dbus_message_iter_close_container(&s, &var);
    dbus_message_iter_close_container(it, &s);
}

HRESULT ReadDBusValue(DBusMessageIter* it, Variant& out)
{
    DBusMessageIter s, var;
    dbus_message_iter_recurse(it, &s);
    dbus_uint16_t vt = 0;
    dbus_message_iter_get_basic(&s, &vt);
    dbus_message_iter_next(&s);
    const int want = DBusWireTypeOf(vt);
    if (want == DBUS_TYPE_INVALID)
        return DISP_E_BADVARTYPE;
    dbus_message_iter_recurse(&s, &var);
    if (dbus_message_iter_get_arg_type(&var) != want)
        return DISP_E_TYPEMISMATCH;
    DBusBasicValue b{};
    dbus_message_iter_get_basic(&var, &b);
    switch (vt) {
    case VT_EMPTY: out = Variant(); break;
    case VT_I1: out = Variant(static_cast<std::int8_t>(b.byt)); break;
    case VT_UI1: out = Variant(static_cast<std::uint8_t>(b.byt)); break;
    case VT_I2: out = Variant(static_cast<std::int16_t>(b.i16)); break;
    case VT_UI2: out = Variant(static_cast<std::uint16_t>(b.u16)); break;
    case VT_I4: out = Variant(static_cast<std::int32_t>(b.i32)); break;
    case VT_INT: out = Variant::FromInt(b.i32); break;
    case VT_ERROR: out = Variant::FromError(b.i32); break;
    case VT_UI4: out = Variant(static_cast<std::uint32_t>(b.u32)); break;
    case VT_UINT: out = Variant::FromUInt(b.u32); break;
    case VT_I8: out = Variant(static_cast<std::int64_t>(b.i64)); break;
    case VT_UI8: out = Variant(static_cast<std::uint64_t>(b.u64)); break;
    case VT_R4:
        if (std::isfinite(b.dbl) && std::fabs(b.dbl) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<float>(b.dbl));
        break;
    case VT_R8: out = Variant(b.dbl); break;
    case VT_DATE: out = Variant::FromDate(b.dbl); break;
    case VT_BOOL: out = Variant(b.bool_val != 0); break;
    case VT_BSTR: out = Variant(std::string(b.str)); break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

CDBusMsg DBusNamedErrorTo(DBusMessage* call, const char* name, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return CDBusMsg::adopt(dbus_message_new_error(call, name, utf8.constData()));
}

CDBusMsg DBusErrorReplyTo(DBusMessage* call, HRESULT hr, const QString& detail)
{
    return DBusNamedErrorTo(call, DBusErrorName(hr).toLatin1().constData(), DBusErrorMessage(hr, detail));
}

CDBusMsg DBusTooLargeReplyTo(DBusMessage* call)
{
    return DBusErrorReplyTo(call, E_OUTOFMEMORY,
                            QStringLiteral("the reply would be larger than the bus carries in one message; ask in parts"));
}
