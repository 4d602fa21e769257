#include "plcsim/iprosim.h"

#include "plcsim/plcsim_advanced_api.h"

#include <new>

CIProsim::CIProsim() = default;

CIProsim::~CIProsim() { Close(); }

ProsimMode CIProsim::Open(bool useAdvanced)
{
    Close();
    if (useAdvanced) {
        auto* api = new (std::nothrow) CPLCSIMAdvancedApi;
        if (api != nullptr && api->Load() == 1) {
            m_pAdvanced = api;
            m_mode = PROSIM_ADVANCED;
            return m_mode;
        }
        delete api;
        return PROSIM_NONE;
    }
    // The COM object and the control come with the component layer.
    return PROSIM_NONE;
}

void CIProsim::Close()
{
    (void)Disconnect();
    delete m_pAdvanced;
    m_pAdvanced = nullptr;
    m_mode = PROSIM_NONE;
}

HRESULT CIProsim::Connect()
{
    switch (m_mode) {
    case PROSIM_ADVANCED: return m_pAdvanced->AttachInstance();
    default: return E_FAIL;
    }
}

HRESULT CIProsim::Disconnect()
{
    switch (m_mode) {
    case PROSIM_ADVANCED: return m_pAdvanced->DetachInstance();
    default: return E_FAIL;
    }
}

HRESULT CIProsim::GetInstanceName(CString* name)
{
    switch (m_mode) {
    case PROSIM_ADVANCED: return m_pAdvanced->GetInstanceName(name);
    default: return E_FAIL;
    }
}

CString CIProsim::GetModeText() const
{
    switch (m_mode) {
    case PROSIM_CONTROL: return CString("(OCX)");
    case PROSIM_COM: return CString("(COM)");
    case PROSIM_ADVANCED: {
        CString text("(ADV ");
        text += m_pAdvanced->m_versionText;
        text += CString(")");
        return text;
    }
    default: return CString();
    }
}

HRESULT CIProsim::ReadByte(BYTE address, BYTE& value)
{
    HRESULT hr = E_FAIL;
    switch (m_mode) {
    case PROSIM_ADVANCED: hr = m_pAdvanced->ReadByte(address, value); break;
    default: break;
    }
    if (hr != S_OK)
        value = 0;
    return hr;
}

HRESULT CIProsim::ReadWord(WORD address, LONG& value)
{
    HRESULT hr = E_FAIL;
    switch (m_mode) {
    case PROSIM_ADVANCED: hr = m_pAdvanced->ReadWord(address, value); break;
    default: break;
    }
    if (hr != S_OK)
        value = 0;
    return hr;
}

HRESULT CIProsim::WriteByte(BYTE address, BYTE value)
{
    switch (m_mode) {
    case PROSIM_ADVANCED: return m_pAdvanced->WriteByte(address, value);
    default: return E_FAIL;
    }
}

HRESULT CIProsim::WriteWord(WORD address, WORD value)
{
    switch (m_mode) {
    case PROSIM_ADVANCED: return m_pAdvanced->WriteWord(address, value);
    default: return E_FAIL;
    }
}
