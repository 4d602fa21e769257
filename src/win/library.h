// Libraries loaded at run time (LoadLibrary, GetProcAddress, FreeLibrary) and the joining of
// path parts (PathCombine). Wide text is UTF-16 (WCHAR is two bytes wide, as on Windows);
// file names go to the system as UTF-8.
//
// A name without a '/' is searched the way Windows searches for a library: first the folder
// of the program itself, then the dynamic loader's own order (LD_LIBRARY_PATH, the run path,
// the system's library folders). The current folder is not searched.
#pragma once

#include "win/paths.h"
#include "win/types.h"

#include <string>
#include <string_view>

using WCHAR = char16_t;
using FARPROC = void (*)();

// Loads the library (or adds a reference to one already loaded). Null on failure with the
// last error ERROR_MOD_NOT_FOUND (no such file, or a file that is no loadable library).
[[nodiscard]] HMODULE LoadLibraryW(const WCHAR* fileName);
[[nodiscard]] HMODULE LoadLibrary(const char* fileName);

// The address of an exported function; null with ERROR_PROC_NOT_FOUND when there is none.
[[nodiscard]] FARPROC GetProcAddress(HMODULE module, const char* procName);

// Drops one reference; the library is unloaded with the last. FALSE for a null handle.
BOOL FreeLibrary(HMODULE module);

// Joins a folder and a file or folder name with one '/' into dest (MAX_PATH wide characters).
// An absolute file part stands alone. Returns dest, or null (and dest empty) when the result
// would not fit or both parts are null.
WCHAR* PathCombineW(WCHAR* dest, const WCHAR* dir, const WCHAR* file);

// UTF-8 and UTF-16; a broken sequence becomes U+FFFD.
[[nodiscard]] std::u16string Utf8ToWide(std::string_view text);
[[nodiscard]] std::string WideToUtf8(std::u16string_view text);
// The length of a NUL-terminated wide text (0 for null).
[[nodiscard]] std::size_t WideLength(const WCHAR* text);

inline constexpr LONG ERROR_PROC_NOT_FOUND = 127;
