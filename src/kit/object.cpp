/*
 * Implements the kit's common layer: reference counts that delete their object, an event built on
 * a mutex and condition variable, and a replaceable process-wide clock. Time stamps come from
 * whichever clock is installed, or from a lazily made system clock when none is. A manual clock
 * moves both of its times and then runs the registered wakers, so that waiting threads look at
 * their deadlines again. The last functions convert between file times and DATE values.
 */
#include "kit/object.h"

#include <chrono>
#include <cstdio>

#include "kit/opcerror.h"

SOCmnObject::SOCmnObject() = default;
SOCmnObject::~SOCmnObject() = default;

LONG SOCmnObject::addRef()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG SOCmnObject::release()
{
    // The count is kept in a local because the object may be gone after the delete.
    // Acquire-release ordering lets the deleting thread see what other holders wrote before they
    // let go.
    LONG left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

SOCmnText SOCmnObject::objectTraceId() const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%p]", static_cast<const void*>(this));
    return buf;
}

void SOCmnThrowOutOfMemory()
{
    throw SOCmnException(SOCMNEXCEPTION_OUT_OF_MEMORY, "Out of memory");
}

BOOL SOCmnSignal::open(BOOL manualReset, BOOL initiallySet)
{
    std::lock_guard lock(m_lock);
    m_open = true;
    m_manualReset = manualReset != FALSE;
    m_set = initiallySet != FALSE;
    return TRUE;
}

void SOCmnSignal::close()
{
    std::lock_guard lock(m_lock);
    m_open = false;
    m_set = false;
    // Wakes every waiter, whatever the mode; each finds the event closed and returns FALSE.
    m_cond.notify_all();
}

BOOL SOCmnSignal::isOpen() const
{
    std::lock_guard lock(m_lock);
    return m_open;
}

BOOL SOCmnSignal::signal()
{
    std::lock_guard lock(m_lock);
    if (!m_open)
        return FALSE;
    // The flag stays set when nobody waits, so the next wait returns at once; two signals before
    // an auto-reset wait count as one.
    m_set = true;
    if (m_manualReset)
        m_cond.notify_all();
    else
        m_cond.notify_one();
    return TRUE;
}

BOOL SOCmnSignal::reset()
{
    std::lock_guard lock(m_lock);
    if (!m_open)
        return FALSE;
    m_set = false;
    return TRUE;
}

BOOL SOCmnSignal::waitFor(DWORD timeoutMs)
{
    std::unique_lock lock(m_lock);
    if (!m_open)
        return FALSE;
    // Closing also ends the wait, otherwise an endless one would never return.
    auto ready = [&] { return m_set || !m_open; };
    bool ok;
    if (timeoutMs == SOCMN_INFINITE) {
        m_cond.wait(lock, ready);
        ok = true;
    } else {
        ok = m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (!ok || !m_open)
        return FALSE;
    // Cleared under the same lock that saw it set, so one signal lets only one auto-reset waiter
    // through.
    if (!m_manualReset)
        m_set = false;
    return TRUE;
}

// Clock.

ULONGLONG SOCmnClock::tickMs() const
{
    using namespace std::chrono;
    return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::chrono::steady_clock::time_point SOCmnClock::steadyTimeOfTick(ULONGLONG tick)
{
    using namespace std::chrono;
    return steady_clock::time_point(duration_cast<steady_clock::duration>(milliseconds(tick)));
}

// Seconds from 1601-01-01 to 1970-01-01.
static constexpr ULONGLONG kEpochDiff100ns = 116444736000000000ULL;

ULONGLONG SOCmnClock::fileTimeNow() const
{
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return kEpochDiff100ns + static_cast<ULONGLONG>(ns / 100);
}

DWORD SOCmnClock::addWaker(std::function<void()> waker)
{
    std::lock_guard lock(m_wakerLock);
    DWORD id = m_nextWaker++;
    m_wakers.emplace_back(id, std::move(waker));
    return id;
}

void SOCmnClock::removeWaker(DWORD id)
{
    std::lock_guard lock(m_wakerLock);
    std::erase_if(m_wakers, [id](const auto& w) { return w.first == id; });
}

void SOCmnClock::wakeAll()
{
    // The lock is held while wakers run: a waker must not add or remove wakers, and removeWaker
    // returns only once a running pass is over.
    std::lock_guard lock(m_wakerLock);
    for (auto& w : m_wakers)
        w.second();
}

SOCmnManualClock::SOCmnManualClock(ULONGLONG startTick, ULONGLONG startFileTime)
    : m_tick(startTick), m_fileTime(startFileTime)
{
}

void SOCmnManualClock::advance(ULONGLONG ms)
{
    // The wall time first: a thread that sees the new tick (and finds work due) reads the new
    // time stamp too.
    m_fileTime.fetch_add(ms * 10000);
    m_tick.fetch_add(ms);
    wakeAll();
}

namespace {
std::mutex g_clockLock; // serialises SOCmnSetClock
// Read on every time stamp by every kit thread: an atomic, not under the lock.
std::atomic<SOCmnClock*> g_clock{nullptr};

SOCmnClock* systemClock()
{
    static SOCmnClock* clock = new SOCmnClock(); // lives for the process
    return clock;
}
} // namespace

SOCmnClock* SOCmnGetClock()
{
    SOCmnClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock : systemClock();
}

void SOCmnSetClock(SOCmnClock* clock)
{
    SOCmnClock* old;
    {
        // The new reference is taken before the old one is dropped, so setting the current clock
        // again cannot destroy it.
        std::lock_guard lock(g_clockLock);
        if (clock)
            clock->addRef();
        old = g_clock.exchange(clock, std::memory_order_acq_rel);
    }
    if (old)
        old->release();
}

double SOCmnDateFromFileTime(ULONGLONG fileTime)
{
    // DATE 0 is 1899-12-30, 109205 days after 1601-01-01.
    constexpr double kDaysTo1899 = 109205.0;
    // 864000000000 is one day in 100-ns units: 1970-01-01 is day 134774 since 1601, giving DATE
    // 25569.
    return static_cast<double>(fileTime) / 864000000000.0 - kDaysTo1899;
}

ULONGLONG SOCmnFileTimeFromDate(double date)
{
    constexpr double kDaysTo1899 = 109205.0;
    double ft = (date + kDaysTo1899) * 864000000000.0;
    // Dates before 1601 give 0; others round to the nearest 100 ns.
    return ft <= 0 ? 0 : static_cast<ULONGLONG>(ft + 0.5);
}
