// Test helpers of the device-server suites: a back-end that counts its life-cycle calls, a
// recorder of the overview's state rows and a window that takes WM_DEVICE_NOTIFY.
#pragma once

#include "device/device_server.h"
#include "win/msgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace device_test {

// Counts Connect and Disconnect and checks that they alternate and come only with no client
// counted, as the client lock must guarantee.
class CCountingServer : public CDeviceServer
{
public:
    CCountingServer()
    {
        m_deviceId = DEVID_CODESYS;
        m_lowest = IoTriple{0, 0, 0};
        m_highest = IoTriple{255, 1023, 1023};
        m_start = IoTriple{10, 100, 200};
        m_count = IoTriple{8, 4, 2};
        SetState(DS_NOT_AVAILABLE);
    }

    LONG Connect() override
    {
        ++connects;
        if (GetClientCount() != 0 || connected.exchange(true))
            ++faults;
        return 1;
    }
    LONG Disconnect() override
    {
        ++disconnects;
        if (GetClientCount() != 0)
            ++faults;
        connected.store(false);
        return 1;
    }

    using CDeviceServer::StoreStateNoNotify;

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> faults{0};
    std::atomic<bool> connected{false};
};

// Takes the place of the overview page's rows while it is installed.
class CStateRows
{
public:
    struct Row
    {
        LONG deviceId;
        std::string driver;
        std::string state;
    };

    CStateRows()
    {
        s_current = this;
        m_previous = SetDeviceStateObserver(&CStateRows::Record);
    }
    ~CStateRows()
    {
        SetDeviceStateObserver(m_previous);
        s_current = nullptr;
    }

    std::vector<Row> Rows()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_rows;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_rows.size();
    }

private:
    static void Record(LONG deviceId, const char* driver, const char* state)
    {
        if (CStateRows* rows = s_current) {
            std::lock_guard<std::mutex> lock(rows->m_lock);
            rows->m_rows.push_back({deviceId, driver, state});
        }
    }

    static inline CStateRows* s_current = nullptr;
    DeviceStateObserver m_previous = nullptr;
    std::mutex m_lock; // guards m_rows
    std::vector<Row> m_rows;
};

// A page window: a live handle whose WM_DEVICE_NOTIFY messages the test takes from the queue.
class CNotifyWindow : public CMessageTarget
{
public:
    CNotifyWindow() : hwnd(RegisterWindowHandle(this)) {}
    ~CNotifyWindow() override { Close(); }

    void Close()
    {
        if (hwnd) {
            UnregisterWindowHandle(hwnd);
            hwnd = nullptr;
        }
    }
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }

    // Every WM_DEVICE_NOTIFY waiting for this window, in order.
    std::vector<MSG> Take()
    {
        std::vector<MSG> out;
        MSG m;
        while (hwnd && PeekMessage(&m, hwnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE))
            out.push_back(m);
        return out;
    }

    HWND hwnd;
};

}  // namespace device_test
