// CPLCSIMAdvancedApi: reaches a controller simulated in PLCSIM Advanced through the runtime
// library, loaded at run time: finds and loads the library, creates the runtime manager,
// attaches to the first registered instance, reads bytes and words of its output area (3),
// writes bytes and words of its input area (1), names the instance, and releases everything.
//
// Results: 0 success, E_FAIL failure; nothing throws. The library's module handle and its
// destroy function are process-wide (only one wrapper holds the runtime at a time). Used on
// the GUI thread only, through CIProsim; the process-wide values are plain values.
#pragma once

#include "afx/afxstr.h"
#include "plcsim/adv_sim_api.h"
#include "win/hresult.h"
#include "win/types.h"

class CPLCSIMAdvancedApi
{
public:
    CPLCSIMAdvancedApi();
    // DetachInstance, then Unload.
    ~CPLCSIMAdvancedApi();
    CPLCSIMAdvancedApi(const CPLCSIMAdvancedApi&) = delete;
    CPLCSIMAdvancedApi& operator=(const CPLCSIMAdvancedApi&) = delete;

    // 1 when the library is loaded and the manager created, else 0.
    int Load();
    void Unload();
    HRESULT AttachInstance();
    // Always 0.
    HRESULT DetachInstance();
    // With a name pointer the instance's name is stored; without one it is a pure check that
    // the runtime is ready and the instance answers.
    HRESULT GetInstanceName(CString* name);
    HRESULT ReadByte(DWORD offset, BYTE& value);
    // The word at the offset, high byte first, sign-extended.
    HRESULT ReadWord(WORD offset, LONG& value);
    HRESULT WriteByte(DWORD offset, BYTE value);
    HRESULT WriteWord(WORD offset, WORD value);

    // Empty until Load succeeds, then "V%d.%d" of the API version.
    CString m_versionText;

    // The process-wide values; null while the library is not loaded.
    [[nodiscard]] static HMODULE GetModule() { return s_module; }
    [[nodiscard]] static RuntimeApiEntry_DestroyInterfaceFn GetDestroyFunction() { return s_destroy; }

private:
    IAdvSimManager* m_pManager = nullptr;
    IAdvSimInstance* m_pInstance = nullptr;

    static HMODULE s_module;
    static RuntimeApiEntry_DestroyInterfaceFn s_destroy;
};
