// Writing a component: counted objects, class factories, connection points and the two
// exports a plugin offers (DllGetClassObject, DllCanUnloadNow).
//
// A plugin is a shared object built with bexor_add_com_plugin (cmake/BexorComPlugin.cmake):
// its own code and the layers it links are hidden, only the two exports are visible, so each
// plugin has its own module count and never meets the program's copies of these layers.
//
//   class CThing : public CComObjectImpl<CThing, CDispatchDefaults<IThing>, IConnectionPointContainer>
//   {
//       // IThing's members, Invoke, FindConnectionPoint ...
//   };
//   BEXOR_COM_PLUGIN(BEXOR_COM_CLASS(CLSID_Thing, CThing))
#pragma once

#include "com/dispatch.h"

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define BEXOR_COM_EXPORT extern "C" __attribute__((visibility("default")))

// Live objects and server locks of this module. DllCanUnloadNow answers S_OK at 0.
void ComModuleLock();
void ComModuleUnlock();
[[nodiscard]] LONG ComModuleLockCount();

// The interface a base of CComObjectImpl stands for: the base itself, or the one a mixin
// names as `using ComInterface = ...` (CDispatchDefaults).
template <class B>
struct ComInterfaceOf
{
    using type = B;
};
template <class B>
    requires requires { typename B::ComInterface; }
struct ComInterfaceOf<B>
{
    using type = typename B::ComInterface;
};

// Reference counting and QueryInterface for an object with the interfaces Bases (each an
// interface with kIID, or a mixin naming one). QueryInterface answers IUnknown (through the
// first base), IDispatch for an interface built on it, and each base's kIID. An object is
// created holding one reference; it counts in the module's lock count while it lives.
template <class Derived, class... Bases>
class CComObjectImpl : public Bases...
{
    using First = std::tuple_element_t<0, std::tuple<Bases...>>;

public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        void* p = nullptr;
        if (riid == IID_IUnknown)
            p = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            ((p = p ? p : Match<Bases>(riid)), ...);
        if (!p)
            return E_NOINTERFACE;
        AddRef();
        *ppv = p;
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }

protected:
    CComObjectImpl() { ComModuleLock(); }
    virtual ~CComObjectImpl() { ComModuleUnlock(); }

private:
    template <class B>
    void* Match(REFIID riid)
    {
        using I = typename ComInterfaceOf<B>::type;
        if (riid == I::kIID || (riid == IID_IDispatch && std::is_base_of_v<IDispatch, I>))
            return static_cast<I*>(static_cast<B*>(this));
        return nullptr;
    }

    std::atomic<ULONG> m_refs{1};
};

// The IDispatch members an automation object without type information answers alike.
template <class Itf>
class CDispatchDefaults : public Itf
{
public:
    using ComInterface = Itf;

    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override
    {
        if (ppTInfo)
            *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, const char**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

protected:
    ~CDispatchDefaults() = default;
};

// The class factory of T (default-constructible, derived from CComObjectImpl).
template <class T>
class CClassFactoryImpl final : public CComObjectImpl<CClassFactoryImpl<T>, IClassFactory>
{
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        T* object = new (std::nothrow) T();
        if (!object)
            return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, ppvObject);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            ComModuleLock();
        else
            ComModuleUnlock();
        return S_OK;
    }
};

// One class of a plugin: its CLSID and how to make its factory.
struct ComClassEntry
{
    CLSID clsid;
    IClassFactory* (*createFactory)();
};

template <class T>
IClassFactory* ComNewClassFactory()
{
    return new (std::nothrow) CClassFactoryImpl<T>();
}

// DllGetClassObject over a table: CLASS_E_CLASSNOTAVAILABLE for a CLSID not in it.
[[nodiscard]] HRESULT ComGetClassObject(const ComClassEntry* entries, std::size_t count, REFCLSID rclsid, REFIID riid,
                                        void** ppv);

#define BEXOR_COM_CLASS(clsid, Class) ComClassEntry{(clsid), &ComNewClassFactory<Class>}

// Defines the plugin's two exports for a list of BEXOR_COM_CLASS entries.
#define BEXOR_COM_PLUGIN(...)                                                                         \
    BEXOR_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)             \
    {                                                                                                 \
        static const ComClassEntry entries[] = {__VA_ARGS__};                                         \
        return ComGetClassObject(entries, sizeof entries / sizeof entries[0], rclsid, riid, ppv);     \
    }                                                                                                 \
    BEXOR_COM_EXPORT HRESULT DllCanUnloadNow() { return ComModuleLockCount() == 0 ? S_OK : S_FALSE; }

// The connection point of an object's events, a member of the object (its AddRef and
// Release are the owner's). Sinks are IDispatch; Fire calls each with DISPATCH_METHOD, from
// whatever thread raises the event, without holding the lock.
class CConnectionPointImpl final : public IConnectionPoint
{
public:
    explicit CConnectionPointImpl(IUnknown* owner) : m_owner(owner) {}
    ~CConnectionPointImpl();
    CConnectionPointImpl(const CConnectionPointImpl&) = delete;
    CConnectionPointImpl& operator=(const CConnectionPointImpl&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return m_owner->AddRef(); }
    ULONG Release() override { return m_owner->Release(); }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;

    // For the owner's FindConnectionPoint: this point for IID_IDispatch or eventIid.
    HRESULT Find(REFIID riid, IConnectionPoint** ppCP, REFIID eventIid = IID_IDispatch);

    // Raises event dispid with the arguments in call order; the number of sinks called.
    int Fire(DISPID dispid, std::initializer_list<Variant> args);
    int Fire(DISPID dispid, std::vector<VARIANTARG> args);
    [[nodiscard]] bool HasSinks() const;
    // Drops every sink (for an object that is going away).
    void UnadviseAll();

private:
    IUnknown* m_owner;
    mutable std::mutex m_lock; // guards m_sinks and m_nextCookie
    std::vector<std::pair<DWORD, IDispatch*>> m_sinks;
    DWORD m_nextCookie = 0;
};
