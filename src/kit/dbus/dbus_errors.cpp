/*
 * Translates between HRESULTs and D-Bus errors in both directions. One table gives each known code
 * its symbol and its error name; the name goes into the D-Bus error and the hexadecimal code into
 * the message text. The way back reads the code from the message, so a code that the table lacks
 * survives the round trip too.
 */
#include "kit/dbus/dbus_errors.h"

#include "win/hresult.h"


namespace {

struct ErrorEntry
{
    std::uint32_t code;
    const char* symbol;
    const char* name; // the part after "opc.da.Error."
};

// The codes a client of this server can meet as the result of a whole call.
constexpr ErrorEntry errorTable[] = {
    {0x80004001, "E_NOTIMPL", "NotImplemented"},
    {0x80004002, "E_NOINTERFACE", "NoInterface"},
    {0x80004003, "E_POINTER", "Pointer"},
    {0x80004004, "E_ABORT", "Abort"},
    {0x80004005, "E_FAIL", "Fail"},
    {0x8000FFFF, "E_UNEXPECTED", "Unexpected"},
    {0x80070005, "E_ACCESSDENIED", "AccessDenied"},
    {0x80070006, "E_HANDLE", "Handle"},
    {0x8007000E, "E_OUTOFMEMORY", "OutOfMemory"},
    {0x80070057, "E_INVALIDARG", "InvalidArg"},
    {0x80020005, "DISP_E_TYPEMISMATCH", "TypeMismatch"},
    {0x80020008, "DISP_E_BADVARTYPE", "BadVarType"},
    {0x8002000A, "DISP_E_OVERFLOW", "Overflow"},
    {0x80040154, "REGDB_E_CLASSNOTREG", "ClassNotRegistered"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "ClassNotAvailable"},
    {0x80040200, "CONNECT_E_NOCONNECTION", "NoConnection"},
    {0xC0040001, "OPC_E_INVALIDHANDLE", "InvalidHandle"},
    {0xC0040004, "OPC_E_BADTYPE", "BadType"},
    {0xC0040005, "OPC_E_PUBLIC", "Public"},
    {0xC0040006, "OPC_E_BADRIGHTS", "BadRights"},
    {0xC0040007, "OPC_E_UNKNOWNITEMID", "UnknownItemId"},
    {0xC0040008, "OPC_E_INVALIDITEMID", "InvalidItemId"},
    {0xC0040009, "OPC_E_INVALIDFILTER", "InvalidFilter"},
    {0xC004000A, "OPC_E_UNKNOWNPATH", "UnknownPath"},
    {0xC004000B, "OPC_E_RANGE", "Range"},
    {0xC004000C, "OPC_E_DUPLICATENAME", "DuplicateName"},
    {0xC0040010, "OPC_E_INVALIDCONFIGFILE", "InvalidConfigFile"},
    {0xC0040011, "OPC_E_NOTFOUND", "NotFound"},
    {0xC0040203, "OPC_E_INVALID_PID", "InvalidPid"},
    {0xC0040400, "OPC_E_DEADBANDNOTSET", "DeadbandNotSet"},
    {0xC0040401, "OPC_E_DEADBANDNOTSUPPORTED", "DeadbandNotSupported"},
    {0xC0040402, "OPC_E_NOBUFFERING", "NoBuffering"},
    {0xC0040403, "OPC_E_INVALIDCONTINUATIONPOINT", "InvalidContinuationPoint"},
    {0xC0040405, "OPC_E_RATENOTSET", "RateNotSet"},
    {0xC0040406, "OPC_E_NOTSUPPORTED", "NotSupported"},
    {0x8001FFFF, "RPC_E_DISCONNECTED", "Disconnected"},
};

// Linear search; null means the code is not in the table, and callers must handle that. The table
// holds unsigned codes, so each is cast to compare as the same type as hr.
const ErrorEntry* findError(HRESULT hr)
{
    for (const ErrorEntry& e : errorTable) {
        if (static_cast<HRESULT>(e.code) == hr)
            return &e;
    }
    return nullptr;
}

} // namespace

// An unlisted code gives an empty string, which DBusErrorMessage relies on to leave the symbol
// out.
QString HResultSymbol(HRESULT hr)
{
    const ErrorEntry* e = findError(hr);
    return e ? QString::fromLatin1(e->symbol) : QString();
}

// An unlisted code still needs a complete error name, so it ends in "Unknown"; its number is then
// found only in the message.
QString DBusErrorName(HRESULT hr)
{
    const ErrorEntry* e = findError(hr);
    return QLatin1String(DBUS_ERROR_PREFIX) + QLatin1String(e ? e->name : "Unknown");
}

QString DBusErrorMessage(HRESULT hr, const QString& detail)
{
    // Always eight digits, padded with zeros, because HResultFromDBusError cuts out exactly that
    // many. E_FAIL with the detail "x" ends up as "0x80004005 E_FAIL: x".
    QString text = QStringLiteral("0x%1").arg(static_cast<std::uint32_t>(hr), 8, 16, QLatin1Char('0')).toUpper();
    // toUpper also turned the prefix into "0X"; the lower-case x is put back because the parser
    // below looks for "0x".
    text.replace(1, 1, u'x');
    const QString symbol = HResultSymbol(hr);
    if (!symbol.isEmpty())
        text += u' ' + symbol;
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    return text;
}

QDBusMessage DBusErrorReply(const QDBusMessage& call, HRESULT hr, const QString& detail)
{
    return call.createErrorReply(DBusErrorName(hr), DBusErrorMessage(hr, detail));
}

// Reverses DBusErrorReply. An error from elsewhere, such as one raised by the bus itself, lacks
// the prefix and becomes E_FAIL, as does a message without a readable number.
HRESULT HResultFromDBusError(const QString& name, const QString& message)
{
    if (!name.startsWith(QLatin1String(DBUS_ERROR_PREFIX)) || !message.startsWith(QLatin1String("0x")))
        return E_FAIL;
    bool ok = false;
    // Skips "0x" and takes the eight digits, so the symbol and detail behind them do not disturb
    // the conversion.
    const std::uint32_t code = message.mid(2, 8).toUInt(&ok, 16);
    return ok ? static_cast<HRESULT>(code) : E_FAIL;
}
