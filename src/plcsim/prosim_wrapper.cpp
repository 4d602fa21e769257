/*
 * Resolves the ProgID to a class id and creates the in-process object from it; the first step that
 * fails supplies the returned HRESULT.
 */
#include "plcsim/prosim_wrapper.h"

#include "com/combase.h"

CProSimWrapper::CProSimWrapper() = default;

CProSimWrapper::~CProSimWrapper() = default;

HRESULT CProSimWrapper::Create()
{
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(S7PROSIM_PROGID, &clsid);
    if (FAILED(hr))
        return hr;
    hr = CoCreateInstance(clsid, CLSCTX_INPROC_SERVER, &m_pSimObject);
    if (FAILED(hr))
        return hr;
    return m_pSimObject ? S_OK : E_NOINTERFACE;
}
