// Test helpers of the Virtual Controller suites: a coupled device that records every call the
// Virtual Controller makes on it, and a Virtual Controller that shows its raw image.
#pragma once

#include "device/device_server.h"
#include "virtualplc/virtualplc_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vplc_test {

// One list of calls shared by several devices, so that the order across devices shows.
class CCallLog
{
public:
    void Add(std::string call)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.clear();
    }

private:
    mutable std::mutex m_lock; // guards m_calls
    std::vector<std::string> m_calls;
};

template <class... Args>
std::string Format(const char* format, Args... args)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// A coupled device with its own windows ("counts" from index 0). Reads answer 0x08 unless it is
// Connected and 0x04 at or beyond its window, without filling the value; writes outside that
// are ignored. Every call is logged as "<name> <call>": "P RD1 3" (ReadDigital area 1 index 3),
// "C WD0 2=90" (WriteDigital area 0 index 2 value 90), "RA", "WA", "Add VIRTUALPLC 2",
// "Remove VIRTUALPLC 1", "Connect", "Disconnect".
class CRecordingDevice : public CDeviceServer
{
public:
    CRecordingDevice(LONG deviceId, std::string name, std::shared_ptr<CCallLog> log)
        : m_name(std::move(name)), m_log(std::move(log))
    {
        m_deviceId = deviceId;
        m_lowest = IoTriple{0, 0, 0};
        m_highest = IoTriple{255, 63, 63};
        m_start = IoTriple{0, 0, 0};
        m_count = IoTriple{256, 64, 64};
        StoreStateNoNotify(DS_CONNECTED);
    }

    // The device's state without notification.
    void Put(DeviceState state) { StoreStateNoNotify(state); }
    // The number of elements the device has in each group.
    void Window(LONG digital, LONG analogIn, LONG analogOut) { m_count = IoTriple{digital, analogIn, analogOut}; }

    LONG AddClient(const char* name, LONG n) override
    {
        Log(Format("Add %s %d", name, static_cast<int>(n)));
        return CDeviceServer::AddClient(name, n);
    }
    LONG RemoveClient(const char* name, LONG n) override
    {
        Log(Format("Remove %s %d", name, static_cast<int>(n)));
        return CDeviceServer::RemoveClient(name, n);
    }
    LONG Connect() override
    {
        Log("Connect");
        return 1;
    }
    LONG Disconnect() override
    {
        Log("Disconnect");
        return 1;
    }

    OpcQuality ReadDigital(IoArea area, LONG index, BYTE* value) override
    {
        std::lock_guard<std::mutex> guard(m_ioLock);
        Log(Format("RD%d %d", static_cast<int>(area), static_cast<int>(index)));
        const OpcQuality q = Check(IOGROUP_DIGITAL, index);
        if (q == OPCQ_GOOD)
            *value = digital[area == IOAREA_OUTPUT ? 1 : 0][index];
        return q;
    }
    void WriteDigital(IoArea area, LONG index, BYTE value) override
    {
        std::lock_guard<std::mutex> guard(m_ioLock);
        Log(Format("WD%d %d=%d", static_cast<int>(area), static_cast<int>(index), static_cast<int>(value)));
        if (Check(IOGROUP_DIGITAL, index) == OPCQ_GOOD)
            written[area == IOAREA_OUTPUT ? 1 : 0][index] = value;
    }
    OpcQuality ReadAnalog(IoArea area, LONG index, DWORD* value) override
    {
        std::lock_guard<std::mutex> guard(m_ioLock);
        Log(Format("RA%d %d", static_cast<int>(area), static_cast<int>(index)));
        const int group = area == IOAREA_ANALOG_IN ? IOGROUP_ANALOG_IN : IOGROUP_ANALOG_OUT;
        const OpcQuality q = Check(group, index);
        if (q == OPCQ_GOOD)
            *value = analog[group - 1][index];
        return q;
    }
    void WriteAnalog(IoArea area, LONG index, DWORD value) override
    {
        std::lock_guard<std::mutex> guard(m_ioLock);
        Log(Format("WA%d %d=%ld", static_cast<int>(area), static_cast<int>(index), static_cast<long>(static_cast<LONG>(value))));
        const int group = area == IOAREA_ANALOG_IN ? IOGROUP_ANALOG_IN : IOGROUP_ANALOG_OUT;
        if (Check(group, index) == OPCQ_GOOD)
            writtenAnalog[group - 1][index] = value;
    }

    // What the device answers: digital[0] its area-0 bytes, digital[1] its area-1 bytes;
    // analog[0] for area 2, analog[1] for area 3.
    BYTE digital[2][256]{};
    DWORD analog[2][64]{};
    // What was written to it, by the same areas.
    BYTE written[2][256]{};
    DWORD writtenAnalog[2][64]{};

private:
    OpcQuality Check(int group, LONG index) const
    {
        if (GetState() != DS_CONNECTED)
            return OPCQ_NOT_CONNECTED;
        if (index < 0 || index >= m_count[group])
            return OPCQ_CONFIG_ERROR;
        return OPCQ_GOOD;
    }
    void Log(const std::string& call)
    {
        if (m_log)
            m_log->Add(m_name + " " + call);
    }

    std::mutex m_ioLock; // guards the arrays while the Virtual Controller's threads reach them
    std::string m_name;
    std::shared_ptr<CCallLog> m_log;
};

// The Virtual Controller with its raw image and state in reach.
class CTestVirtualPLC : public CVirtualPLCServer
{
public:
    using CDeviceServer::StoreStateNoNotify;
    BYTE RawInput(int i) const { return m_inputs[i].load(); }
    BYTE RawOutput(int i) const { return m_outputs[i].load(); }
    DWORD RawAnalogIn(int i) const { return m_analogIn[i].load(); }
    DWORD RawAnalogOut(int i) const { return m_analogOut[i].load(); }
    void PutRaw(int i, BYTE input, BYTE output, DWORD analogIn, DWORD analogOut)
    {
        m_inputs[i].store(input);
        m_outputs[i].store(output);
        m_analogIn[i].store(analogIn);
        m_analogOut[i].store(analogOut);
    }
    void Windows(const IoTriple& starts, const IoTriple& counts) { StoreWindows(starts, counts); }
    [[nodiscard]] IoTriple Lowest() const { return m_lowest.Load(); }
};

}  // namespace vplc_test
