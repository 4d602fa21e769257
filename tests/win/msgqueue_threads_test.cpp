// The message queue under posting threads: nothing lost, every sender's order kept, posts to a
// window that goes away fail cleanly.
#include "msgqueue_test_util.h"

#include <QEventLoop>
#include <QTimer>

#include <array>
#include <atomic>
#include <string>
#include <thread>

using namespace msgqueue_test;

namespace {

// Sets posting threads against one GUI thread that dispatches, and counts what arrives. In the
// first test the handler runs during dispatch on the GUI thread, so its counters are plain ints,
// while counters raised by the senders are atomic. Threads are joined before the locals they
// captured go out of scope. The other tests end a window amid the posts, call GUI-thread functions
// from elsewhere and quit from another thread.
constexpr int kSenders = 8;
constexpr int kPerSender = 10000;

enum class Drain { QtLoop, PumpingWait };

class ManySenders : public QueueTest, public ::testing::WithParamInterface<Drain>
{
};

TEST_P(ManySenders, LoseNothingAndKeepEachSendersOrder)
{
    CRecorder r;
    std::array<int, kSenders> next{};
    int total = 0;
    int outOfOrder = 0;
    int offThread = 0;
    QEventLoop loop;
    r.onMessage = [&](UINT, WPARAM sender, LPARAM seq) {
        if (!IsGuiThread())
            ++offThread;
        // The range test comes first so that a bad sender never indexes next. The number due moves
        // on even after a mismatch: if 5 is lost, 6 meets 5, 7 meets 6, and each later message of
        // that sender counts as out of order.
        if (sender >= kSenders || seq != next[sender]++)
            ++outOfOrder;
        if (++total == kSenders * kPerSender)
            loop.quit();
    };

    std::atomic<int> failedPosts{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                if (!PostMessage(r.hwnd, WM_USER + 5, static_cast<WPARAM>(s), i))
                    ++failedPosts;
        });
    }

    if (GetParam() == Drain::QtLoop) {
        // The timeout ends the loop with 1 and the last message ends it with 0, so the result
        // tells them apart.
        QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
        // EXPECT rather than ASSERT: an early return here would destroy threads not yet joined,
        // which ends the process.
        EXPECT_EQ(loop.exec(), 0);
    } else {
        EXPECT_TRUE(PumpUntil([&] { return total == kSenders * kPerSender; },
                              std::chrono::seconds(60)));
    }
    for (auto& t : senders)
        t.join();

    EXPECT_EQ(failedPosts.load(), 0);
    EXPECT_EQ(total, kSenders * kPerSender);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(offThread, 0);
    for (int s = 0; s < kSenders; ++s)
        EXPECT_EQ(next[s], kPerSender) << "sender " << s;
}

INSTANTIATE_TEST_SUITE_P(Queue, ManySenders, ::testing::Values(Drain::QtLoop, Drain::PumpingWait),
                         [](const ::testing::TestParamInfo<Drain>& info) {
                             return std::string(info.param == Drain::QtLoop ? "QtLoop" : "PumpingWait");
                         });

using Senders = QueueTest;

// Senders keep posting while the window goes away: each post either arrives before the
// window goes or fails; none arrives afterwards.
TEST_F(Senders, PostsRacingTheWindowsEndFailCleanly)
{
    auto r = std::make_unique<CRecorder>();
    const HWND h = r->hwnd;
    std::atomic<int> arrived{0};
    std::array<std::atomic<int>, 4> accepted{};
    r->onMessage = [&](UINT, WPARAM, LPARAM) { ++arrived; };

    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            // The first refused post ends a sender, so the senders stop only once the window has
            // gone.
            while (PostMessage(h, WM_USER, static_cast<WPARAM>(s), 0))
                ++accepted[s];
        });
    }
    EXPECT_TRUE(PumpUntil([&] { return arrived.load() >= 2000; }, std::chrono::seconds(30)));
    r.reset();
    const int arrivedAtEnd = arrived.load();
    for (auto& t : senders)
        t.join();

    EXPECT_FALSE(IsWindow(h));
    // Whatever was still waiting for it is gone.
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, h, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_FALSE(PumpFor(20));
    EXPECT_EQ(arrived.load(), arrivedAtEnd);
    int acceptedTotal = 0;
    for (auto& a : accepted)
        acceptedTotal += a.load();
    // Posts accepted but still waiting at the window's end are dropped: 2600 accepted with 2000
    // arrived is fine, fewer accepted than arrived is not.
    EXPECT_GE(acceptedTotal, arrivedAtEnd);
}

TEST_F(Senders, TimersAndSendBelongToTheGuiThread)
{
    // Both start at 1 so that the zeros checked below must come from the calls.
    UINT_PTR id = 1;
    LRESULT sent = 1;
    CRecorder r;
    std::thread other([&] {
        EXPECT_FALSE(IsGuiThread());
        id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {});
        sent = SendMessage(r.hwnd, WM_USER, 0, 0);
        MSG m;
        EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_TRUE(IsWindow(r.hwnd));
        EXPECT_TRUE(PostMessage(r.hwnd, WM_USER + 1, 0, 0));
    });
    other.join();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(r.got.empty());
    // The other thread's post waits until this thread pumps; being first in got, it also shows
    // that the sent message left no trace.
    EXPECT_TRUE(PumpUntil([&] { return !r.got.empty(); }));
    EXPECT_EQ(r.got[0].message, WM_USER + 1);
}

TEST_F(Senders, QuitFromAnotherThreadEndsTheWait)
{
    CManualTickSource tick(0, 0); // time stands still: only WM_QUIT can end the wait
    SetTickSource(&tick);
    std::thread other([] { PostQuitMessage(3); });
    EXPECT_TRUE(PumpFor(1));
    other.join();
}

} // namespace
