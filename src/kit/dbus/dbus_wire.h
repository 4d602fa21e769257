// Internal to the transport: the server's side of the wire in libdbus terms. A message is
// read and built in one pass with DBusMessageIter; a value (qv) carries the D-Bus type of
// its VARTYPE (the same mapping as DBusValueFromVariant). Not for use outside src/kit/dbus.
#pragma once

#include "win/types.h"
#include "win/variant.h"

#include <dbus/dbus.h>

#include <QString>

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace opcda {
struct CallbackItem;
struct ItemValue;
struct ItemBits;
} // namespace opcda

static_assert(std::endian::native == std::endian::little, "the wire writer writes little-endian messages");

// Drops a reference to a libdbus message. Out of line and not as a tail call: libdbus ends the
// unref with a tail jump into the unlock of its own lock, which ThreadSanitizer then charges to
// the function that called it; this one is always there to be named (.ci/tsan.supp).
[[gnu::noinline]] void DBusReleaseMessage(DBusMessage* message);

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
            DBusReleaseMessage(m_msg);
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

// A message written straight into its wire form (little-endian) and handed to libdbus once,
// which checks it as it would check one it received: for the large item lists of replies and
// callbacks, where libdbus's own writer costs several times as much per item. finish() gives
// null when libdbus does not take the message (the caller then builds it with libdbus).
// Below this many items libdbus's own writer is as quick (the load costs a fixed amount).
inline constexpr std::size_t DBUS_WIRE_WRITER_MIN_ITEMS = 16;

class CDBusWireWriter
{
public:
    // A method return to `call` whose body has the given signature.
    CDBusWireWriter(DBusMessage* call, const char* signature);
    // A signal to one destination.
    CDBusWireWriter(const char* path, const char* iface, const char* member, const char* destination,
                    const char* signature);

    void u16(std::uint16_t v) { fixed(v); }
    void u32(std::uint32_t v) { fixed(v); }
    void i32(std::int32_t v) { fixed(v); }
    void u64(std::uint64_t v) { fixed(v); }
    // A (qv).
    void value(const Variant& v);
    // The start of a structure (its alignment).
    void structure() { pad(8); }
    // An `ay` of n bytes.
    void bytes(const char* data, std::size_t n);
    // An `ay` of n bytes to be filled by the caller at once (the pointer is good until the
    // next write).
    [[nodiscard]] char* byteArray(std::size_t n);
    void reserve(std::size_t n) { m_buf.reserve(m_buf.size() + n); }
    // A string (bad UTF-8 mended as AppendDBusText does; up to a NUL).
    void string(const std::string& s) { text(s); }
    // An array: begin gives the position to hand to end.
    [[nodiscard]] std::size_t beginArray(std::size_t elementAlignment);
    void endArray(std::size_t at);
    // The message; adds its size to DBusAppendedBytes().
    [[nodiscard]] CDBusMsg finish();

private:
    void header(int type, std::initializer_list<std::pair<int, const char*>> fields);
    void pad(std::size_t a) { m_buf.resize((m_buf.size() + a - 1) / a * a, '\0'); }
    template <typename T>
    void fixed(T v)
    {
        pad(sizeof(T));
        const std::size_t at = m_buf.size();
        m_buf.resize(at + sizeof(T));
        std::memcpy(m_buf.data() + at, &v, sizeof(T));
    }
    void text(const std::string& s);
    void putAt(std::size_t at, std::uint32_t v) { std::memcpy(m_buf.data() + at, &v, sizeof(v)); }

    std::string m_buf;
    std::size_t m_bodyStart = 0;
};

// The packed columns (docs/dbus-api.md) written straight from the kit's items, then `as texts`:
// callbacks with clientHandles first, read replies without.
void WritePackedItems(CDBusWireWriter& w, const std::vector<opcda::CallbackItem>& items);
void WritePackedValues(CDBusWireWriter& w, const std::vector<opcda::ItemValue>& values);
// The same from a read's bits (opcda::ItemBits) and its texts.
void WritePackedBits(CDBusWireWriter& w, const std::vector<opcda::ItemBits>& values,
                     const std::vector<std::string>& texts);

// The arguments of a received message read straight from its wire form (libdbus checked the
// message when it arrived, and the transport its signature): for the large value lists of
// writes, where libdbus's reader costs several times as much per item. Reads only
// little-endian messages whose variants hold basic types; anything else is left to libdbus
// (open() or the read functions say false).
class CDBusRawReader
{
public:
    CDBusRawReader() = default;
    ~CDBusRawReader();
    CDBusRawReader(const CDBusRawReader&) = delete;
    CDBusRawReader& operator=(const CDBusRawReader&) = delete;

    [[nodiscard]] bool open(DBusMessage* m);
    // Skips arguments of the forms "u", "a<basic>" (e.g. "u", "au", "as").
    void skip(const char* signature);
    // An array of structures: its end; then `more` says whether another element follows.
    [[nodiscard]] std::size_t beginArray();
    [[nodiscard]] bool more(std::size_t end) const { return m_pos < end; }
    void structure() { pad(8); }
    [[nodiscard]] std::uint16_t u16() { return fixed<std::uint16_t>(); }
    [[nodiscard]] std::uint32_t u32() { return fixed<std::uint32_t>(); }
    [[nodiscard]] std::uint64_t u64() { return fixed<std::uint64_t>(); }
    // A (qv): false when the variant holds a type this reader does not read (then the
    // message is to be read with libdbus); hr as ReadDBusValue gives it.
    [[nodiscard]] bool value(Variant& out, HRESULT& hr);

private:
    void pad(std::size_t a) { m_pos = (m_pos + a - 1) / a * a; }
    template <typename T>
    T fixed()
    {
        pad(sizeof(T));
        T v{};
        std::memcpy(&v, m_raw + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return v;
    }
    void skipBasic(char type);

    char* m_raw = nullptr;
    std::size_t m_pos = 0;
};
