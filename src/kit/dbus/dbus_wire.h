// Internal to the transport: the server's side of the wire in libdbus terms. A message is
// read and built in one pass with DBusMessageIter; a value (qv) carries the D-Bus type of
// its VARTYPE (the same mapping as DBusValueFromVariant). Not for use outside src/kit/dbus.
#pragma once

#include "win/types.h"
#include "win/variant.h"

#include <dbus/dbus.h>

#include <QString>

#include <string>
#include <utility>

// A counted reference to a libdbus message.
class CDBusMsg
{
public:
    CDBusMsg() = default;
    // Takes over a reference the caller owns (null stays null).
    static CDBusMsg adopt(DBusMessage* m)
    {
        CDBusMsg r;
        r.m_msg = m;
        return r;
    }
    // Takes a reference of its own.
    static CDBusMsg ref(DBusMessage* m)
    {
        if (m)
            dbus_message_ref(m);
        return adopt(m);
    }
    CDBusMsg(const CDBusMsg& o) : m_msg(o.m_msg)
    {
        if (m_msg)
            dbus_message_ref(m_msg);
    }
    CDBusMsg(CDBusMsg&& o) noexcept : m_msg(std::exchange(o.m_msg, nullptr)) {}
    CDBusMsg& operator=(CDBusMsg o) noexcept
    {
        std::swap(m_msg, o.m_msg);
        return *this;
    }
    ~CDBusMsg()
    {
        if (m_msg)
            dbus_message_unref(m_msg);
    }
    [[nodiscard]] DBusMessage* get() const { return m_msg; }
    explicit operator bool() const { return m_msg != nullptr; }

private:
    DBusMessage* m_msg = nullptr;
};

// The D-Bus type code a VARTYPE travels as; DBUS_TYPE_INVALID for one the server does not know.
[[nodiscard]] int DBusWireTypeOf(VARTYPE vt);

// Appends a text as a D-Bus string. Text that is not valid UTF-8 travels with its bad bytes
// replaced (libdbus refuses such a string outright).
void AppendDBusText(DBusMessageIter* it, const std::string& text);
void AppendDBusText(DBusMessageIter* it, const QString& text);
// Appends one (qv).
void AppendDBusValue(DBusMessageIter* it, const Variant& v);
// Reads the (qv) the iterator stands on. DISP_E_BADVARTYPE for a VARTYPE the server does not
// know, DISP_E_TYPEMISMATCH when the variant holds another D-Bus type (nested containers
// included), DISP_E_OVERFLOW for a real that does not fit VT_R4; out is left alone on failure.
[[nodiscard]] HRESULT ReadDBusValue(DBusMessageIter* it, Variant& out);

// What the texts and values appended on this thread since the last reset take on the wire, at
// most (with the fields beside each value). A message must stay below the bus's largest
// array; one that would not is answered with an error (or, a signal, left out) rather than
// sent, since the bus daemon drops a connection that sends one.
[[nodiscard]] std::size_t& DBusAppendedBytes();
inline constexpr std::size_t DBUS_MAX_APPENDED_BYTES = DBUS_MAXIMUM_ARRAY_LENGTH - 8 * 1024 * 1024;

// The reply "opc.da.Error.<Name>" to a call (see DBusErrorName / DBusErrorMessage).
[[nodiscard]] CDBusMsg DBusErrorReplyTo(DBusMessage* call, HRESULT hr, const QString& detail = {});
// Any other error reply.
[[nodiscard]] CDBusMsg DBusNamedErrorTo(DBusMessage* call, const char* name, const QString& text);
// The reply instead of one too large for the bus (E_OUTOFMEMORY).
[[nodiscard]] CDBusMsg DBusTooLargeReplyTo(DBusMessage* call);
