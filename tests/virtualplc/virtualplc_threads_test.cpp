// The Virtual Controller under client and library threads: client counts that stay in step with
// the coupled devices while the GUI thread re-couples, items and mirrored values while the
// cycle exchanges, and a version-mode box shown on the GUI thread while the client waits.
#include "app/message_pump.h"
#include "app/server_manager.h"
#include "vplc_test_util.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include "resource.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace vplc_test;

namespace {

// Connect and Disconnect must alternate and come only with no client counted.
class CCheckedDevice : public CRecordingDevice
{
public:
    using CRecordingDevice::CRecordingDevice;

    LONG Connect() override
    {
        if (GetClientCount() != 0 || m_connected.exchange(true))
            ++faults;
        return 1;
    }
    LONG Disconnect() override
    {
        if (GetClientCount() != 0)
            ++faults;
        m_connected.store(false);
        return 1;
    }

    std::atomic<int> faults{0};

private:
    std::atomic<bool> m_connected{false};
};

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        PumpMessages(50);
        std::this_thread::yield();
    }
    return true;
}

TEST(VirtualPLCThreads, ClientCountsStayInStepWithTheDevicesWhileTheChoiceChanges)
{
    CCheckedDevice duvalink(DEVID_DUVALINK, "D", nullptr);
    CCheckedDevice plcsim(DEVID_PLCSIM, "S", nullptr);
    CCheckedDevice codesys(DEVID_CODESYS, "C", nullptr);
    CVirtualPLCServer vplc;
    vplc.SetCouplingDevices(&duvalink, &plcsim, &codesys);
    vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)vplc.Init();

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                (void)vplc.AddClient("VirtualPLC.EB1", 1);
                (void)vplc.AddClient("VirtualPLC.EB2", 1);
                (void)vplc.RemoveClient("", 1);
                (void)vplc.RemoveClient("", 1);
            }
        });
    }
    // The GUI thread switches between the choices while the clients come and go.
    const std::pair<LONG, LONG> choices[] = {{PROCESS_DUVALINK, CONTROLLER_CODESYS},
                                             {PROCESS_SIMULATION, CONTROLLER_PLCSIM},
                                             {PROCESS_DUVALINK, CONTROLLER_PLCSIM},
                                             {PROCESS_TAVROLEX, CONTROLLER_TAVROLEX}};
    std::thread gui([&] {
        int k = 0;
        while (!stop.load()) {
            const auto& [p, c] = choices[k++ % 4];
            vplc.SetDataFlow(p, c, FALSE);
            (void)vplc.Cycle();
        }
    });
    for (std::thread& t : clients)
        t.join();
    stop.store(true);
    gui.join();

    // Only the self-coupling's client may be left, and each device holds what it is coupled for.
    const LONG own = vplc.GetClientCount();
    EXPECT_EQ(own, vplc.IsSelfCoupled());
    auto expected = [&](const CDeviceServer* device) {
        LONG n = 0;
        if (vplc.GetProcessDevice() == device)
            n += own;
        if (vplc.GetControllerDevice() == device)
            n += own;
        return n;
    };
    EXPECT_EQ(duvalink.GetClientCount(), expected(&duvalink));
    EXPECT_EQ(plcsim.GetClientCount(), expected(&plcsim));
    EXPECT_EQ(codesys.GetClientCount(), expected(&codesys));
    EXPECT_EQ(duvalink.faults.load() + plcsim.faults.load() + codesys.faults.load(), 0);
}

TEST(VirtualPLCThreads, ItemsAndMirroredValuesWhileTheCycleExchanges)
{
    auto log = std::shared_ptr<CCallLog>();
    CRecordingDevice duvalink(DEVID_DUVALINK, "D", log);
    CRecordingDevice plcsim(DEVID_PLCSIM, "S", log);
    CVirtualPLCServer vplc;
    vplc.SetCouplingDevices(&duvalink, nullptr, &plcsim);
    vplc.SetRanges(IoTriple{0, 0, 0}, IoTriple{16, 16, 16});
    vplc.LoadDataFlow(PROCESS_SIMULATION, CONTROLLER_CODESYS);
    (void)vplc.Init();
    (void)vplc.AddClient("VirtualPLC.EB1", 1);

    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        while (!stop.load())
            (void)vplc.Cycle();
    });
    std::thread mirror([&] {
        for (int i = 0; i < 2000; ++i)
            vplc.MirrorValue(static_cast<IoArea>(i % 4), i % 16, static_cast<DWORD>(i));
    });
    std::vector<std::thread> items;
    for (int t = 0; t < 3; ++t) {
        items.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string byte = "EB" + std::to_string(i % 16);
                Variant value;
                const OpcQuality q = vplc.ReadItem("", byte.c_str(), &value);
                EXPECT_TRUE(q == OPCQ_GOOD) << q;
                (void)vplc.WriteItem("", ("AB" + std::to_string(i % 16) + "Bit0" + std::to_string(t)).c_str(),
                                     Variant(i % 2 == 0));
                (void)vplc.WriteItem("", "ANIN3", Variant(std::int16_t{static_cast<std::int16_t>(-i)}));
            }
        });
    }
    for (std::thread& t : items)
        t.join();
    mirror.join();
    stop.store(true);
    cycle.join();
    // Under load the cycle thread may not have had its turns yet: a few more cycles must
    // finish the connection whatever the other threads did.
    for (int i = 0; i < 5 && vplc.GetState() != DS_CONNECTED; ++i)
        (void)vplc.Cycle();
    EXPECT_EQ(vplc.GetState(), DS_CONNECTED);
}

TEST(VirtualPLCThreads, VersionModeBoxOfAClientThreadIsShownOnTheGuiThreadWhileTheClientWaits)
{
    CMessageBoxRecorder boxes;
    CreateServerManager();
    CServerManager* manager = GetServerManager();
    ASSERT_NE(manager, nullptr);
    std::atomic<bool> done{false};
    std::thread client([&] {
        (void)manager->ChangeServerCounter(TRUE, 1);
        // The box has been answered by the time the connection goes on.
        EXPECT_EQ(boxes.Count(), 1u);
        done.store(true);
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    client.join();
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_TRUE(boxes.Records()[0].guiThread);
    EXPECT_EQ(boxes.Records()[0].text, LoadStringText(IDS_MODE4_SET));
    EXPECT_EQ(manager->m_virtualPLC.GetActMode(), 1);
    DestroyServerManager();
}

TEST(VirtualPLCThreads, ClientsOfBothInstancesAtOnceEndLockedOrInOneMode)
{
    CMessageBoxRecorder boxes;
    CreateServerManager();
    CServerManager* manager = GetServerManager();
    std::atomic<int> finished{0};
    std::thread v4([&] {
        (void)manager->ChangeServerCounter(TRUE, 1);
        ++finished;
    });
    std::thread v5([&] {
        (void)manager->ChangeServerCounter(TRUE, 0);
        ++finished;
    });
    EXPECT_TRUE(PumpUntil([&] { return finished.load() == 2; }));
    v4.join();
    v5.join();
    // Whichever came second found the other's client and locked.
    CVirtualPLCServer& vplc = manager->m_virtualPLC;
    IoTriple starts, counts;
    vplc.GetRanges(starts, counts);
    EXPECT_EQ(starts[IOGROUP_DIGITAL], vplc.GetActMode());
    if (vplc.GetState() != DS_LOCKED)
        ADD_FAILURE() << "two instances connected without the lock";
    DestroyServerManager();
}

}  // namespace
