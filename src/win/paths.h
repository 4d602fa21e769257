// Files and folders the program asks Windows about: its own file (GetModuleFileName), the
// user's application-data folder (SHGetFolderPath) and directory creation. Paths are POSIX
// paths ('/' separators), UTF-8.
#pragma once

#include "win/hresult.h"
#include "win/types.h"

#include <optional>
#include <string>

using HANDLE = void*;

inline constexpr DWORD MAX_PATH = 260;

inline constexpr LONG ERROR_MOD_NOT_FOUND = 126;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;

// SHGetFolderPath folder ids and flags.
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// ---- the program's own file --------------------------------------------------------------

// The handle of the program's own module (name null). Other names: null, ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandle(const char* name);

// The full path of a module: null or GetModuleHandle(nullptr) is the program itself
// (/proc/self/exe); any other handle is taken as an address inside a loaded shared object.
// Returns the length copied without the null. A buffer too small gets the path cut to
// size - 1 characters and a null, the result is size and the last error
// ERROR_INSUFFICIENT_BUFFER. 0 when the module is unknown (ERROR_MOD_NOT_FOUND) or size is 0.
DWORD GetModuleFileName(HMODULE module, char* buf, DWORD size);

// The program's file as a string (empty when it cannot be read), and its folder with a
// trailing '/'.
[[nodiscard]] std::string ModuleFileName();
[[nodiscard]] std::string ModuleFolder();

// ---- the user's application-data folder ----------------------------------------------------

// $XDG_CONFIG_HOME when it holds an absolute path, else $HOME/.config when HOME holds one;
// nothing when neither does. Without a trailing '/'.
[[nodiscard]] std::optional<std::string> AppDataFolder();

// SHGetFolderPathA for CSIDL_APPDATA (with or without CSIDL_FLAG_CREATE): writes
// AppDataFolder() into path (MAX_PATH bytes), creating the folder when it is missing, as a
// user profile always has one. S_OK; E_INVALIDARG for another folder id or a null path;
// E_FAIL when there is no such folder or it cannot be created; the length error when the
// path does not fit. path is "" on failure.
HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, char* path);

// ---- directories and attributes --------------------------------------------------------------

// CreateDirectory: makes one directory (the parent must exist). FALSE with the last error
// ERROR_ALREADY_EXISTS when the name exists, ERROR_PATH_NOT_FOUND when the parent is missing,
// ERROR_ACCESS_DENIED when it may not be created. The security argument is ignored.
BOOL CreateDirectory(const char* path, void* security);

// GetFileAttributes: FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_NORMAL or
// FILE_ATTRIBUTE_READONLY for a file; INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when there is nothing.
DWORD GetFileAttributes(const char* path);
