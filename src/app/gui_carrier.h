// CGuiCarrier: carries user-interface work caused on client and kit threads to the GUI
// thread, where every window lives.
//
// Work is queued in the carrier and a wake-up message is posted to the carrier's own window
// handle, so it runs wherever the GUI thread dispatches messages: the main loop, message
// boxes, modal dialogs and WaitPumping.
#pragma once

#include "win/msgqueue.h"
#include "win/types.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class CGuiCarrier : public CMessageTarget
{
public:
    // GUI thread.
    CGuiCarrier();
    // GUI thread. Work still waiting is dropped and callers waiting for it are released.
    ~CGuiCarrier() override;
    CGuiCarrier(const CGuiCarrier&) = delete;
    CGuiCarrier& operator=(const CGuiCarrier&) = delete;

    // On the GUI thread the work runs at once; on any other thread it is queued for the GUI
    // thread and the caller goes on. For updates that need no answer.
    void Post(std::function<void()> work);

    // On the GUI thread the work runs at once; on any other thread it is queued and the caller
    // waits until the GUI thread has run it (a message box the caller must wait for). FALSE
    // when the work was dropped because the carrier went away first or the GUI thread stopped
    // serving (EndGuiService) before it ran the work; from then on the caller does not wait at
    // all. Never call it with a lock held that the GUI thread may need.
    BOOL Call(std::function<void()> work);

    // Runs the work waiting now. GUI thread.
    void RunWaiting();

    // Number of jobs waiting for the GUI thread.
    [[nodiscard]] size_t WaitingCount() const;

    [[nodiscard]] HWND GetSafeHwnd() const { return m_hWnd; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // One piece of work. A caller that waits holds its own reference and waits on the job's
    // own lock, so it never touches the carrier after the carrier has gone.
    struct Job
    {
        std::function<void()> work;
        bool wait = false;
        std::mutex lock;               // guards done and ran
        std::condition_variable cond;  // done was set
        bool done = false;             // run or dropped
        bool ran = false;

        void Finish(bool hasRun);
    };

    void Enqueue(const std::shared_ptr<Job>& job);
    // Drops the work of every waiting caller and lets the callers go (the GUI thread stopped
    // serving). Work that needs no answer stays queued.
    void ReleaseWaitingCallers();

    HWND m_hWnd = nullptr;
    // Guards m_jobs and m_closed.
    mutable std::mutex m_lock;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_closed = false;
    UINT_PTR m_serviceEndCookie = 0;
};

// The message that wakes the carrier; private to it.
inline constexpr UINT WM_GUI_CARRIER_RUN = WM_APP + 0x101;
