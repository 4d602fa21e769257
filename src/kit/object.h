// The kit's common layer: reference-counted objects (SOCmnObject) and the smart pointer
// that holds a reference (SOCmnPointer), the kit's exception (SOCmnException, code 1
// "Out of memory"), the event object (SOCmnSignal), texts (SOCmnText), the kit's clock
// (SOCmnClock, injectable for tests: SOCmnManualClock) and the common layer's start-up
// and shut-down (SOCmnKitStartup, SOCmnKitShutdown).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "win/hresult.h"
#include "win/types.h"

using SOCmnText = std::string;

// A reference-counted kit object. It starts with one reference, its creator's; the
// release of the last reference destroys it on the releasing thread.
class SOCmnObject {
public:
    SOCmnObject();
    SOCmnObject(const SOCmnObject&) = delete;
    SOCmnObject& operator=(const SOCmnObject&) = delete;

    // Both return the new count.
    LONG addRef();
    LONG release();
    [[nodiscard]] LONG refCount() const { return m_refCount.load(std::memory_order_acquire); }

    // The object's id in trace lines.
    [[nodiscard]] virtual SOCmnText objectTraceId() const;

protected:
    virtual ~SOCmnObject();

private:
    std::atomic<LONG> m_refCount{1};
};

// Holds one reference. Made from a raw pointer it takes over the reference that pointer
// carries (as the kit's getters hand them out); share() adds one of its own.
template <class T>
class SOCmnPointer {
public:
    SOCmnPointer() = default;
    SOCmnPointer(T* adopted) : m_p(adopted) {}
    SOCmnPointer(const SOCmnPointer& o) : m_p(o.m_p)
    {
        if (m_p)
            m_p->addRef();
    }
    SOCmnPointer(SOCmnPointer&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    SOCmnPointer(const SOCmnPointer<U>& o) : m_p(o.get())
    {
        if (m_p)
            m_p->addRef();
    }
    ~SOCmnPointer() { reset(); }
    SOCmnPointer& operator=(SOCmnPointer o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }

    static SOCmnPointer share(T* p)
    {
        if (p)
            p->addRef();
        return SOCmnPointer(p);
    }

    void reset(T* adopted = nullptr)
    {
        T* old = std::exchange(m_p, adopted);
        if (old)
            old->release();
    }
    // Gives up the reference without releasing it.
    [[nodiscard]] T* detach() { return std::exchange(m_p, nullptr); }
    // A new reference for the caller.
    [[nodiscard]] T* getWithRef() const
    {
        if (m_p)
            m_p->addRef();
        return m_p;
    }

    [[nodiscard]] T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const SOCmnPointer& o) const { return m_p == o.m_p; }

private:
    T* m_p = nullptr;
};

// The kit's exception. The only one the kit and the program throw: code 1 with the text
// "Out of memory" for a failed allocation; the client interface turns it into E_OUTOFMEMORY.
class SOCmnException {
public:
    SOCmnException(DWORD code, const char* text) : m_code(code), m_text(text ? text : "") {}
    [[nodiscard]] DWORD code() const { return m_code; }
    [[nodiscard]] const SOCmnText& text() const { return m_text; }

private:
    DWORD m_code;
    SOCmnText m_text;
};

inline constexpr DWORD SOCMNEXCEPTION_OUT_OF_MEMORY = 1;

// Throws SOCmnException(1, "Out of memory").
[[noreturn]] void SOCmnThrowOutOfMemory();

// new T(args...), with a failed allocation turned into the kit's exception.
template <class T, class... A>
T* SOCmnNew(A&&... args)
{
    try {
        return new T(std::forward<A>(args)...);
    } catch (const std::bad_alloc&) {
        SOCmnThrowOutOfMemory();
    }
}

// An unnamed event: auto-reset (one waiter released per signal) or manual-reset.
class SOCmnSignal {
public:
    SOCmnSignal() = default;
    SOCmnSignal(const SOCmnSignal&) = delete;
    SOCmnSignal& operator=(const SOCmnSignal&) = delete;

    // Makes the event usable, not set unless initiallySet. TRUE on success.
    BOOL open(BOOL manualReset = FALSE, BOOL initiallySet = FALSE);
    void close();
    [[nodiscard]] BOOL isOpen() const;

    BOOL signal();
    BOOL reset();
    // TRUE when the event was set within timeoutMs (SOCMN_INFINITE: no limit). Real time.
    BOOL waitFor(DWORD timeoutMs);

private:
    // Guards the three flags.
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_open = false;
    bool m_manualReset = false;
    bool m_set = false;
};

// The kit's clock. Every timed behaviour of the kit (update rates, client check, time
// stamps) reads it, so tests can advance time instead of sleeping.
class SOCmnClock : public SOCmnObject {
public:
    // Monotonic milliseconds.
    [[nodiscard]] virtual ULONGLONG tickMs() const;
    // Wall time: 100-ns intervals since 1601-01-01 UTC.
    [[nodiscard]] virtual ULONGLONG fileTimeNow() const;
    // A manual clock never moves by itself: waiters are woken by advance().
    [[nodiscard]] virtual bool isManual() const { return false; }
    // When the steady clock reaches a tick of the system clock (not of a manual one).
    [[nodiscard]] static std::chrono::steady_clock::time_point steadyTimeOfTick(ULONGLONG tick);

    // Wakers run whenever the clock jumps; kit threads use them to re-check their deadlines.
    DWORD addWaker(std::function<void()> waker);
    void removeWaker(DWORD id);

protected:
    void wakeAll();

private:
    // Guards m_wakers and m_nextWaker.
    std::mutex m_wakerLock;
    std::vector<std::pair<DWORD, std::function<void()>>> m_wakers;
    DWORD m_nextWaker = 1;
};

// A clock for tests: time moves only through advance().
class SOCmnManualClock : public SOCmnClock {
public:
    explicit SOCmnManualClock(ULONGLONG startTick = 1000000, ULONGLONG startFileTime = 133000000000000000ULL);
    [[nodiscard]] ULONGLONG tickMs() const override { return m_tick.load(); }
    [[nodiscard]] ULONGLONG fileTimeNow() const override { return m_fileTime.load(); }
    [[nodiscard]] bool isManual() const override { return true; }
    // Moves both times on by ms and wakes the kit's threads.
    void advance(ULONGLONG ms);

private:
    std::atomic<ULONGLONG> m_tick;
    std::atomic<ULONGLONG> m_fileTime;
};

// The clock the kit uses; the system clock unless one was set. setClock keeps a reference
// (null: back to the system clock). Set it before the entry is launched.
SOCmnClock* SOCmnGetClock(); // without a reference: valid until the next SOCmnSetClock
void SOCmnSetClock(SOCmnClock* clock);

// FILETIME (100 ns since 1601) and DATE (days since 1899-12-30) conversions.
[[nodiscard]] double SOCmnDateFromFileTime(ULONGLONG fileTime);
[[nodiscard]] ULONGLONG SOCmnFileTimeFromDate(double date);

// Start and stop the kit's common layer. Startup makes the DA server entry; Shutdown
// retires the entry when that was not done and drops it, so a later Startup begins anew.
BOOL SOCmnKitStartup();
void SOCmnKitShutdown();
