// The wait box: bounded texts, the disabled main window, Close.
#include "ui/wait_dialog.h"
#include "ui_test_util.h"

#include "afx/ctrls.h"
#include "afx/dlgtemplate.h"
#include "resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts the clicks that reach the main window as BN_CLICKED from control 100, the id SetUp gives
// the button.
class CMainWnd : public CWnd
{
public:
    int m_clicks = 0;
    void OnButton() { ++m_clicks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMainWnd, CWnd)
    ON_BN_CLICKED(100, &CMainWnd::OnButton)
END_MESSAGE_MAP()

class WaitDialogTest : public testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on a visible
    // main window and its button.
    void SetUp() override
    {
        ASSERT_TRUE(m_main.Create(nullptr, "main", WS_VISIBLE, CRect(0, 0, 300, 200), nullptr, 0));
        CDialogItem item;
        item.id = 100;
        item.kind = DLGK_PUSHBUTTON;
        item.text = "Press";
        item.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
        m_button = AfxCreateTemplateControl(item, CRect(10, 10, 90, 40), &m_main, 0);
        AfxSetMainWnd(&m_main);
    }
    // m_main dies with the fixture, so the global main-window pointer is cleared first; otherwise
    // it would dangle into the next test.
    void TearDown() override { AfxSetMainWnd(nullptr); }

    // A real mouse click on the main window's button.
    void ClickMain()
    {
        QWidget* b = m_button->GetWidget();
        const QPointF p(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, p, b->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, p, b->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        // sendEvent delivers to the button widget before it returns, so the click has had its
        // effect on m_clicks when ClickMain ends. Qt drops mouse events for a disabled widget,
        // which is how a disabled main window shows up as an unchanged count.
        QApplication::sendEvent(b, &press);
        QApplication::sendEvent(b, &release);
    }

    // Declared before m_button: members are destroyed in reverse order, so the button goes before
    // its parent.
    CMainWnd m_main;
    std::unique_ptr<CWnd> m_button;
};

// The limits are 254 characters for the caption and 255 for the text. A caption of 300 keeps 254,
// a text of 255 stays whole and one of 256 loses its last character. A null string counts as
// empty.
TEST_F(WaitDialogTest, TextsAreCutToTheirFields)
{
    const std::string caption(300, 'c');
    const std::string text255(255, 't');
    const std::string text256 = text255 + "x";
    CWaitDialog a(&m_main, caption.c_str(), text255.c_str());
    EXPECT_EQ(std::string(a.GetCaption()), caption.substr(0, 254));
    EXPECT_EQ(std::string(a.GetText()), text255);
    CWaitDialog b(&m_main, "Please wait...", text256.c_str());
    EXPECT_EQ(std::string(b.GetText()), text255);
    CWaitDialog c(&m_main, nullptr, "Reconnecting to the device.");
    EXPECT_STREQ(c.GetCaption(), "");
    EXPECT_STREQ(c.GetText(), "Reconnecting to the device.");
    CWaitDialog d(&m_main, "x", nullptr);
    EXPECT_STREQ(d.GetText(), "");

    // The cut texts must also be what the created window and its text control show, not just what
    // the getters return.
    ASSERT_TRUE(a.Create(&m_main));
    CString shown;
    a.GetWindowText(shown);
    EXPECT_EQ(shown.Str(), caption.substr(0, 254));
    a.GetDlgItemText(IDC_WAIT_TEXT, shown);
    EXPECT_EQ(shown.Str(), text255);
    a.Close();
}

// The same click is made before, during and after the box, and the count goes 1, 1, 2.
TEST_F(WaitDialogTest, MainWindowTakesNoInputWhileTheBoxIsShown)
{
    ClickMain();
    EXPECT_EQ(m_main.m_clicks, 1);

    CWaitDialog box(&m_main, "Please wait...", "Reconnecting to the device.");
    ASSERT_TRUE(box.Create(&m_main));
    EXPECT_TRUE(box.IsWindowVisible());
    EXPECT_TRUE(box.GetWidget()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(m_main.IsWindowEnabled());
    // Disabling the main window must not reach into the box, whose own controls stay enabled.
    EXPECT_TRUE(box.GetDlgItem(IDC_WAIT_TEXT)->IsWindowEnabled());
    CString text;
    box.GetDlgItemText(IDC_WAIT_TEXT, text);
    EXPECT_EQ(text, "Reconnecting to the device.");
    ClickMain();
    EXPECT_EQ(m_main.m_clicks, 1);
    SaveScreenshot(box, "wait_dialog");

    box.Close();
    EXPECT_EQ(box.m_hWnd, nullptr);
    EXPECT_TRUE(m_main.IsWindowEnabled());
    ClickMain();
    EXPECT_EQ(m_main.m_clicks, 2);
}

// Close may enable the main window only if it ends a box that is shown. The test disables the
// window itself, so a Close that enabled it regardless would be seen.
TEST_F(WaitDialogTest, CloseWithoutWindowChangesNothing)
{
    CWaitDialog box(&m_main, "a", "b");
    m_main.EnableWindow(FALSE);
    box.Close(); // never created
    EXPECT_FALSE(m_main.IsWindowEnabled());
    m_main.EnableWindow(TRUE);

    ASSERT_TRUE(box.Create(&m_main));
    box.Close();
    // Disabled again after the first Close has enabled it, so that the second Close is tested from
    // the same state as the one without a window.
    m_main.EnableWindow(FALSE);
    box.Close(); // second Close
    EXPECT_FALSE(m_main.IsWindowEnabled());
    m_main.EnableWindow(TRUE);
}

} // namespace
