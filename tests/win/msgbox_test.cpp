// Message boxes: the recorder hook, default answers, AfxMessageBox's caption and icon, boxes
// from other threads, and a real box that keeps the GUI thread's queue running.
#include "win/msgbox.h"
#include "win/msgqueue.h"

#include "resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Makes a handle value from a plain number. No window is registered under it, so it serves only
// for comparing what a record or a context function hands back.
HWND FakeHandle(std::uintptr_t n) { return reinterpret_cast<HWND>(n); }

// One button set with its flags and the answer expected. An answer of 0 stands for a type that
// names no button set.
struct DefaultCase
{
    const char* name;
    UINT type;
    int answer;
};

class DefaultAnswer : public ::testing::TestWithParam<DefaultCase>
{
};

TEST_P(DefaultAnswer, IsTheDefaultButtonOfTheSet)
{
    const DefaultCase& c = GetParam();
    EXPECT_EQ(MessageBoxDefaultAnswer(c.type), c.answer);
    // A recorder without an answer of its own takes the default button too.
    CMessageBoxRecorder recorder;
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", c.type), c.answer);
    // A type without a button set fails with 0 before anything is recorded, so the recorder stays
    // empty for it. Every other row leaves exactly one record.
    EXPECT_EQ(recorder.Count(), c.answer == 0 ? 0u : 1u);
}

// MB_DEFBUTTON2 and MB_DEFBUTTON3 pick by position in the set: the third button of Yes, No, Cancel
// gives IDCANCEL. MB_OK has a single button, so asking for its third falls back to the first.
// Button set 7 lies just past MB_CANCELTRYCONTINUE, which is 6.
const DefaultCase kDefaultCases[] = {
    {"ok", MB_OK, IDOK},
    {"ok_cancel", MB_OKCANCEL, IDOK},
    {"ok_cancel_second", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
    {"yes_no", MB_YESNO | MB_ICONQUESTION, IDYES},
    {"yes_no_second", MB_YESNO | MB_DEFBUTTON2, IDNO},
    {"yes_no_cancel_third", MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
    {"abort_retry_ignore_second", MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
    {"retry_cancel", MB_RETRYCANCEL, IDRETRY},
    {"cancel_try_continue_third", MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
    {"beyond_the_buttons_is_the_first", MB_OK | MB_DEFBUTTON3, IDOK},
    {"flags_do_not_matter", MB_OKCANCEL | MB_ICONSTOP | MB_TOPMOST | MB_SETFOREGROUND | MB_DEFBUTTON2, IDCANCEL},
    {"no_such_button_set", 7, 0},
};

INSTANTIATE_TEST_SUITE_P(MessageBox, DefaultAnswer, ::testing::ValuesIn(kDefaultCases),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.name); });

TEST(MessageBoxRecorder, RecordsEveryBoxAndAnswersAsTold)
{
    CMessageBoxRecorder recorder(IDNO);
    EXPECT_EQ(MessageBox(FakeHandle(0x10), "Really?", "Bexor", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(MessageBox(nullptr, nullptr, nullptr, MB_OK), IDNO); // told answers are not checked
    // An answer of 0 puts the recorder back to default buttons, so the next box takes its second
    // button, IDCANCEL, and no longer the IDNO given above.
    recorder.SetAnswer(0);
    EXPECT_EQ(MessageBox(nullptr, std::string("x"), std::string("y"), MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);

    auto records = recorder.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].owner, FakeHandle(0x10));
    EXPECT_EQ(records[0].text, "Really?");
    EXPECT_EQ(records[0].caption, "Bexor");
    EXPECT_EQ(records[0].type, MB_YESNO | MB_ICONQUESTION);
    // The test body runs on the GUI thread, so the record carries this thread's id and has
    // guiThread set.
    EXPECT_EQ(records[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(records[0].guiThread);
    EXPECT_EQ(records[0].answer, IDNO);
    // Null texts are "" and the caption "Error", as on Windows.
    EXPECT_EQ(records[1].text, "");
    EXPECT_EQ(records[1].caption, "Error");
    EXPECT_EQ(records[2].answer, IDCANCEL);

    recorder.Clear();
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(MessageBoxRecorder, AnswerFunctionSeesTheBox)
{
    CMessageBoxRecorder recorder;
    // The function gets the record with its text already filled in, so one recorder can answer
    // each box differently.
    recorder.SetAnswerFunction([](const MessageBoxRecord& r) { return r.text == "cancel me" ? IDCANCEL : IDOK; });
    EXPECT_EQ(MessageBox(nullptr, "cancel me", "c", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBox(nullptr, "keep me", "c", MB_OKCANCEL), IDOK);
}

TEST(MessageBoxRecorder, NewestRecorderTakesTheBoxes)
{
    // Recorders nest: the one constructed last takes the boxes until it is destroyed, then the one
    // before it takes over again. The outer count of 1 at the end shows that box "a" never reached
    // it.
    CMessageBoxRecorder outer(IDOK);
    {
        CMessageBoxRecorder inner(IDCANCEL);
        EXPECT_EQ(MessageBox(nullptr, "a", "c", MB_OKCANCEL), IDCANCEL);
        EXPECT_EQ(inner.Count(), 1u);
    }
    EXPECT_EQ(MessageBox(nullptr, "b", "c", MB_OKCANCEL), IDOK);
    EXPECT_EQ(outer.Count(), 1u);
}

TEST(MessageBoxRecorder, BoxesFromOtherThreadsNameTheirThread)
{
    CMessageBoxRecorder recorder(IDYES);
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ids;
    for (int i = 0; i < 4; ++i) {
        // The workers share only the atomic counter and the recorder. The two vectors are touched
        // by this thread alone and need no lock, although the lambda captures by reference.
        threads.emplace_back([&] {
            if (MessageBox(nullptr, "from a worker", "c", MB_YESNO) == IDYES) {
                ++answers;
            }
        });
        ids.push_back(threads.back().get_id());
    }
    // A box is counted inside MessageBox, before its worker has added to answers. The counter is
    // therefore read only after the joins, not as soon as four boxes are seen.
    EXPECT_TRUE(recorder.WaitForCount(4, 10s));
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(answers.load(), 4);
    for (const auto& r : recorder.Records()) {
        EXPECT_FALSE(r.guiThread);
        // Each record must name one of the four started threads, so a box answered on some other
        // thread would fail here.
        EXPECT_NE(std::find(ids.begin(), ids.end(), r.thread), ids.end());
    }
}

// The recorder is a member, so it is in place before each test body runs and no box is really
// shown. TearDown takes the context functions away again, or the caption and owner set by one test
// would show up in the next.
class AfxBox : public ::testing::Test
{
protected:
    void TearDown() override { SetAfxMessageBoxContext(nullptr, nullptr); }
    CMessageBoxRecorder recorder;
};

TEST_F(AfxBox, TakesTheTextByIdAndTheApplicationTitle)
{
    EXPECT_EQ(AfxMessageBox(IDS_CLIENTS_STILL_CONNECTED, MB_OK | MB_ICONEXCLAMATION), IDOK);
    auto r = recorder.Records().at(0);
    // The text is the raw string resource: its %u is still there, since AfxMessageBox formats
    // nothing. The 26 characters compared end inside a word.
    EXPECT_EQ(r.text.substr(0, 26), "%u application(s) are conn");
    EXPECT_EQ(r.caption, "Marlo Sorvanic Bexor");
    EXPECT_EQ(r.owner, nullptr);
    EXPECT_EQ(r.type, MB_OK | MB_ICONEXCLAMATION);

    // An id without a text shows an empty box.
    AfxMessageBox(1u);
    EXPECT_EQ(recorder.Records().at(1).text, "");
}

// Without an icon in the type, OK and OK/Cancel get the exclamation mark, and Yes/No with or
// without Cancel gets the question mark. Retry/Cancel gets none, and an icon the caller gives is
// kept as it is.
TEST_F(AfxBox, AddsTheFrameworksIconWhenNoneIsGiven)
{
    AfxMessageBox("a", MB_OK);
    AfxMessageBox("b", MB_OKCANCEL);
    AfxMessageBox("c", MB_YESNO);
    AfxMessageBox("d", MB_YESNOCANCEL);
    AfxMessageBox("e", MB_RETRYCANCEL);
    AfxMessageBox("f", MB_OK | MB_ICONINFORMATION);
    auto r = recorder.Records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].type, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(r[1].type, MB_OKCANCEL | MB_ICONEXCLAMATION);
    EXPECT_EQ(r[2].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(r[3].type, MB_YESNOCANCEL | MB_ICONQUESTION);
    EXPECT_EQ(r[4].type, MB_RETRYCANCEL);
    EXPECT_EQ(r[5].type, MB_OK | MB_ICONINFORMATION);
}

TEST_F(AfxBox, TheFrameworkNamesCaptionAndOwner)
{
    // The first function supplies the caption and the second the owner window. Without them the
    // caption is the application title and the owner null, as the test by id shows.
    SetAfxMessageBoxContext([] { return std::string("My App"); }, [] { return FakeHandle(0x20); });
    AfxMessageBox(std::string("hello"));
    auto r = recorder.Records().at(0);
    EXPECT_EQ(r.caption, "My App");
    EXPECT_EQ(r.owner, FakeHandle(0x20));
}

TEST(MessageBoxOffscreen, AnswersTheDefaultAtOnceAndWritesToStderr)
{
    // Everything below depends on this platform, where a box is answered without being shown. On a
    // real display it could open and wait for a click, so the test stops here instead.
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("offscreen"));
    ::testing::internal::CaptureStderr();
    // No recorder is installed and showing is not switched on, so the second button of Yes/No is
    // the answer and the box goes to stderr.
    int answer = MessageBox(nullptr, "Nobody is there", "Bexor", MB_YESNO | MB_DEFBUTTON2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDNO);
    EXPECT_NE(err.find("Bexor"), std::string::npos);
    EXPECT_NE(err.find("Nobody is there"), std::string::npos);
}

// ---- real boxes (shown on the offscreen platform on purpose) -----------------------------------

// A window handle that counts its messages.
class CCounter : public CMessageTarget
{
public:
    // The handle is registered for this very address and given back in the destructor. The object
    // must stay where it was built for as long as messages can reach it.
    CCounter() : hwnd(RegisterWindowHandle(this)) {}
    ~CCounter() override { UnregisterWindowHandle(hwnd); }
    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override
    {
        // Only this one number counts, so other messages sent to the handle can't disturb a test
        // that waits for an exact count.
        if (message == WM_USER + 7) {
            ++count;
        }
        return 0;
    }
    HWND hwnd;
    int count = 0;
};

// A timer procedure is a plain function pointer and can't capture anything, so its counter has to
// be global. Tests set it to zero before they use it.
std::atomic<int> g_timerTicks{0};
void CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_timerTicks; }

class RealBox : public ::testing::Test
{
protected:
    // Lets boxes really open on the offscreen platform. TearDown switches it off again, so that
    // later tests get the default answer at once and don't wait for a click.
    void SetUp() override { SetMessageBoxShowOffscreen(true); }
    void TearDown() override { SetMessageBoxShowOffscreen(false); }

    // Clicks button of the first modal message box once when() holds; gives up after a while
    // by rejecting the box, so a broken box ends the test instead of hanging it.
    void AnswerWhen(std::function<bool()> when, QMessageBox::StandardButton button)
    {
        // MessageBox blocks the test that calls it, so the click has to come from a timer run by
        // the box's own event loop. This must be set up before the box is opened.
        auto* timer = new QTimer(qApp);
        auto started = std::chrono::steady_clock::now();
        QObject::connect(timer, &QTimer::timeout, timer, [=, this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The box isn't up yet, so the next tick tries again.
            if (!box) {
                return;
            }
            // Text and icon are copied while the box exists, because the test looks at them after
            // it has closed.
            seenText = box->text().toStdString();
            seenIcon = box->icon();
            if (when()) {
                if (QAbstractButton* b = box->button(button)) {
                    b->click();
                }
                // The timer is deleted later and not here, since this code runs inside its own
                // timeout signal.
                timer->deleteLater();
            } else if (std::chrono::steady_clock::now() - started > 20s) {
                box->reject();
                timer->deleteLater();
            }
        });
        timer->start(5);
    }

    std::string seenText;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
};

TEST_F(RealBox, KeepsPostedMessagesAndTimersRunningWhileOpen)
{
    CCounter window;
    // Both messages are posted before the box opens and nothing pumps the queue in between. A
    // count of 2 can therefore only be reached by the box's own loop.
    ASSERT_TRUE(PostMessage(window.hwnd, WM_USER + 7, 0, 0));
    ASSERT_TRUE(PostMessage(window.hwnd, WM_USER + 7, 0, 0));
    g_timerTicks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 10, &CountTick);
    ASSERT_NE(timer, 0u);
    // Answered only once the queue and the thread timer have run under the box's own loop.
    AnswerWhen([&] { return window.count == 2 && g_timerTicks >= 2; }, QMessageBox::No);
    int answer = MessageBox(nullptr, "Keep going?", "Bexor", MB_YESNO | MB_ICONEXCLAMATION);
    KillTimer(nullptr, timer);
    EXPECT_EQ(window.count, 2);
    EXPECT_GE(g_timerTicks.load(), 2);
    EXPECT_EQ(answer, IDNO);
    EXPECT_EQ(seenText, "Keep going?");
    // MB_ICONEXCLAMATION shows as Qt's Warning icon, and MB_ICONSTOP in the next test as Critical.
    EXPECT_EQ(seenIcon, QMessageBox::Warning);
}

TEST_F(RealBox, ABoxOfAnotherThreadShowsOnTheGuiThreadWhileTheCallerWaits)
{
    // No button has the id -1, so the final check also shows whether the worker got an answer at
    // all.
    std::atomic<int> answer{-1};
    std::atomic<bool> done{false};
    AnswerWhen([] { return true; }, QMessageBox::Cancel);
    std::thread worker([&] {
        answer = MessageBox(nullptr, "From a worker", "Bexor", MB_OKCANCEL | MB_ICONSTOP);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The worker is blocked until this thread has shown the box and it was answered. Joining
    // straight away would deadlock, so events are processed first until done is set.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    EXPECT_EQ(answer.load(), IDCANCEL);
    EXPECT_EQ(seenText, "From a worker");
    EXPECT_EQ(seenIcon, QMessageBox::Critical);
}

// The GUI thread stops serving (the program's close is decided) while a worker waits for its
// box: the worker gets the box's default button at once, the box is never shown, and a later
// box of another thread does not wait at all. Both go to stderr as boxes nobody answered.
TEST_F(RealBox, EndOfTheGuiServiceAnswersWaitingAndLaterBoxesWithTheirDefault)
{
    std::atomic<int> waiting{-1};
    ::testing::internal::CaptureStderr();
    std::thread worker([&] { waiting = MessageBox(nullptr, "Waiting", "Bexor", MB_YESNO | MB_DEFBUTTON2); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // This loop only yields and processes no events, so the worker's box is registered as waiting
    // but can't be shown yet.
    while (WaitingMessageBoxCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(WaitingMessageBoxCount(), 1u);

    // Has to come before the join: this thread dispatches nothing, so only the end of the service
    // can release the worker, with IDNO as the second button.
    EndGuiService();
    worker.join();
    EXPECT_EQ(waiting.load(), IDNO);
    EXPECT_EQ(WaitingMessageBoxCount(), 0u);

    std::atomic<int> late{-1};
    std::thread lateWorker([&] { late = MessageBox(nullptr, "Too late", "Bexor", MB_OKCANCEL | MB_DEFBUTTON2); });
    // Joining without processing events works only because a box asked for after the end of the
    // service is answered straight away.
    lateWorker.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The service is global and has to be started again, or boxes of other threads in later tests
    // would get their default answer unseen. Stderr was read after both joins, so it holds both
    // texts.
    BeginGuiService();
    EXPECT_EQ(late.load(), IDCANCEL);
    EXPECT_NE(err.find("Waiting"), std::string::npos);
    EXPECT_NE(err.find("Too late"), std::string::npos);
    // The GUI thread dispatches again: no box of either worker comes up.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
