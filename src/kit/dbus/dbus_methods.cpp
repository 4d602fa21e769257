// The methods of opc.da.ClassObject, opc.da.Server and opc.da.Group: arguments checked and
// unpacked, the kit's client interface called, the results packed. Runs on the caller's
// call queue (a COM calling thread). Arguments are read and replies built in one pass over
// the message (the call's signature was checked before).
#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_transport_p.h"
#include "kit/dbus/dbus_types.h"
#include "kit/dbus/dbus_wire.h"

#include <QtEndian>

#include <cmath>
#include <type_traits>
#include <cstring>

namespace {

// ---- Unpacking

DBusMessageIter* argAt(CDBusCall& c, size_t i) { return &c.args.at(i); }

// Reads one argument of a basic type by its index. T has to be exactly as wide as the wire type,
// because libdbus writes that many bytes into v without knowing T. Nothing checks the type here,
// so the index and T must agree with the method's "in" string in the tables below.
template <typename T>
T basic(CDBusCall& c, size_t i)
{
    T v{};
    dbus_message_iter_get_basic(argAt(c, i), &v);
    return v;
}

// libdbus hands out a pointer into the message; returning a std::string copies the text, so the
// result does not depend on the message's lifetime.
std::string text(CDBusCall& c, size_t i) { return basic<const char*>(c, i); }
quint32 u32(CDBusCall& c, size_t i) { return basic<dbus_uint32_t>(c, i); }
qint32 i32(CDBusCall& c, size_t i) { return basic<dbus_int32_t>(c, i); }
quint16 u16(CDBusCall& c, size_t i) { return basic<dbus_uint16_t>(c, i); }
// A D-Bus boolean takes four bytes, so it is read as dbus_bool_t and then narrowed. Reading it
// into a C++ bool would write past the variable.
bool boolean(CDBusCall& c, size_t i) { return basic<dbus_bool_t>(c, i) != 0; }
double real(CDBusCall& c, size_t i) { return basic<double>(c, i); }

// A fixed-size array (au, aq) at once; E_INVALIDARG when empty (unless allowed) or too long.
template <typename T>
HRESULT readFixed(CDBusCall& c, size_t i, std::vector<T>& out, bool allowEmpty = false)
{
    // The array is not walked element by element: libdbus gives a pointer into the message's own
    // block and the number of elements (not bytes), so T must have the width of the wire's element
    // type.
    DBusMessageIter a;
    dbus_message_iter_recurse(argAt(c, i), &a);
    const T* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&a, &data, &n);
    // The length is judged before anything is copied. An array of exactly DBUS_MAX_ARRAY elements
    // still passes; an empty one passes only for arguments where "none" has a meaning, such as
    // property IDs.
    if (n > DBUS_MAX_ARRAY || (n == 0 && !allowEmpty))
        return E_INVALIDARG;
    // Copies the elements, so the vector stays valid without the message.
    out.assign(data, data + n);
    return S_OK;
}

HRESULT readDwords(CDBusCall& c, size_t i, std::vector<DWORD>& out, bool allowEmpty = false)
{
    // readFixed hands libdbus a DWORD pointer for an "au" block. A DWORD of another width, such as
    // a 64-bit unsigned long, would read two handles as one, so the build stops instead.
    static_assert(std::is_same_v<DWORD, dbus_uint32_t>, "handles are read in place");
    return readFixed(c, i, out, allowEmpty);
}

// Walks the elements of an array argument; false (stopping) past DBUS_MAX_ARRAY elements
// or when each(...) says so. Empty arrays are E_INVALIDARG to the callers.
template <typename Each>
HRESULT forEach(CDBusCall& c, size_t i, Each each)
{
    DBusMessageIter a;
    dbus_message_iter_recurse(argAt(c, i), &a);
    qsizetype n = 0;
    // DBUS_TYPE_INVALID marks the end of the array. The callback notes a bad element itself and
    // the walk goes on, which lets one unusable value in a write leave the others alone.
    while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
        // The count goes up before the visit, so the first element over the limit is never handed
        // to the callback. Those before it were, so the output is partly filled on failure and
        // callers must drop it.
        if (++n > DBUS_MAX_ARRAY)
            return E_INVALIDARG;
        each(&a);
        dbus_message_iter_next(&a);
    }
    return n == 0 ? E_INVALIDARG : S_OK;
}

HRESULT readStrings(CDBusCall& c, size_t i, std::vector<std::string>& out)
{
    out.clear();
    return forEach(c, i, [&](DBusMessageIter* e) {
        // The pointer borrowed from the message is turned into an owned std::string at once by
        // emplace_back.
        const char* p = nullptr;
        dbus_message_iter_get_basic(e, &p);
        out.emplace_back(p);
    });
}

// A handler returns this in place of its normal reply when the call fails as a whole. Errors of
// single items do not come through here: they travel inside a successful reply.
CDBusMsg fail(CDBusCall& c, HRESULT hr, const QString& detail = {}) { return DBusErrorReplyTo(c.msg, hr, detail); }

// Both ends belong to the range: 0 and 100 pass, while -0.5, 100.1, NaN and the infinities are
// refused.
bool validDeadband(double d) { return std::isfinite(d) && d >= 0.0 && d <= 100.0; }

// ---- Packing

CDBusMsg reply(CDBusCall& c) { return CDBusMsg::adopt(dbus_message_new_method_return(c.msg)); }

// A reply of basic values: reply(c, DBUS_TYPE_UINT32, &x, ..., DBUS_TYPE_INVALID).
template <typename... Args>
CDBusMsg replyWith(CDBusCall& c, int firstType, Args... rest)
{
    // The variadic arguments are pairs of a type code and the address of a value, ended by
    // DBUS_TYPE_INVALID. libdbus cannot check them: without the end mark it would read on past the
    // list, and each address must point to a variable of the D-Bus type's own width.
    CDBusMsg r = reply(c);
    dbus_message_append_args(r.get(), firstType, rest...);
    return r;
}

// Callers name T explicitly, as in appendBasic<dbus_uint16_t>, so that the kit's value is
// converted to the wire's width before its address is taken. libdbus copies from that address
// during the call, so the by-value parameter lives long enough.
template <typename T>
void appendBasic(DBusMessageIter* it, int type, T v)
{
    dbus_message_iter_append_basic(it, type, &v);
}

void appendPath(DBusMessageIter* it, const QString& path)
{
    // The byte array must have a name: s points into it and is used on the lines after. Latin-1 is
    // enough because D-Bus object paths consist of ASCII characters only.
    const QByteArray p = path.toLatin1();
    const char* s = p.constData();
    dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s);
}

// The element type is given twice, as a code for the block (DBUS_TYPE_INT32) and as a signature
// for the container ("i"); the two must name the same type. n counts elements, and n == 0 gives a
// valid empty array that still carries its signature.
template <typename T>
void appendFixedArray(DBusMessageIter* it, int type, const char* sig, const T* data, int n)
{
    DBusMessageIter a;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, sig, &a);
    dbus_message_iter_append_fixed_array(&a, type, &data, n);
    dbus_message_iter_close_container(it, &a);
}

// a((qv)tqi)
CDBusMsg valuesReply(CDBusCall& c, const std::vector<opcda::ItemValue>& values)
{
    // Remembers the running byte count from before the first attempt. If that attempt is given up
    // and the reply is built a second time, the count goes back to this value, so the same values
    // are not counted twice.
    const std::size_t counted = DBusAppendedBytes();
    if (values.size() >= DBUS_WIRE_WRITER_MIN_ITEMS) {
        CDBusWireWriter w(c.msg, "a((qv)tqi)");
        // Elements that are structs start on 8-byte boundaries in the D-Bus wire format, hence the
        // 8.
        const std::size_t array = w.beginArray(8);
        // The order of the writes is the signature: value (qv), time stamp t, quality q, error i.
        // The writer is told the signature once, above, so a change of order has to be made there,
        // in the libdbus path below and in VALUES_OUT together.
        for (const auto& v : values) {
            w.structure();
            w.value(v.value);
            w.u64(v.timeStamp);
            w.u16(v.quality);
            w.i32(v.error);
        }
        w.endArray(array);
        CDBusMsg r = w.finish();
        // Three outcomes: a finished message is returned; no message with the count over the limit
        // returns a bare reply; no message with the count within the limit falls through, and
        // libdbus builds the same reply below.
        if (r || DBusAppendedBytes() > DBUS_MAX_APPENDED_BYTES)
            return r ? r : reply(c); // too large: the caller answers with the error
    }
    // Drops what the abandoned attempt counted, before the values are appended again.
    DBusAppendedBytes() = counted;
    CDBusMsg r = reply(c);
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(r.get(), &it);
    // The array needs the signature of its elements up front, so that even an empty list has a
    // type. A struct container takes a null signature instead, since its members define it as they
    // are appended.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "((qv)tqi)", &a);
    for (const auto& v : values) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        AppendDBusValue(&s, v.value);
        appendBasic<dbus_uint64_t>(&s, DBUS_TYPE_UINT64, v.timeStamp);
        appendBasic<dbus_uint16_t>(&s, DBUS_TYPE_UINT16, v.quality);
        appendBasic<dbus_int32_t>(&s, DBUS_TYPE_INT32, v.error);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    return r;
}

void appendColumn(DBusMessageIter* it, const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    appendFixedArray(it, DBUS_TYPE_BYTE, "y", data, static_cast<int>(bytes.size()));
}

// ay dataTypes, ay values, ay timeStamps, ay qualities, ay errors, as texts
CDBusMsg packedValuesReply(CDBusCall& c, const std::vector<opcda::ItemValue>& values)
{
    const std::size_t counted = DBusAppendedBytes();
    {
        // Written at once (libdbus's writer rewrites the header at every column appended).
        CDBusWireWriter w(c.msg, "ayayayayayas");
        // The writer lives in its own block, so it is gone before the slower path below starts a
        // new reply.
        WritePackedValues(w, values);
        CDBusMsg r = w.finish();
        if (r || DBusAppendedBytes() > DBUS_MAX_APPENDED_BYTES)
            return r ? r : reply(c); // too large: the caller answers with the error
    }
    // The fallback first packs the values into columns in memory and then appends them one by one
    // through libdbus.
    const DBusPackedItems p = PackDBusValues(values);
    // appendFixedArray does not touch the byte count, so the sizes of the five columns are added
    // here, on top of the count from before the first attempt. The texts are not part of this sum.
    DBusAppendedBytes() = counted + static_cast<std::size_t>(p.dataTypes.size() + p.values.size() +
                                                             p.timeStamps.size() + p.qualities.size() + p.errors.size());
    CDBusMsg r = reply(c);
    DBusMessageIter it, a;
    // The columns go out in the order of PACKED_VALUES_OUT. All of them are plain byte arrays, so
    // a swapped pair would still match the signature and be misread by the receiver without an
    // error.
    dbus_message_iter_init_append(r.get(), &it);
    for (const QByteArray* column : {&p.dataTypes, &p.values, &p.timeStamps, &p.qualities, &p.errors})
        appendColumn(&it, *column);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
    for (const QString& t : p.texts)
        AppendDBusText(&a, t);
    dbus_message_iter_close_container(&it, &a);
    return r;
}

// The same from a read's bits (Connection::SyncReadBits).
CDBusMsg packedBitsReply(CDBusCall& c, const std::vector<opcda::ItemBits>& values,
                         const std::vector<std::string>& texts)
{
    // The same two-step scheme as in packedValuesReply: write the whole message at once, or go
    // back to this count and let libdbus build it.
    const std::size_t counted = DBusAppendedBytes();
    {
        CDBusWireWriter w(c.msg, "ayayayayayas");
        WritePackedBits(w, values, texts);
        CDBusMsg r = w.finish();
        if (r || DBusAppendedBytes() > DBUS_MAX_APPENDED_BYTES)
            return r ? r : reply(c); // too large: the caller answers with the error
    }
    const qsizetype n = static_cast<qsizetype>(values.size());
    // The buffers start uninitialised because the loop below fills each byte of them: 2 for the
    // type, 8 for the bits, 8 for the time stamp, 2 for the quality and 4 for the error per item.
    QByteArray types(n * 2, Qt::Uninitialized), bits(n * 8, Qt::Uninitialized), stamps(n * 8, Qt::Uninitialized),
        qualities(n * 2, Qt::Uninitialized), errors(n * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        const opcda::ItemBits& b = values[static_cast<size_t>(i)];
        // D-Bus converts the byte order of numbers but not the content of byte arrays, so the
        // columns have a fixed order, little-endian, whatever the host. Item 3, for example, has
        // its type in bytes 6 to 7 and its bits in bytes 24 to 31.
        qToLittleEndian<quint16>(b.vt, types.data() + i * 2);
        qToLittleEndian<quint64>(b.bits, bits.data() + i * 8);
        qToLittleEndian<quint64>(b.timeStamp, stamps.data() + i * 8);
        qToLittleEndian<quint16>(b.quality, qualities.data() + i * 2);
        qToLittleEndian<qint32>(b.error, errors.data() + i * 4);
    }
    // 24 is the sum of an item's column widths, 2 + 8 + 8 + 2 + 4; three items add 72 bytes. It
    // has to change along with the columns.
    DBusAppendedBytes() = counted + static_cast<std::size_t>(n * 24);
    CDBusMsg r = reply(c);
    DBusMessageIter it, a;
    dbus_message_iter_init_append(r.get(), &it);
    for (const QByteArray* column : {&types, &bits, &stamps, &qualities, &errors})
        appendColumn(&it, *column);
    // The texts keep the order in which they were given, because the packed form refers to a text
    // by its index in this array.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
    for (const std::string& t : texts)
        AppendDBusText(&a, QString::fromStdString(t));
    dbus_message_iter_close_container(&it, &a);
    return r;
}

// How a method takes or gives its values: one (qv) per item, or the packed columns.
enum class Form { Standard, Packed };

CDBusMsg valuesReplyIn(CDBusCall& c, const std::vector<opcda::ItemValue>& values, Form form)
{
    return form == Form::Packed ? packedValuesReply(c, values) : valuesReply(c, values);
}

void appendErrors(DBusMessageIter* it, const std::vector<HRESULT>& errors)
{
    // Guards the cast below, which passes the HRESULTs to libdbus in place instead of copying them
    // into a second vector.
    static_assert(sizeof(HRESULT) == sizeof(dbus_int32_t));
    appendFixedArray(it, DBUS_TYPE_INT32, "i", reinterpret_cast<const dbus_int32_t*>(errors.data()),
                     static_cast<int>(errors.size()));
}

// The reply of the methods that give one HRESULT per item: the entries stand in the order of the
// call's items, and the call itself counts as successful even when each of them is a failure.
CDBusMsg errorsReply(CDBusCall& c, const std::vector<HRESULT>& errors)
{
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendErrors(&it, errors);
    return r;
}

// a(uis(qv))
void appendProperties(DBusMessageIter* it, const std::vector<opcda::ItemProperty>& props)
{
    // Called with the iterator of an open struct, by browse and getProperties. While the array
    // opened here is unfinished, libdbus allows no appending to that outer iterator, so the array
    // is closed before returning.
    DBusMessageIter a, s;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(uis(qv))", &a);
    for (const auto& p : props) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        appendBasic<dbus_uint32_t>(&s, DBUS_TYPE_UINT32, p.id);
        appendBasic<dbus_int32_t>(&s, DBUS_TYPE_INT32, p.error);
        AppendDBusText(&s, p.description);
        AppendDBusValue(&s, p.value);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(it, &a);
}

// a(uqui)
CDBusMsg resultsReply(CDBusCall& c, const std::vector<opcda::ItemResult>& results)
{
    // Each struct carries the item's own error as its last member, so a refused item still takes
    // up its place and the results line up with the items of the call.
    CDBusMsg r = reply(c);
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(r.get(), &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(uqui)", &a);
    for (const auto& x : results) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        appendBasic<dbus_uint32_t>(&s, DBUS_TYPE_UINT32, x.serverHandle);
        appendBasic<dbus_uint16_t>(&s, DBUS_TYPE_UINT16, x.canonicalDataType);
        appendBasic<dbus_uint32_t>(&s, DBUS_TYPE_UINT32, x.accessRights);
        appendBasic<dbus_int32_t>(&s, DBUS_TYPE_INT32, x.error);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    return r;
}

// Values to write: each decoded on its own; one the server cannot take gets its own error
// (DISP_E_BADVARTYPE, DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW) and never reaches the kit.
struct DecodedWrites
{
    std::vector<size_t> index; // positions that reach the kit
    // One entry per position of the call, whether it decoded or not. Its size is therefore the
    // number of values the caller sent, which is what the write methods compare with the number of
    // IDs or handles.
    std::vector<HRESULT> errors;
    bool allGood = true;       // every position reaches the kit

    // Puts the kit's errors for the positions in `index` into errors.
    void merge(std::vector<HRESULT>& kitErrors)
    {
        // When each position went to the kit, the kit's list is already in call order and replaces
        // errors as a whole. A list that is too short is filled up with S_OK first, so the reply
        // keeps one entry per item.
        if (allGood) {
            kitErrors.resize(errors.size(), S_OK);
            errors.swap(kitErrors);
            return;
        }
        // With three values of which the second did not decode, index is {0, 2}: the kit's first
        // error goes to position 0, its second to position 2, and position 1 keeps its decoding
        // error. Positions beyond the end of the kit's list keep their decoding result.
        for (size_t k = 0; k < index.size() && k < kitErrors.size(); ++k)
            errors[index[k]] = kitErrors[k];
    }
};

// a(qv) or a((qv)bqbt) straight from the wire form, after the arguments of `before`; false
// when libdbus has to read it (then nothing was kept).
template <typename Out>
bool rawDecode(CDBusCall& c, const char* before, std::vector<Out>& out, DecodedWrites& d, HRESULT& result)
{
    // The quick path of decodeValues and decodeVqts. The return value tells whether the array was
    // dealt with here; whether the call is acceptable stands in result, so true can come with
    // E_INVALIDARG.
    CDBusRawReader r;
    if (!r.open(c.msg))
        return false;
    // Steps over the arguments in front of the array. `before` is their signature, such as "au"
    // for handles, and must match the method's "in" string, or the reader would start at the wrong
    // byte.
    r.skip(before);
    const std::size_t end = r.beginArray();
    size_t n = 0;
    result = S_OK;
    while (r.more(end)) {
        // Too many items settles the call, so this returns true: reading the message again through
        // libdbus would reach the same verdict. What was decoded so far is left in out, and the
        // callers drop it.
        if (static_cast<qsizetype>(n) >= DBUS_MAX_ARRAY) {
            result = E_INVALIDARG;
            return true;
        }
        Out item{};
        HRESULT one = S_OK;
        // The members are read in wire order, (qv) b q b t. Booleans are read with u32 because
        // they take four bytes in a message.
        if constexpr (std::is_same_v<Out, opcda::ItemVQT>) {
            r.structure();
            // A false return is not a bad value but one this reader cannot read at all; the loop
            // stops early and the check after it passes the whole array to libdbus. A value that
            // was read but is unacceptable comes back through `one`.
            if (!r.value(item.value, one))
                break;
            item.qualitySpecified = r.u32() ? TRUE : FALSE;
            item.quality = r.u16();
            item.timeStampSpecified = r.u32() ? TRUE : FALSE;
            item.timeStamp = r.u64();
        } else {
            if (!r.value(item, one))
                break;
        }
        // errors grows with each item, index and out only with the good ones. So out[k] belongs to
        // position index[k] of the call, a pairing that pick and merge rely on.
        d.errors.push_back(one);
        if (FAILED(one)) {
            d.allGood = false;
        } else {
            d.index.push_back(n);
            out.push_back(std::move(item));
        }
        ++n;
    }
    if (r.more(end)) { // a variant this reader does not read
        // Empties both outputs, since the libdbus path decodes from the first element again and
        // would otherwise append to half a result.
        out.clear();
        d = DecodedWrites{};
        return false;
    }
    // An empty array is refused here just as forEach refuses it, so both paths treat it alike.
    if (n == 0)
        result = E_INVALIDARG;
    return true;
}

// a(qv)
HRESULT decodeValues(CDBusCall& c, size_t i, const char* before, std::vector<Variant>& out, DecodedWrites& d)
{
    // Tries the wire reader first and walks the argument with libdbus only if that gives up. Both
    // ways fill out and d by the same rules, so the callers cannot tell which one ran.
    HRESULT result = S_OK;
    if (rawDecode(c, before, out, d, result))
        return result;
    size_t n = 0;
    // The HRESULT of the walk concerns only the array's length. A value that fails to decode is
    // entered in d.errors and the next one is read.
    const HRESULT hr = forEach(c, i, [&](DBusMessageIter* e) {
        Variant v;
        const HRESULT one = ReadDBusValue(e, v);
        d.errors.push_back(one);
        if (FAILED(one)) {
            d.allGood = false;
        } else {
            d.index.push_back(n);
            out.push_back(std::move(v));
        }
        ++n;
    });
    return hr;
}

// a((qv)bqbt)
HRESULT decodeVqts(CDBusCall& c, size_t i, const char* before, std::vector<opcda::ItemVQT>& out, DecodedWrites& d)
{
    HRESULT result = S_OK;
    if (rawDecode(c, before, out, d, result))
        return result;
    size_t n = 0;
    return forEach(c, i, [&](DBusMessageIter* e) {
        DBusMessageIter s;
        // Opens the element's own iterator, which stands on the value (qv) first; the other
        // members are reached by stepping it forward.
        dbus_message_iter_recurse(e, &s);
        opcda::ItemVQT vqt;
        const HRESULT one = ReadDBusValue(&s, vqt.value);
        d.errors.push_back(one);
        if (FAILED(one)) {
            d.allGood = false;
        } else {
            // The variables have the exact wire types because libdbus writes through their
            // addresses. They are read only for a value that decoded: with a failed one the item
            // is left out, and its flags do not matter.
            dbus_bool_t qs = 0, ts = 0;
            dbus_uint16_t q = 0;
            dbus_uint64_t t = 0;
            // ReadDBusValue leaves s on the value, so one step is needed before the first flag and
            // one between the members after it.
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &qs);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &q);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &ts);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &t);
            vqt.qualitySpecified = qs ? TRUE : FALSE;
            vqt.quality = q;
            vqt.timeStampSpecified = ts ? TRUE : FALSE;
            vqt.timeStamp = t;
            d.index.push_back(n);
            out.push_back(std::move(vqt));
        }
        ++n;
    });
}

// The packed columns of values to write, from argument `first` on: ay dataTypes, ay values,
// with flags ay qualitySpecified, ay qualities, ay timeStampSpecified, ay timeStamps, then
// as texts. What makes the whole call wrong (columns that do not agree, a flag other than
// 0/1, a text index outside texts, too many items) is an E_INVALIDARG with its reason;
// a value that is no value of its VARTYPE is the item's own error, as in the standard form.
struct PackedInput
{
    // The default, S_OK without a reason, means that the columns were accepted; both fields are
    // set together when the whole call is refused.
    HRESULT hr = S_OK;
    QString why;
};

struct Column
{
    // Borrowed from the message, not copied: the column may be used only while the call's message
    // exists.
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    // Reads the i-th entry, counted in items and not in bytes: at<std::uint16_t>(3) takes bytes 6
    // and 7. There is no range check, so the column's size must have been compared with the item
    // count first.
    template <typename T>
    [[nodiscard]] T at(std::size_t i) const
    {
        // Copied byte by byte because a byte array may start at any address in the message, and a
        // direct read through a T pointer could be misaligned.
        T v{};
        std::memcpy(&v, data + i * sizeof(T), sizeof(T)); // little-endian, as the host
        return v;
    }
};

// Gives a view of an "ay" argument without copying it. An empty array gives size 0, and the length
// checks in decodePacked turn it away before data is read.
Column column(CDBusCall& c, size_t i)
{
    DBusMessageIter a;
    dbus_message_iter_recurse(argAt(c, i), &a);
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&a, &data, &n);
    return Column{data, static_cast<std::size_t>(n)};
}

template <typename Out>
PackedInput decodePacked(CDBusCall& c, size_t first, std::vector<Out>& out, DecodedWrites& d)
{
    // The type of the output decides at compile time whether the four quality and time stamp
    // columns exist.
    constexpr bool withFlags = std::is_same_v<Out, opcda::ItemVQT>;
    const Column types = column(c, first);
    const Column values = column(c, first + 1);
    Column qualitySpecified, qualities, timeStampSpecified, timeStamps;
    if constexpr (withFlags) {
        qualitySpecified = column(c, first + 2);
        qualities = column(c, first + 3);
        timeStampSpecified = column(c, first + 4);
        timeStamps = column(c, first + 5);
    }
    // With first == 1 the texts are argument 7 when there are flags (types 1, values 2, flags and
    // their values 3 to 6) and argument 3 when there are none. The numbers follow the "in" strings
    // of the packed write methods.
    const size_t textsArg = withFlags ? first + 6 : first + 2;
    // The type column, two bytes per item, sets the item count. An odd length is rounded down here
    // and caught below: 7 bytes give n == 3, and 7 differs from 3 * 2. A single byte gives n == 0
    // and is refused at once.
    const std::size_t n = types.size / 2;
    if (n == 0 || n > static_cast<std::size_t>(DBUS_MAX_ARRAY))
        return {E_INVALIDARG, QStringLiteral("the columns must hold 1 to 100000 items")};
    // Three items need 6 bytes of types and 24 of values, and with flags also 3, 6, 3 and 24. The
    // unchecked reads in the loop below depend on these comparisons, so they must come first.
    if (types.size != n * 2 || values.size != n * 8 ||
        (withFlags && (qualitySpecified.size != n || qualities.size != n * 2 || timeStampSpecified.size != n ||
                       timeStamps.size != n * 8)))
        return {E_INVALIDARG, QStringLiteral("the columns differ in length")};
    // Holds pointers into the message, not copies, so that an item can look up its text by index.
    std::vector<const char*> texts;
    DBusMessageIter a;
    dbus_message_iter_recurse(argAt(c, textsArg), &a);
    while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
        if (static_cast<qsizetype>(texts.size()) >= DBUS_MAX_ARRAY)
            return {E_INVALIDARG, QStringLiteral("texts must hold at most 100000 texts")};
        const char* t = nullptr;
        dbus_message_iter_get_basic(&a, &t);
        texts.push_back(t);
        dbus_message_iter_next(&a);
    }
    out.reserve(n);
    d.errors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Out item{};
        // Points to where the decoded value belongs: the value member of an ItemVQT, or the item
        // itself when the output is a plain Variant. The decoding below is then the same for both.
        Variant* value = nullptr;
        if constexpr (withFlags) {
            const unsigned char qs = qualitySpecified.data[i], ts = timeStampSpecified.data[i];
            // Checked even though the byte could be taken as true or false: any value but 0 and 1
            // ends the whole call, not just the item.
            if (qs > 1 || ts > 1)
                return {E_INVALIDARG, QStringLiteral("qualitySpecified and timeStampSpecified hold 0 or 1 per item")};
            item.qualitySpecified = qs ? TRUE : FALSE;
            item.quality = qualities.at<std::uint16_t>(i);
            item.timeStampSpecified = ts ? TRUE : FALSE;
            item.timeStamp = timeStamps.at<std::uint64_t>(i);
            value = &item.value;
        } else {
            value = &item;
        }
        const HRESULT one = DBusValueFromPacked(types.at<std::uint16_t>(i), values.at<std::uint64_t>(i), texts, *value);
        // Of the results of DBusValueFromPacked, E_INVALIDARG alone condemns the whole call; any
        // other failure becomes the item's own error. The entries decoded up to here remain in out
        // and d, and decodeWrites answers with the error without using them.
        if (one == E_INVALIDARG)
            return {E_INVALIDARG, QStringLiteral("a text index lies outside texts")};
        d.errors.push_back(one);
        if (FAILED(one)) {
            d.allGood = false;
        } else {
            d.index.push_back(i);
            out.push_back(std::move(item));
        }
    }
    return {};
}

// What the kit wrote for the items that decoded, beside the errors of those that did not,
// in call order.
template <typename Write>
CDBusMsg finishWrite(CDBusCall& c, DecodedWrites& d, Write write)
{
    // When no value decoded, the kit is not called and the reply consists of the decoding errors.
    // Otherwise write runs once, with a list to fill that has one error per value passed on.
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        // A failure of the write as a whole becomes an error reply, and the item errors gathered
        // so far are not sent.
        const HRESULT hr = write(errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    return errorsReply(c, d.errors);
}

// Selects the IDs or handles that belong to the decoded values. With handles {10, 11, 12} and
// index {0, 2} the result is {10, 12}, which lines up with the two values in out.
template <typename T>
std::vector<T> pick(std::vector<T>& all, const DecodedWrites& d)
{
    // Moves the vector out instead of copying it, so the caller's list must not be used
    // afterwards, and pick may be called once per call.
    if (d.allGood)
        return std::move(all);
    std::vector<T> out;
    out.reserve(d.index.size());
    // The positions come from the values, not from this list, and are not checked against its
    // size. The lengths must have been compared before, as the write methods do.
    for (size_t i : d.index)
        out.push_back(all[i]);
    return out;
}

// The values of a write in either form (standard: argument `at` holds them after the
// arguments `before`; packed: the columns begin at `at`); a whole-call error reply, or null.
template <typename Out>
CDBusMsg decodeWrites(CDBusCall& c, Form form, size_t at, const char* before, std::vector<Out>& out,
                      DecodedWrites& d, CDBusMsg (*required)(CDBusCall&))
{
    // The packed form has a reason of its own for each refusal; the standard form fails only on
    // the array's length, so the text comes from the method's `required` function. A null message
    // tells the caller to go on.
    if (form == Form::Packed) {
        const PackedInput in = decodePacked(c, at, out, d);
        return FAILED(in.hr) ? fail(c, in.hr, in.why) : CDBusMsg();
    }
    HRESULT hr = S_OK;
    if constexpr (std::is_same_v<Out, opcda::ItemVQT>)
        hr = decodeVqts(c, at, before, out, d);
    else
        hr = decodeValues(c, at, before, out, d);
    return FAILED(hr) ? required(c) : CDBusMsg();
}

CDBusMsg mismatch(CDBusCall& c) { return fail(c, E_INVALIDARG, QStringLiteral("the arrays differ in length")); }

// ---- opc.da.ClassObject (CreateInstance is the transport's own)

CDBusMsg createInstance(CDBusCall& c) { return fail(c, E_UNEXPECTED); }

// ---- opc.da.Server

CDBusMsg getStatus(CDBusCall& c)
{
    // The appends below follow STATUS_OUT member by member. This handler stands in both the class
    // object's and the server's table, and needs nothing but the connection.
    opcda::ServerStatus s;
    const HRESULT hr = c.connection->GetStatus(&s);
    if (FAILED(hr))
        return fail(c, hr);
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendBasic<dbus_uint64_t>(&it, DBUS_TYPE_UINT64, s.startTime);
    appendBasic<dbus_uint64_t>(&it, DBUS_TYPE_UINT64, s.currentTime);
    appendBasic<dbus_uint64_t>(&it, DBUS_TYPE_UINT64, s.lastUpdateTime);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.serverState);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.groupCount);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.bandWidth);
    appendBasic<dbus_uint16_t>(&it, DBUS_TYPE_UINT16, s.majorVersion);
    appendBasic<dbus_uint16_t>(&it, DBUS_TYPE_UINT16, s.minorVersion);
    appendBasic<dbus_uint16_t>(&it, DBUS_TYPE_UINT16, s.buildNumber);
    AppendDBusText(&it, s.vendorInfo);
    return r;
}

CDBusMsg addGroup(CDBusCall& c)
{
    // Checked before the kit is called, so a refused request leaves no group behind.
    const double deadband = real(c, 5);
    if (!validDeadband(deadband))
        return fail(c, E_INVALIDARG, QStringLiteral("percentDeadband must lie within 0..100"));
    DWORD serverGroup = 0, revised = 0;
    const HRESULT hr = c.connection->AddGroup(text(c, 0), boolean(c, 1), u32(c, 2), u32(c, 3), i32(c, 4), deadband,
                                              u32(c, 6), &serverGroup, &revised);
    if (FAILED(hr))
        return fail(c, hr);
    // Registers the group with the transport only after the kit has created it, and before the
    // reply with its path is built, so that the path is not given out ahead of the registration.
    c.transport->addGroup(c.server->id, serverGroup);
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, serverGroup);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, revised);
    appendPath(&it, DBusGroupPath(c.server->id, serverGroup));
    return r;
}

CDBusMsg removeGroup(CDBusCall& c)
{
    const DWORD group = u32(c, 0);
    // The kit decides first. If it refuses the removal, the transport keeps its entry and the
    // group's path goes on working.
    const HRESULT hr = c.connection->RemoveGroup(group, boolean(c, 1));
    if (FAILED(hr))
        return fail(c, hr);
    c.transport->removeGroup(c.server->id, group);
    return reply(c);
}

CDBusMsg getGroupByName(CDBusCall& c)
{
    DWORD group = 0;
    const HRESULT hr = c.connection->GetGroupByName(text(c, 0), &group);
    if (FAILED(hr))
        return fail(c, hr);
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    // Only the path is sent, built from the server's ID and the group's handle just as addGroup
    // does. Nothing is registered here.
    appendPath(&it, DBusGroupPath(c.server->id, group));
    return r;
}

CDBusMsg textReply(CDBusCall& c, const std::string& t)
{
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    AppendDBusText(&it, t);
    return r;
}

CDBusMsg getErrorString(CDBusCall& c)
{
    std::string t;
    // The error code arrives as a signed "i", as HRESULTs do throughout these interfaces, and so
    // it is read with i32.
    const HRESULT hr = c.connection->GetErrorString(i32(c, 0), u32(c, 1), &t);
    if (FAILED(hr))
        return fail(c, hr);
    return textReply(c, t);
}

CDBusMsg setLocaleID(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetLocaleID(u32(c, 0));
    return FAILED(hr) ? fail(c, hr) : reply(c);
}

CDBusMsg getLocaleID(CDBusCall& c)
{
    DWORD locale = 0;
    const HRESULT hr = c.connection->GetLocaleID(&locale);
    if (FAILED(hr))
        return fail(c, hr);
    // replyWith passes addresses, and libdbus reads exactly four bytes from this one; the copy
    // gives it a variable of the wire type.
    const dbus_uint32_t v = locale;
    return replyWith(c, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
}

CDBusMsg queryAvailableLocaleIDs(CDBusCall& c)
{
    std::vector<DWORD> ids;
    const HRESULT hr = c.connection->QueryAvailableLocaleIDs(&ids);
    if (FAILED(hr))
        return fail(c, hr);
    // Copied into the wire's element type for the block append. An empty list is a valid answer
    // and becomes an empty array.
    const std::vector<dbus_uint32_t> out(ids.begin(), ids.end());
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendFixedArray(&it, DBUS_TYPE_UINT32, "u", out.data(), static_cast<int>(out.size()));
    return r;
}

CDBusMsg setClientName(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetClientName(text(c, 0));
    return FAILED(hr) ? fail(c, hr) : reply(c);
}

CDBusMsg browse(CDBusCall& c)
{
    std::vector<DWORD> propertyIds;
    // Empty is allowed for the property IDs, so the one way to fail here is the upper limit, which
    // is what the message says.
    if (FAILED(readDwords(c, 8, propertyIds, true)))
        return fail(c, E_INVALIDARG, QStringLiteral("too many property IDs"));
    const DWORD filter = u32(c, 3);
    // The range test works because the allowed filters are consecutive numbers, 1 to 3.
    if (filter < OPC_BROWSE_FILTER_ALL || filter > OPC_BROWSE_FILTER_ITEMS)
        return fail(c, E_INVALIDARG, QStringLiteral("browseFilter must be 1, 2 or 3"));
    opcda::BrowseResult result;
    const HRESULT hr = c.connection->Browse(text(c, 0), text(c, 1), u32(c, 2), filter, text(c, 4), text(c, 5),
                                            boolean(c, 6), boolean(c, 7), propertyIds, &result);
    if (FAILED(hr))
        return fail(c, hr);
    CDBusMsg r = reply(c);
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(r.get(), &it);
    // A D-Bus boolean may hold only 0 or 1, while a BOOL can be any non-zero number; the
    // comparison reduces it to those two. The flags of the elements below are treated the same
    // way.
    appendBasic<dbus_bool_t>(&it, DBUS_TYPE_BOOLEAN, result.moreElements != FALSE);
    AppendDBusText(&it, result.continuationPoint);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssbba(uis(qv)))", &a);
    for (const auto& e : result.elements) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        AppendDBusText(&s, e.name);
        AppendDBusText(&s, e.itemId);
        appendBasic<dbus_bool_t>(&s, DBUS_TYPE_BOOLEAN, e.hasChildren != FALSE);
        appendBasic<dbus_bool_t>(&s, DBUS_TYPE_BOOLEAN, e.isItem != FALSE);
        // Nests the property array inside the element's struct. The struct may be closed only when
        // that array is complete, which appendProperties sees to.
        appendProperties(&s, e.properties);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    return r;
}

CDBusMsg getProperties(CDBusCall& c)
{
    std::vector<std::string> itemIds;
    std::vector<DWORD> propertyIds;
    // The item IDs must not be empty, the property IDs may be. Either list failing gives the same
    // message.
    if (FAILED(readStrings(c, 0, itemIds)) || FAILED(readDwords(c, 2, propertyIds, true)))
        return fail(c, E_INVALIDARG, QStringLiteral("itemIds must hold 1 to 100000 IDs"));
    std::vector<opcda::ItemProperties> results;
    const HRESULT hr = c.connection->GetProperties(itemIds, boolean(c, 1), propertyIds, &results);
    // Has to come before the general test, which would catch E_OUTOFMEMORY as well and answer
    // without telling the caller to ask in parts.
    if (hr == E_OUTOFMEMORY)
        return fail(c, hr, QStringLiteral("the reply would hold more than %1 items and properties; ask in parts")
                               .arg(SODAS_MAX_REPLY_ENTRIES));
    if (FAILED(hr))
        return fail(c, hr);
    CDBusMsg r = reply(c);
    DBusMessageIter it, a, s;
    dbus_message_iter_init_append(r.get(), &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ia(uis(qv)))", &a);
    for (const auto& x : results) {
        dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
        appendBasic<dbus_int32_t>(&s, DBUS_TYPE_INT32, x.error);
        appendProperties(&s, x.properties);
        dbus_message_iter_close_container(&a, &s);
    }
    dbus_message_iter_close_container(&it, &a);
    return r;
}

CDBusMsg readIn(CDBusCall& c, Form form)
{
    std::vector<std::string> itemIds;
    std::vector<DWORD> maxAge;
    if (FAILED(readStrings(c, 0, itemIds)) || FAILED(readDwords(c, 1, maxAge)))
        return fail(c, E_INVALIDARG, QStringLiteral("itemIds and maxAge must hold 1 to 100000 elements"));
    // The lists are pairs by position: maxAge[i] belongs to itemIds[i]. Each was accepted on its
    // own, so their lengths still have to be compared.
    if (itemIds.size() != maxAge.size())
        return mismatch(c);
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->Read(itemIds, maxAge, &values);
    // Errors of single items travel inside the values; only a failure of the read as a whole
    // becomes an error reply.
    return FAILED(hr) ? fail(c, hr) : valuesReplyIn(c, values, form);
}

CDBusMsg read(CDBusCall& c) { return readIn(c, Form::Standard); }
CDBusMsg readPacked(CDBusCall& c) { return readIn(c, Form::Packed); }

CDBusMsg idsRequired(CDBusCall& c)
{
    return fail(c, E_INVALIDARG, QStringLiteral("itemIds and vqts must hold 1 to 100000 elements"));
}

CDBusMsg serverWriteVQTIn(CDBusCall& c, Form form)
{
    std::vector<std::string> itemIds;
    std::vector<opcda::ItemVQT> vqts;
    DecodedWrites d;
    if (FAILED(readStrings(c, 0, itemIds)))
        return idsRequired(c);
    // The 1 and the "as" describe the same place, the values standing after one argument of item
    // IDs: the index serves libdbus and the packed form, the signature the wire reader. If the
    // arguments change, both must.
    if (CDBusMsg e = decodeWrites(c, form, 1, "as", vqts, d, idsRequired))
        return e;
    // Compares with d.errors, not with vqts: vqts lacks the values that did not decode, so a
    // correct call with one bad value would look like a mismatch. The check must also come before
    // finishWrite, because pick uses positions without testing them.
    if (itemIds.size() != d.errors.size())
        return mismatch(c);
    return finishWrite(c, d, [&](std::vector<HRESULT>& errors) {
        // pick may empty itemIds by moving it, which is fine here since finishWrite calls this
        // function at most once.
        return c.connection->WriteVQT(pick(itemIds, d), vqts, &errors);
    });
}

CDBusMsg serverWriteVQT(CDBusCall& c) { return serverWriteVQTIn(c, Form::Standard); }
CDBusMsg serverWriteVQTPacked(CDBusCall& c) { return serverWriteVQTIn(c, Form::Packed); }

CDBusMsg setCallbackForm(CDBusCall& c)
{
    const quint32 form = u32(c, 0);
    if (form != DBUS_CALLBACK_FORM_STANDARD && form != DBUS_CALLBACK_FORM_PACKED)
        return fail(c, E_INVALIDARG, QStringLiteral("form must be 0 (standard) or 1 (packed)"));
    // Stored only after the check, so callbackForm is given no other value here than the two known
    // forms.
    c.server->callbackForm->store(form);
    return reply(c);
}

CDBusMsg release(CDBusCall& c)
{
    // Gives up the server by its ID. The reply is built from the call message alone, so it can
    // still be made afterwards.
    c.transport->retire(c.server->id);
    return reply(c);
}

// ---- opc.da.Group

CDBusMsg getState(CDBusCall& c)
{
    opcda::GroupState s;
    const HRESULT hr = c.connection->GetState(c.group, &s);
    if (FAILED(hr))
        return fail(c, hr);
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.updateRate);
    appendBasic<dbus_bool_t>(&it, DBUS_TYPE_BOOLEAN, s.active != FALSE);
    AppendDBusText(&it, s.name);
    appendBasic<dbus_int32_t>(&it, DBUS_TYPE_INT32, s.timeBias);
    appendBasic<double>(&it, DBUS_TYPE_DOUBLE, s.percentDeadband);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.localeId);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.clientGroup);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, s.serverGroup);
    return r;
}

CDBusMsg setState(CDBusCall& c)
{
    // The call carries all six settings each time; the mask, kept by the transport for this group,
    // tells the kit which of them to apply.
    const DWORD mask = c.transport->groupMask(c.server->id, c.group);
    const double deadband = real(c, 3);
    // The deadband matters only if its bit is in the mask. A caller changing just the update rate
    // may therefore send any number here without being refused.
    if ((mask & OPC_GROUPSTATE_DEADBAND) && !validDeadband(deadband))
        return fail(c, E_INVALIDARG, QStringLiteral("percentDeadband must lie within 0..100"));
    DWORD revised = 0;
    const HRESULT hr = c.connection->SetState(c.group, mask, u32(c, 0), boolean(c, 1), i32(c, 2), deadband, u32(c, 4),
                                              u32(c, 5), &revised);
    if (FAILED(hr))
        return fail(c, hr);
    const dbus_uint32_t v = revised;
    return replyWith(c, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
}

CDBusMsg setStateMask(CDBusCall& c)
{
    const DWORD mask = u32(c, 0);
    // Any bit above bit 5 refuses the call: 0x3F is the largest mask accepted, 0x40 is not, and 0
    // is. The kit is not called here; the mask takes effect in setState.
    if (mask & ~OPC_GROUPSTATE_ALL)
        return fail(c, E_INVALIDARG, QStringLiteral("the mask has bits 0 to 5"));
    c.transport->setGroupMask(c.server->id, c.group, mask);
    return reply(c);
}

CDBusMsg setName(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetName(c.group, text(c, 0));
    return FAILED(hr) ? fail(c, hr) : reply(c);
}

// a(ssbuq)
HRESULT readItemDefs(CDBusCall& c, std::vector<opcda::ItemDef>& items)
{
    // Reads argument 0, where both AddItems and ValidateItems have their items. The members can
    // only be read forwards, one step between each, in the order of the signature ssbuq.
    return forEach(c, 0, [&](DBusMessageIter* e) {
        DBusMessageIter s;
        dbus_message_iter_recurse(e, &s);
        const char* accessPath = nullptr;
        const char* itemId = nullptr;
        dbus_bool_t active = 0;
        dbus_uint32_t clientHandle = 0;
        dbus_uint16_t type = 0;
        dbus_message_iter_get_basic(&s, &accessPath);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &itemId);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &active);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &clientHandle);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &type);
        items.push_back(opcda::ItemDef{accessPath, itemId, active ? TRUE : FALSE, clientHandle, type});
    });
}

CDBusMsg addItems(CDBusCall& c)
{
    std::vector<opcda::ItemDef> items;
    if (FAILED(readItemDefs(c, items)))
        return fail(c, E_INVALIDARG, QStringLiteral("items must hold 1 to 100000 items"));
    std::vector<opcda::ItemResult> results;
    // hr stands for the call as a whole. An item the kit does not accept shows in its own entry of
    // results, and the others are not affected by it here.
    const HRESULT hr = c.connection->AddItems(c.group, items, &results);
    return FAILED(hr) ? fail(c, hr) : resultsReply(c, results);
}

CDBusMsg validateItems(CDBusCall& c)
{
    std::vector<opcda::ItemDef> items;
    if (FAILED(readItemDefs(c, items)))
        return fail(c, E_INVALIDARG, QStringLiteral("items must hold 1 to 100000 items"));
    std::vector<opcda::ItemResult> results;
    // Same path as addItems, with the additional flag from argument 1 and the same reply layout.
    const HRESULT hr = c.connection->ValidateItems(c.group, items, boolean(c, 1), &results);
    return FAILED(hr) ? fail(c, hr) : resultsReply(c, results);
}

CDBusMsg handlesRequired(CDBusCall& c)
{
    return fail(c, E_INVALIDARG, QStringLiteral("serverHandles must hold 1 to 100000 handles"));
}

CDBusMsg removeItems(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    std::vector<HRESULT> errors;
    // One failed handle does not fail the call; its HRESULT stands at the handle's position in the
    // reply.
    const HRESULT hr = c.connection->RemoveItems(c.group, handles, &errors);
    return FAILED(hr) ? fail(c, hr) : errorsReply(c, errors);
}

CDBusMsg setActiveState(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->SetActiveState(c.group, handles, boolean(c, 1), &errors);
    return FAILED(hr) ? fail(c, hr) : errorsReply(c, errors);
}

CDBusMsg setClientHandles(CDBusCall& c)
{
    std::vector<DWORD> handles, clientHandles;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readDwords(c, 1, clientHandles)))
        return handlesRequired(c);
    // The two lists are paired by position, so a difference in length would leave handles without
    // a partner.
    if (handles.size() != clientHandles.size())
        return mismatch(c);
    std::vector<HRESULT> errors;
    const HRESULT hr = c.connection->SetClientHandles(c.group, handles, clientHandles, &errors);
    return FAILED(hr) ? fail(c, hr) : errorsReply(c, errors);
}

CDBusMsg setDatatypes(CDBusCall& c)
{
    std::vector<DWORD> handles;
    std::vector<dbus_uint16_t> types;
    // The types arrive as "aq", two bytes each, and are read in place like the handles, only with
    // another element width.
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readFixed(c, 1, types)))
        return handlesRequired(c);
    if (handles.size() != types.size())
        return mismatch(c);
    std::vector<HRESULT> errors;
    // Builds a VARTYPE vector element by element, so this does not depend on VARTYPE and
    // dbus_uint16_t being the same type.
    const HRESULT hr =
        c.connection->SetDatatypes(c.group, handles, std::vector<VARTYPE>(types.begin(), types.end()), &errors);
    return FAILED(hr) ? fail(c, hr) : errorsReply(c, errors);
}

bool validSource(DWORD source) { return source == OPC_DS_CACHE || source == OPC_DS_DEVICE; }

CDBusMsg syncReadIn(CDBusCall& c, Form form)
{
    const DWORD source = u16(c, 0);
    // The source is checked before the handles are read, so with both wrong the caller learns
    // about the source.
    if (!validSource(source))
        return fail(c, E_INVALIDARG, QStringLiteral("source must be 1 (cache) or 2 (device)"));
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 1, handles)))
        return handlesRequired(c);
    if (form == Form::Packed) {
        // Straight into the columns: no Variant per item.
        std::vector<opcda::ItemBits> values;
        // Filled by the kit beside the values and passed on unchanged, since the packed values
        // point into it by index.
        std::vector<std::string> texts;
        const HRESULT hr = c.connection->SyncReadBits(c.group, source, handles, &values, &texts);
        return FAILED(hr) ? fail(c, hr) : packedBitsReply(c, values, texts);
    }
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->SyncRead(c.group, source, handles, &values);
    return FAILED(hr) ? fail(c, hr) : valuesReplyIn(c, values, form);
}

CDBusMsg syncRead(CDBusCall& c) { return syncReadIn(c, Form::Standard); }
CDBusMsg syncReadPacked(CDBusCall& c) { return syncReadIn(c, Form::Packed); }

CDBusMsg syncWriteIn(CDBusCall& c, Form form)
{
    std::vector<DWORD> handles;
    std::vector<Variant> values;
    DecodedWrites d;
    // The order of the steps matters: the handles are read, the values decoded, the lengths
    // compared, and only then is anything written. A malformed call thus writes nothing.
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    if (CDBusMsg e = decodeWrites(c, form, 1, "au", values, d, handlesRequired))
        return e;
    if (handles.size() != d.errors.size())
        return mismatch(c);
    return finishWrite(c, d, [&](std::vector<HRESULT>& errors) {
        // Both lists passed on are reduced to the decoded items and line up with each other;
        // finishWrite puts the kit's errors back into the positions of the call.
        return c.connection->SyncWrite(c.group, pick(handles, d), values, &errors);
    });
}

CDBusMsg syncWrite(CDBusCall& c) { return syncWriteIn(c, Form::Standard); }
CDBusMsg syncWritePacked(CDBusCall& c) { return syncWriteIn(c, Form::Packed); }

CDBusMsg readMaxAgeIn(CDBusCall& c, Form form)
{
    std::vector<DWORD> handles, maxAge;
    if (FAILED(readDwords(c, 0, handles)) || FAILED(readDwords(c, 1, maxAge)))
        return handlesRequired(c);
    // maxAge[i] is the limit for handles[i], so the lists must be of equal length.
    if (handles.size() != maxAge.size())
        return mismatch(c);
    std::vector<opcda::ItemValue> values;
    const HRESULT hr = c.connection->ReadMaxAge(c.group, handles, maxAge, &values);
    return FAILED(hr) ? fail(c, hr) : valuesReplyIn(c, values, form);
}

CDBusMsg readMaxAge(CDBusCall& c) { return readMaxAgeIn(c, Form::Standard); }
CDBusMsg readMaxAgePacked(CDBusCall& c) { return readMaxAgeIn(c, Form::Packed); }

CDBusMsg groupWriteVQTIn(CDBusCall& c, Form form)
{
    std::vector<DWORD> handles;
    std::vector<opcda::ItemVQT> vqts;
    DecodedWrites d;
    if (FAILED(readDwords(c, 0, handles)))
        return handlesRequired(c);
    // The same steps as in serverWriteVQTIn, with handles in place of item IDs and therefore "au"
    // as the signature to step over.
    if (CDBusMsg e = decodeWrites(c, form, 1, "au", vqts, d, handlesRequired))
        return e;
    if (handles.size() != d.errors.size())
        return mismatch(c);
    return finishWrite(c, d, [&](std::vector<HRESULT>& errors) {
        return c.connection->WriteVQT(c.group, pick(handles, d), vqts, &errors);
    });
}

CDBusMsg groupWriteVQT(CDBusCall& c) { return groupWriteVQTIn(c, Form::Standard); }
CDBusMsg groupWriteVQTPacked(CDBusCall& c) { return groupWriteVQTIn(c, Form::Packed); }

CDBusMsg cancelIdAndErrors(CDBusCall& c, DWORD cancelId, const std::vector<HRESULT>& errors)
{
    // Shared by asyncRead and asyncWrite, whose "out" strings both read "u:cancelId ai:errors";
    // the order of the two appends is that of the string.
    CDBusMsg r = reply(c);
    DBusMessageIter it;
    dbus_message_iter_init_append(r.get(), &it);
    appendBasic<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, cancelId);
    appendErrors(&it, errors);
    return r;
}

CDBusMsg asyncRead(CDBusCall& c)
{
    std::vector<DWORD> handles;
    if (FAILED(readDwords(c, 1, handles)))
        return handlesRequired(c);
    DWORD cancelId = 0;
    std::vector<HRESULT> errors;
    // Argument 0 is the transaction ID, which is why the handles are argument 1 here and not 0 as
    // in the synchronous methods.
    const HRESULT hr = c.connection->AsyncRead(c.group, u32(c, 0), handles, &cancelId, &errors);
    if (FAILED(hr))
        return fail(c, hr);
    return cancelIdAndErrors(c, cancelId, errors);
}

CDBusMsg asyncWrite(CDBusCall& c)
{
    std::vector<DWORD> handles;
    std::vector<Variant> values;
    DecodedWrites d;
    // There is no packed form of this method, so decodeValues is called directly. The values are
    // argument 2, after a transaction ID and the handles, hence "uau".
    if (FAILED(readDwords(c, 1, handles)) || FAILED(decodeValues(c, 2, "uau", values, d)))
        return handlesRequired(c);
    if (handles.size() != d.errors.size())
        return mismatch(c);
    DWORD cancelId = 0;
    // finishWrite cannot be used because the reply also carries the cancel ID. If no value
    // decoded, the kit is not asked, nothing is started, and the reply has cancel ID 0 with the
    // decoding errors.
    if (!d.index.empty()) {
        std::vector<HRESULT> errors;
        const HRESULT hr = c.connection->AsyncWrite(c.group, u32(c, 0), pick(handles, d), values, &cancelId, &errors);
        if (FAILED(hr))
            return fail(c, hr);
        d.merge(errors);
    }
    return cancelIdAndErrors(c, cancelId, d.errors);
}

CDBusMsg refresh(CDBusCall& c)
{
    const DWORD source = u16(c, 0);
    if (!validSource(source))
        return fail(c, E_INVALIDARG, QStringLiteral("source must be 1 (cache) or 2 (device)"));
    DWORD cancelId = 0;
    const HRESULT hr = c.connection->Refresh(c.group, source, u32(c, 1), &cancelId);
    if (FAILED(hr))
        return fail(c, hr);
    const dbus_uint32_t v = cancelId;
    return replyWith(c, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
}

CDBusMsg cancel(CDBusCall& c)
{
    const HRESULT hr = c.connection->Cancel(c.group, u32(c, 0));
    return FAILED(hr) ? fail(c, hr) : reply(c);
}

CDBusMsg setEnable(CDBusCall& c)
{
    const HRESULT hr = c.connection->SetEnable(c.group, boolean(c, 0));
    return FAILED(hr) ? fail(c, hr) : reply(c);
}

CDBusMsg getEnable(CDBusCall& c)
{
    BOOL enable = FALSE;
    const HRESULT hr = c.connection->GetEnable(c.group, &enable);
    if (FAILED(hr))
        return fail(c, hr);
    // Reduces the BOOL to 0 or 1 and gives replyWith a variable of the four-byte wire type.
    const dbus_bool_t v = enable != FALSE;
    return replyWith(c, DBUS_TYPE_BOOLEAN, &v, DBUS_TYPE_INVALID);
}

// ---- Tables

constexpr char STATUS_OUT[] = "t:startTime t:currentTime t:lastUpdateTime u:serverState u:groupCount u:bandWidth "
                              "q:majorVersion q:minorVersion q:buildNumber s:vendorInfo";
// These strings list arguments as "signature:name", separated by single spaces. They feed the
// signature of each method as well as the introspection XML, so a type must contain no space, and
// the order must match the indices the handler reads.
constexpr char BROWSE_IN[] = "s:itemId s:continuationPoint u:maxElements u:browseFilter s:elementNameFilter "
                             "s:vendorFilter b:returnAllProperties b:returnPropertyValues au:propertyIds";
constexpr char BROWSE_OUT[] = "b:moreElements s:continuationPoint a(ssbba(uis(qv))):elements";
constexpr char PROPS_IN[] = "as:itemIds b:returnPropertyValues au:propertyIds";
constexpr char PROPS_OUT[] = "a(ia(uis(qv))):results";
constexpr char READ_IN[] = "as:itemIds au:maxAge";
constexpr char VALUES_OUT[] = "a((qv)tqi):values";
constexpr char WRITEVQT_IN[] = "as:itemIds a((qv)bqbt):vqts";
constexpr char ERRORS_OUT[] = "ai:errors";
// Must keep the order in which packedValuesReply and packedBitsReply append their columns.
constexpr char PACKED_VALUES_OUT[] = "ay:dataTypes ay:values ay:timeStamps ay:qualities ay:errors as:texts";
// Differs from the group's string below only in the first argument; decodePacked finds the columns
// from argument 1 on in both.
constexpr char SERVER_WRITEVQT_PACKED_IN[] = "as:itemIds ay:dataTypes ay:values ay:qualitySpecified ay:qualities "
                                             "ay:timeStampSpecified ay:timeStamps as:texts";
constexpr char GROUP_WRITEVQT_PACKED_IN[] = "au:serverHandles ay:dataTypes ay:values ay:qualitySpecified ay:qualities "
                                            "ay:timeStampSpecified ay:timeStamps as:texts";
constexpr char PACKED_SIGNAL[] = "u:transactionId u:clientGroup i:masterQuality i:masterError ay:clientHandles "
                                 "ay:dataTypes ay:values ay:timeStamps ay:qualities ay:errors as:texts";

// Joins the parts before each colon: "q:source au:serverHandles" becomes "qau". An empty string
// gives an empty signature, that of a method without arguments.
std::string signatureOf(const char* pairs)
{
    std::string sig;
    for (const QString& a : QString::fromLatin1(pairs).split(u' ', Qt::SkipEmptyParts))
        sig += a.section(u':', 0, 0).toStdString();
    return sig;
}

// Fills in the signature of each row in place and returns the same pointer, so it can be used
// directly in the initialiser of the interface.
std::vector<CDBusMethod>* withSignatures(std::vector<CDBusMethod>* methods)
{
    for (CDBusMethod& m : *methods)
        m.signature = signatureOf(m.in);
    return methods;
}

// Makes one arg element per "signature:name" pair: "u:mask" gives the name mask and the type u. A
// null direction leaves that attribute out, as is done for signals.
QString argsXml(const char* pairs, const char* direction)
{
    QString xml;
    for (const QString& a : QString::fromLatin1(pairs).split(u' ', Qt::SkipEmptyParts)) {
        xml += QStringLiteral("      <arg name=\"%1\" type=\"%2\"").arg(a.section(u':', 1), a.section(u':', 0, 0));
        if (direction)
            xml += QStringLiteral(" direction=\"%1\"").arg(QLatin1String(direction));
        xml += QStringLiteral("/>\n");
    }
    return xml;
}

} // namespace

const CDBusInterface& DBusClassObjectInterface()
{
    // Not const, because withSignatures still has to fill the last field, left as {} here. Apart
    // from createInstance, the handlers in this table reach the kit through c.connection alone and
    // use neither c.server nor c.group; a new row should keep to that.
    static std::vector<CDBusMethod> methods{
        {"CreateInstance", "", "o:server", createInstance, {}},
        {"GetStatus", "", STATUS_OUT, getStatus, {}},
        {"Browse", BROWSE_IN, BROWSE_OUT, browse, {}},
        {"GetProperties", PROPS_IN, PROPS_OUT, getProperties, {}},
        {"Read", READ_IN, VALUES_OUT, read, {}},
        {"WriteVQT", WRITEVQT_IN, ERRORS_OUT, serverWriteVQT, {}},
        {"ReadPacked", READ_IN, PACKED_VALUES_OUT, readPacked, {}},
        {"WriteVQTPacked", SERVER_WRITEVQT_PACKED_IN, ERRORS_OUT, serverWriteVQTPacked, {}},
    };
    // Empty, but it has to exist: DBusInterfaceXml follows the signalTable pointer without testing
    // it.
    static const std::vector<CDBusSignal> signalTable;
    // Holds pointers to the two statics above, so they must be declared first. All three are set
    // up once, on the first call, and last as long as the program.
    static const CDBusInterface iface{DBUS_IFACE_CLASSOBJECT, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusInterface& DBusServerInterface()
{
    // In each row the "in" string and the handler belong together, as the handler reads its
    // arguments by index: percentDeadband is index 5 of AddGroup, the one addGroup reads with
    // real(c, 5). Inserting an argument shifts the indices after it.
    static std::vector<CDBusMethod> methods{
        {"GetStatus", "", STATUS_OUT, getStatus, {}},
        {"AddGroup",
         "s:name b:active u:requestedUpdateRate u:clientGroup i:timeBias d:percentDeadband u:localeId",
         "u:serverGroup u:revisedUpdateRate o:group", addGroup, {}},
        {"RemoveGroup", "u:serverGroup b:force", "", removeGroup, {}},
        {"GetGroupByName", "s:name", "o:group", getGroupByName, {}},
        {"GetErrorString", "i:error u:localeId", "s:text", getErrorString, {}},
        {"SetLocaleID", "u:localeId", "", setLocaleID, {}},
        {"GetLocaleID", "", "u:localeId", getLocaleID, {}},
        {"QueryAvailableLocaleIDs", "", "au:localeIds", queryAvailableLocaleIDs, {}},
        {"SetClientName", "s:name", "", setClientName, {}},
        {"Browse", BROWSE_IN, BROWSE_OUT, browse, {}},
        {"GetProperties", PROPS_IN, PROPS_OUT, getProperties, {}},
        {"Read", READ_IN, VALUES_OUT, read, {}},
        {"WriteVQT", WRITEVQT_IN, ERRORS_OUT, serverWriteVQT, {}},
        {"Release", "", "", release, {}},
        {"SetCallbackForm", "u:form", "", setCallbackForm, {}},
        {"ReadPacked", READ_IN, PACKED_VALUES_OUT, readPacked, {}},
        {"WriteVQTPacked", SERVER_WRITEVQT_PACKED_IN, ERRORS_OUT, serverWriteVQTPacked, {}},
    };
    static const std::vector<CDBusSignal> signalTable{{"ShutdownRequest", "s:reason"}};
    static const CDBusInterface iface{DBUS_IFACE_SERVER, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusInterface& DBusGroupInterface()
{
    // A standard method and its packed partner share one implementation with a different Form, so
    // a change to the leading arguments of one applies to the other as well. AsyncRead and
    // AsyncWrite have no packed partner.
    static std::vector<CDBusMethod> methods{
        {"GetState", "",
         "u:updateRate b:active s:name i:timeBias d:percentDeadband u:localeId u:clientGroup u:serverGroup", getState, {}},
        {"SetState", "u:requestedUpdateRate b:active i:timeBias d:percentDeadband u:localeId u:clientGroup",
         "u:revisedUpdateRate", setState, {}},
        {"SetStateMask", "u:mask", "", setStateMask, {}},
        {"SetName", "s:name", "", setName, {}},
        {"AddItems", "a(ssbuq):items", "a(uqui):results", addItems, {}},
        {"ValidateItems", "a(ssbuq):items b:blobUpdate", "a(uqui):results", validateItems, {}},
        {"RemoveItems", "au:serverHandles", ERRORS_OUT, removeItems, {}},
        {"SetActiveState", "au:serverHandles b:active", ERRORS_OUT, setActiveState, {}},
        {"SetClientHandles", "au:serverHandles au:clientHandles", ERRORS_OUT, setClientHandles, {}},
        {"SetDatatypes", "au:serverHandles aq:requestedDataTypes", ERRORS_OUT, setDatatypes, {}},
        {"SyncRead", "q:source au:serverHandles", VALUES_OUT, syncRead, {}},
        {"SyncWrite", "au:serverHandles a(qv):values", ERRORS_OUT, syncWrite, {}},
        {"ReadMaxAge", "au:serverHandles au:maxAge", VALUES_OUT, readMaxAge, {}},
        {"WriteVQT", "au:serverHandles a((qv)bqbt):vqts", ERRORS_OUT, groupWriteVQT, {}},
        {"AsyncRead", "u:transactionId au:serverHandles", "u:cancelId ai:errors", asyncRead, {}},
        {"AsyncWrite", "u:transactionId au:serverHandles a(qv):values", "u:cancelId ai:errors", asyncWrite, {}},
        {"Refresh", "q:source u:transactionId", "u:cancelId", refresh, {}},
        {"Cancel", "u:cancelId", "", cancel, {}},
        {"SetEnable", "b:enable", "", setEnable, {}},
        {"GetEnable", "", "b:enable", getEnable, {}},
        {"SyncReadPacked", "q:source au:serverHandles", PACKED_VALUES_OUT, syncReadPacked, {}},
        {"SyncWritePacked", "au:serverHandles ay:dataTypes ay:values as:texts", ERRORS_OUT, syncWritePacked, {}},
        {"ReadMaxAgePacked", "au:serverHandles au:maxAge", PACKED_VALUES_OUT, readMaxAgePacked, {}},
        {"WriteVQTPacked", GROUP_WRITEVQT_PACKED_IN, ERRORS_OUT, groupWriteVQTPacked, {}},
    };
    // The entries describe signals by name and arguments only; they have no handler. In the
    // standard form an item begins with a number of its own, u, before the layout (qv)tqi known
    // from the read replies.
    static const std::vector<CDBusSignal> signalTable{
        {"DataChange", "u:transactionId u:clientGroup i:masterQuality i:masterError a(u(qv)tqi):items"},
        {"ReadComplete", "u:transactionId u:clientGroup i:masterQuality i:masterError a(u(qv)tqi):items"},
        {"WriteComplete", "u:transactionId u:clientGroup i:masterError a(ui):items"},
        {"CancelComplete", "u:transactionId u:clientGroup"},
        {"DataChangePacked", PACKED_SIGNAL},
        {"ReadCompletePacked", PACKED_SIGNAL},
    };
    static const CDBusInterface iface{DBUS_IFACE_GROUP, withSignatures(&methods), &signalTable};
    return iface;
}

const CDBusMethod* FindDBusMethod(const CDBusInterface& iface, const char* member)
{
    // Without a member name there is nothing to look up, and strcmp must not be given a null
    // pointer.
    if (!member)
        return nullptr;
    for (const CDBusMethod& m : *iface.methods) {
        // The comparison is exact, including case. The result points into the interface's table
        // and is not to be freed; null means that the interface has no such method.
        if (std::strcmp(member, m.name) == 0)
            return &m;
    }
    return nullptr;
}

QString DBusInterfaceXml(const CDBusInterface& iface)
{
    // Builds only the interface element, indented by two spaces; the caller has to place it in the
    // enclosing node document.
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(QLatin1String(iface.name));
    for (const CDBusMethod& m : *iface.methods) {
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(QLatin1String(m.name));
        // The arguments going in are listed before those coming out, each group in call order,
        // because D-Bus arguments are identified by position and the names are only informative.
        xml += argsXml(m.in, "in");
        xml += argsXml(m.out, "out");
        xml += QStringLiteral("    </method>\n");
    }
    for (const CDBusSignal& s : *iface.signalTable) {
        xml += QStringLiteral("    <signal name=\"%1\">\n").arg(QLatin1String(s.name));
        xml += argsXml(s.args, nullptr);
        xml += QStringLiteral("    </signal>\n");
    }
    xml += QStringLiteral("  </interface>\n");
    return xml;
}
