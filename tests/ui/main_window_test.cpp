// The main window: title, fixed size, the five tabs with their images, closing while clients
// are connected, the minimise and restore notices, help on the active page.
#include "main_window_fixture.h"

#include "ui/codesys_page.h"
#include "ui/duvalink_page.h"
#include "ui/plcsim_page.h"
#include "ui/virtualplc_page.h"
#include "app/bexor_app.h"
#include "win/htmlhelp.h"
#include "win/paths.h"
#include "win/msgqueue.h"
#include "win/strings.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using MainWindowTest = MainWindowFixture;

TEST_F(MainWindowTest, TitleNamesTheProgramAndItsVersion)
{
    CString title;
    m_frame->GetWindowText(title);
    EXPECT_EQ(title, "Marlo Sorvanic Bexor - V5.0");
}

TEST_F(MainWindowTest, FixedSizeWindowShowsTheWholeSheet)
{
    QWidget* frame = m_frame->GetWidget();
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(frame->minimumSize(), frame->maximumSize());
    EXPECT_TRUE(frame->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(frame->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    CRect client;
    m_frame->GetClientAreaRect(&client);
    CRect sheet;
    m_sheet->GetClientRect(&sheet);
    EXPECT_EQ(client.Width(), sheet.Width());
    EXPECT_EQ(client.Height(), sheet.Height());
    EXPECT_EQ(m_sheet->GetWidget()->pos(), QPoint(0, 0));
    // The cast yields the address of the interface part of the sheet, which is what g_pSheet
    // holds; it need not equal the address of the whole object.
    EXPECT_EQ(g_pSheet, static_cast<IBexorSheet*>(m_sheet));

    m_frame->UpdateWindow();
    SaveScreenshot(*m_frame, "main_window_overview");

    // A running server: a choice made, rows and client line filled.
    m_overview->ApplySelection(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    // The flag is set before the row for device 5 is shown, because the driver text is made from
    // it: 1 gives "Installed (V3)".
    m_manager->m_codesys.SetVersionFlag(1);
    m_manager->ShowDeviceState(6, "Installed", "Connected");
    m_manager->ShowDeviceState(5, "Installed", "Disconnected");
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    // The picture is taken only after the count has reached control 1092, so it cannot show the
    // old client line.
    ASSERT_TRUE(PumpUntil([&] {
        CString s;
        m_overview->GetDlgItemText(1092, s);
        return s == "1 Client(s) connected";
    }));
    m_frame->UpdateWindow();
    SaveScreenshot(*m_frame, "main_window_overview_running");
    (void)m_manager->ChangeServerCounter(FALSE, 0);
}

TEST_F(MainWindowTest, FiveTabsInOrderWithTheirImages)
{
    auto* bar = qobject_cast<QTabBar*>(m_sheet->GetTabControl()->GetWidget());
    ASSERT_NE(bar, nullptr);
    const std::vector<std::string> captions = {"Overview", "Virtual Controller", "Duvalink", "S7-PLCSIM", "CoDeSys"};
    // Fatal on purpose: the loop below indexes captions and the tab bar up to 4.
    ASSERT_EQ(bar->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bar->tabText(i).toStdString(), captions[static_cast<size_t>(i)]);
        // Image i belongs to tab i, so a new tab in the middle needs its image inserted at the
        // same place in the list.
        EXPECT_EQ(m_sheet->GetTabControl()->GetItemImage(i), i);
        EXPECT_FALSE(bar->tabIcon(i).isNull()) << i;
    }
    EXPECT_EQ(m_sheet->GetPage(0), m_sheet->GetOverview());
    EXPECT_NE(dynamic_cast<CVirtualPLCPage*>(m_sheet->GetPage(1)), nullptr);
    EXPECT_NE(dynamic_cast<CDuvalinkPage*>(m_sheet->GetPage(2)), nullptr);
    EXPECT_NE(dynamic_cast<CPLCSIMPage*>(m_sheet->GetPage(3)), nullptr);
    EXPECT_NE(dynamic_cast<CCoDeSysPage*>(m_sheet->GetPage(4)), nullptr);
    EXPECT_EQ(m_sheet->GetActiveIndex(), 0);

    // The images are drawn with magenta left out.
    ASSERT_EQ(m_sheet->GetTabImages().GetImageCount(), 5);
    const QImage first = m_sheet->GetTabImages().GetImage(0)->toImage();
    // The corner pixel lies outside the drawn picture, so with the magenta removed it must be
    // fully transparent.
    EXPECT_EQ(first.pixelColor(0, 0).alpha(), 0);
    // The overview image's title bar (dark blue) shows on the rendered first tab.
    const QImage tabs = bar->grab().toImage();
    const QRect tab0 = bar->tabRect(0);
    // One pixel of exactly this blue is enough, and both loops stop at the first hit. The colour
    // is compared without tolerance, so scaling or blending the icon could make the test fail.
    bool blue = false;
    for (int y = tab0.top(); y <= tab0.bottom() && !blue; ++y)
        for (int x = tab0.left(); x <= tab0.right() && !blue; ++x)
            blue = tabs.pixelColor(x, y) == QColor(0, 0, 128);
    EXPECT_TRUE(blue);
}

TEST_F(MainWindowTest, DevicePagesKnowTheirServers)
{
    // These compare addresses: page and manager must share one server object, as a copy would miss
    // the state changes made by clients.
    EXPECT_EQ(m_sheet->GetVirtualPLCPage()->GetServer(), &m_manager->m_virtualPLC);
    EXPECT_EQ(m_sheet->GetDuvalinkPage()->GetServer(), &m_manager->m_duvalink);
    EXPECT_EQ(m_sheet->GetPLCSIMPage()->GetServer(), &m_manager->m_plcsim);
    EXPECT_EQ(m_sheet->GetCoDeSysPage()->GetServer(), &m_manager->m_codesys);
}

// The two ways a user can close the window; each test of MainWindowCloseTest runs once per value.
enum class CloseBy { CloseBox, ExitCommand };

class MainWindowCloseTest : public MainWindowFixture, public testing::WithParamInterface<CloseBy>
{
protected:
    // CloseBox goes through the widget's own close event, ExitCommand through the frame's command
    // handling with a high word of 0, as a menu sends it. The pumping afterwards runs whatever
    // closing left in the queue before the test looks at the result.
    void Close()
    {
        if (GetParam() == CloseBy::CloseBox)
            m_frame->GetWidget()->close();
        else
            m_frame->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_APP_EXIT), 0), 0);
        PumpFor(30);
    }
};

TEST_P(MainWindowCloseTest, RefusedWhileClientsAreConnected)
{
    // Three connects, so that the number in the message must come from the counter and cannot be a
    // fixed 1.
    for (int i = 0; i < 3; ++i)
        (void)m_manager->ChangeServerCounter(TRUE, 0);
    // Drops any box recorded so far, so that the count below belongs to Close alone.
    m_boxes.Clear();

    Close();
    // Fatal, since front() on an empty list is undefined.
    ASSERT_EQ(m_boxes.Count(), 1u);
    const MessageBoxRecord box = m_boxes.Records().front();
    // The message is split at its first line break: the part before it holds the count, the part
    // after it the request.
    EXPECT_EQ(box.text.substr(0, box.text.find('\n')), "3 application(s) are connected to Bexor.");
    EXPECT_EQ(box.text.substr(box.text.find('\n') + 1),
              "Please quit the client application(s) before you close Bexor.");
    // Icon and buttons sit in separate bit groups of one value, so each is masked out before it is
    // compared. MB_OK is 0, which only means something under the mask.
    EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_EQ(box.type & MB_TYPEMASK, MB_OK);
    EXPECT_NE(m_frame->m_hWnd, nullptr);
    EXPECT_NE(g_pSheet, nullptr);

    // Once the clients are gone the window closes and the sheet is no longer reachable.
    for (int i = 0; i < 3; ++i)
        (void)m_manager->ChangeServerCounter(FALSE, 0);
    m_boxes.Clear();
    // With the counter back at 0 the same action must go through without asking.
    Close();
    EXPECT_EQ(m_boxes.Count(), 0u);
    // The frame object is read here after its window has gone, so it has to outlive the window.
    EXPECT_EQ(m_frame->m_hWnd, nullptr);
    EXPECT_EQ(g_pSheet, nullptr);
}

// The generator gives the runs readable names; gtest accepts only letters, digits and underscores
// in them.
INSTANTIATE_TEST_SUITE_P(Ways, MainWindowCloseTest, testing::Values(CloseBy::CloseBox, CloseBy::ExitCommand),
                         [](const testing::TestParamInfo<CloseBy>& info) {
                             return info.param == CloseBy::CloseBox ? "CloseBox" : "ExitCommand";
                         });

// Records the WM_NOTIFY_ENABLE messages as the queue dispatches them.
class NotifyRecorder
{
public:
    struct Notice
    {
        HWND hwnd;
        WPARAM wParam;
    };
    NotifyRecorder()
    {
        // The hook holds a pointer to this object, so a recorder must not be copied or moved.
        // Messages sent directly to a window do not pass through the queue and are not seen here.
        SetPreDispatchHook([this](MSG& msg) {
            if (msg.message == WM_NOTIFY_ENABLE)
                m_notices.push_back({msg.hwnd, msg.wParam});
            // False for every message: recording must not stop the notice from reaching its
            // window, and the tests rely on the page still reacting to it.
            return false;
        });
    }
    // Without this the hook would go on writing to a recorder that no longer exists. It clears the
    // hook altogether, so use one recorder at a time.
    ~NotifyRecorder() { SetPreDispatchHook({}); }
    std::vector<Notice> m_notices;
};

TEST_F(MainWindowTest, MinimiseAndRestoreReachTheActivePage)
{
    // Page 1 is used because its effect can be seen from outside: it registers its window with the
    // Virtual Controller server.
    ASSERT_TRUE(m_sheet->SetActivePage(1));
    CVirtualPLCPage* page = m_sheet->GetVirtualPLCPage();
    ASSERT_NE(page->m_hWnd, nullptr);
    // Lets anything queued by the page change run out before recording starts, so that it is not
    // counted below.
    PumpFor(20);
    NotifyRecorder recorder;

    m_frame->ShowWindow(SW_MINIMIZE);
    // Waiting for two or more and then asserting exactly two separates a missing notice, which
    // times out, from a surplus one.
    ASSERT_TRUE(PumpUntil([&] { return recorder.m_notices.size() >= 2; }));
    ASSERT_EQ(recorder.m_notices.size(), 2u);
    // The sheet is told first, then its active page; wParam is 0 for minimised and 1 for restored.
    EXPECT_EQ(recorder.m_notices[0].hwnd, m_sheet->m_hWnd);
    EXPECT_EQ(recorder.m_notices[0].wParam, 0u);
    EXPECT_EQ(recorder.m_notices[1].hwnd, page->m_hWnd);
    EXPECT_EQ(recorder.m_notices[1].wParam, 0u);
    // The page no longer takes the Virtual Controller's notices.
    EXPECT_EQ(m_manager->m_virtualPLC.GetNotifyWindow(), nullptr);

    // Cleared so that indexes 0 and 1 below mean the restore.
    recorder.m_notices.clear();
    m_frame->ShowWindow(SW_RESTORE);
    ASSERT_TRUE(PumpUntil([&] { return recorder.m_notices.size() >= 2; }));
    EXPECT_EQ(recorder.m_notices[0].hwnd, m_sheet->m_hWnd);
    EXPECT_EQ(recorder.m_notices[0].wParam, 1u);
    EXPECT_EQ(recorder.m_notices[1].hwnd, page->m_hWnd);
    EXPECT_EQ(recorder.m_notices[1].wParam, 1u);
    // Restoring registers the page again with the server, undoing what minimising did.
    EXPECT_EQ(m_manager->m_virtualPLC.GetNotifyWindow(), page->m_hWnd);
}

// A version-4 client switches the Virtual Controller's mode while the main window is
// minimised: the message comes with the real frame restored and top-most, and the frame is
// an ordinary window again after the box; the client's thread waits for the box.
TEST_F(MainWindowTest, ModeMessageBringsTheMinimisedFrameToTheFront)
{
    // Tells the manager which window to bring forward; it is set back to null at the end, before
    // the frame is destroyed.
    m_manager->SetMainWindow(m_frame->m_hWnd);
    QWidget* frame = m_frame->GetWidget();
    m_frame->ShowWindow(SW_MINIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return m_frame->IsIconic() != FALSE; }));
    std::vector<std::string> seen;
    // Runs at the moment the box is raised, so it catches the frame's state during the box, which
    // is over by the time the checks below run. Returning IDOK answers the box and lets the client
    // go on.
    m_boxes.SetAnswerFunction([&](const MessageBoxRecord& box) {
        const bool topmost = frame->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        // A restored, visible, top-most frame gives the message text followed by " | restored,
        // top-most".
        seen.push_back(box.text + (m_frame->IsIconic() ? " | minimised" : " | restored") +
                       (topmost && frame->isVisible() ? ", top-most" : ""));
        return IDOK;
    });
    // Atomic because the client thread writes it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread client([&] {
        (void)m_manager->ChangeServerCounter(TRUE, 1);
        done = true;
    });
    // This thread has to pump while the client waits for its box; joining straight away would
    // leave both waiting for each other. The limit is longer than usual because a whole box round
    // trip is covered.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 10000));
    client.join();
    // One connect must raise exactly one box, and seen[0] below needs it to exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], LoadStringText(IDS_MODE4_SET) + " | restored, top-most");
    EXPECT_FALSE(frame->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(m_frame->IsIconic());
    EXPECT_TRUE(frame->isVisible());
    (void)m_manager->ChangeServerCounter(FALSE, 1);
    m_manager->SetMainWindow(nullptr);
}

// The frame's own size handling runs before the notice to the pages: any size but minimised
// lays the view out in the client area again.
TEST_F(MainWindowTest, SizeChangesLayTheViewOutBeforeThePagesAreTold)
{
    QWidget* view = m_view->GetWidget();
    CRect client;
    m_frame->GetClientAreaRect(&client);
    const QRect laidOut(client.left, client.top, client.Width(), client.Height());
    // The starting point must be right, or the comparison after the restore would prove nothing.
    ASSERT_EQ(view->geometry(), laidOut);
    NotifyRecorder recorder;

    // Moves the view by an odd offset, so that both leaving it alone and laying it out again can
    // be told apart.
    view->move(laidOut.topLeft() + QPoint(7, 9));
    // Sent, so the frame has handled it on return, and the check can follow without pumping. The
    // window is not really minimised.
    m_frame->SendMessage(WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_EQ(view->pos(), laidOut.topLeft() + QPoint(7, 9)) << "a minimised frame is not laid out";

    // The new client size travels in lParam, width in the low word and height in the high word.
    m_frame->SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(client.Width()), static_cast<WORD>(client.Height())));
    EXPECT_EQ(view->geometry(), laidOut);
    // Both sizes were sent before any pumping, so the queue holds the notice of the first ahead of
    // that of the second: 0, then 1. If a size queued the page's notice together with the sheet's,
    // the second entry would be 0 as well.
    ASSERT_TRUE(PumpUntil([&] { return recorder.m_notices.size() >= 2; }));
    EXPECT_EQ(recorder.m_notices[0].wParam, 0u);
    EXPECT_EQ(recorder.m_notices[1].wParam, 1u);
}

// The sheet's window goes: it is no longer reachable, and its tab images are deleted.
TEST_F(MainWindowTest, SheetThatGoesDeletesItsTabImages)
{
    ASSERT_EQ(m_sheet->GetTabImages().GetImageCount(), 5);
    // Only the window is destroyed; the sheet object is still read below.
    ASSERT_TRUE(m_sheet->DestroyWindow());
    EXPECT_EQ(g_pSheet, nullptr);
    EXPECT_EQ(m_sheet->GetTabImages().GetImageCount(), 0);
}

TEST_F(MainWindowTest, SheetTakesTheNoticeEvenWithoutAPageWindow)
{
    // Sent directly, so the handler's own result comes back, and it must be 1.
    EXPECT_EQ(m_sheet->SendMessage(WM_NOTIFY_ENABLE, 1, 0), 1);
}

// The help item's text and the topic F1 opens, for each tab.
struct HelpRow
{
    int tab;
    const char* menuText;
    // Without the ".htm" that the test adds both to the file name and to the expected topic.
    const char* topic;
};

class MainWindowHelpTest : public MainWindowFixture, public testing::WithParamInterface<HelpRow>
{
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The help path is the program's own name with ".chm" appended, and it is set only after
        // the base class has made the window.
        m_helpFile = ModuleFileName() + ".chm";
        // m_helpFile owns these characters; leave it unchanged after this line.
        m_app.m_pszHelpFilePath = m_helpFile.c_str();
        m_app.SetHelpMode(afxHTMLHelp);
    }

    CBexorApp m_app;
    std::string m_helpFile;
};

TEST_P(MainWindowHelpTest, HelpOnTheActivePage)
{
    const HelpRow& row = GetParam();
    // A help folder beside the program with one page per topic.
    const QString folder = QString::fromStdString(m_helpFile);
    // mkpath also succeeds when the folder is already there, which it is from the second tab on;
    // the pages are then simply rewritten.
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* t : {"Register_Uebersicht", "Register_Virtuelle_Steuerung", "Register_Duvalink",
                          "Register_S7_PLCSIM", "Register_CoDeSys", "index"}) {
        QFile page(folder + QLatin1Char('/') + QString::fromLatin1(t) + QStringLiteral(".htm"));
        ASSERT_TRUE(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        page.write(QStringLiteral("<html><head><title>%1</title></head><body>%1</body></html>").arg(t).toUtf8());
    }
    ASSERT_TRUE(m_sheet->SetActivePage(row.tab));

    // Refreshes the menu at index 1, the one read below, since its first item takes its text from
    // the active tab.
    m_frame->UpdateMenu(1);
    QMenu* help = m_frame->GetMenuBarWidget()->actions().at(1)->menu();
    ASSERT_NE(help, nullptr);
    QAction* item = help->actions().at(0);
    EXPECT_EQ(item->text().toStdString(), row.menuText);
    EXPECT_TRUE(item->isEnabled());

    // F1 sends the command with the accelerator's code.
    m_frame->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_HELP_ON), 1), 0);
    // Read straight after the send, so the topic must be opened within the command handler, not
    // later from the queue.
    const HtmlHelpState state = HtmlHelpCurrentState();
    EXPECT_EQ(state.topic, std::string(row.topic) + ".htm");
    EXPECT_EQ(m_boxes.Count(), 0u);
    (void)HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
}

// The tab numbers follow the order checked in FiveTabsInOrderWithTheirImages, and each text quotes
// that tab's caption. A new topic also has to join the list of pages the test writes.
const HelpRow kHelpRows[] = {
    {0, "Help on \"Overview\"", "Register_Uebersicht"},
    {1, "Help on \"Virtual Controller\"", "Register_Virtuelle_Steuerung"},
    {2, "Help on \"Duvalink\"", "Register_Duvalink"},
    {3, "Help on \"S7-PLCSIM\"", "Register_S7_PLCSIM"},
    {4, "Help on \"CoDeSys\"", "Register_CoDeSys"},
};

INSTANTIATE_TEST_SUITE_P(Tabs, MainWindowHelpTest, testing::ValuesIn(kHelpRows),
                         [](const testing::TestParamInfo<HelpRow>& info) {
                             // Topics contain only letters, digits and underscores, so they can
                             // serve as test names unchanged.
                             std::string name = info.param.topic;
                             return name;
                         });

TEST_F(MainWindowTest, HelpCommandsStayEnabled)
{
    // No help path is set in this fixture, so the items must be enabled without one.
    m_frame->UpdateMenu(1);
    QMenu* help = m_frame->GetMenuBarWidget()->actions().at(1)->menu();
    for (QAction* a : help->actions()) {
        // Separators are actions too, but carry no command.
        if (!a->isSeparator()) {
            EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
        }
    }
}

} // namespace
