// The S7-PLCSIM COM object ("S7wspsmx.S7ProSim", dual interface IS7SimObject) and ActiveX
// control (IS7SimControl, reached by dispatch ids): both attach to the first running simulator
// of this session (plcsim_memory.h) and peek at its outputs and poke its inputs.
//
// Results: 0 success; E_FAIL while no simulator is attached or once it has ended;
// E_INVALIDARG for an address, bit or data type it does not serve; DISP_E_TYPEMISMATCH for a
// value that is neither VT_UI1 nor VT_I2. A simulator started with --busy-writes makes every
// write answer 0x80040204 after it has been made. Words are high byte first, as a controller
// keeps them. One thread at a time (the host's GUI thread).
#include "com/plugin.h"
#include "plcsim/plcsim_memory.h"
#include "plcsim/s7prosim_api.h"

#include <memory>

namespace {

// The COM object's class (the ProgID leads to it).
constexpr CLSID CLSID_S7ProSimObject = GuidLiteral("{5E8B3D21-7C4A-4F1E-9B2D-3A6C8E0F1402}");
// The top bit makes this a failure code, so FAILED() is true for it although the value has reached
// the inputs.
constexpr HRESULT kWriteBusy = hresult(0x80040204);

// The attachment both classes share.
class CSimAttachment
{
public:
    HRESULT Attach()
    {
        // A new attachment replaces and releases the one before. When no simulator runs, the old
        // one is dropped as well and the object ends up detached.
        m_memory = plcsim::Memory::AttachFirst();
        return m_memory ? S_OK : E_FAIL;
    }
    HRESULT Detach()
    {
        m_memory.reset();
        return S_OK;
    }
    // The pointer stays set after the simulator has ended, until Detach or the next Attach, so the
    // owner has to be asked too.
    [[nodiscard]] bool Attached() const { return m_memory && m_memory->IsAlive(); }

    HRESULT Peek(LONG byteAddress, LONG bitAddress, LONG dataType, Variant& value) const
    {
        if (!m_memory)
            return E_FAIL;
        // Whole bytes and words only: a bit address other than 0 is refused, not ignored.
        if (byteAddress < 0 || bitAddress != 0 ||
            (dataType != S7PROSIM_TYPE_BYTE && dataType != S7PROSIM_TYPE_WORD))
            return E_INVALIDARG;
        std::uint8_t bytes[2] = {};
        const std::uint32_t count = dataType == S7PROSIM_TYPE_BYTE ? 1 : 2;
        // Checked ahead of Read so that a bad address gets its own answer. With 1024 bytes, a word
        // at 1023 is refused because 1023 + 2 = 1025. If Read fails after this, the simulator has
        // ended or its fail-read switch covers the address.
        if (static_cast<std::uint64_t>(byteAddress) + count > m_memory->AreaSize())
            return E_INVALIDARG;
        if (!m_memory->Read(3, static_cast<std::uint32_t>(byteAddress), bytes, count))
            return E_FAIL;
        // Bytes 0x12 0x34 become 0x1234. The word is handed out as a signed VT_I2, so 0xFF 0xFE
        // reads as -2.
        if (dataType == S7PROSIM_TYPE_BYTE)
            value = Variant(static_cast<BYTE>(bytes[0]));
        else
            value = Variant(static_cast<SHORT>(static_cast<WORD>(bytes[0] << 8 | bytes[1])));
        return S_OK;
    }

    // The value's own type sets the width, one byte for VT_UI1 and two for VT_I2. It is looked at
    // before the address, so a wrong type is reported even when the address is wrong too.
    HRESULT Poke(LONG byteAddress, LONG bitAddress, const Variant& value)
    {
        if (!m_memory)
            return E_FAIL;
        std::uint8_t bytes[2] = {};
        std::uint32_t count = 0;
        if (value.vt() == VT_UI1) {
            bytes[0] = value.bVal();
            count = 1;
        } else if (value.vt() == VT_I2) {
            // Going through WORD keeps the bit pattern of negative values: -2 is 0xFFFE and is
            // stored as 0xFF, then 0xFE.
            const auto w = static_cast<WORD>(value.iVal());
            bytes[0] = HIBYTE(w);
            bytes[1] = LOBYTE(w);
            count = 2;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        if (byteAddress < 0 || bitAddress != 0 ||
            static_cast<std::uint64_t>(byteAddress) + count > m_memory->AreaSize())
            return E_INVALIDARG;
        if (!m_memory->Write(1, static_cast<std::uint32_t>(byteAddress), bytes, count))
            return E_FAIL;
        // The switch is read after the write, so a caller that repeats the poke on this answer
        // stores the same value again.
        return (m_memory->Faults() & plcsim::kFaultBusyWrites) != 0 ? kWriteBusy : S_OK;
    }

    // These two read the mapping without asking whether the owner lives, so after the simulator's
    // end they still give its last figures. They fall to 0 only when detached.
    [[nodiscard]] LONG AreaSize() const { return m_memory ? static_cast<LONG>(m_memory->AreaSize()) : 0; }
    [[nodiscard]] LONG ScanCount() const { return m_memory ? static_cast<LONG>(m_memory->ScanCount()) : 0; }

    // Bytes of the inputs (the control's PeekInputs).
    HRESULT PeekInputs(LONG byteAddress, LONG bitAddress, LONG dataType, Variant& value) const
    {
        if (!m_memory)
            return E_FAIL;
        if (byteAddress < 0 || bitAddress != 0 || (dataType != S7PROSIM_TYPE_BYTE && dataType != S7PROSIM_TYPE_WORD))
            return E_INVALIDARG;
        // The fail-read switch concerns the outputs alone, so it has no effect on these reads.
        std::uint8_t bytes[2] = {};
        const std::uint32_t count = dataType == S7PROSIM_TYPE_BYTE ? 1 : 2;
        if (static_cast<std::uint64_t>(byteAddress) + count > m_memory->AreaSize() ||
            !m_memory->Read(1, static_cast<std::uint32_t>(byteAddress), bytes, count))
            return E_FAIL;
        value = count == 1 ? Variant(static_cast<BYTE>(bytes[0]))
                           : Variant(static_cast<SHORT>(static_cast<WORD>(bytes[0] << 8 | bytes[1])));
        return S_OK;
    }

private:
    std::unique_ptr<plcsim::Memory> m_memory;
};

// Reads argument i, counted from the left, as a 32-bit integer, converting other types where
// possible. Once hr holds a failure, later calls leave it alone and return 0, so a caller can
// fetch several arguments and test hr once.
LONG ArgLong(const DISPPARAMS* p, UINT i, HRESULT& hr)
{
    Variant v;
    if (SUCCEEDED(hr))
        hr = DispGetParam(p, i, VT_I4, &v, nullptr);
    return SUCCEEDED(hr) ? v.lVal() : 0;
}

// The dispatch members both classes answer; the control's own properties come on top.
HRESULT InvokeMember(CSimAttachment& sim, LONG& attachOption, DISPID id, WORD flags, DISPPARAMS* p, VARIANT* result,
                     bool& handled)
{
    // Only the default case clears this. It tells the control that the id is none of the shared
    // ones and that it may try its own.
    handled = true;
    HRESULT hr = S_OK;
    // Two results are kept apart: hr says whether the call itself was well formed, and answer is
    // the member's return value. A peek without a simulator thus returns S_OK from Invoke with
    // E_FAIL in the result.
    LONG answer = 0;
    // Members that use this answer method calls only and demand the exact number of arguments; a
    // plain property read gets DISP_E_MEMBERNOTFOUND.
    auto method = [&](UINT args) {
        return (flags & DISPATCH_METHOD) != 0 ? DispCheckArgCount(p, args) : DISP_E_MEMBERNOTFOUND;
    };
    switch (id) {
    case S7CTL_PEEK_OUTPUTS:
    case S7CTL_PEEK_INPUTS: {
        const bool outputs = id == S7CTL_PEEK_OUTPUTS;
        if (FAILED(hr = method(4)))
            return hr;
        const LONG byteAddress = ArgLong(p, 0, hr);
        const LONG bitAddress = ArgLong(p, 1, hr);
        const LONG dataType = ArgLong(p, 2, hr);
        VARIANTARG* target = DispArg(*p, 3);
        if (FAILED(hr))
            return hr;
        // The value read goes back through the fourth argument, so it has to be a reference.
        if (target == nullptr || !target->IsByRef())
            return DISP_E_TYPEMISMATCH;
        Variant value;
        answer = outputs ? sim.Peek(byteAddress, bitAddress, dataType, value)
                         : sim.PeekInputs(byteAddress, bitAddress, dataType, value);
        // After a failed peek the caller's variable keeps its old value.
        if (answer == S_OK)
            target->Get() = value;
        break;
    }
    case S7CTL_POKE_INPUTS: {
        if (FAILED(hr = method(3)))
            return hr;
        const LONG byteAddress = ArgLong(p, 0, hr);
        const LONG bitAddress = ArgLong(p, 1, hr);
        if (FAILED(hr))
            return hr;
        // The value is passed on without conversion, because Poke takes the width from its type.
        answer = sim.Poke(byteAddress, bitAddress, DispArg(*p, 2)->Get());
        break;
    }
    case S7CTL_POKE_OUTPUTS:
        // Outputs belong to the scan program; the stand-in does not let them be set.
        if (FAILED(hr = method(2)))
            return hr;
        // The refusal travels as the member's return value; Invoke itself succeeds.
        answer = E_NOTIMPL;
        break;
    case S7CTL_ATTACH:
        if (FAILED(hr = method(0)))
            return hr;
        answer = sim.Attach();
        break;
    case S7CTL_DETACH:
        if (FAILED(hr = method(0)))
            return hr;
        answer = sim.Detach();
        break;
    case S7CTL_SCAN_COUNT:
        if (FAILED(hr = method(0)))
            return hr;
        answer = sim.ScanCount();
        break;
    case S7CTL_IS_ATTACHED:
        if (FAILED(hr = method(0)))
            return hr;
        answer = sim.Attached() ? 1 : 0;
        break;
    case S7CTL_SIMULATORS:
        if (FAILED(hr = method(0)))
            return hr;
        // Needs no attachment. The listing also unlinks stale objects as it goes.
        answer = static_cast<LONG>(plcsim::ListSimulators().size());
        break;
    case S7CTL_INPUT_SIZE:
    case S7CTL_OUTPUT_SIZE:
        if (FAILED(hr = method(1)))
            return hr;
        (void)ArgLong(p, 0, hr);
        if (FAILED(hr))
            return hr;
        answer = sim.AreaSize();
        break;
    case S7CTL_ATTACH_OPTION:
        // Any call that is not a property put reads the option. It is only stored and handed back;
        // Attach takes the first simulator whatever it says.
        if ((flags & DISPATCH_PROPERTYPUT) != 0) {
            Variant v;
            VARIANTARG* put = DispPutValue(*p);
            if (put == nullptr || FAILED(put->Get().ChangeTypeTo(v, VT_I4)))
                return DISP_E_TYPEMISMATCH;
            attachOption = v.lVal();
            return S_OK;
        }
        answer = attachOption;
        break;
    default: handled = false; return DISP_E_MEMBERNOTFOUND;
    }
    // A caller that does not want the answer passes a null result, and then a failure code in it
    // is lost.
    if (result != nullptr)
        *result = Variant(answer);
    return S_OK;
}

// ---- the COM object ------------------------------------------------------------------------

class CS7SimObject final : public CComObjectImpl<CS7SimObject, CDispatchDefaults<IS7SimObject>>
{
public:
    HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        bool handled = false;
        // The object has no members beyond the shared ones, so handled is not looked at.
        // Late-bound calls and the direct methods below use the same attachment: attaching one way
        // serves both.
        return InvokeMember(m_sim, m_attachOption, id, flags, p, result, handled);
    }
    // Callers reach a COM interface's methods by their position in its table, so the unserved ones
    // must stay in place and answer E_NOTIMPL.
    HRESULT Unused7() override { return E_NOTIMPL; }
    HRESULT Unused8() override { return E_NOTIMPL; }
    HRESULT PeekOutputs(LONG byteAddress, LONG bitAddress, LONG dataType, VARIANT* value) override
    {
        if (value == nullptr)
            return E_POINTER;
        // Called directly, a failure is the HRESULT itself, whereas through Invoke the same code
        // arrives in the result.
        return m_sim.Peek(byteAddress, bitAddress, dataType, *value);
    }
    HRESULT PokeInputs(LONG byteAddress, LONG bitAddress, VARIANT* value) override
    {
        if (value == nullptr)
            return E_POINTER;
        return m_sim.Poke(byteAddress, bitAddress, *value);
    }
    HRESULT Unused11() override { return E_NOTIMPL; }
    HRESULT AttachSimulator() override { return m_sim.Attach(); }
    HRESULT DetachSimulator() override { return m_sim.Detach(); }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    HRESULT Unused16() override { return E_NOTIMPL; }
    HRESULT Unused17() override { return E_NOTIMPL; }
    HRESULT Unused18() override { return E_NOTIMPL; }
    HRESULT put_AttachOption(LONG option) override
    {
        m_attachOption = option;
        return S_OK;
    }

private:
    // Held by value, so each object has its own attachment and gives it up when it is destroyed.
    CSimAttachment m_sim;
    LONG m_attachOption = 0;
};

// ---- the control --------------------------------------------------------------------------------

class CS7SimControl final : public CComObjectImpl<CS7SimControl, CDispatchDefaults<IDispatch>>
{
public:
    HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        bool handled = false;
        const HRESULT hr = InvokeMember(m_sim, m_attachOption, id, flags, p, result, handled);
        // A shared member's error is final; only an unknown id goes on to the control's own
        // properties.
        if (handled)
            return hr;
        // The three boolean properties differ only in where they are stored, so the switch picks
        // the place and one put and get path serves them all.
        VARIANT_BOOL* flag = nullptr;
        switch (id) {
        case DISPID_VALUE: flag = &m_value; break;
        case S7CTL_BOOL_OPTION: flag = &m_boolOption; break;
        case DISPID_ENABLED: flag = &m_enabled; break;
        case DISPID_ABOUTBOX:
            // There is no box to show, so a method call simply succeeds.
            if ((flags & DISPATCH_METHOD) == 0)
                return DISP_E_MEMBERNOTFOUND;
            return S_OK;
        default: return DISP_E_MEMBERNOTFOUND;
        }
        if ((flags & DISPATCH_PROPERTYPUT) != 0) {
            VARIANTARG* put = DispPutValue(*p);
            Variant v;
            // Other types are converted first: an integer 1 is stored as VARIANT_TRUE, which is
            // -1. If the conversion fails, the old flag stays.
            if (put == nullptr || FAILED(put->Get().ChangeTypeTo(v, VT_BOOL)))
                return DISP_E_TYPEMISMATCH;
            *flag = v.boolVal();
            return S_OK;
        }
        if ((flags & DISPATCH_PROPERTYGET) == 0)
            return DISP_E_MEMBERNOTFOUND;
        if (result != nullptr)
            *result = Variant::FromVariantBool(*flag);
        return S_OK;
    }

private:
    CSimAttachment m_sim;
    LONG m_attachOption = 0;
    // Starting values of a new control. The flags are kept only to be read back and do not
    // influence attaching, peeking or poking.
    VARIANT_BOOL m_boolOption = VARIANT_TRUE;
    VARIANT_BOOL m_enabled = VARIANT_FALSE;
    VARIANT_BOOL m_value = VARIANT_FALSE;
};

}  // namespace

BEXOR_COM_PLUGIN(BEXOR_COM_CLASS(CLSID_S7ProSimObject, CS7SimObject),
                 BEXOR_COM_CLASS(CLSID_S7ProSimControl, CS7SimControl))
