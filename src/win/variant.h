// VARIANT: the automation value type, as a C++ value type.
//
// A Variant holds one value of the subset the program exchanges (integers of every width,
// reals, VARIANT_BOOL, text, DATE, SCODE). It copies and moves like any value; text is
// UTF-8 in a std::string. ChangeType follows VariantChangeType: reals round half to even
// on their way to integers, a value out of the target's range is DISP_E_OVERFLOW, a text
// that is no number DISP_E_TYPEMISMATCH, and on failure the source is left as it was.
#pragma once

#include "win/hresult.h"
#include "win/types.h"

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

using SCODE = std::int32_t;

// VARTYPE values (their Windows numbers).
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_DECIMAL = 14;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_VOID = 24;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
// VT_BOOL becomes "True"/"False" rather than "-1"/"0" when changed to text.
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// True for the types a Variant can hold.
[[nodiscard]] bool IsSupportedVarType(VARTYPE vt);
// "VT_I4", "VT_BSTR", ... or "VT_<n>" for others; for traces and test output.
[[nodiscard]] std::string VarTypeName(VARTYPE vt);

class Variant
{
public:
    // VT_EMPTY.
    Variant() = default;

    // Integers map by width and sign: int8_t VT_I1, uint8_t VT_UI1, int16_t VT_I2,
    // uint16_t VT_UI2, int32_t VT_I4, uint32_t VT_UI4, 64-bit VT_I8/VT_UI8.
    // VT_INT, VT_UINT, VT_DATE and VT_ERROR have their own factories below.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Variant(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            setSigned(signedTypeOf(sizeof(T)), static_cast<std::int64_t>(v));
        } else {
            setUnsigned(unsignedTypeOf(sizeof(T)), static_cast<std::uint64_t>(v));
        }
    }
    Variant(bool v) : m_vt(VT_BOOL) { m_num.i = v ? VARIANT_TRUE : VARIANT_FALSE; }
    Variant(float v) : m_vt(VT_R4) { m_num.f = v; }
    Variant(double v) : m_vt(VT_R8) { m_num.d = v; }
    Variant(std::string v) : m_vt(VT_BSTR), m_str(std::move(v)) {}
    Variant(std::string_view v) : m_vt(VT_BSTR), m_str(v) {}
    Variant(const char* v) : m_vt(VT_BSTR), m_str(v ? v : "") {}

    [[nodiscard]] static Variant FromInt(INT v);
    [[nodiscard]] static Variant FromUInt(UINT v);
    [[nodiscard]] static Variant FromDate(DATE v);
    [[nodiscard]] static Variant FromError(SCODE v);
    // A VARIANT_BOOL as it comes: any non-zero value is kept as it is.
    [[nodiscard]] static Variant FromVariantBool(VARIANT_BOOL v);

    [[nodiscard]] VARTYPE vt() const { return m_vt; }
    [[nodiscard]] bool IsEmpty() const { return m_vt == VT_EMPTY; }
    // Back to VT_EMPTY (VariantClear).
    void Clear();

    // Typed getters: read the one that matches vt(). Another one gives the stored bits
    // cut to its width, never undefined behaviour.
    [[nodiscard]] std::int8_t cVal() const { return static_cast<std::int8_t>(m_num.i); }
    [[nodiscard]] BYTE bVal() const { return static_cast<BYTE>(m_num.u); }
    [[nodiscard]] SHORT iVal() const { return static_cast<SHORT>(m_num.i); }
    [[nodiscard]] USHORT uiVal() const { return static_cast<USHORT>(m_num.u); }
    [[nodiscard]] LONG lVal() const { return static_cast<LONG>(m_num.i); }
    [[nodiscard]] ULONG ulVal() const { return static_cast<ULONG>(m_num.u); }
    [[nodiscard]] INT intVal() const { return static_cast<INT>(m_num.i); }
    [[nodiscard]] UINT uintVal() const { return static_cast<UINT>(m_num.u); }
    [[nodiscard]] LONGLONG llVal() const { return m_num.i; }
    [[nodiscard]] ULONGLONG ullVal() const { return m_num.u; }
    [[nodiscard]] float fltVal() const;
    [[nodiscard]] double dblVal() const;
    [[nodiscard]] VARIANT_BOOL boolVal() const { return static_cast<VARIANT_BOOL>(m_num.i); }
    [[nodiscard]] const std::string& bstrVal() const { return m_str; }
    [[nodiscard]] DATE date() const { return dblVal(); }
    [[nodiscard]] SCODE scode() const { return static_cast<SCODE>(m_num.i); }

    // Converts in place. On failure *this is unchanged.
    // locale: 0 or any LCID; numbers and text always use the C locale's form.
    [[nodiscard]] HRESULT ChangeType(VARTYPE to, LCID locale = 0, USHORT flags = 0);
    // Converts into out, leaving *this as it is. On failure out is unchanged.
    [[nodiscard]] HRESULT ChangeTypeTo(Variant& out, VARTYPE to, LCID locale = 0, USHORT flags = 0) const;

    // Same type and same value. Reals compare by value, except that a NaN equals a NaN,
    // so that a copy always equals its source.
    friend bool operator==(const Variant& a, const Variant& b);

    // "VT_I4 42", "VT_BSTR \"abc\"": for traces and test failure output.
    [[nodiscard]] std::string Describe() const;

private:
    static constexpr VARTYPE signedTypeOf(std::size_t size)
    {
        return size == 1 ? VT_I1 : size == 2 ? VT_I2 : size == 4 ? VT_I4 : VT_I8;
    }
    static constexpr VARTYPE unsignedTypeOf(std::size_t size)
    {
        return size == 1 ? VT_UI1 : size == 2 ? VT_UI2 : size == 4 ? VT_UI4 : VT_UI8;
    }
    void setSigned(VARTYPE vt, std::int64_t v)
    {
        m_vt = vt;
        m_num.i = v;
    }
    void setUnsigned(VARTYPE vt, std::uint64_t v)
    {
        m_vt = vt;
        m_num.u = v;
    }
    // An integer Variant of type to from the low bits of bits, sign- or zero-extended.
    static Variant WrapInteger(VARTYPE to, std::int64_t bits);

    VARTYPE m_vt = VT_EMPTY;
    // Signed integers, VT_BOOL and VT_ERROR sign-extended in i, unsigned ones in u,
    // VT_R8 and VT_DATE in d, VT_R4 in f.
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
        float f;
    } m_num{0};
    std::string m_str; // VT_BSTR
};

void PrintTo(const Variant& v, std::ostream* os);

// The Windows-style spellings, for code that reads like its Windows counterpart.
using VARIANT = Variant;
inline void VariantInit(Variant* v) { v->Clear(); }
inline HRESULT VariantClear(Variant* v)
{
    v->Clear();
    return S_OK;
}
inline HRESULT VariantCopy(Variant* dest, const Variant* src)
{
    *dest = *src;
    return S_OK;
}
[[nodiscard]] HRESULT VariantChangeType(Variant* dest, const Variant* src, USHORT flags, VARTYPE vt);
[[nodiscard]] HRESULT VariantChangeTypeEx(Variant* dest, const Variant* src, LCID locale, USHORT flags, VARTYPE vt);
