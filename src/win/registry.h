// The registry: hives kept as text files in the format of Wine's registry files.
//
// HKEY_LOCAL_MACHINE is "system.reg" and HKEY_CURRENT_USER "user.reg" in the hive folder:
// $BEXOR_REGISTRY, else $XDG_CONFIG_HOME/bexor/registry, else ~/.config/bexor/registry (created
// on the first write). HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
//
// Key and value names are matched without regard to ASCII case and keep the case they were
// created with. Names are narrow (UTF-8) strings; any byte but NUL may appear in names and data.
//
// Every call reads the hive from its file; a handle names a key by its path. Writers take an
// exclusive flock on "<hive>.lock" beside the hive, read the hive again under it, and replace
// the file atomically, so writers in other processes never lose each other's changes.
// A hive file that cannot be parsed is reported on stderr once and never written: readers and
// writers get ERROR_BADDB. A hive file without write permission (or marked read-only) gives
// ERROR_ACCESS_DENIED to every writer and to opening a key for writing; readers still work.
#pragma once

#include "win/hresult.h"
#include "win/types.h"

#include <cstdint>
#include <string>

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyEx options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key (never creates). An empty or null subKey opens hKey itself again.
// ERROR_FILE_NOT_FOUND when missing; ERROR_ACCESS_DENIED when samDesired asks for write access
// to a hive that may not be written.
[[nodiscard]] LONG RegOpenKeyEx(HKEY hKey, const char* subKey, DWORD options, REGSAM samDesired, PHKEY result);

// Opens the key, creating it and the keys above it as needed. disposition (may be null) gets
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. securityAttributes is ignored.
[[nodiscard]] LONG RegCreateKeyEx(HKEY hKey, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                                  REGSAM samDesired, const void* securityAttributes, PHKEY result,
                                  DWORD* disposition);

// Reads a value (null or "" name: the default value). type and size may be null. A null data
// buffer asks for the size only. A buffer smaller than the data gives ERROR_MORE_DATA with the
// needed size and the type. REG_SZ sizes count the terminating NUL.
[[nodiscard]] LONG RegQueryValueEx(HKEY hKey, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                   DWORD* size);

// Stores a value of any type. A REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value is stored with a
// terminating NUL, added when the data lacks one.
LONG RegSetValueEx(HKEY hKey, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as Windows).
LONG RegDeleteKey(HKEY hKey, const char* subKey);

// Deletes the subkey with everything below it; a null subKey empties hKey (subkeys and values).
LONG RegDeleteTree(HKEY hKey, const char* subKey);

LONG RegDeleteValue(HKEY hKey, const char* valueName);

// Subkey names in ASCII case-insensitive order. nameLength: in the buffer's size in characters,
// out the name's length without NUL. ERROR_MORE_DATA when it does not fit, ERROR_NO_MORE_ITEMS
// past the end. keyClass, classLength and lastWriteTime must be null or are left untouched.
[[nodiscard]] LONG RegEnumKeyEx(HKEY hKey, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                                char* keyClass, DWORD* classLength, void* lastWriteTime);

// Values in the order they were created; name and data sizes as in RegEnumKeyEx and
// RegQueryValueEx. ERROR_MORE_DATA when the name or the data does not fit.
[[nodiscard]] LONG RegEnumValue(HKEY hKey, DWORD index, char* valueName, DWORD* valueNameLength, DWORD* reserved,
                                DWORD* type, BYTE* data, DWORD* size);

// Writes are on disk when they return; kept for callers that flush.
LONG RegFlushKey(HKEY hKey);

LONG RegCloseKey(HKEY hKey);

// The hive folder as it is resolved now; empty when no folder can be named (no HOME).
std::string RegistryFolder();
