// The root of the in-process component model: IUnknown, IClassFactory and a counted pointer.
//
// An interface is an abstract class whose virtual functions stand in the order a caller
// counts them in the function table: IUnknown's three first, then those of each base in
// turn. So an interface never declares a virtual destructor (it would take slots of its
// own); its destructor is protected and objects go away through Release.
// Every interface names its identity as `static constexpr IID kIID`.
#pragma once

#include "win/guid.h"
#include "win/hresult.h"
#include "win/types.h"

#include <utility>

// Results of the component model beyond win/hresult.h.
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HRESULT RPC_E_SERVERFAULT = hresult(0x80010105);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = hresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = hresult(0x80040202);

class IUnknown
{
public:
    static constexpr IID kIID = GuidLiteral("{00000000-0000-0000-C000-000000000046}");

    // slot 0
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    // slot 1
    virtual ULONG AddRef() = 0;
    // slot 2
    virtual ULONG Release() = 0;

    // Typed QueryInterface (no slot of its own).
    template <class T>
    HRESULT QueryInterface(T** pp)
    {
        return QueryInterface(T::kIID, reinterpret_cast<void**>(pp));
    }

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    static constexpr IID kIID = GuidLiteral("{00000001-0000-0000-C000-000000000046}");

    // slot 3: a new object, asked for riid; pUnkOuter must be null (no aggregation).
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    // slot 4: keeps the module loaded while fLock holds.
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIID;
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;

// A counted interface pointer: holds one reference and releases it when it goes.
template <class T>
class CComPtr
{
public:
    CComPtr() = default;
    CComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit CComPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CComPtr(const CComPtr& o) : CComPtr(o.m_p) {}
    CComPtr(CComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~CComPtr() { Release(); }
    CComPtr& operator=(CComPtr o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }

    // Takes over a reference the caller already owns.
    void Attach(T* p)
    {
        Release();
        m_p = p;
    }
    // Hands the reference to the caller.
    [[nodiscard]] T* Detach() { return std::exchange(m_p, nullptr); }
    void Release()
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    // Out-parameter of a call that hands over a reference; drops the one held.
    T** operator&()
    {
        Release();
        return &m_p;
    }
    template <class Q>
    HRESULT QueryInterface(CComPtr<Q>& out) const
    {
        if (!m_p)
            return E_POINTER;
        return m_p->QueryInterface(&out);
    }

    T* operator->() const { return m_p; }
    [[nodiscard]] T* Get() const { return m_p; }
    operator T*() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};
