// The test component (see ../test_component.h), built as a plugin only for the tests.
#include "com/plugin.h"
#include "com/test_component.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Implements a plugin with one working object and two factories that fail, so a caller can meet
// both outcomes. The object can be reached by function-table position or through Invoke, and both
// routes act on the same image, attach flag and attach option. Invoke first records the call, then
// spends a failure armed through ITestControl, and only then carries out the request. Events go
// out through m_events, on the calling thread or on m_raiser, which is joined before the object
// goes. The macro at the end ties class IDs to factories.
class CTestObject final
    : public CComObjectImpl<CTestObject, CDispatchDefaults<ITestSim>, ITestControl, IConnectionPointContainer>
{
public:
    // The object has an IUnknown through ITestSim and another through ITestControl; the cast
    // settles that the connection point gets the ITestSim side.
    CTestObject() : m_events(static_cast<ITestSim*>(this)) {}
    ~CTestObject() override
    {
        // Unloading the module under a running raiser would pull its code away.
        JoinRaiser();
        m_events.UnadviseAll();
    }

    // ---- ITestSim, by position ----
    HRESULT get_Counter(LONG* value) override
    {
        *value = m_counter;
        return S_OK;
    }
    HRESULT put_Counter(LONG value) override
    {
        m_counter = value;
        return S_OK;
    }
    HRESULT PeekOutputs(LONG byteAddr, LONG, LONG dataType, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        return Peek(byteAddr, dataType, *value);
    }
    HRESULT PokeInputs(LONG byteAddr, LONG, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        return Poke(byteAddr, *value);
    }
    HRESULT get_Attached(LONG* value) override
    {
        *value = m_attached;
        return S_OK;
    }
    HRESULT AttachSimulator() override
    {
        m_attached = 1;
        return S_OK;
    }
    HRESULT DetachSimulator() override
    {
        m_attached = 0;
        return S_OK;
    }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT Reserved15() override { return E_NOTIMPL; }
    HRESULT Reserved16() override { return E_NOTIMPL; }
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT get_AttachOption(LONG* value) override
    {
        *value = m_attachOption;
        return S_OK;
    }
    HRESULT put_AttachOption(LONG value) override
    {
        m_attachOption = value;
        return S_OK;
    }

    // ---- IDispatch ----
    HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override
    {
        DISPPARAMS none;
        if (!params)
            params = &none;
        // Recorded before the armed failure is looked at, so GetLastCall shows failed calls too.
        // Record takes m_lock itself, and std::mutex is not recursive, so it has to run outside
        // the block below.
        Record(dispid, flags, *params);
        {
            std::lock_guard lock(m_lock);
            if (m_failNext != S_OK) {
                // The exchange disarms the failure as it reads it, so only one call fails. S_OK
                // stands for nothing armed, and the exception details are filled in just for
                // DISP_E_EXCEPTION.
                const HRESULT hr = std::exchange(m_failNext, S_OK);
                if (hr == DISP_E_EXCEPTION && excep) {
                    excep->bstrSource = "TestObject";
                    excep->bstrDescription = "the test asked for a fault";
                    excep->scode = E_FAIL;
                }
                return hr;
            }
        }
        Variant ignored;
        Variant& out = result ? *result : ignored;
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        const bool get = (flags & DISPATCH_PROPERTYGET) != 0;
        switch (dispid) {
        case TESTDISP_PEEK: {
            if (DispArgCount(*params) != 4)
                return DISP_E_BADPARAMCOUNT;
            Variant addr, type;
            HRESULT hr = DispGetParam(params, 0, VT_I4, &addr, argErr);
            if (SUCCEEDED(hr))
                hr = DispGetParam(params, 2, VT_I4, &type, argErr);
            if (FAILED(hr))
                return hr;
            VARIANTARG* target = DispArg(*params, 3);
            if (!target->IsByRef()) {
                // argErr counts in the reversed order of rgvarg, where the last of the four
                // arguments has index 0.
                if (argErr)
                    *argErr = 0;
                return DISP_E_TYPEMISMATCH;
            }
            // The outcome of Peek travels as the call's result while Invoke itself succeeds: a
            // byte read at address 256 returns S_OK here with E_INVALIDARG in out, and the target
            // stays as it was.
            out = Variant(static_cast<LONG>(Peek(addr.lVal(), type.lVal(), *target->pvarVal)));
            return S_OK;
        }
        case TESTDISP_POKE: {
            if (DispArgCount(*params) != 3)
                return DISP_E_BADPARAMCOUNT;
            Variant addr;
            if (HRESULT hr = DispGetParam(params, 0, VT_I4, &addr, argErr); FAILED(hr))
                return hr;
            Variant value = DispArg(*params, 2)->Get();
            out = Variant(static_cast<LONG>(Poke(addr.lVal(), value)));
            return S_OK;
        }
        case TESTDISP_ATTACH:
            m_attached = 1;
            out = Variant(static_cast<LONG>(0));
            return S_OK;
        case TESTDISP_RECORD: {
            std::lock_guard lock(m_lock);
            out = m_nextResult;
            return S_OK;
        }
        case TESTDISP_BOOLOPTION:
            return Property(flags, params, VT_BOOL, m_boolOption, out);
        case TESTDISP_ATTACHOPTION: {
            // The option lives in an atomic that put_AttachOption also writes, so Property works
            // on a Variant copy. After a get or a failed put, the write-back stores the value that
            // was read.
            Variant v(static_cast<LONG>(m_attachOption));
            const HRESULT hr = Property(flags, params, VT_I4, v, out);
            m_attachOption = v.lVal();
            return hr;
        }
        case DISPID_ENABLED:
            return Property(flags, params, VT_BOOL, m_enabled, out);
        case TESTDISP_NAME:
            return Property(flags, params, VT_BSTR, m_name, out);
        default:
            (void)put;
            (void)get;
            return DISP_E_MEMBERNOTFOUND;
        }
    }

    // ---- IConnectionPointContainer ----
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override { return m_events.Find(riid, ppCP); }

    // ---- ITestControl ----
    HRESULT GetLastCall(TestCall* call) override
    {
        std::lock_guard lock(m_lock);
        *call = m_last;
        return S_OK;
    }
    HRESULT SetNextResult(const Variant& result) override
    {
        std::lock_guard lock(m_lock);
        m_nextResult = result;
        return S_OK;
    }
    HRESULT FailNextInvoke(HRESULT hr) override
    {
        std::lock_guard lock(m_lock);
        m_failNext = hr;
        return S_OK;
    }
    HRESULT RaiseFromThread(SHORT device, SHORT port, LONG value, LONG count) override
    {
        // Assigning to a std::thread that is still joinable ends the process, so an earlier run is
        // waited for first.
        JoinRaiser();
        m_raiser = std::thread([this, device, port, value, count] {
            // With value 5 and count 3 the events carry 5, 6 and 7; a count of 0 or less raises
            // nothing.
            for (LONG i = 0; i < count; ++i)
                m_events.Fire(TESTDISP_INPUTCHANGED, {Variant(device), Variant(port), Variant(value + i)});
        });
        return S_OK;
    }
    HRESULT RaiseNow(SHORT device, SHORT port, LONG value) override
    {
        m_events.Fire(TESTDISP_INPUTCHANGED, {Variant(device), Variant(port), Variant(value)});
        return S_OK;
    }
    HRESULT JoinRaiser() override
    {
        // joinable is false before the first run and after a join, so repeated calls, the
        // destructor's included, return at once.
        if (m_raiser.joinable())
            m_raiser.join();
        return S_OK;
    }
    LONG SinkCount() override { return m_events.HasSinks() ? 1 : 0; }
    HRESULT SetImageByte(LONG address, BYTE value) override
    {
        if (address < 0 || address >= static_cast<LONG>(m_image.size()))
            return E_INVALIDARG;
        m_image[static_cast<std::size_t>(address)] = value;
        return S_OK;
    }

private:
    void Record(DISPID dispid, WORD flags, const DISPPARAMS& params)
    {
        TestCall call;
        call.dispid = dispid;
        call.flags = flags;
        for (UINT i = 0; i < DispArgCount(params); ++i) {
            const VARIANTARG* a = DispArg(params, i);
            call.args.push_back(a->Get());
            call.byRef.push_back(a->IsByRef());
        }
        // A put value goes in after the counted arguments, so it is the last entry of args and
        // byRef.
        if (VARIANTARG* v = DispPutValue(params)) {
            call.args.push_back(v->Get());
            call.byRef.push_back(v->IsByRef());
        }
        std::lock_guard lock(m_lock);
        m_last = std::move(call);
    }

    HRESULT Peek(LONG address, LONG dataType, Variant& value)
    {
        if (dataType == TEST_TYPE_BYTE && address >= 0 && address < 256) {
            value = Variant(m_image[static_cast<std::size_t>(address)]);
            return S_OK;
        }
        // A word takes two bytes, so its last valid address is 254, one below that of a byte.
        if (dataType == TEST_TYPE_WORD && address >= 0 && address < 255) {
            const auto a = static_cast<std::size_t>(address);
            // High byte first: 0x12 at address 10 and 0x34 at 11 read as 0x1234. Poke splits a
            // word the same way, so a word written comes back unchanged.
            value = Variant(static_cast<SHORT>((m_image[a] << 8) | m_image[a + 1]));
            return S_OK;
        }
        return E_INVALIDARG;
    }

    HRESULT Poke(LONG address, const Variant& value)
    {
        // The variant's own type picks the width and nothing is converted: a VT_I4 value is
        // refused even when it would fit in a byte.
        if (value.vt() == VT_UI1 && address >= 0 && address < 256) {
            m_image[static_cast<std::size_t>(address)] = value.bVal();
            return S_OK;
        }
        if (value.vt() == VT_I2 && address >= 0 && address < 255) {
            const auto a = static_cast<std::size_t>(address);
            // The cast to USHORT makes the shift work on the bit pattern: -2 is 0xFFFE and is
            // stored as 0xFF, then 0xFE.
            m_image[a] = static_cast<BYTE>(static_cast<USHORT>(value.iVal()) >> 8);
            m_image[a + 1] = static_cast<BYTE>(value.iVal() & 0xFF);
            return S_OK;
        }
        return E_INVALIDARG;
    }

    // A property of type vt: get hands it out, put converts the value to vt and stores it.
    static HRESULT Property(WORD flags, DISPPARAMS* params, VARTYPE vt, Variant& store, Variant& out)
    {
        if (flags & DISPATCH_PROPERTYPUT) {
            VARIANTARG* v = DispPutValue(*params);
            if (!v)
                return DISP_E_PARAMNOTFOUND;
            // The conversion goes into a temporary, so a value that cannot be converted leaves the
            // stored one as it was.
            Variant converted;
            if (FAILED(v->Get().ChangeTypeTo(converted, vt)))
                return DISP_E_TYPEMISMATCH;
            store = converted;
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYGET) {
            out = store;
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    CConnectionPointImpl m_events;
    std::thread m_raiser;
    std::array<BYTE, 256> m_image{};
    std::atomic<LONG> m_counter{0};
    std::atomic<LONG> m_attached{0};
    std::atomic<LONG> m_attachOption{0};
    Variant m_boolOption{false};
    Variant m_enabled{false};
    Variant m_name{"test"};
    std::mutex m_lock; // guards m_last, m_nextResult, m_failNext
    TestCall m_last;
    Variant m_nextResult;
    HRESULT m_failNext = S_OK;
};

// A factory that yields no object: CreateInstance clears *ppv and returns TEST_E_REFUSED, so the
// failure appears one step after the class was found.
class CRefusingFactory final : public CComObjectImpl<CRefusingFactory, IClassFactory>
{
public:
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return TEST_E_REFUSED;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Lets a C++ exception leave CreateInstance in place of an HRESULT, and *ppv is not written on the
// way.
class CThrowingFactory final : public CComObjectImpl<CThrowingFactory, IClassFactory>
{
public:
    HRESULT CreateInstance(IUnknown*, REFIID, void**) override { throw std::runtime_error("factory fault"); }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

IClassFactory* NewRefusingFactory() { return new CRefusingFactory(); }
IClassFactory* NewThrowingFactory() { return new CThrowingFactory(); }

} // namespace

// The two failing classes name their factory functions directly. CLSID_TestUnknownToPlugin must
// stay out of this table, as it serves as the class ID that the plugin does not know.
BEXOR_COM_PLUGIN(BEXOR_COM_CLASS(CLSID_TestObject, CTestObject),
                 ComClassEntry{CLSID_TestRefusing, &NewRefusingFactory},
                 ComClassEntry{CLSID_TestThrowing, &NewThrowingFactory})
