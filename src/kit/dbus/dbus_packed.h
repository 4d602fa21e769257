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
