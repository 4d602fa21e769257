// The private-profile functions (settings files in the ini format), with Windows semantics.
//
// Sections and keys are matched without regard to ASCII case; the first matching section and,
// within it, the first matching key win. Blanks around names and values are trimmed, and a value
// enclosed in a pair of double (or single) quotes loses them on read. A write changes only the
// lines it concerns; comments, other sections, their order and blank lines stay as they are.
//
// Every write replaces the file atomically (temporary file in the same folder, fsync, rename)
// and keeps the file's permissions. A file that exists but cannot be read (no permission, not a
// regular file, NUL bytes as in a UTF-16 or binary file, larger than 64 MiB) is never written:
// the write fails and sets errno. A missing folder is not created. Outside a CProfileCache
// every call sees the file as it is on disk; while one holds a file, this process's reads of it
// see the writes held for it as well.
//
// errno after a failed write (GetLastError gets the nearest Windows code): EINVAL (null file
// name or section, a line break in a name or value, '=' in a key or a key beginning with '[' or
// ';'), ENOENT (folder missing), EACCES (file or folder not writable, or a file marked
// read-only), EISDIR/EINVAL (not a regular file), EILSEQ (the file holds NUL bytes), EFBIG (file
// too large), or the errno of the failed file operation.
#pragma once

#include "win/types.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Reads a value, or lists names when key (the keys of the first section of that name) or section
// (all sections) is null; a list names each section or key once, in file order. Returns the
// characters copied, without the terminating NUL.
// A value longer than size-1 characters is cut to size-1 characters (return size-1). A list is
// NUL-separated with an extra NUL at its end; a list that does not fit ends with the last name
// cut and two NULs, and returns size-2. A missing file, section or key gives the default (null:
// empty) without its trailing blanks, and so does a key list that finds no key. A key that is
// present with an empty value gives "" (0).
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName);

// The value as an integer: blanks, an optional sign, then digits up to the first other character
// ("12abc" is 12); "0x", "0o" and "0b" select base 16, 8 and 2. A present key whose text has no
// digits ("Off") gives 0, not the default; a missing key or an empty value gives the default.
// A negative value comes back as its 32-bit two's complement; larger values wrap modulo 2^32.
UINT GetPrivateProfileInt(const char* section, const char* key, INT defaultValue, const char* fileName);

// Writes key=value into the section, creating the file (not its folder), section and key as
// needed. A null value deletes the key (every copy of it in sections of that name), a null key
// deletes the section (every section of that name) with all its lines. A new key goes after the
// last key of the first section of that name; a changed key line is rewritten as "key=value"
// with the key spelled as in the file. While a CProfileCache holds the file, the write is kept
// in memory (only the checks of its arguments can fail) and reaches the file with the cache's
// flush. With section, key and value all null the writes held for the file are written out
// now; the result is FALSE as on Windows (the flush always reports zero), errno and the last
// error tell whether the file was written (0 / ERROR_SUCCESS). Returns TRUE on success, FALSE
// with errno set.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* fileName);

// The profile cache of one settings file, as the platform keeps one: while an object lives,
// writes of that file (from any thread of this process) are held in memory and reads of it
// see them; Flush (or the end of the object) applies them all to the file as it is on disk
// then and replaces it once, atomically. A save of many keys so costs one write of the file,
// not one per key, and a crash leaves the old or the new file, never a torn one.
class CProfileCache {
public:
    explicit CProfileCache(const char* fileName);
    // Flushes what is still held.
    ~CProfileCache();
    CProfileCache(const CProfileCache&) = delete;
    CProfileCache& operator=(const CProfileCache&) = delete;

    // Writes out every held write and stops holding. TRUE when the file was written (or
    // nothing was held); FALSE with errno and the last error of the failed write (as for
    // WritePrivateProfileString), the held writes then being lost. Once only: later calls TRUE.
    BOOL Flush();

private:
    std::string m_fileName;
    bool m_holding = false;
};

// File helpers shared by the settings files and the registry hives.
namespace winfile {

// Writes contents to a temporary file beside path, fsyncs it, renames it over path and fsyncs
// the folder. mode is applied to the new file; when the file existed, owner and group are kept
// as far as the process may. Returns 0 or an errno value; on failure path is untouched.
[[nodiscard]] int ReplaceAtomically(const std::string& path, const std::string& contents, mode_t mode,
                                    bool keepOwner, uid_t uid, gid_t gid);

// The mode a newly created file gets: 0666 without the process's umask.
mode_t DefaultFileMode();

// Appends what is left to read from fd to data. Returns 0, the errno of the failed read, or
// EFBIG once data holds more than limit bytes.
[[nodiscard]] int ReadAll(int fd, std::string& data, off_t limit);

// Whether a file that exists (st: its stat) is marked read-only or may not be written by us.
[[nodiscard]] bool IsReadOnly(const std::string& path, const struct stat& st);

// Section, key and value names match without regard to ASCII case.
[[nodiscard]] char LowerAscii(char c);
[[nodiscard]] bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace winfile
