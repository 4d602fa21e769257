// The component runtime: apartments, class lookup in the registry, in-process creation.
//
// A class is registered under HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{clsid} with the
// subkey InprocServer32, whose default value is the path of the plugin (an ELF shared object
// of this machine's architecture). A ProgID is the key SOFTWARE\Classes\<ProgID> with the
// subkey CLSID (default value: the CLSID text) or, for a version-independent ProgID, CurVer
// (default value: the current versioned ProgID).
//
// CoCreateInstance loads the plugin with dlopen, asks its exported DllGetClassObject for the
// class factory and the factory for the object. A loaded plugin stays loaded until
// CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK (CWnd::DestroyWindow of a
// control and the last CoUninitialize of the process call it). A plugin without
// DllCanUnloadNow stays loaded.
//
// Every failure is a result code; every call may come from any thread.
#pragma once

#include "com/unknown.h"

#include <string>

// Creation contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Apartment models.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Records the calling thread's apartment: S_OK the first time, S_FALSE when the thread is
// already in one of this model (each success needs its CoUninitialize), RPC_E_CHANGED_MODE
// (and nothing counted) for the other model.
[[nodiscard]] HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// Balances one successful CoInitializeEx of this thread. The last one of the process frees
// the plugins that agree to go (CoFreeUnusedLibraries).
void CoUninitialize();
// True while the calling thread is in an apartment.
[[nodiscard]] bool CoIsThreadInitialized();

// The CLSID of a ProgID: its CLSID subkey, else through its CurVer subkey.
// CO_E_CLASSSTRING when the ProgID is not registered or its CLSID text is no GUID.
[[nodiscard]] HRESULT CLSIDFromProgID(const char* lpszProgID, CLSID* lpclsid);

// The class factory (or another interface of the class object) of an in-process class.
// Results: CO_E_NOTINITIALIZED (the thread is in no apartment), REGDB_E_CLASSNOTREG (no
// InprocServer32 path; also when the context has no CLSCTX_INPROC_SERVER), CO_E_DLLNOTFOUND
// (the file is missing or cannot be loaded; the loader's text goes to the trace),
// CO_E_ERRORINDLL (not an ELF shared object of this architecture, or no DllGetClassObject),
// else what DllGetClassObject answers.
[[nodiscard]] HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid,
                                       void** ppv);

// A new object of an in-process class, asked for riid: the results of CoGetClassObject,
// CLASS_E_NOAGGREGATION with an outer object, else what IClassFactory::CreateInstance answers
// (E_NOINTERFACE when the object lacks riid). A C++ exception out of the plugin gives
// RPC_E_SERVERFAULT (E_OUTOFMEMORY for a failed allocation). *ppv is null on failure.
[[nodiscard]] HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                       void** ppv);

template <class T>
[[nodiscard]] HRESULT CoCreateInstance(REFCLSID rclsid, DWORD dwClsContext, T** pp)
{
    return CoCreateInstance(rclsid, nullptr, dwClsContext, T::kIID, reinterpret_cast<void**>(pp));
}

// Closes every loaded plugin whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// The plugin path registered for a class (the InprocServer32 default value), empty when none.
[[nodiscard]] std::string CoGetInprocServerPath(REFCLSID rclsid);

// The registry path of a class key, "SOFTWARE\Classes\CLSID\{...}".
[[nodiscard]] std::string ClsidKeyPath(REFCLSID rclsid);
