#include "app/gui_carrier.h"

void CGuiCarrier::Job::Finish(bool hasRun)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        ran = hasRun;
    }
    cond.notify_all();
}

CGuiCarrier::CGuiCarrier()
{
    m_hWnd = RegisterWindowHandle(this);
    m_serviceEndCookie = AddGuiServiceEndHandler([this] { ReleaseWaitingCallers(); });
}

CGuiCarrier::~CGuiCarrier()
{
    RemoveGuiServiceEndHandler(m_serviceEndCookie);
    UnregisterWindowHandle(m_hWnd);
    std::deque<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        dropped.swap(m_jobs);
    }
    for (auto& job : dropped)
        job->Finish(false);
}

void CGuiCarrier::ReleaseWaitingCallers()
{
    std::deque<std::shared_ptr<Job>> released;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::erase_if(m_jobs, [&](const std::shared_ptr<Job>& job) {
            if (!job->wait)
                return false;
            released.push_back(job);
            return true;
        });
    }
    for (auto& job : released)
        job->Finish(false);
}

void CGuiCarrier::Enqueue(const std::shared_ptr<Job>& job)
{
    bool wake = false;
    bool closed = false;
    HWND hWnd = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Read under the lock the end handler takes: a waiting job is either refused here or
        // released by the handler.
        closed = m_closed || (job->wait && IsGuiServiceEnded());
        if (!closed) {
            wake = m_jobs.empty();
            m_jobs.push_back(job);
        }
        // Once the job is queued the carrier may go (its end releases the job): nothing of it
        // is touched after the lock. A message to a window gone meanwhile is dropped.
        hWnd = m_hWnd;
    }
    if (closed) {
        job->Finish(false);
        return;
    }
    // One wake-up per batch: the drain takes everything that waits.
    if (wake)
        (void)PostMessage(hWnd, WM_GUI_CARRIER_RUN, 0, 0);
}

void CGuiCarrier::Post(std::function<void()> work)
{
    if (IsGuiThread()) {
        work();
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    Enqueue(job);
}

BOOL CGuiCarrier::Call(std::function<void()> work)
{
    if (IsGuiThread()) {
        work();
        return TRUE;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->wait = true;
    Enqueue(job);
    std::unique_lock<std::mutex> lock(job->lock);
    job->cond.wait(lock, [&] { return job->done; });
    return job->ran ? TRUE : FALSE;
}

void CGuiCarrier::RunWaiting()
{
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs) {
        job->work();
        if (job->wait)
            job->Finish(true);
    }
}

size_t CGuiCarrier::WaitingCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs.size();
}

LRESULT CGuiCarrier::WindowProc(UINT message, WPARAM, LPARAM)
{
    if (message == WM_GUI_CARRIER_RUN)
        RunWaiting();
    return 0;
}
