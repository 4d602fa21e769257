// CString: the framework's text, a thin wrapper over std::string (UTF-8).
#pragma once

#include "win/types.h"

#include <cstdarg>
#include <string>
#include <string_view>

using LPCTSTR = const char*;
using LPTSTR = char*;

// A null char pointer is taken as empty text throughout, and the conversions from and to C strings
// are implicit, so it passes where either is expected.
class CString
{
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}
    CString(std::string text) : m_text(std::move(text)) {}
    // The view need not end in a zero byte; its length is what counts.
    CString(std::string_view text) : m_text(text) {}

    // The pointer belongs to this string and is valid only until the string changes or goes away.
    operator const char*() const { return m_text.c_str(); }
    [[nodiscard]] const char* GetString() const { return m_text.c_str(); }
    [[nodiscard]] const std::string& Str() const { return m_text; }
    // Counts UTF-8 bytes, not characters: the single letter é has length 2.
    [[nodiscard]] int GetLength() const { return static_cast<int>(m_text.size()); }
    [[nodiscard]] BOOL IsEmpty() const { return m_text.empty() ? TRUE : FALSE; }
    void Empty() { m_text.clear(); }

    // printf formatting into this string.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Reads args without ending it: the caller still calls va_end, and must not read further
    // arguments from it after this call.
    void FormatV(const char* format, va_list args);
    // The text of a string-table id; FALSE (and empty) when the table has none.
    BOOL LoadString(UINT id);

    CString& operator=(const char* text)
    {
        m_text = text ? text : "";
        return *this;
    }
    CString& operator+=(const CString& other)
    {
        m_text += other.m_text;
        return *this;
    }
    CString& operator+=(const char* text)
    {
        m_text += text ? text : "";
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.m_text + (b ? b : "")); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

private:
    std::string m_text;
};
