/*
 * Provides the COM runtime calls that find, load, use and unload in-process plugins. A thread
 * enters an apartment first; creating an object then reads the library path of the class from the
 * registry, checks the file's ELF header, loads it once per real path and asks it for a class
 * factory. Loaded modules sit in one list under a lock, each with a busy count that holds it while
 * its DllGetClassObject runs. Idle modules that agree to it are unloaded on request, or when the
 * last initialized thread leaves its apartment.
 */
#include "com/combase.h"

#include "com/comtrace.h"
#include "win/registry.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

// ---- apartments ------------------------------------------------------------------------------

struct Apartment
{
    // Successful CoInitializeEx calls of this thread not yet undone; model has a meaning only
    // while this is above zero.
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;
// Threads of the process that are in an apartment.
std::atomic<int> g_initializedThreads{0};

// ---- registry --------------------------------------------------------------------------------

// The default value of a key below HKEY_LOCAL_MACHINE as text; false when the key or a text
// value is missing.
bool ReadDefaultText(const std::string& path, std::string& out)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only fetches type and size. REG_EXPAND_SZ is accepted
    // too, but its text is returned as stored, without expansion.
    bool ok = RegQueryValueEx(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ);
    if (ok) {
        std::string buf(size, '\0');
        ok = RegQueryValueEx(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
             ERROR_SUCCESS;
        if (ok) {
            // The second query sets size again; taking the smaller of the two means the buffer is
            // only ever cut, never grown.
            buf.resize(std::min<std::size_t>(size, buf.size()));
            // Registry text may be stored with its terminator, which would otherwise stay inside
            // the string and spoil later joining and comparing.
            while (!buf.empty() && buf.back() == '\0')
                buf.pop_back();
            out = std::move(buf);
        }
    }
    RegCloseKey(key);
    return ok;
}

// ---- plugins ---------------------------------------------------------------------------------

struct Module
{
    std::string path; // the real path, one entry per file
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
    int busy = 0; // calls into DllGetClassObject under way; the module stays while nonzero
};

// g_modulesLock guards g_modules and every Module's busy count.
std::mutex g_modulesLock;
// Held by pointer so that a Module keeps its address when the vector grows; AcquireModule hands
// out raw pointers that are used after the lock is released.
std::vector<std::unique_ptr<Module>> g_modules;

// The ELF header of the running program: a plugin must match its class, byte order and machine.
bool OwnElfHeader(Elf64_Half& machine, unsigned char& elfClass, unsigned char& data)
{
    // Read once, on the first call; the language makes this initialisation thread-safe. If the
    // read fails, ok stays false and CheckPluginFile skips the architecture comparison.
    static const struct Own
    {
        bool ok = false;
        Elf64_Half machine = 0;
        unsigned char elfClass = 0, data = 0;
    } own = [] {
        Own o;
        unsigned char ident[EI_NIDENT + 16] = {};
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (::read(fd, ident, sizeof ident) == static_cast<ssize_t>(sizeof ident)) {
                o.ok = true;
                o.elfClass = ident[EI_CLASS];
                o.data = ident[EI_DATA];
                // e_machine follows e_type at offset 18 in both ELF classes.
                std::memcpy(&o.machine, ident + 18, sizeof o.machine);
            }
            ::close(fd);
        }
        return o;
    }();
    machine = own.machine;
    elfClass = own.elfClass;
    data = own.data;
    return own.ok;
}

// S_OK when path is a regular file that is an ELF shared object of this architecture;
// else CO_E_DLLNOTFOUND (missing) or CO_E_ERRORINDLL (anything else), with a reason.
HRESULT CheckPluginFile(const std::string& path, std::string& why)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return CO_E_DLLNOTFOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return CO_E_DLLNOTFOUND;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return CO_E_DLLNOTFOUND;
    }
    // Twenty bytes cover what is checked: 16 of identification, then e_type at offset 16 and
    // e_machine at 18, two bytes each.
    unsigned char hdr[20] = {};
    const ssize_t n = ::read(fd, hdr, sizeof hdr);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof hdr) || std::memcmp(hdr, ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return CO_E_ERRORINDLL;
    }
    Elf64_Half machine = 0;
    unsigned char elfClass = 0, data = 0;
    if (OwnElfHeader(machine, elfClass, data)) {
        Elf64_Half fileMachine = 0;
        std::memcpy(&fileMachine, hdr + 18, sizeof fileMachine);
        if (hdr[EI_CLASS] != elfClass || hdr[EI_DATA] != data || fileMachine != machine) {
            why = "built for another architecture";
            return CO_E_ERRORINDLL;
        }
    }
    Elf64_Half type = 0;
    std::memcpy(&type, hdr + 16, sizeof type);
    if (type != ET_DYN) {
        why = "not a shared object";
        return CO_E_ERRORINDLL;
    }
    return S_OK;
}

// The loaded module of a plugin path, loading it when needed; its busy count is raised.
// Called without the lock held.
HRESULT AcquireModule(const std::string& path, const std::string& classText, Module*& out)
{
    std::string why;
    HRESULT hr = CheckPluginFile(path, why);
    if (FAILED(hr)) {
        ComTrace(COM_TRACE_WRN, "class %s: plugin %s refused: %s", classText.c_str(), path.c_str(), why.c_str());
        return hr;
    }
    // Links and relative parts are resolved, so two registered spellings of one file share one
    // entry. If that fails, the path as given is the key.
    char real[PATH_MAX];
    const std::string key = ::realpath(path.c_str(), real) ? std::string(real) : path;

    std::lock_guard lock(g_modulesLock);
    for (auto& m : g_modules) {
        if (m->path == key) {
            ++m->busy;
            out = m.get();
            return S_OK;
        }
    }
    // Loading under the lock keeps two threads from loading one file twice.
    void* handle = ::dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        ComTrace(COM_TRACE_WRN, "class %s: cannot load %s: %s", classText.c_str(), key.c_str(),
                 err ? err : "unknown error");
        return CO_E_DLLNOTFOUND;
    }
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    if (!getClassObject) {
        ComTrace(COM_TRACE_WRN, "class %s: %s exports no DllGetClassObject", classText.c_str(), key.c_str());
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    auto m = std::make_unique<Module>();
    m->path = key;
    m->handle = handle;
    m->getClassObject = getClassObject;
    // Optional, unlike DllGetClassObject: a plugin without this export stays loaded, because
    // CoFreeUnusedLibraries skips it.
    m->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    // Counts the caller's use from the start; each successful AcquireModule needs one
    // ReleaseModule.
    m->busy = 1;
    out = m.get();
    g_modules.push_back(std::move(m));
    return S_OK;
}

// Only lowers the count. Unloading is left to CoFreeUnusedLibraries, so a module can be used again
// without another load.
void ReleaseModule(Module* m)
{
    std::lock_guard lock(g_modulesLock);
    --m->busy;
}

// Runs a call into a plugin; an exception out of it becomes a result.
template <class F>
HRESULT CallPlugin(const char* what, const std::string& classText, F&& f)
{
    // Callers work with HRESULTs alone, so nothing thrown may pass this point. Memory shortage is
    // caught apart to keep its own result code.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        ComTrace(COM_TRACE_ERR, "class %s: out of memory in %s", classText.c_str(), what);
        return E_OUTOFMEMORY;
    } catch (...) {
        ComTrace(COM_TRACE_ERR, "class %s: exception in %s", classText.c_str(), what);
        return RPC_E_SERVERFAULT;
    }
}

} // namespace

// ---- apartments ------------------------------------------------------------------------------

HRESULT CoInitializeEx(void*, DWORD dwCoInit)
{
    // Multithreaded is the absence of the apartment flag. Other bits are dropped here, so they
    // cannot cause a mode mismatch on a nested call.
    const DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    Apartment& a = t_apartment;
    if (a.count > 0) {
        // A refused call leaves the count as it was, so it must not be paired with CoUninitialize.
        // S_FALSE below is a success and must be.
        if (a.model != model)
            return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.count = 1;
    a.model = model;
    g_initializedThreads.fetch_add(1);
    return S_OK;
}

void CoUninitialize()
{
    Apartment& a = t_apartment;
    if (a.count == 0)
        return;
    // The global count changes only when this thread's own count reaches zero. fetch_sub returns
    // the value before the subtraction, so 1 means that this was the last initialized thread.
    // After two CoInitializeEx calls, the first CoUninitialize goes from 2 to 1 and does nothing
    // more.
    if (--a.count == 0 && g_initializedThreads.fetch_sub(1) == 1)
        CoFreeUnusedLibraries();
}

bool CoIsThreadInitialized() { return t_apartment.count > 0; }

// ---- classes ---------------------------------------------------------------------------------

std::string ClsidKeyPath(REFCLSID rclsid) { return "SOFTWARE\\Classes\\CLSID\\" + FormatGuid(rclsid); }

// An empty result stands for a missing key and for a missing text value alike; CoGetClassObject
// reports both as not registered.
std::string CoGetInprocServerPath(REFCLSID rclsid)
{
    std::string path;
    if (!ReadDefaultText(ClsidKeyPath(rclsid) + "\\InprocServer32", path))
        path.clear();
    return path;
}

HRESULT CLSIDFromProgID(const char* lpszProgID, CLSID* lpclsid)
{
    if (!lpclsid)
        return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    if (!lpszProgID)
        return E_INVALIDARG;
    std::string progId = lpszProgID;
    // A version-independent ProgID leads through CurVer; a few steps at most, so a loop of
    // CurVer keys ends.
    for (int step = 0; step < 4; ++step) {
        // A backslash would make the name lead to a deeper key. The check sits inside the loop so
        // that names taken from CurVer pass through it as well.
        if (progId.empty() || progId.find('\\') != std::string::npos)
            return CO_E_CLASSSTRING;
        const std::string key = "SOFTWARE\\Classes\\" + progId;
        std::string text;
        if (ReadDefaultText(key + "\\CLSID", text)) {
            // A CLSID value that is present but cannot be parsed ends the search; CurVer is not
            // tried then.
            std::optional<GUID> g = ParseGuid(text);
            if (!g)
                return CO_E_CLASSSTRING;
            *lpclsid = *g;
            return S_OK;
        }
        std::string next;
        if (!ReadDefaultText(key + "\\CurVer", next))
            return CO_E_CLASSSTRING;
        // The name passed in and up to three CurVer successors get their CLSID looked up before
        // the loop gives up.
        progId = next;
    }
    return CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Looks at the calling thread only; another thread's CoInitializeEx does not count.
    if (!CoIsThreadInitialized())
        return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    const std::string classText = FormatGuid(rclsid);
    const std::string path = CoGetInprocServerPath(rclsid);
    if (path.empty()) {
        ComTrace(COM_TRACE_INF, "class %s is not registered", classText.c_str());
        return REGDB_E_CLASSNOTREG;
    }
    Module* m = nullptr;
    HRESULT hr = AcquireModule(path, classText, m);
    if (FAILED(hr))
        return hr;
    // Runs without g_modulesLock; the busy count alone keeps the module loaded. A plugin can
    // therefore ask for another class from inside this call without blocking on the lock.
    hr = CallPlugin("DllGetClassObject", classText, [&] { return m->getClassObject(rclsid, riid, ppv); });
    // A failing plugin may still have written to the output, so it is cleared again.
    if (FAILED(hr)) {
        *ppv = nullptr;
        ComTrace(COM_TRACE_WRN, "class %s: DllGetClassObject of %s failed: 0x%08X", classText.c_str(), m->path.c_str(),
                 static_cast<unsigned>(hr));
    }
    // Comes after the trace above, which still reads m->path; m must not be used past this call.
    ReleaseModule(m);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    // Covers a plugin that reports success but hands out no factory.
    if (!factory)
        return E_NOINTERFACE;
    const std::string classText = FormatGuid(rclsid);
    hr = CallPlugin("CreateInstance", classText, [&] { return factory->CreateInstance(nullptr, riid, ppv); });
    // The factory is released whether or not CreateInstance succeeded. The result of this call is
    // dropped so that hr still tells how the creation went.
    CallPlugin("Release", classText, [&] {
        factory->Release();
        return S_OK;
    });
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

void CoFreeUnusedLibraries()
{
    std::lock_guard lock(g_modulesLock);
    // The loop header does not advance the iterator: erase already yields the next entry, and the
    // other branch steps on by itself.
    for (auto it = g_modules.begin(); it != g_modules.end();) {
        Module& m = **it;
        // DllCanUnloadNow is asked only when no call is under way, and only an exact S_OK permits
        // unloading, since S_FALSE is a success code too. It runs with g_modulesLock held, so it
        // must not call back into functions here that take that lock.
        if (m.busy == 0 && m.canUnloadNow && m.canUnloadNow() == S_OK) {
            ::dlclose(m.handle);
            it = g_modules.erase(it);
        } else {
            ++it;
        }
    }
}
