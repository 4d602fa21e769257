/*
 * Turns item values into parallel little-endian byte columns and back, one fixed-width slot per
 * item in each column. A value becomes a type code plus 64 bits; a string goes to a side list of
 * texts and its 64 bits hold the index there. Packing and unpacking must therefore agree on slot
 * widths, row order and the text list that travels with the columns. There are two ways back to a
 * Variant: the Unpack functions check column sizes and text indexes but not numeric ranges, while
 * DBusValueFromPacked also checks that the bits fit the type and answers with an HRESULT.
 */
#include "kit/dbus/dbus_packed.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <QtEndian>

namespace {

// Writes one slot and moves the caller's pointer to the next. T is spelled out at the calls
// because it fixes the slot width: the type of the argument must not decide it.
template <typename T>
void put(char*& p, T v)
{
    qToLittleEndian<T>(v, p);
    p += sizeof v;
}

// The index counts slots, not bytes: index 3 of a quint16 column reads bytes 6 and 7. There is no
// bounds check, so column sizes have to be verified before the first call.
template <typename T>
T get(const char* base, qsizetype index)
{
    return qFromLittleEndian<T>(base + index * static_cast<qsizetype>(sizeof(T)));
}

} // namespace

std::uint64_t DBusPackedBits(const Variant& value, QStringList& texts)
{
    // Only a string touches the text list. With two texts already in it, the next string is
    // appended and its bits are 2. Equal strings are not merged; each gets its own entry.
    if (value.vt() != VT_BSTR)
        return DBusPackedBitsAt(value, 0);
    texts.append(QString::fromStdString(value.bstrVal()));
    return static_cast<std::uint64_t>(texts.size() - 1);
}

std::uint64_t DBusPackedBitsAt(const Variant& value, std::uint64_t textIndex)
{
    // The kit's bits of a value are the contract's.
    return opcda::ValueBits(value, textIndex);
}

namespace {

// The value columns (dataTypes, values, timeStamps, qualities, errors; texts) of any items
// that have value, timeStamp, quality and error.
template <typename Item>
void packValues(const std::vector<Item>& items, DBusPackedItems& out)
{
    // The columns get their final size before the write pointers are taken, since a later resize
    // could move the storage under them.
    const qsizetype n = static_cast<qsizetype>(items.size());
    out.dataTypes.resize(n * 2);
    out.values.resize(n * 8);
    out.timeStamps.resize(n * 8);
    out.qualities.resize(n * 2);
    out.errors.resize(n * 4);
    char* t = out.dataTypes.data();
    char* v = out.values.data();
    char* s = out.timeStamps.data();
    char* q = out.qualities.data();
    char* e = out.errors.data();
    for (const Item& item : items) {
        put<quint16>(t, item.value.vt());
        put<quint64>(v, DBusPackedBits(item.value, out.texts));
        put<quint64>(s, item.timeStamp);
        put<quint16>(q, item.quality);
        put<qint32>(e, item.error);
    }
}

// A value the server sent (no range checks: what the server packs is in range).
bool valueOfServer(VARTYPE vt, std::uint64_t bits, const QStringList& texts, Variant& out)
{
    // Signed types read the bits as a signed number and then narrow it, so -2 in a VT_I2 is
    // expected as 64 bits of two's complement, not as 65534.
    const auto sbits = static_cast<std::int64_t>(bits);
    switch (vt) {
    case VT_EMPTY: out = Variant(); break;
    case VT_I1: out = Variant(static_cast<std::int8_t>(sbits)); break;
    case VT_UI1: out = Variant(static_cast<std::uint8_t>(bits)); break;
    case VT_I2: out = Variant(static_cast<std::int16_t>(sbits)); break;
    case VT_UI2: out = Variant(static_cast<std::uint16_t>(bits)); break;
    case VT_I4: out = Variant(static_cast<std::int32_t>(sbits)); break;
    case VT_UI4: out = Variant(static_cast<std::uint32_t>(bits)); break;
    case VT_INT: out = Variant::FromInt(static_cast<INT>(sbits)); break;
    case VT_UINT: out = Variant::FromUInt(static_cast<UINT>(bits)); break;
    case VT_I8: out = Variant(sbits); break;
    case VT_UI8: out = Variant(bits); break;
    // A float travels as the bits of a double, so it is decoded at that width first and narrowed
    // afterwards.
    case VT_R4: out = Variant(static_cast<float>(std::bit_cast<double>(bits))); break;
    case VT_R8: out = Variant(std::bit_cast<double>(bits)); break;
    case VT_DATE: out = Variant::FromDate(std::bit_cast<double>(bits)); break;
    case VT_BOOL: out = Variant::FromVariantBool(static_cast<VARIANT_BOOL>(sbits)); break;
    case VT_ERROR: out = Variant::FromError(static_cast<SCODE>(sbits)); break;
    case VT_BSTR:
        if (bits >= static_cast<std::uint64_t>(texts.size()))
            return false;
        out = Variant(texts.at(static_cast<qsizetype>(bits)).toStdString());
        break;
    default: return false;
    }
    return true;
}

// Fills items from the columns, or returns false on a wrong column size, an unknown type or a text
// index out of range. After a false, items may be half filled, so callers pass a local vector.
template <typename Item>
bool unpackValues(const DBusPackedItems& packed, qsizetype n, std::vector<Item>& items)
{
    // Each column must hold exactly n slots; this is what keeps the unchecked reads below inside
    // the data.
    if (packed.dataTypes.size() != n * 2 || packed.values.size() != n * 8 || packed.timeStamps.size() != n * 8 ||
        packed.qualities.size() != n * 2 || packed.errors.size() != n * 4)
        return false;
    items.assign(static_cast<size_t>(n), Item{});
    for (qsizetype i = 0; i < n; ++i) {
        Item& item = items[static_cast<size_t>(i)];
        if (!valueOfServer(get<quint16>(packed.dataTypes.constData(), i), get<quint64>(packed.values.constData(), i),
                           packed.texts, item.value))
            return false;
        item.timeStamp = get<quint64>(packed.timeStamps.constData(), i);
        item.quality = get<quint16>(packed.qualities.constData(), i);
        item.error = get<qint32>(packed.errors.constData(), i);
    }
    return true;
}

// The limits widen to 64 bits for the comparison, so nothing is cut off before the test: 40000
// does not fit an int16.
template <typename T>
bool fits(std::int64_t v)
{
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

template <typename T>
bool fitsUnsigned(std::uint64_t v)
{
    return v <= std::numeric_limits<T>::max();
}

} // namespace

DBusPackedItems PackDBusItems(const std::vector<opcda::CallbackItem>& items)
{
    DBusPackedItems out;
    out.clientHandles.resize(static_cast<qsizetype>(items.size()) * 4);
    char* h = out.clientHandles.data();
    for (const opcda::CallbackItem& item : items)
        put<quint32>(h, item.clientHandle);
    packValues(items, out);
    return out;
}

bool UnpackDBusItems(const DBusPackedItems& packed, std::vector<opcda::CallbackItem>& out)
{
    out.clear();
    // The division rounds down, so the size is multiplied back and compared: 10 bytes give n = 2,
    // and 8 is not 10, so the data is refused.
    const qsizetype n = packed.clientHandles.size() / 4;
    std::vector<opcda::CallbackItem> items;
    if (packed.clientHandles.size() != n * 4 || !unpackValues(packed, n, items))
        return false;
    for (qsizetype i = 0; i < n; ++i)
        items[static_cast<size_t>(i)].clientHandle = get<quint32>(packed.clientHandles.constData(), i);
    // The result is handed over only once complete; on failure the caller is left with an empty
    // vector.
    out = std::move(items);
    return true;
}

DBusPackedItems PackDBusValues(const std::vector<opcda::ItemValue>& values)
{
    DBusPackedItems out;
    packValues(values, out);
    return out;
}

bool UnpackDBusValues(const DBusPackedItems& packed, std::vector<opcda::ItemValue>& out)
{
    out.clear();
    std::vector<opcda::ItemValue> items;
    // With no handle column, the type column gives the count. An odd size fails the check in
    // unpackValues: 5 bytes give 2 items, which need 4.
    if (!unpackValues(packed, packed.dataTypes.size() / 2, items))
        return false;
    out = std::move(items);
    return true;
}

DBusPackedVqts PackDBusVqts(const std::vector<opcda::ItemVQT>& vqts)
{
    const qsizetype n = static_cast<qsizetype>(vqts.size());
    DBusPackedVqts out;
    out.dataTypes.resize(n * 2);
    out.values.resize(n * 8);
    out.qualitySpecified.resize(n);
    out.qualities.resize(n * 2);
    out.timeStampSpecified.resize(n);
    out.timeStamps.resize(n * 8);
    char* t = out.dataTypes.data();
    char* v = out.values.data();
    char* qs = out.qualitySpecified.data();
    char* q = out.qualities.data();
    char* ts = out.timeStampSpecified.data();
    char* s = out.timeStamps.data();
    // Quality and time stamp are written even when their flag is 0, so that row i stays at slot i
    // in each column. The flags are single bytes and need no byte order.
    for (const opcda::ItemVQT& item : vqts) {
        put<quint16>(t, item.value.vt());
        put<quint64>(v, DBusPackedBits(item.value, out.texts));
        *qs++ = item.qualitySpecified ? 1 : 0;
        put<quint16>(q, item.quality);
        *ts++ = item.timeStampSpecified ? 1 : 0;
        put<quint64>(s, item.timeStamp);
    }
    return out;
}

// Checks the range before narrowing and sets out only on S_OK; on an error it keeps its former
// value. The pointers in texts must be non-null, zero-terminated strings.
HRESULT DBusValueFromPacked(VARTYPE vt, std::uint64_t bits, std::span<const char* const> texts, Variant& out)
{
    const auto sbits = static_cast<std::int64_t>(bits);
    switch (vt) {
    case VT_EMPTY:
        if (bits != 0)
            return DISP_E_OVERFLOW;
        out = Variant();
        return S_OK;
    case VT_I1:
        if (!fits<std::int8_t>(sbits))
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<std::int8_t>(sbits));
        return S_OK;
    case VT_UI1:
        if (!fitsUnsigned<std::uint8_t>(bits))
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<std::uint8_t>(bits));
        return S_OK;
    case VT_I2:
        if (!fits<std::int16_t>(sbits))
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<std::int16_t>(sbits));
        return S_OK;
    case VT_UI2:
        if (!fitsUnsigned<std::uint16_t>(bits))
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<std::uint16_t>(bits));
        return S_OK;
    // These three share the signed 32-bit range. An error code such as 0x80004005 must arrive
    // sign-extended, as -2147467259; as the positive number 2147500037 it is an overflow.
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
        if (!fits<std::int32_t>(sbits))
            return DISP_E_OVERFLOW;
        out = vt == VT_I4    ? Variant(static_cast<std::int32_t>(sbits))
              : vt == VT_INT ? Variant::FromInt(static_cast<INT>(sbits))
                             : Variant::FromError(static_cast<SCODE>(sbits));
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        if (!fitsUnsigned<std::uint32_t>(bits))
            return DISP_E_OVERFLOW;
        out = vt == VT_UI4 ? Variant(static_cast<std::uint32_t>(bits)) : Variant::FromUInt(static_cast<UINT>(bits));
        return S_OK;
    case VT_I8: out = Variant(sbits); return S_OK;
    case VT_UI8: out = Variant(bits); return S_OK;
    case VT_R4: {
        const double d = std::bit_cast<double>(bits);
        // Infinity and NaN exist in a float too and pass through; only a finite value beyond the
        // float range, such as 1e39, is refused.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<float>(d));
        return S_OK;
    }
    case VT_R8: out = Variant(std::bit_cast<double>(bits)); return S_OK;
    case VT_DATE: out = Variant::FromDate(std::bit_cast<double>(bits)); return S_OK;
    case VT_BOOL:
        // VARIANT_TRUE is -1, so 1 is refused rather than taken as true.
        if (sbits != 0 && sbits != -1)
            return DISP_E_OVERFLOW;
        out = Variant(sbits != 0);
        return S_OK;
    case VT_BSTR:
        // The index is compared unsigned: with two texts, 0 and 1 are accepted and 2 is not, and
        // an empty list accepts none.
        if (bits >= texts.size())
            return E_INVALIDARG;
        out = Variant(std::string(texts[static_cast<size_t>(bits)]));
        return S_OK;
    default: return DISP_E_BADVARTYPE;
    }
}
