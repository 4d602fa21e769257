// Helpers of the message-queue suites: a recording window, a pumping wait of the tests' own
// and a clean queue between tests.
#pragma once

#include "win/msgqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace msgqueue_test {

// A window that records every message it gets.
class CRecorder : public CMessageTarget
{
public:
    CRecorder() : hwnd(RegisterWindowHandle(this)) {}
    ~CRecorder() override { UnregisterWindowHandle(hwnd); }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        got.push_back(MSG{hwnd, message, wParam, lParam, 0});
        if (onMessage)
            onMessage(message, wParam, lParam);
        return static_cast<LRESULT>(message) + 1;
    }

    HWND hwnd;
    std::vector<MSG> got;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;
};

// Removes and dispatches messages until the tick says ms have passed or WM_QUIT is taken;
// true when WM_QUIT ended it.
inline bool PumpFor(DWORD ms)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG m;
        if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
            continue;
        if (m.message == WM_QUIT)
            return true;
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    return false;
}

// Pumps until done() holds or the real-time limit passes; true when done() held.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG m;
        if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE) && m.message != WM_QUIT)
            DispatchMessage(&m);
    }
    return true;
}

// Leaves the process-wide queue as a test found it: nothing waiting, system clock, no hook.
inline void ClearQueue()
{
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
    }
    SetTickSource(nullptr);
    SetPreDispatchHook(nullptr);
}

class QueueTest : public ::testing::Test
{
protected:
    void SetUp() override { ClearQueue(); }
    void TearDown() override { ClearQueue(); }
};

} // namespace msgqueue_test
