// HRESULTs as D-Bus errors: a call that fails as a whole answers "opc.da.Error.<Name>" with a
// message that begins with the HRESULT in hexadecimal and its symbol,
// e.g. "0xC0040007 OPC_E_UNKNOWNITEMID".
#pragma once

#include "win/types.h"

#include <QDBusMessage>
#include <QString>

// "OPC_E_UNKNOWNITEMID", "E_ACCESSDENIED", ...; empty for a code this table does not know.
[[nodiscard]] QString HResultSymbol(HRESULT hr);
// "opc.da.Error.UnknownItemId"; "opc.da.Error.Unknown" for a code without a name.
[[nodiscard]] QString DBusErrorName(HRESULT hr);
// "0xC0040007 OPC_E_UNKNOWNITEMID", then ": detail" when a detail is given.
[[nodiscard]] QString DBusErrorMessage(HRESULT hr, const QString& detail = {});
// The error reply to a call.
[[nodiscard]] QDBusMessage DBusErrorReply(const QDBusMessage& call, HRESULT hr, const QString& detail = {});
// The HRESULT of an "opc.da.Error.*" error (from the message's leading hex number);
// E_FAIL for any other error.
[[nodiscard]] HRESULT HResultFromDBusError(const QString& name, const QString& message);

inline constexpr char DBUS_ERROR_PREFIX[] = "opc.da.Error.";
#ifndef DBUS_ERROR_UNKNOWN_OBJECT // libdbus's own header names it the same
#define DBUS_ERROR_UNKNOWN_OBJECT "org.freedesktop.DBus.Error.UnknownObject"
#endif
