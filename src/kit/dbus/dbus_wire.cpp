/*
 * Reads and writes the D-Bus wire format below QtDBus, partly with libdbus iterators and partly on
 * raw bytes. AppendDBusValue() and ReadDBusValue() handle one (qv) through an iterator, while
 * CDBusWireWriter builds a whole message in one buffer and finish() has libdbus load it.
 * CDBusRawReader goes the other way, marshalling a message to bytes and walking its body with
 * m_pos. DBusWireTypeOf() is the type table they share. What is appended is counted per thread in
 * DBusAppendedBytes(), so that a reply too large for the bus can be refused.
 */
#include "kit/dbus/dbus_wire.h"

#include "kit/client.h"
#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_packed.h"

#include <QByteArray>

#include <cmath>
#include <limits>
#include <type_traits>

void DBusReleaseMessage(DBusMessage* message)
{
    dbus_message_unref(message);
    // Something after the call, so that it stays a call (see the declaration).
    asm volatile("" ::: "memory");
}

// Writers and readers here both go by this table, and it must also agree with wireType() in
// dbus_types.cpp, or the two paths would disagree about the same value. DBUS_TYPE_INVALID marks a
// VARTYPE with no wire type.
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

// One counter for each thread, handed out by reference. The functions here only add to it, so a
// count for one message needs a start from zero.
std::size_t& DBusAppendedBytes()
{
    thread_local std::size_t bytes = 0;
    return bytes;
}

// The text ends at its first NUL, because libdbus takes a C string. Text that is not valid UTF-8
// has to be repaired first, since libdbus does not accept it.
void AppendDBusText(DBusMessageIter* it, const std::string& text)
{
    // The 8 covers the 4-byte length, the closing NUL and up to 3 bytes of padding before the
    // length.
    DBusAppendedBytes() += 8 + text.size();
    if (dbus_validate_utf8(text.c_str(), nullptr)) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
        return;
    }
    // QString puts a replacement character where bytes do not decode, so the second conversion
    // yields valid UTF-8. strnlen cuts at the first NUL, as the valid path does.
    const QByteArray fixed = QString::fromUtf8(text.data(), static_cast<qsizetype>(strnlen(text.c_str(), text.size())))
                                 .toUtf8();
    // libdbus wants the address of the pointer, and copies the text during the call, so the local
    // array may go afterwards.
    const char* p = fixed.constData();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void AppendDBusText(DBusMessageIter* it, const QString& text)
{
    // An upper bound taken before encoding: one UTF-16 unit needs at most 3 bytes of UTF-8, and a
    // surrogate pair needs 4 for its two units. A single euro sign counts 8 + 3 = 11.
    DBusAppendedBytes() += 8 + 3 * static_cast<std::size_t>(text.size());
    const QByteArray utf8 = text.toUtf8();
    const char* p = utf8.constData();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// Opens the structure, then the variant inside it, and closes them in reverse, as libdbus
// requires. For a VARTYPE without a wire type the original number is still sent beside the byte 0,
// so ReadDBusValue() reports DISP_E_BADVARTYPE for it.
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
    // The variant's content signature is a C string, hence the one type code and its terminator.
    const char sig[2] = {static_cast<char>(type), 0};
    dbus_message_iter_open_container(&s, DBUS_TYPE_VARIANT, sig, &var);
    // A union: append_basic reads only as many bytes as the type calls for, so the member set
    // below must be the one that belongs to that type.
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
    // A D-Bus boolean is 32 bits wide and may hold only 0 or 1, so the -1 of VARIANT_TRUE must not
    // get through.
    case VT_BOOL: b.bool_val = v.boolVal() != VARIANT_FALSE; break;
    // Leaves on its own path, because AppendDBusText() does the append itself, with its repair and
    // its byte count; both containers still have to be closed.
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

// Expects the iterator to stand on a (qv) structure. It reads through sub-iterators and leaves the
// caller's iterator where it was, so the caller steps on to the next element, also after an error.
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
    // Checked before get_basic, which writes whatever type is there into the union; a container
    // type could not be read that way at all.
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
        // The same range rule as in VariantFromDBusValue(): 1e39 is refused, infinity and NaN
        // pass.
        if (std::isfinite(b.dbl) && std::fabs(b.dbl) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<float>(b.dbl));
        break;
    case VT_R8: out = Variant(b.dbl); break;
    case VT_DATE: out = Variant::FromDate(b.dbl); break;
    case VT_BOOL: out = Variant(b.bool_val != 0); break;
    // b.str points into the message, so the text is copied into a string of its own.
    case VT_BSTR: out = Variant(std::string(b.str)); break;
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// libdbus fills in the reply serial and the destination from the call and copies the text. The new
// message comes with one reference, which adopt() is given.
CDBusMsg DBusNamedErrorTo(DBusMessage* call, const char* name, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return CDBusMsg::adopt(dbus_message_new_error(call, name, utf8.constData()));
}

CDBusMsg DBusErrorReplyTo(DBusMessage* call, HRESULT hr, const QString& detail)
{
    // The Latin-1 temporary lives until the whole call has returned, so the name pointer stays
    // valid while the message is built.
    return DBusNamedErrorTo(call, DBusErrorName(hr).toLatin1().constData(), DBusErrorMessage(hr, detail));
}

CDBusMsg DBusTooLargeReplyTo(DBusMessage* call)
{
    return DBusErrorReplyTo(call, E_OUTOFMEMORY,
                            QStringLiteral("the reply would be larger than the bus carries in one message; ask in parts"));
}

// ---- CDBusWireWriter

namespace {

// Header field codes as the D-Bus specification numbers them. The code is the first byte of a
// field, and header() also picks the field's type by it.
constexpr int FIELD_PATH = 1;
constexpr int FIELD_INTERFACE = 2;
constexpr int FIELD_MEMBER = 3;
constexpr int FIELD_REPLY_SERIAL = 5;
constexpr int FIELD_DESTINATION = 6;
constexpr int FIELD_SIGNATURE = 8;

} // namespace

// Builds the header of a method return. The serial of the call goes in as text because header()
// takes its fields as strings; it is turned back into a number there.
CDBusWireWriter::CDBusWireWriter(DBusMessage* call, const char* signature)
{
    const std::string serial = std::to_string(dbus_message_get_serial(call));
    header(DBUS_MESSAGE_TYPE_METHOD_RETURN, {{FIELD_REPLY_SERIAL, serial.c_str()},
                                             {FIELD_DESTINATION, dbus_message_get_sender(call)},
                                             {FIELD_SIGNATURE, signature}});
}

// Builds the header of a signal. With a null destination the field is left out, which makes the
// signal a broadcast.
CDBusWireWriter::CDBusWireWriter(const char* path, const char* iface, const char* member, const char* destination,
                                 const char* signature)
{
    header(DBUS_MESSAGE_TYPE_SIGNAL, {{FIELD_PATH, path},
                                      {FIELD_INTERFACE, iface},
                                      {FIELD_MEMBER, member},
                                      {FIELD_DESTINATION, destination},
                                      {FIELD_SIGNATURE, signature}});
}

// The fixed part takes 16 bytes: four single bytes, the body length at offset 4, the serial at 8
// and the length of the field array at 12. finish() writes to offset 4 directly, so nothing may be
// put before it.
void CDBusWireWriter::header(int type, std::initializer_list<std::pair<int, const char*>> fields)
{
    m_buf.reserve(4096);
    m_buf.push_back('l');
    m_buf.push_back(static_cast<char>(type));
    m_buf.push_back(static_cast<char>(DBUS_HEADER_FLAG_NO_REPLY_EXPECTED));
    m_buf.push_back(static_cast<char>(DBUS_MAJOR_PROTOCOL_VERSION));
    u32(0); // body length, set by finish()
    // libdbus rejects a message with serial 0 when it loads the bytes, so a placeholder stands
    // here until then.
    u32(1); // serial: set to 0 after loading, so that the connection gives the next one
    const std::size_t fieldsAt = beginArray(8);
    for (const auto& [code, v] : fields) {
        if (!v)
            continue; // no destination (a call that came without a sender)
        structure();
        m_buf.push_back(static_cast<char>(code));
        // A variant's signature is its length, the type code and a NUL. The path is an object
        // path, the reply serial a uint32, the signature has its own type and the others are
        // strings.
        const char sig = code == FIELD_PATH ? 'o' : code == FIELD_REPLY_SERIAL ? 'u' : code == FIELD_SIGNATURE ? 'g' : 's';
        m_buf.push_back(1);
        m_buf.push_back(sig);
        m_buf.push_back(0);
        if (sig == 'u') {
            u32(static_cast<std::uint32_t>(std::stoul(v)));
        } else if (sig == 'g') {
            // A signature has a one-byte length, so it needs no alignment and holds at most 255
            // characters; a string has a four-byte one. Neither length counts the closing NUL.
            const std::size_t n = std::strlen(v);
            m_buf.push_back(static_cast<char>(n));
            m_buf.append(v, n);
            m_buf.push_back(0);
        } else {
            const std::size_t n = std::strlen(v);
            u32(static_cast<std::uint32_t>(n));
            m_buf.append(v, n);
            m_buf.push_back(0);
        }
    }
    endArray(fieldsAt);
    // The body starts on a multiple of 8, and this padding belongs to neither the field array's
    // length nor the body's. Alignment inside the body can therefore be counted from the start of
    // the buffer.
    pad(8);
    m_bodyStart = m_buf.size();
}

// Returns the offset of the length slot, to be given to endArray(). Until then the slot holds the
// offset of the first element, so nested arrays need no separate bookkeeping. With the slot at 16
// and alignment 8, the elements start at 24 and 24 is stored; when they end at 48, endArray()
// writes 24 as the length.
std::size_t CDBusWireWriter::beginArray(std::size_t elementAlignment)
{
    u32(0);
    // Taken after the write, because u32() may first have padded the buffer.
    const std::size_t at = m_buf.size() - 4;
    pad(elementAlignment);
    // The length counts from the first element, after the padding.
    putAt(at, static_cast<std::uint32_t>(m_buf.size()));
    return at;
}

void CDBusWireWriter::endArray(std::size_t at)
{
    std::uint32_t start = 0;
    std::memcpy(&start, m_buf.data() + at, sizeof(start));
    putAt(at, static_cast<std::uint32_t>(m_buf.size() - start));
}

void CDBusWireWriter::bytes(const char* data, std::size_t n)
{
    const std::size_t at = beginArray(1);
    m_buf.append(data, n);
    endArray(at);
}

// Makes a byte array of n bytes whose length is already final, and returns where to fill it in.
// The pointer goes into m_buf, so it holds only until the next write to the buffer, which may move
// it.
char* CDBusWireWriter::byteArray(std::size_t n)
{
    const std::size_t at = beginArray(1);
    const std::size_t start = m_buf.size();
    m_buf.resize(start + n);
    endArray(at);
    return m_buf.data() + start;
}

namespace {

template <typename T>
void putColumn(char*& p, T v)
{
    // The columns are byte arrays with no alignment of their own, so the value is copied bytewise.
    // p is a reference and ends up at the next row.
    std::memcpy(p, &v, sizeof v); // little-endian, as the host (checked above)
    p += sizeof v;
}

// The time stamp, quality and error columns, the same for every item kind.
template <typename Item>
void writeStatusColumns(CDBusWireWriter& w, const std::vector<Item>& items)
{
    const std::size_t n = items.size();
    // Each column is filled completely before the next byteArray() call, since that call may move
    // the buffer and leave the earlier pointer dangling.
    char* s = w.byteArray(n * 8);
    for (const Item& item : items)
        putColumn<std::uint64_t>(s, item.timeStamp);
    char* q = w.byteArray(n * 2);
    for (const Item& item : items)
        putColumn<std::uint16_t>(q, item.quality);
    char* e = w.byteArray(n * 4);
    for (const Item& item : items)
        putColumn<std::int32_t>(e, item.error);
}

// Writes the items column by column: client handles for callback items only, then VARTYPEs, 8-byte
// values, time stamps, qualities, errors and last the texts. The order is the wire layout, and row
// i of every column belongs to item i.
template <typename Item>
void writePacked(CDBusWireWriter& w, const std::vector<Item>& items)
{
    const std::size_t n = items.size();
    // A row takes at most 4 + 2 + 8 + 8 + 2 + 4 = 28 bytes; the 64 leaves room for array lengths
    // and padding. Texts are not included, so the buffer may still grow for them.
    w.reserve(n * 28 + 64);
    if constexpr (std::is_same_v<Item, opcda::CallbackItem>) {
        char* h = w.byteArray(n * 4);
        for (const Item& item : items)
            putColumn<std::uint32_t>(h, item.clientHandle);
    }
    char* t = w.byteArray(n * 2);
    for (const Item& item : items)
        putColumn<std::uint16_t>(t, item.value.vt());
    // Texts are gathered first and written last: writing one now would append to the buffer while
    // v still points into it. The pointers refer to strings inside items, which stays unchanged
    // throughout.
    std::vector<const std::string*> texts;
    char* v = w.byteArray(n * 8);
    for (const Item& item : items) {
        const bool text = item.value.vt() == VT_BSTR;
        // texts.size() is the index this item's text will get if it has one, so the call must come
        // before the push_back. The second text item passes 1.
        putColumn<std::uint64_t>(v, DBusPackedBitsAt(item.value, texts.size()));
        if (text)
            texts.push_back(&item.value.bstrVal());
    }
    writeStatusColumns(w, items);
    const std::size_t array = w.beginArray(4);
    for (const std::string* text : texts)
        w.string(*text);
    w.endArray(array);
}

} // namespace

void WritePackedItems(CDBusWireWriter& w, const std::vector<opcda::CallbackItem>& items) { writePacked(w, items); }
void WritePackedValues(CDBusWireWriter& w, const std::vector<opcda::ItemValue>& values) { writePacked(w, values); }

// The same columns as WritePackedValues(), but from values already in 64-bit form. The bits go out
// as they stand and the texts in the order given, so the caller must have matched the two.
void WritePackedBits(CDBusWireWriter& w, const std::vector<opcda::ItemBits>& values,
                     const std::vector<std::string>& texts)
{
    const std::size_t n = values.size();
    // 2 + 8 + 8 + 2 + 4 = 24 bytes a row, there being no client handles.
    w.reserve(n * 24 + 64);
    char* t = w.byteArray(n * 2);
    for (const opcda::ItemBits& b : values)
        putColumn<std::uint16_t>(t, b.vt);
    char* v = w.byteArray(n * 8);
    for (const opcda::ItemBits& b : values)
        putColumn<std::uint64_t>(v, b.bits);
    writeStatusColumns(w, values);
    const std::size_t array = w.beginArray(4);
    for (const std::string& text : texts)
        w.string(text);
    w.endArray(array);
}

void CDBusWireWriter::text(const std::string& s)
{
    // Up to a NUL, as a C string would travel; bad UTF-8 replaced, as AppendDBusText does.
    const std::size_t n = strnlen(s.c_str(), s.size());
    if (dbus_validate_utf8(s.c_str(), nullptr)) {
        u32(static_cast<std::uint32_t>(n));
        m_buf.append(s.data(), n);
    } else {
        const QByteArray fixed = QString::fromUtf8(s.data(), static_cast<qsizetype>(n)).toUtf8();
        // The length comes from the repaired text, which can be longer than the input: one bad
        // byte between two letters is 3 bytes in and 5 out, because the replacement character
        // takes 3.
        u32(static_cast<std::uint32_t>(fixed.size()));
        m_buf.append(fixed.constData(), static_cast<std::size_t>(fixed.size()));
    }
    m_buf.push_back(0);
}

// Puts down the same (qv) as AppendDBusValue(), but as bytes, so the signature is spelled out and
// D-Bus alignment matters. For a VT_I4 at offset 0 the VARTYPE takes 0 to 1, the signature 2 to 4,
// and the number starts at 8 after padding.
void CDBusWireWriter::value(const Variant& v)
{
    structure();
    const VARTYPE vt = v.vt();
    u16(vt);
    int type = DBusWireTypeOf(vt);
    if (type == DBUS_TYPE_INVALID)
        type = DBUS_TYPE_BYTE; // a VARTYPE of no wire type travels as VT_EMPTY's byte 0
    m_buf.push_back(1);
    m_buf.push_back(static_cast<char>(type));
    m_buf.push_back(0);
    switch (vt) {
    case VT_I1: m_buf.push_back(static_cast<char>(v.cVal())); break;
    case VT_UI1: m_buf.push_back(static_cast<char>(v.bVal())); break;
    case VT_I2: fixed<std::int16_t>(v.iVal()); break;
    case VT_UI2: fixed<std::uint16_t>(v.uiVal()); break;
    case VT_I4: fixed<std::int32_t>(v.lVal()); break;
    case VT_INT: fixed<std::int32_t>(v.intVal()); break;
    case VT_ERROR: fixed<std::int32_t>(v.scode()); break;
    case VT_UI4: fixed<std::uint32_t>(v.ulVal()); break;
    case VT_UINT: fixed<std::uint32_t>(v.uintVal()); break;
    case VT_I8: fixed<std::int64_t>(v.llVal()); break;
    case VT_UI8: fixed<std::uint64_t>(v.ullVal()); break;
    case VT_R4: fixed<double>(v.fltVal()); break;
    case VT_R8: fixed<double>(v.dblVal()); break;
    case VT_DATE: fixed<double>(v.date()); break;
    case VT_BOOL: fixed<std::uint32_t>(v.boolVal() != VARIANT_FALSE ? 1u : 0u); break;
    case VT_BSTR: text(v.bstrVal()); break;
    default: m_buf.push_back(0); break; // VT_EMPTY
    }
}

// Fills in the body length and lets libdbus parse the buffer into a message of its own. An empty
// result means that the buffer was over the limit or that libdbus did not accept it.
CDBusMsg CDBusWireWriter::finish()
{
    putAt(4, static_cast<std::uint32_t>(m_buf.size() - m_bodyStart));
    // Counted before the size check, so that the caller sees the excess even though it gets no
    // message.
    DBusAppendedBytes() += m_buf.size();
    if (m_buf.size() > DBUS_MAX_APPENDED_BYTES)
        return {}; // the caller's count refuses it
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* m = dbus_message_demarshal(m_buf.data(), static_cast<int>(m_buf.size()), &err);
    dbus_error_free(&err);
    if (!m)
        return {};
    dbus_message_set_serial(m, 0);
    return CDBusMsg::adopt(m);
}

// ---- CDBusRawReader

CDBusRawReader::~CDBusRawReader()
{
    // The buffer was allocated by dbus_message_marshal(), so it goes back through dbus_free().
    if (m_raw)
        dbus_free(m_raw);
}

// Marshals the message into a buffer owned by this reader and sets m_pos to the start of the body.
// Only little-endian messages are taken, because the numbers are read without swapping bytes.
bool CDBusRawReader::open(DBusMessage* m)
{
    int len = 0;
    if (!dbus_message_marshal(m, &m_raw, &len) || len < 16 || m_raw[0] != DBUS_LITTLE_ENDIAN)
        return false;
    // The fixed header, the header fields, padding to 8: then the body.
    std::uint32_t fields = 0;
    std::memcpy(&fields, m_raw + 12, sizeof(fields));
    // The length at offset 12 covers the header fields without the padding after them: with 61
    // bytes of fields the position is 77, and the body starts at 80.
    m_pos = 16 + fields;
    pad(8);
    return m_pos <= static_cast<std::size_t>(len);
}

void CDBusRawReader::skipBasic(char type)
{
    switch (type) {
    case DBUS_TYPE_BYTE: m_pos += 1; break;
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16: (void)fixed<std::uint16_t>(); break;
    case DBUS_TYPE_BOOLEAN:
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32:
    case DBUS_TYPE_UNIX_FD: (void)fixed<std::uint32_t>(); break;
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE: (void)fixed<std::uint64_t>(); break;
    case DBUS_TYPE_STRING:
    // The right side is evaluated first (C++17), so fixed() has already moved m_pos past the
    // length when the text and its NUL are added. For "abc" that is 4 bytes and then 3 + 1.
    case DBUS_TYPE_OBJECT_PATH: m_pos += fixed<std::uint32_t>() + 1; break;
    // One length byte, the text and a NUL: a signature of 3 characters takes 5 bytes.
    case DBUS_TYPE_SIGNATURE: m_pos += static_cast<unsigned char>(m_raw[m_pos]) + 2; break;
    default: break;
    }
}

// Steps over values without reading them. The signature must describe what stands at m_pos and may
// hold only basic types and arrays of basic types, for a structure or a nested array would leave
// the position wrong.
void CDBusRawReader::skip(const char* signature)
{
    for (const char* s = signature; *s; ++s) {
        if (*s != DBUS_TYPE_ARRAY) {
            skipBasic(*s);
            continue;
        }
        ++s; // the element type (basic)
        const std::uint32_t bytes = u32();
        const char e = *s;
        // The padding up to the first element is not part of the array's length, and it is there
        // even when the array is empty, so it is skipped separately.
        pad(e == DBUS_TYPE_INT64 || e == DBUS_TYPE_UINT64 || e == DBUS_TYPE_DOUBLE ? 8
            : e == DBUS_TYPE_BYTE || e == DBUS_TYPE_SIGNATURE                      ? 1
            : e == DBUS_TYPE_INT16 || e == DBUS_TYPE_UINT16                        ? 2
                                                                                   : 4);
        m_pos += bytes;
    }
}

// Returns the position just past the last element; the caller reads until m_pos gets there. The
// padding to 8 suits arrays of structures or 8-byte numbers only.
std::size_t CDBusRawReader::beginArray()
{
    const std::uint32_t bytes = u32();
    pad(8);
    return m_pos + bytes;
}

// Two kinds of failure. False means the variant holds something other than one basic type, so its
// end is not known and reading cannot go on; hr is not set then. True with an error in hr means
// this value was unusable but has been stepped over, and the next one can be read.
bool CDBusRawReader::value(Variant& out, HRESULT& hr)
{
    structure();
    const VARTYPE vt = u16();
    const auto sigLen = static_cast<unsigned char>(m_raw[m_pos]);
    const char type = m_raw[m_pos + 1];
    if (sigLen != 1 || !dbus_type_is_basic(type))
        return false;
    m_pos += 3;
    const int want = DBusWireTypeOf(vt);
    if (want == DBUS_TYPE_INVALID || want != type) {
        hr = want == DBUS_TYPE_INVALID ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
        // Skips by the type that is really there, not by the expected one, or the following values
        // would be read from the wrong place.
        skipBasic(type);
        return true;
    }
    hr = S_OK;
    switch (vt) {
    case VT_EMPTY: m_pos += 1; out = Variant(); break;
    case VT_I1: out = Variant(static_cast<std::int8_t>(m_raw[m_pos++])); break;
    case VT_UI1: out = Variant(static_cast<std::uint8_t>(m_raw[m_pos++])); break;
    case VT_I2: out = Variant(fixed<std::int16_t>()); break;
    case VT_UI2: out = Variant(fixed<std::uint16_t>()); break;
    case VT_I4: out = Variant(fixed<std::int32_t>()); break;
    case VT_INT: out = Variant::FromInt(fixed<std::int32_t>()); break;
    case VT_ERROR: out = Variant::FromError(fixed<std::int32_t>()); break;
    case VT_UI4: out = Variant(fixed<std::uint32_t>()); break;
    case VT_UINT: out = Variant::FromUInt(fixed<std::uint32_t>()); break;
    case VT_I8: out = Variant(fixed<std::int64_t>()); break;
    case VT_UI8: out = Variant(fixed<std::uint64_t>()); break;
    case VT_R4: {
        // Read before the range check, so that m_pos moves on even when the value is refused and
        // out keeps its old content.
        const double d = fixed<double>();
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            hr = DISP_E_OVERFLOW;
        else
            out = Variant(static_cast<float>(d));
        break;
    }
    case VT_R8: out = Variant(fixed<double>()); break;
    case VT_DATE: out = Variant::FromDate(fixed<double>()); break;
    case VT_BOOL: out = Variant(fixed<std::uint32_t>() != 0); break;
    case VT_BSTR: {
        const std::uint32_t n = fixed<std::uint32_t>();
        // Copied by length out of the reader's buffer, so the string outlives the reader; the 1
        // added below steps over the NUL.
        out = Variant(std::string(m_raw + m_pos, n));
        m_pos += n + 1;
        break;
    }
    default: hr = DISP_E_BADVARTYPE; break;
    }
    return true;
}
