#include "kit/worker.h"

#include <algorithm>
#include <chrono>
#include <exception>

SOCmnWorker::SOCmnWorker(std::string name, Timer timer, DWORD idleCapMs)
    : m_name(std::move(name)), m_timer(std::move(timer)), m_idleCap(idleCapMs)
{
}

SOCmnWorker::~SOCmnWorker()
{
    stop(SOCMN_INFINITE_WAIT);
}

void SOCmnWorker::start()
{
    // The waker is registered outside m_lock: the clock calls wakers with its own lock held,
    // and a waker takes m_lock.
    SOCmnClock* clock = SOCmnGetClock();
    clock->addRef();
    DWORD waker = clock->addWaker([this] { wake(); });
    std::exception_ptr failed;
    {
        std::lock_guard lock(m_lock);
        if (!m_running) {
            m_clock = clock;
            m_wakerId = waker;
            m_running = true;
            m_stop = false;
            m_exited = false;
            m_idleValid = false;
            try {
                m_thread = std::thread([this] { run(); });
                m_threadId = m_thread.get_id();
                return;
            } catch (...) {
                // No thread to be had (the system's limit of threads or memory): not running,
                // so that stop() does not wait for a thread that never was.
                m_running = false;
                m_clock = nullptr;
                failed = std::current_exception();
            }
        }
    }
    clock->removeWaker(waker);
    clock->release();
    if (failed)
        std::rethrow_exception(failed);
}

bool SOCmnWorker::stop(DWORD timeoutMs)
{
    std::unique_lock lock(m_lock);
    if (!m_running)
        return true;
    m_stop = true;
    m_cond.notify_all();
    if (std::this_thread::get_id() == m_threadId)
        return false;
    bool ended = true;
    if (timeoutMs == SOCMN_INFINITE_WAIT)
        m_idleCond.wait(lock, [&] { return m_exited; });
    else
        ended = m_idleCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_exited; });
    std::thread t = std::move(m_thread);
    m_running = false;
    m_idleCond.notify_all(); // waitCurrentUnit gives up on a thread left behind
    SOCmnClock* clock = std::exchange(m_clock, nullptr);
    DWORD waker = m_wakerId;
    lock.unlock();
    clock->removeWaker(waker);
    if (ended)
        t.join();
    else
        t.detach(); // a thread stuck in a client callback is left behind
    clock->release();
    return ended;
}

void SOCmnWorker::post(std::function<void()> job)
{
    std::lock_guard lock(m_lock);
    m_jobs.push_back(std::move(job));
    m_idleValid = false;
    m_cond.notify_all();
}

void SOCmnWorker::wake()
{
    std::lock_guard lock(m_lock);
    m_woken = true;
    m_cond.notify_all();
}

bool SOCmnWorker::waitIdle(DWORD timeoutMs)
{
    std::unique_lock lock(m_lock);
    if (!m_running || !m_clock)
        return false;
    ULONGLONG now = m_clock->tickMs();
    m_woken = true;
    m_cond.notify_all();
    return m_idleCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_exited || (m_jobs.empty() && !m_busy && m_idleValid && m_idleAt >= now);
    });
}

void SOCmnWorker::waitCurrentUnit()
{
    std::unique_lock lock(m_lock);
    if (!m_running || !m_inUnit || std::this_thread::get_id() == m_threadId)
        return;
    unsigned long long unit = m_unitsDone;
    m_idleCond.wait(lock, [&] { return !m_running || m_exited || m_unitsDone != unit; });
}

bool SOCmnWorker::isWorkerThread() const
{
    std::lock_guard lock(m_lock);
    return std::this_thread::get_id() == m_threadId;
}

bool SOCmnWorker::isRunning() const
{
    std::lock_guard lock(m_lock);
    return m_running;
}

void SOCmnWorker::endUnit()
{
    m_inUnit = false;
    ++m_unitsDone;
    m_idleCond.notify_all();
}

void SOCmnWorker::run()
{
    std::unique_lock lock(m_lock);
    SOCmnClock* clock = m_clock;
    for (;;) {
        if (m_stop)
            break;
        m_busy = true;
        m_woken = false;
        while (!m_jobs.empty() && !m_stop) {
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_inUnit = true;
            lock.unlock();
            job();
            job = nullptr; // what the job held goes before the unit counts as ended
            lock.lock();
            endUnit();
        }
        if (m_stop)
            break;
        ULONGLONG now = clock->tickMs();
        ULONGLONG next = ~0ULL;
        if (m_timer) {
            m_inUnit = true;
            lock.unlock();
            next = m_timer(now);
            lock.lock();
            endUnit();
        }
        if (!m_jobs.empty() || m_stop)
            continue;
        ULONGLONG after = clock->tickMs();
        if (next <= after)
            continue;
        m_busy = false;
        m_idleAt = now;
        m_idleValid = true;
        m_idleCond.notify_all();
        if (m_woken)
            continue;
        // A manual clock wakes us through its waker; the system clock by the deadline.
        ULONGLONG waitMs = next == ~0ULL ? ~0ULL : next - after;
        if (clock->isManual())
            waitMs = ~0ULL;
        if (m_idleCap != SOCMN_INFINITE_WAIT)
            waitMs = std::min<ULONGLONG>(waitMs, m_idleCap);
        auto ready = [&] { return m_stop || m_woken || !m_jobs.empty(); };
        if (waitMs == ~0ULL) {
            m_cond.wait(lock, ready);
        } else if (!clock->isManual() && waitMs == next - after) {
            // Wake at the due tick itself, not up to a millisecond after it (a wait from a tick
            // read late in its millisecond), so that passes due together start together.
            m_cond.wait_until(lock, SOCmnClock::steadyTimeOfTick(next), ready);
        } else {
            m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
        }
    }
    m_busy = false;
    m_exited = true;
    m_idleCond.notify_all();
}
