// The stand-in Duvalink control, an in-process component: the devices of the settings file
// behind the dispatch ids, argument orders and word layouts the program relies on. Input
// changes raise InputChanged (dispatch id 1: short device, short port, long value) on the
// thread that made the control, the GUI thread; a timer there moves the analog inputs.
#include "duvalink_control.h"
#include "duvalink_sim.h"

#include "com/plugin.h"

#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>

using namespace duvalink_control;

namespace {

// What the program calls the control through (IDispatch); slots beyond IDispatch none.
class IDuvalinkControl : public IDispatch
{
public:
    static constexpr IID kIID = IID_Control;

protected:
    ~IDuvalinkControl() = default;
};

constexpr int WAVE_STEP_MS = 100;

class CDuvalinkControl final
    : public CComObjectImpl<CDuvalinkControl, CDispatchDefaults<IDuvalinkControl>, IConnectionPointContainer>
{
public:
    CDuvalinkControl()
        : m_events(static_cast<IDuvalinkControl*>(this)), m_devices(duvalink_sim::SettingsPath())
    {
        // A first start finds the default box; a file the user has written is kept.
        (void)duvalink_sim::WriteDefaultSettings(duvalink_sim::SettingsPath());
        m_wave = std::make_unique<QTimer>();
        m_wave->setInterval(WAVE_STEP_MS);
        QObject::connect(m_wave.get(), &QTimer::timeout, [this] {
            m_devices.Advance(WAVE_STEP_MS);
            Raise();
        });
        m_flush = std::make_unique<QTimer>();
        m_flush->setSingleShot(true);
        m_flush->setInterval(0);
        QObject::connect(m_flush.get(), &QTimer::timeout, [this] { Raise(); });
    }
    ~CDuvalinkControl() override
    {
        m_wave.reset();
        m_flush.reset();
        m_events.UnadviseAll();
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override { return m_events.Find(riid, pp); }

    HRESULT Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT* argErr) override
    {
        DISPPARAMS none;
        if (params == nullptr)
            params = &none;
        Variant ignored;
        Variant& out = result != nullptr ? *result : ignored;
        Variant a;
        Variant b;
        Variant c;
        auto args = [&](std::initializer_list<VARTYPE> types) -> HRESULT {
            if (DispArgCount(*params) != types.size())
                return DISP_E_BADPARAMCOUNT;
            Variant* targets[3] = {&a, &b, &c};
            UINT i = 0;
            for (VARTYPE vt : types) {
                if (HRESULT hr = DispGetParam(params, i, vt, targets[i], argErr); FAILED(hr))
                    return hr;
                ++i;
            }
            return S_OK;
        };
        HRESULT hr = S_OK;
        switch (dispid) {
        case OPEN_DEVICES:
            if (FAILED(hr = args({})))
                return hr;
            out = Variant(static_cast<SHORT>(m_devices.OpenDevices()));
            break;
        case CLOSE_DEVICES:
            if (FAILED(hr = args({})))
                return hr;
            m_devices.CloseDevices();
            break;
        case GET_COM_PORT:
            if (FAILED(hr = args({VT_I2})))
                return hr;
            out = Variant(static_cast<SHORT>(m_devices.GetComPort(a.iVal())));
            break;
        case GET_DEVICE_TYPE:
            if (FAILED(hr = args({VT_I2})))
                return hr;
            out = Variant(static_cast<SHORT>(m_devices.GetDeviceType(a.iVal())));
            break;
        case WRITE_OUTPUT:
            if (FAILED(hr = args({VT_I2, VT_I2, VT_I4})))
                return hr;
            m_devices.WriteOutput(a.iVal(), b.iVal(), c.lVal());
            break;
        case SET_ANALOG_RANGE:
            if (FAILED(hr = args({VT_I2, VT_I2, VT_I2})))
                return hr;
            m_devices.SetAnalogRange(a.iVal(), b.iVal(), c.iVal());
            break;
        case ENABLE_ANALOG_INPUTS:
            if (FAILED(hr = args({VT_I2, VT_I2})))
                return hr;
            m_devices.EnableAnalogInputs(a.iVal(), b.iVal());
            break;
        case TEST_SET_INPUT:
            if (FAILED(hr = args({VT_I2, VT_I2, VT_I4})))
                return hr;
            out = Variant(static_cast<LONG>(m_devices.SetInput(a.iVal(), b.iVal(), c.lVal()) ? 1 : 0));
            break;
        case TEST_OUTPUT_WORD:
            if (FAILED(hr = args({VT_I2})))
                return hr;
            out = Variant(static_cast<LONG>(m_devices.OutputWord(a.iVal())));
            break;
        case TEST_ANALOG_OUTPUT:
            if (FAILED(hr = args({VT_I2, VT_I2})))
                return hr;
            out = Variant(static_cast<LONG>(m_devices.AnalogOutput(a.iVal(), b.iVal())));
            break;
        case TEST_ANALOG_MASK:
            if (FAILED(hr = args({VT_I2})))
                return hr;
            out = Variant(static_cast<LONG>(m_devices.AnalogMask(a.iVal())));
            break;
        case TEST_CALL_COUNT:
            out = Variant(static_cast<LONG>(m_devices.Calls().size()));
            break;
        case TEST_CALL: {
            if (FAILED(hr = args({VT_I4})))
                return hr;
            const auto& calls = m_devices.Calls();
            const LONG i = a.lVal();
            if (i < 0 || static_cast<size_t>(i) >= calls.size())
                return E_INVALIDARG;
            const auto& call = calls[static_cast<size_t>(i)];
            out = Variant(call.name + " " + std::to_string(call.a) + " " + std::to_string(call.b) + " " +
                          std::to_string(call.c));
            break;
        }
        case TEST_CLEAR_CALLS: m_devices.ClearCalls(); break;
        case TEST_ADVANCE:
            if (FAILED(hr = args({VT_I4})))
                return hr;
            m_devices.Advance(static_cast<unsigned>(std::max<LONG>(0, a.lVal())));
            break;
        default: return DISP_E_MEMBERNOTFOUND;
        }
        // The analog inputs move only while the devices are open.
        if (m_devices.IsOpen() && !m_wave->isActive())
            m_wave->start();
        else if (!m_devices.IsOpen() && m_wave->isActive())
            m_wave->stop();
        // Input changes are raised after the call, as a box reports them a moment later.
        if (!m_flush->isActive())
            m_flush->start();
        return S_OK;
    }

private:
    // Raises InputChanged for every waiting input change.
    void Raise()
    {
        for (const auto& e : m_devices.TakeEvents())
            (void)m_events.Fire(EVENT_INPUT_CHANGED, {Variant(static_cast<SHORT>(e.device)),
                                                      Variant(static_cast<SHORT>(e.port)),
                                                      Variant(static_cast<LONG>(e.value))});
    }

    CConnectionPointImpl m_events;
    duvalink_sim::CSimDevices m_devices;
    std::unique_ptr<QTimer> m_wave;  // moves the analog inputs
    std::unique_ptr<QTimer> m_flush; // raises the waiting events once the call has returned
};

}  // namespace

BEXOR_COM_PLUGIN(BEXOR_COM_CLASS(CLSID_StandIn, CDuvalinkControl))
