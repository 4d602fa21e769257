// Kit-internal: a thread with a job queue and a timer function on the kit's clock. Used for
// the entry's main thread, the pool and the work thread of each server object.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/object.h"

class SOCmnWorker {
public:
    // timer(now) runs what is due at now and returns the next due tick (~0ULL: nothing).
    using Timer = std::function<ULONGLONG(ULONGLONG now)>;

    SOCmnWorker(std::string name, Timer timer, DWORD idleCapMs = SOCMN_INFINITE_WAIT);
    ~SOCmnWorker();
    SOCmnWorker(const SOCmnWorker&) = delete;
    SOCmnWorker& operator=(const SOCmnWorker&) = delete;

    static constexpr DWORD SOCMN_INFINITE_WAIT = 0xFFFFFFFF;

    void start();
    // Asks the thread to end and waits up to timeoutMs for it. TRUE when it ended. Called
    // from the worker itself it only asks.
    bool stop(DWORD timeoutMs);
    void post(std::function<void()> job);
    void wake();
    // Waits (real time) until the queue is empty and a pass at or after the clock's current
    // time found nothing left to do. FALSE on timeout or when not running.
    bool waitIdle(DWORD timeoutMs);
    // Called from another thread while a job or timer pass runs: waits until that one has
    // ended and dropped what it held. Returns at once on the worker itself or when idle.
    void waitCurrentUnit();
    [[nodiscard]] bool isWorkerThread() const;
    [[nodiscard]] bool isRunning() const;

private:
    void run();
    void endUnit(); // with m_lock held

    std::string m_name;
    Timer m_timer;
    DWORD m_idleCap;
    // Guards every field below.
    mutable std::mutex m_lock;
    std::condition_variable m_cond;     // wakes the thread
    std::condition_variable m_idleCond; // wakes waitIdle
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
    bool m_stop = false;
    bool m_exited = false;
    bool m_woken = false;
    bool m_busy = false;
    bool m_inUnit = false;        // a job or a timer pass is running
    unsigned long long m_unitsDone = 0;
    ULONGLONG m_idleAt = 0; // clock tick of the last pass that ended idle
    bool m_idleValid = false;
    std::thread m_thread;
    std::thread::id m_threadId;
    DWORD m_wakerId = 0;
    SOCmnClock* m_clock = nullptr; // with a reference while running
};
