// The packed form of the item lists of DataChange and ReadComplete, for clients that ask for
// it (opc.da.Server.SetCallbackForm 1): one column per field instead of one structure and one
// variant per item, so a signal of thousands of items is a handful of byte arrays.
//
// Every column is an `ay` of little-endian numbers, one per item and in item order:
// clientHandles u32, dataTypes u16 (the VARTYPE), values 8 bytes, timeStamps u64 (FILETIME),
// qualities u16, errors i32. A value's 8 bytes: integer types, VT_ERROR and VT_BOOL (the
// VARIANT_BOOL, so -1 for true) as a 64-bit integer, signed ones sign-extended; VT_R4, VT_R8
// and VT_DATE as the IEEE-754 bits of a double; VT_BSTR the index of its text in `texts`
// (texts in item order); VT_EMPTY 0. Both sides of the contract share these functions.
#pragma once

#include "kit/client.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <span>
#include <vector>

struct DBusPackedItems
{
    QByteArray clientHandles;
    QByteArray dataTypes;
    QByteArray values;
    QByteArray timeStamps;
    QByteArray qualities;
    QByteArray errors;
    QStringList texts;
};

// The callback forms of a server object.
inline constexpr quint32 DBUS_CALLBACK_FORM_STANDARD = 0;
inline constexpr quint32 DBUS_CALLBACK_FORM_PACKED = 1;

[[nodiscard]] DBusPackedItems PackDBusItems(const std::vector<opcda::CallbackItem>& items);

// Reads the columns back. False (out left empty) when the columns do not agree in length, a
// VARTYPE is not one of the contract's, or a text index is out of range.
[[nodiscard]] bool UnpackDBusItems(const DBusPackedItems& packed, std::vector<opcda::CallbackItem>& out);

// ---- The same columns for calls (SyncReadPacked, ReadPacked, WriteVQTPacked, ...)

// One value's 8 bytes; for VT_BSTR the given index of its text.
[[nodiscard]] std::uint64_t DBusPackedBitsAt(const Variant& value, std::uint64_t textIndex);
// The same; a VT_BSTR's text is appended to texts and its index given.
[[nodiscard]] std::uint64_t DBusPackedBits(const Variant& value, QStringList& texts);

// The values of a read (SyncReadPacked, ReadMaxAgePacked, ReadPacked): the columns of
// DBusPackedItems without clientHandles (the items come in the order they were asked for).
[[nodiscard]] DBusPackedItems PackDBusValues(const std::vector<opcda::ItemValue>& values);
// Reads them back; false (out left empty) as UnpackDBusItems, the number of items being the
// length of dataTypes divided by 2.
[[nodiscard]] bool UnpackDBusValues(const DBusPackedItems& packed, std::vector<opcda::ItemValue>& out);

// The values of a write (WriteVQTPacked: all columns; SyncWritePacked: dataTypes, values,
// texts). The flags hold one byte per item, 0 (not given) or 1 (given).
struct DBusPackedVqts
{
    QByteArray dataTypes;
    QByteArray values;
    QByteArray qualitySpecified;
    QByteArray qualities;
    QByteArray timeStampSpecified;
    QByteArray timeStamps;
    QStringList texts;
};
[[nodiscard]] DBusPackedVqts PackDBusVqts(const std::vector<opcda::ItemVQT>& vqts);

// One value from its VARTYPE and 8 bytes, as the server takes it from a client:
// S_OK; DISP_E_BADVARTYPE for a VARTYPE the contract does not know; DISP_E_OVERFLOW when the
// 8 bytes are no value of that VARTYPE (an integer outside its range, VT_BOOL other than 0
// and -1, VT_EMPTY not 0, a real too large for VT_R4); E_INVALIDARG for a text index outside
// texts. out is left alone on failure.
[[nodiscard]] HRESULT DBusValueFromPacked(VARTYPE vt, std::uint64_t bits, std::span<const char* const> texts,
                                          Variant& out);
