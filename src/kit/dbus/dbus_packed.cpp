#include "kit/dbus/dbus_packed.h"

#include <bit>
#include <cstring>

#include <QtEndian>

namespace {

template <typename T>
void put(char*& p, T v)
{
    qToLittleEndian<T>(v, p);
    p += sizeof v;
}

template <typename T>
T get(const char* base, qsizetype index)
{
    return qFromLittleEndian<T>(base + index * static_cast<qsizetype>(sizeof(T)));
}

std::uint64_t realBits(double d) { return std::bit_cast<std::uint64_t>(d); }

} // namespace

DBusPackedItems PackDBusItems(const std::vector<opcda::CallbackItem>& items)
{
    const qsizetype n = static_cast<qsizetype>(items.size());
    DBusPackedItems out;
    out.clientHandles.resize(n * 4);
    out.dataTypes.resize(n * 2);
    out.values.resize(n * 8);
    out.timeStamps.resize(n * 8);
    out.qualities.resize(n * 2);
    out.errors.resize(n * 4);
    char* h = out.clientHandles.data();
    char* t = out.dataTypes.data();
    char* v = out.values.data();
    char* s = out.timeStamps.data();
    char* q = out.qualities.data();
    char* e = out.errors.data();
    for (const opcda::CallbackItem& item : items) {
        const Variant& value = item.value;
        std::uint64_t bits = 0;
        switch (value.vt()) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_BOOL:
        case VT_ERROR: bits = static_cast<std::uint64_t>(value.llVal()); break;
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8: bits = value.ullVal(); break;
        case VT_R4: bits = realBits(static_cast<double>(value.fltVal())); break;
        case VT_R8:
        case VT_DATE: bits = realBits(value.dblVal()); break;
        case VT_BSTR:
            bits = static_cast<std::uint64_t>(out.texts.size());
            out.texts.append(QString::fromStdString(value.bstrVal()));
            break;
        default: break; // VT_EMPTY
        }
        put<quint32>(h, item.clientHandle);
        put<quint16>(t, value.vt());
        put<quint64>(v, bits);
        put<quint64>(s, item.timeStamp);
        put<quint16>(q, item.quality);
        put<qint32>(e, item.error);
    }
    return out;
}

bool UnpackDBusItems(const DBusPackedItems& packed, std::vector<opcda::CallbackItem>& out)
{
    out.clear();
    const qsizetype n = packed.clientHandles.size() / 4;
    if (packed.clientHandles.size() != n * 4 || packed.dataTypes.size() != n * 2 || packed.values.size() != n * 8 ||
        packed.timeStamps.size() != n * 8 || packed.qualities.size() != n * 2 || packed.errors.size() != n * 4)
        return false;
    std::vector<opcda::CallbackItem> items(static_cast<size_t>(n));
    for (qsizetype i = 0; i < n; ++i) {
        opcda::CallbackItem& item = items[static_cast<size_t>(i)];
        const VARTYPE vt = get<quint16>(packed.dataTypes.constData(), i);
        const std::uint64_t bits = get<quint64>(packed.values.constData(), i);
        const auto sbits = static_cast<std::int64_t>(bits);
        switch (vt) {
        case VT_EMPTY: break;
        case VT_I1: item.value = Variant(static_cast<std::int8_t>(sbits)); break;
        case VT_UI1: item.value = Variant(static_cast<std::uint8_t>(bits)); break;
        case VT_I2: item.value = Variant(static_cast<std::int16_t>(sbits)); break;
        case VT_UI2: item.value = Variant(static_cast<std::uint16_t>(bits)); break;
        case VT_I4: item.value = Variant(static_cast<std::int32_t>(sbits)); break;
        case VT_UI4: item.value = Variant(static_cast<std::uint32_t>(bits)); break;
        case VT_INT: item.value = Variant::FromInt(static_cast<INT>(sbits)); break;
        case VT_UINT: item.value = Variant::FromUInt(static_cast<UINT>(bits)); break;
        case VT_I8: item.value = Variant(sbits); break;
        case VT_UI8: item.value = Variant(bits); break;
        case VT_R4: item.value = Variant(static_cast<float>(std::bit_cast<double>(bits))); break;
        case VT_R8: item.value = Variant(std::bit_cast<double>(bits)); break;
        case VT_DATE: item.value = Variant::FromDate(std::bit_cast<double>(bits)); break;
        case VT_BOOL: item.value = Variant::FromVariantBool(static_cast<VARIANT_BOOL>(sbits)); break;
        case VT_ERROR: item.value = Variant::FromError(static_cast<SCODE>(sbits)); break;
        case VT_BSTR:
            if (bits >= static_cast<std::uint64_t>(packed.texts.size()))
                return false;
            item.value = Variant(packed.texts.at(static_cast<qsizetype>(bits)).toStdString());
            break;
        default: return false;
        }
        item.clientHandle = get<quint32>(packed.clientHandles.constData(), i);
        item.timeStamp = get<quint64>(packed.timeStamps.constData(), i);
        item.quality = get<quint16>(packed.qualities.constData(), i);
        item.error = get<qint32>(packed.errors.constData(), i);
    }
    out = std::move(items);
    return true;
}
