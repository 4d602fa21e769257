/*
 * Fills a CString from printf arguments or the string table; failure leaves it empty.
 */
#include "afx/afxstr.h"

#include "win/strings.h"

#include <cstdio>
#include <vector>

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const char* format, va_list args)
{
    if (!format) {
        m_text.clear();
        return;
    }
    va_list copy;
    // The measuring pass uses up its list, so it gets a copy. The result is built in buf before
    // m_text changes, so an argument may point into this very string.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        m_text.clear();
        return;
    }
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    m_text.assign(buf.data(), static_cast<std::size_t>(n));
}

BOOL CString::LoadString(UINT id)
{
    auto text = FindString(id);
    m_text = text ? std::string(*text) : std::string();
    return text ? TRUE : FALSE;
}
