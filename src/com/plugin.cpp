/*
 * Keeps the module's lock count, finds class factories in a plugin's table and implements the
 * connection point that delivers events. Advise stores one counted IDispatch per sink under a
 * cookie, Fire calls the sinks stored at that moment, and Unadvise or UnadviseAll gives the
 * references back. The sink list is touched only under m_lock, while Invoke and the sinks' Release
 * run outside it.
 */
#include "com/plugin.h"

#include <algorithm>

namespace {
std::atomic<LONG> g_moduleLocks{0};
}

void ComModuleLock() { g_moduleLocks.fetch_add(1); }
void ComModuleUnlock() { g_moduleLocks.fetch_sub(1); }
LONG ComModuleLockCount() { return g_moduleLocks.load(); }

HRESULT ComGetClassObject(const ComClassEntry* entries, std::size_t count, REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].clsid != rclsid)
            continue;
        IClassFactory* factory = entries[i].createFactory();
        if (!factory)
            return E_OUTOFMEMORY;
        // The factory starts with one reference and QueryInterface adds the caller's. Dropping the
        // first leaves the caller as sole owner, or deletes the factory when riid is not
        // supported.
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

CConnectionPointImpl::~CConnectionPointImpl() { UnadviseAll(); }

HRESULT CConnectionPointImpl::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint)
        return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

HRESULT CConnectionPointImpl::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (!pdwCookie)
        return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink)
        return E_POINTER;
    // The reference QueryInterface hands over is kept in m_sinks until the sink is unadvised.
    IDispatch* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(&sink)) || !sink)
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(m_lock);
    // Incremented before use, so the first cookie is 1 and the 0 written above marks a failed
    // call.
    const DWORD cookie = ++m_nextCookie;
    m_sinks.emplace_back(cookie, sink);
    *pdwCookie = cookie;
    return S_OK;
}

HRESULT CConnectionPointImpl::Unadvise(DWORD dwCookie)
{
    IDispatch* sink = nullptr;
    {
        std::lock_guard lock(m_lock);
        auto it = std::find_if(m_sinks.begin(), m_sinks.end(), [&](const auto& s) { return s.first == dwCookie; });
        if (it == m_sinks.end())
            return CONNECT_E_NOCONNECTION;
        sink = it->second;
        m_sinks.erase(it);
    }
    // Released after the lock is gone: the sink's last Release may run code that calls back into
    // this point, and m_lock is not recursive.
    sink->Release();
    return S_OK;
}

void CConnectionPointImpl::UnadviseAll()
{
    std::vector<std::pair<DWORD, IDispatch*>> sinks;
    {
        std::lock_guard lock(m_lock);
        // Swapping empties the list in one step, so a concurrent Unadvise finds no entry and no
        // sink is released twice.
        sinks.swap(m_sinks);
    }
    for (auto& s : sinks)
        s.second->Release();
}

HRESULT CConnectionPointImpl::Find(REFIID riid, IConnectionPoint** ppCP, REFIID eventIid)
{
    if (!ppCP)
        return E_POINTER;
    *ppCP = nullptr;
    if (riid != IID_IDispatch && riid != eventIid)
        return CONNECT_E_NOCONNECTION;
    // Counts on the owner, so holding the connection point keeps the whole object alive.
    AddRef();
    *ppCP = this;
    return S_OK;
}

bool CConnectionPointImpl::HasSinks() const
{
    std::lock_guard lock(m_lock);
    return !m_sinks.empty();
}

int CConnectionPointImpl::Fire(DISPID dispid, std::initializer_list<Variant> args)
{
    std::vector<VARIANTARG> list;
    list.reserve(args.size());
    for (const Variant& v : args)
        list.emplace_back(v);
    return Fire(dispid, std::move(list));
}

int CConnectionPointImpl::Fire(DISPID dispid, std::vector<VARIANTARG> args)
{
    std::vector<IDispatch*> sinks;
    {
        std::lock_guard lock(m_lock);
        for (auto& s : m_sinks) {
            // This extra reference keeps the sink alive if it is unadvised during the loop; it is
            // then still called this once.
            s.second->AddRef();
            sinks.push_back(s.second);
        }
    }
    // Arguments travel last first.
    std::reverse(args.begin(), args.end());
    for (IDispatch* sink : sinks) {
        // Each sink gets its own copy: a sink may change a by-value argument.
        std::vector<VARIANTARG> copy = args;
        // By-reference entries still point at the caller's Variant in every copy, so a later sink
        // sees what an earlier one wrote.
        DISPPARAMS params;
        params.rgvarg = copy.data();
        params.cArgs = static_cast<UINT>(copy.size());
        (void)sink->Invoke(dispid, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }
    // Counts the sinks called, whatever their Invoke answered.
    return static_cast<int>(sinks.size());
}
