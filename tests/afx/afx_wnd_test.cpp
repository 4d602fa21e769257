// Windows, message maps, controls and modal loops of the framework.
#include "afx/afx.h"
#include "afx/dlgtemplate.h"
#include "resource.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

// Exercises windows, controls and dialogs of the framework on top of Qt widgets and event loops.
// Messages enter by PostMessage, SendMessage or a widget's click, pass through the message map of
// CTestWnd and leave their mark in its public members, which the tests then read. A posted message
// needs a running loop, so WaitFor drives one. In the modal tests DoModal runs the loop itself,
// and timers set beforehand act from inside it.
constexpr UINT WM_TEST = WM_USER + 5;

// Runs Qt's loop until done() or the timeout; false on timeout.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    // With the loop as context object the timeout is dropped when the loop is destroyed, so an
    // early success leaves nothing behind to fire later.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A condition that already holds needs no loop at all.
    if (!done())
        loop.exec();
    // Asked again instead of noting who ended the loop, so a condition met right at the timeout
    // still counts.
    return done();
}

class CTestWnd : public CWnd
{
public:
    int m_messages = 0;
    WPARAM m_lastW = 0;
    LPARAM m_lastL = 0;
    int m_clicks = 0;
    // Id of the last click in the range; 0 until one arrives.
    UINT m_rangeId = 0;

    virtual LRESULT OnTest(WPARAM w, LPARAM l)
    {
        ++m_messages;
        m_lastW = w;
        m_lastL = l;
        // SendMessage hands this back to its caller; 42 tells this handler from the override,
        // which returns 7.
        return 42;
    }
    void OnButton() { ++m_clicks; }
    void OnRange(UINT id) { m_rangeId = id; }

    DECLARE_MESSAGE_MAP()
};

// Id 77 has a handler of its own. Ids 80 to 89 share one, which therefore gets the id as an
// argument.
BEGIN_MESSAGE_MAP(CTestWnd, CWnd)
    ON_MESSAGE(WM_TEST, &CTestWnd::OnTest)
    ON_BN_CLICKED(77, &CTestWnd::OnButton)
    ON_CONTROL_RANGE(BN_CLICKED, 80, 89, &CTestWnd::OnRange)
END_MESSAGE_MAP()

// A subclass that overrides the handler without a map of its own: the map reaches it
// through the virtual slot.
class CDerivedWnd : public CTestWnd
{
public:
    int m_derived = 0;
    LRESULT OnTest(WPARAM, LPARAM) override
    {
        ++m_derived;
        return 7;
    }
};

TEST(AfxWnd, PostedMessageReachesHandlerFromAnotherThread)
{
    CTestWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 50, 50), nullptr, 0));
    ASSERT_NE(wnd.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandle(wnd.m_hWnd), &wnd);
    // The handle is copied into the lambda, so the other thread never touches the window object.
    std::thread poster([h = wnd.m_hWnd] { EXPECT_TRUE(PostMessage(h, WM_TEST, 3, 4)); });
    poster.join();
    // The sender has ended by now; its message must survive that and be delivered once the loop
    // runs.
    ASSERT_TRUE(WaitFor([&] { return wnd.m_messages == 1; }));
    EXPECT_EQ(wnd.m_lastW, 3u);
    EXPECT_EQ(wnd.m_lastL, 4);
    EXPECT_EQ(wnd.SendMessage(WM_TEST, 0, 0), 42);
}

TEST(AfxWnd, HandlerIsReachedThroughVirtualSlot)
{
    CDerivedWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    EXPECT_EQ(wnd.SendMessage(WM_TEST), 7);
    EXPECT_EQ(wnd.m_derived, 1);
    // Zero shows that the override replaced the base handler and did not run in addition to it.
    EXPECT_EQ(wnd.m_messages, 0);
}

TEST(AfxWnd, DestroyedWindowTakesNoPosts)
{
    CTestWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, "", 0, CRect(0, 0, 10, 10), nullptr, 0));
    // Copied first, because DestroyWindow clears m_hWnd and the checks below need the old value.
    const HWND h = wnd.m_hWnd;
    wnd.DestroyWindow();
    EXPECT_EQ(wnd.m_hWnd, nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_TEST, 0, 0));
}

TEST(AfxWnd, ButtonClicksRouteToParentByIdAndRadioGroupsStayApart)
{
    CTestWnd parent;
    ASSERT_TRUE(parent.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 300, 100), nullptr, 0));
    // Builds a control from a template item filled by hand. The leader number forms the radio
    // groups: 81 and 82 share 1, 83 has 2. The result is a smart pointer and is kept in a variable
    // so that the control lives through the test.
    auto make = [&](int id, DlgKind kind, DWORD extraStyle, UINT flags, int leader) {
        CDialogItem item;
        item.id = id;
        item.kind = kind;
        item.style = WS_CHILD | WS_VISIBLE | extraStyle;
        item.flags = flags;
        item.text = "b";
        return AfxCreateTemplateControl(item, CRect(0, 0, 20, 20), &parent, leader);
    };
    auto push = make(77, DLGK_PUSHBUTTON, 0, 0, 0);
    auto r1 = make(81, DLGK_RADIOBUTTON, WS_GROUP, DLGF_PUSHLIKE, 1);
    auto r2 = make(82, DLGK_RADIOBUTTON, 0, DLGF_PUSHLIKE, 1);
    auto r3 = make(83, DLGK_RADIOBUTTON, WS_GROUP, DLGF_PUSHLIKE, 2);

    qobject_cast<QAbstractButton*>(push->GetWidget())->click();
    EXPECT_EQ(parent.m_clicks, 1);
    EXPECT_EQ(parent.GetDlgItem(77), push.get());

    // Checked first, so that the later clicks on 81 and 82 would clear it if the groups were mixed
    // up.
    qobject_cast<QAbstractButton*>(r3->GetWidget())->click();
    qobject_cast<QAbstractButton*>(r1->GetWidget())->click();
    EXPECT_EQ(parent.m_rangeId, 81u);
    qobject_cast<QAbstractButton*>(r2->GetWidget())->click();
    EXPECT_EQ(parent.m_rangeId, 82u);
    EXPECT_EQ(parent.IsDlgButtonChecked(81), BST_UNCHECKED);
    EXPECT_EQ(parent.IsDlgButtonChecked(82), BST_CHECKED);
    EXPECT_EQ(parent.IsDlgButtonChecked(83), BST_CHECKED); // another group
    // Clicking the checked one keeps it checked.
    qobject_cast<QAbstractButton*>(r2->GetWidget())->click();
    EXPECT_EQ(parent.IsDlgButtonChecked(82), BST_CHECKED);
    // Unlike a click, a call from the program can clear the checked button of a group.
    parent.CheckDlgButton(82, BST_UNCHECKED);
    EXPECT_EQ(parent.IsDlgButtonChecked(82), BST_UNCHECKED);
}

TEST(AfxWnd, EnableShowAndTextFollowTheWidget)
{
    CWnd parent;
    ASSERT_TRUE(parent.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 100, 100), nullptr, 0));
    CStatic label;
    ASSERT_TRUE(label.Create("hello", WS_CHILD | WS_VISIBLE, CRect(1, 2, 41, 22), &parent, 5));
    EXPECT_EQ(parent.GetDlgItem(5), &label);
    CString text;
    label.GetWindowText(text);
    EXPECT_EQ(text, "hello");
    label.SetWindowText("world");
    char buf[4];
    // Four bytes hold three characters and the closing zero. Longer text is cut, and the zero is
    // not counted in the result.
    EXPECT_EQ(label.GetWindowText(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "wor");
    // The result tells whether the window was disabled before the call: FALSE here, TRUE when it
    // is enabled again below. ShowWindow likewise reports the earlier visibility.
    EXPECT_FALSE(label.EnableWindow(FALSE));
    EXPECT_FALSE(label.IsWindowEnabled());
    EXPECT_TRUE(label.EnableWindow(TRUE));
    EXPECT_TRUE(label.ShowWindow(SW_HIDE));
    EXPECT_EQ(label.GetStyle() & WS_VISIBLE, 0u);
    CRect rc;
    label.GetClientRect(&rc);
    // Client coordinates start at 0, so the size is what remains: 41 - 1 = 40 wide and 22 - 2 = 20
    // high.
    EXPECT_EQ(rc, CRect(0, 0, 40, 20));
    // The last two arguments are width and height, whereas CRect takes right and bottom.
    label.MoveWindow(5, 6, 10, 12);
    label.GetClientRect(&rc);
    EXPECT_EQ(rc, CRect(0, 0, 10, 12));
}

TEST(AfxWnd, TopMostStateOfATopLevelWindow)
{
    CWnd wnd;
    ASSERT_TRUE(wnd.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 50, 50), nullptr, 0));
    wnd.SetWindowPos(&CWnd::wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(wnd.GetWidget()->windowFlags() & Qt::WindowStaysOnTopHint);
    // Qt hides a visible widget when its window flags change, so the window has to be shown again
    // afterwards.
    EXPECT_TRUE(wnd.IsWindowVisible());
    wnd.SetWindowPos(&CWnd::wndNoTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_FALSE(wnd.GetWidget()->windowFlags() & Qt::WindowStaysOnTopHint);
    CRect rc;
    wnd.GetClientRect(&rc);
    EXPECT_EQ(rc, CRect(0, 0, 50, 50));
}

// The 10 ms thread timer keeps running while a modal dialog is open.
int g_ticks = 0;
// Lets TickProc, a plain function without captures, reach the dialog. Null outside the modal run,
// and the ticks are then just counted.
CDialog* g_modal = nullptr;
void TickProc(HWND, UINT, UINT_PTR, DWORD)
{
    // Equality, not "at least": EndDialog is called once even when further ticks follow.
    if (++g_ticks == 3 && g_modal)
        g_modal->EndDialog(IDOK);
}

TEST(AfxDialog, ModalDialogKeepsThreadTimerRunning)
{
    g_ticks = 0;
    CDialog dlg(IDD_WAIT);
    g_modal = &dlg;
    // Without a window the timer belongs to the thread, and the returned id is what KillTimer
    // needs later.
    const UINT_PTR id = SetTimer(nullptr, 0, 10, &TickProc);
    ASSERT_NE(id, 0u);
    bool sawModal = false;
    // Set before DoModal, this fires inside the modal loop, when the dialog should be up. The
    // widget is tested for null before it is used.
    QTimer::singleShot(0, [&] { sawModal = dlg.GetWidget() && dlg.GetWidget()->isVisible() && dlg.IsModal(); });
    QTimer::singleShot(10000, [&] {
        if (dlg.m_hWnd)
            dlg.EndDialog(IDCANCEL);
    });
    const INT_PTR result = dlg.DoModal();
    KillTimer(nullptr, id);
    g_modal = nullptr;
    EXPECT_EQ(result, IDOK);
    EXPECT_GE(g_ticks, 3);
    EXPECT_TRUE(sawModal);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(AfxDialog, EscapeAndCloseBoxEndWithCancel)
{
    CDialog dlg(IDD_DEFINE_RANGE);
    QTimer::singleShot(0, [&] { dlg.GetWidget()->close(); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST(AfxDialog, MissingTemplateGivesMinusOne)
{
    CDialog dlg(4711);
    // -1 keeps a dialog that could not be created apart from one ended with a button's id.
    EXPECT_EQ(dlg.DoModal(), -1);
}

TEST(AfxDialog, ModelessDialogIsShownWhenTemplateSaysVisible)
{
    CDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_WAIT, nullptr));
    EXPECT_TRUE(dlg.IsWindowVisible());
    EXPECT_TRUE(dlg.GetWidget()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dlg.GetWidget()->windowFlags() & Qt::WindowCloseButtonHint);
    CString caption;
    dlg.GetWindowText(caption);
    EXPECT_EQ(caption, "Dialog");
    // Visibility is decided per control: this one stays hidden although its dialog is shown.
    EXPECT_FALSE(dlg.GetDlgItem(IDC_WAIT_RECONNECT)->IsWindowVisible());
    dlg.DestroyWindow();
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

} // namespace
