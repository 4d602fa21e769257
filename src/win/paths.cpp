/*
 * Answers Windows-style path queries with POSIX calls. Module queries go through ModulePath, which
 * reads the /proc/self/exe link for the program itself and asks dladdr about any other handle. The
 * settings folder is worked out from environment variables on each call, and only SHGetFolderPathA
 * creates it. Failures reach callers as the thread's last error in the Win32-named calls, as an
 * HRESULT in SHGetFolderPathA, and as an empty result in the string helpers.
 */
#include "win/paths.h"

#include "win/lasterror.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Its address is the program's module handle.
const char g_programModule = 0;

std::string ReadExePath()
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return {};
        }
        // readlink adds no null and cuts silently, so a result that fills the buffer may be
        // incomplete. Only n below the size proves the whole path was read; with 256 of 256 bytes
        // the loop retries with 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ModulePath(HMODULE module)
{
    if (module == nullptr || module == GetModuleHandle(nullptr)) {
        return ReadExePath();
    }
    Dl_info info{};
    if (::dladdr(module, &info) == 0 || !info.dli_fname) {
        return {};
    }
    // The main program has no absolute name of its own here.
    if (info.dli_fname[0] != '/') {
        return ReadExePath();
    }
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved)) {
        return resolved;
    }
    return info.dli_fname;
}

bool IsAbsolute(const char* p) { return p && p[0] == '/'; }

DWORD ErrorFromErrno(int e)
{
    // ENOENT becomes the path error because the caller uses mkdir, where it means a missing
    // parent.
    switch (e) {
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_CANTWRITE;
    }
}

// mkdir -p, private to the user, as the base folders of XDG are made.
bool MakePath(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    auto slash = path.find_last_of('/');
    // Parents are made first. The recursion ends at an existing folder, at a name without a slash,
    // or at a slash in position 0, whose parent is the root.
    if (slash != std::string::npos && slash > 0 && !MakePath(path.substr(0, slash))) {
        return false;
    }
    // EEXIST counts as success if a directory is there now, since another process may have made it
    // after the first stat.
    return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

} // namespace

HMODULE GetModuleHandle(const char* name)
{
    if (name) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return const_cast<char*>(&g_programModule);
}

DWORD GetModuleFileName(HMODULE module, char* buf, DWORD size)
{
    std::string path = ModulePath(module);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The strict comparison leaves room for the null: a 6-character path needs size 7. With size
    // 6, 5 characters and a null are written and 6 is returned.
    if (path.size() < size) {
        std::memcpy(buf, path.c_str(), path.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    }
    std::memcpy(buf, path.data(), size - 1);
    buf[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

std::string ModuleFileName()
{
    return ReadExePath();
}

std::string ModuleFolder()
{
    std::string path = ReadExePath();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::string> AppDataFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (IsAbsolute(xdg)) {
        folder = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!IsAbsolute(home)) {
            return std::nullopt;
        }
        folder = home;
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        // The trimming above keeps a lone "/", so HOME "/" gives "/.config" and "/home/u//" gives
        // "/home/u/.config".
        folder += folder == "/" ? ".config" : "/.config";
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

HRESULT SHGetFolderPathA(HWND /*owner*/, int csidl, HANDLE /*token*/, DWORD /*flags*/, char* path)
{
    if (!path) {
        return E_INVALIDARG;
    }
    path[0] = '\0';
    if ((csidl & ~CSIDL_FLAG_CREATE) != CSIDL_APPDATA) {
        return E_INVALIDARG;
    }
    auto folder = AppDataFolder();
    if (!folder) {
        return E_FAIL;
    }
    // Checked before MakePath, so a path too long to return creates no folder. The longest that
    // fits is 259 characters plus the null.
    if (folder->size() >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    if (!MakePath(*folder)) {
        return E_FAIL;
    }
    std::memcpy(path, folder->c_str(), folder->size() + 1);
    return S_OK;
}

BOOL CreateDirectory(const char* path, void* /*security*/)
{
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(path, 0777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetFileAttributes(const char* path)
{
    struct stat st{};
    if (!path || ::stat(path, &st) != 0) {
        // errno is read only for a non-null path, because a null one never reached stat.
        SetLastError(path && errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return ::access(path, W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}
