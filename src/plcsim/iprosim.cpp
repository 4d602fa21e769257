/*
 * Routes each connect, disconnect, read and write to whichever of three simulator interfaces Open
 * selected, with m_mode as the switch. The mode is set only once the matching pointer is in place,
 * so the COM and Advanced branches use their pointer without a null check, while the control's
 * branches go through helpers that test its window first. Close disconnects by itself before it
 * frees anything. With no mode open, the calls that return an HRESULT give E_FAIL.
 */
#include "plcsim/iprosim.h"

#include "plcsim/plcsim_advanced_api.h"
#include "plcsim/prosim_wrapper.h"
#include "plcsim/s7prosim.h"
#include "resource.h"

#include "com/combase.h"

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
        // There is no fallback here: when the runtime does not load, neither the COM object nor
        // the control is tried. Deleting null does nothing, so this also covers a failed
        // allocation.
        delete api;
        return PROSIM_NONE;
    }
    // The COM object and the control live in the calling thread's apartment; the result is
    // not needed (a thread already in one stays there).
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto* wrapper = new (std::nothrow) CProSimWrapper;
    if (wrapper != nullptr && wrapper->Create() == S_OK && wrapper->GetInterface() != nullptr) {
        m_pWrapper = wrapper;
        // Borrowed from the wrapper, so it is valid only as long as m_pWrapper lives.
        m_pSimObject = wrapper->GetInterface();
        m_mode = PROSIM_COM;
        return m_mode;
    }
    delete wrapper;
    return OpenControl();
}

// The disconnect comes first because it needs m_mode and the object behind that mode. The pointers
// and the mode are then reset, so a second call finds nothing to free.
void CIProsim::Close()
{
    (void)Disconnect();
    m_pSimObject = nullptr;
    delete m_pWrapper;
    m_pWrapper = nullptr;
    CloseControl();
    delete m_pAdvanced;
    m_pAdvanced = nullptr;
    m_mode = PROSIM_NONE;
}

HRESULT CIProsim::Connect()
{
    switch (m_mode) {
    case PROSIM_CONTROL: return ControlConnect();
    case PROSIM_COM: {
        const HRESULT hr = m_pSimObject->AttachSimulator();
        // The option is set only after an attach that gave S_OK, and its result becomes the result
        // of Connect. ControlConnect keeps the same order but returns the attach result.
        if (hr != S_OK)
            return hr;
        return m_pSimObject->put_AttachOption(1);
    }
    case PROSIM_ADVANCED: return m_pAdvanced->AttachInstance();
    default: return E_FAIL;
    }
}

HRESULT CIProsim::Disconnect()
{
    switch (m_mode) {
    case PROSIM_CONTROL: return ControlDisconnect();
    case PROSIM_COM: return m_pSimObject->DetachSimulator();
    case PROSIM_ADVANCED: return m_pAdvanced->DetachInstance();
    default: return E_FAIL;
    }
}

HRESULT CIProsim::GetInstanceName(CString* name)
{
    switch (m_mode) {
    case PROSIM_CONTROL:
    case PROSIM_COM: return S_OK;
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
    case PROSIM_CONTROL:
    case PROSIM_COM: {
        Variant v(static_cast<BYTE>(0));
        // The third argument goes with the variant's type: 2 with a BYTE here, 3 with a SHORT in
        // ReadWord.
        hr = m_mode == PROSIM_COM ? m_pSimObject->PeekOutputs(address, 0, 2, &v) : ControlPeek(address, 2, v);
        if (hr == S_OK)
            value = v.bVal();
        break;
    }
    case PROSIM_ADVANCED: hr = m_pAdvanced->ReadByte(address, value); break;
    default: break;
    }
    // Anything but S_OK counts as a failure, S_FALSE included, and clears the value so that the
    // caller's old byte does not pass for a new one.
    if (hr != S_OK)
        value = 0;
    return hr;
}

HRESULT CIProsim::ReadWord(WORD address, LONG& value)
{
    HRESULT hr = E_FAIL;
    switch (m_mode) {
    case PROSIM_CONTROL:
    case PROSIM_COM: {
        Variant v(static_cast<SHORT>(0));
        hr = m_mode == PROSIM_COM ? m_pSimObject->PeekOutputs(address, 0, 3, &v) : ControlPeek(address, 3, v);
        // The word is taken as signed here: the bits 0x8000 arrive as -32768, not 32768.
        if (hr == S_OK)
            value = static_cast<LONG>(v.iVal());
        break;
    }
    case PROSIM_ADVANCED: hr = m_pAdvanced->ReadWord(address, value); break;
    default: break;
    }
    if (hr != S_OK)
        value = 0;
    return hr;
}

HRESULT CIProsim::WriteByte(BYTE address, BYTE value)
{
    Variant v(value);
    switch (m_mode) {
    case PROSIM_CONTROL: return ControlPoke(address, v);
    case PROSIM_COM: return m_pSimObject->PokeInputs(address, 0, &v);
    case PROSIM_ADVANCED: return m_pAdvanced->WriteByte(address, value);
    default: return E_FAIL;
    }
}

HRESULT CIProsim::WriteWord(WORD address, WORD value)
{
    // The variant carries the same 16 bits as a signed number: 40000 becomes -25536. The Advanced
    // runtime gets the unsigned value instead.
    Variant v(static_cast<SHORT>(value));
    switch (m_mode) {
    case PROSIM_CONTROL: return ControlPoke(address, v);
    case PROSIM_COM: return m_pSimObject->PokeInputs(address, 0, &v);
    case PROSIM_ADVANCED: return m_pAdvanced->WriteWord(address, value);
    default: return E_FAIL;
    }
}

// ---------------------------------------------------------------------------------------------
// The control (mode 1)

ProsimMode CIProsim::OpenControl()
{
    // The control is created with an empty rectangle and the main window as its parent. If that
    // fails, m_mode is still PROSIM_NONE, as Close left it in Open.
    auto* control = new (std::nothrow) CS7ProSim;
    if (control != nullptr && control->CreateControl(CLSID_S7ProSimControl, nullptr, WS_DISABLED, CRect(0, 0, 0, 0),
                                                     AfxGetMainWnd(), IDC_PROSIM_CONTROL)) {
        m_pControl = control;
        m_mode = PROSIM_CONTROL;
        control->SetBoolOption(FALSE);
        control->SetEnabled(TRUE);
        return m_mode;
    }
    delete control;
    return PROSIM_NONE;
}

void CIProsim::CloseControl()
{
    if (m_pControl == nullptr)
        return;
    // The window is destroyed before the object that wraps it is deleted. The object can exist
    // without a window, hence the separate test.
    if (m_pControl->GetSafeHwnd() != nullptr)
        (void)m_pControl->DestroyWindow();
    delete m_pControl;
    m_pControl = nullptr;
}

bool CIProsim::HasControlWindow() const { return m_pControl != nullptr && m_pControl->GetSafeHwnd() != nullptr; }

HRESULT CIProsim::ControlConnect()
{
    if (!HasControlWindow())
        return E_FAIL;
    const LONG result = m_pControl->AttachSimulator();
    if (result == 0)
        m_pControl->SetAttachOption(1);
    return result;
}

HRESULT CIProsim::ControlDisconnect()
{
    if (!HasControlWindow())
        return E_FAIL;
    return m_pControl->DetachSimulator();
}

HRESULT CIProsim::ControlPeek(WORD address, LONG dataType, Variant& value)
{
    if (!HasControlWindow())
        return E_FAIL;
    return m_pControl->PeekOutputs(address, 0, dataType, &value);
}

HRESULT CIProsim::ControlPoke(WORD address, const Variant& value)
{
    if (!HasControlWindow())
        return E_FAIL;
    return m_pControl->PokeInputs(address, 0, value);
}
