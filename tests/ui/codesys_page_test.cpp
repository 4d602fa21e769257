// The CoDeSys page: row labels by version, the button "Settings CoDeSys...", and the version
// dialog's loop: a switch closes the dialog, reconnects behind the wait box and shows the
// dialog again; OK and Cancel end the loop. The back-end is real; no runtime listens (the
// suite has a network namespace of its own), so it connects for ever.
#include "ui/codesys_dlg.h"
#include "ui/codesys_page.h"
#include "ui_test_util.h"

#include "afx/host_p.h"
#include "codesys/codesys_server.h"
#include "device/device_test_util.h"
#include "resource.h"
#include "win/msgbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::string TextOf(CWnd& wnd, int id)
{
    CString s;
    wnd.GetDlgItemText(id, s);
    return s.Str();
}

// The ASSERT leaves only this helper, so the calling test runs on after a missing control. click()
// runs the handler before it returns; processEvents then delivers what the handler posted.
void Click(CWnd& wnd, int id)
{
    CWnd* b = wnd.GetDlgItem(id);
    ASSERT_NE(b, nullptr) << id;
    qobject_cast<QAbstractButton*>(b->GetWidget())->click();
    QApplication::processEvents();
}

// A timer procedure gets no pointer to the fixture, so the server reaches CycleProc through this
// global. While it is null a tick does nothing.
CCoDeSysServer* g_cycled = nullptr;
void CycleProc(HWND, UINT, UINT_PTR, DWORD)
{
    if (g_cycled)
        (void)g_cycled->Cycle();
}

class CoDeSysPage : public testing::Test
{
protected:
    void Show(LONG flag)
    {
        // The windows and the version flag are set before Init and before the page exists, so the
        // first labels drawn already follow the flag under test.
        server.StoreWindows(IoTriple{0, 0, 0}, IoTriple{8, 8, 4});
        server.SetVersionFlag(flag);
        ASSERT_EQ(server.Init(), 1);
        (void)server.AddClient("test", 1);
        page.Construct(IDD_DEVICE_PAGE, IDS_CAPTION_CODESYS);
        page.SetServer(&server);
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        sheet.ShowWindow(SW_SHOW);
        QApplication::processEvents();
        // The program's 10 ms cycle.
        g_cycled = &server;
        m_timer = SetTimer(nullptr, 0, 10, &CycleProc);
    }
    // The ticks end first: with the timer killed and the pointer cleared, no Cycle can reach the
    // server while its client is removed and Exit runs.
    void TearDown() override
    {
        (void)KillTimer(nullptr, m_timer);
        g_cycled = nullptr;
        (void)server.RemoveClient("test", 1);
        (void)server.Exit();
    }

    // Clicks "Settings CoDeSys..."; every time the version dialog shows, the next action of
    // the script runs on it (a dialog left open is cancelled). Returns how often it showed.
    int RunDialog(const std::vector<std::function<void(CCoDeSysDlg&)>>& script)
    {
        // step stops at the script's end but shown goes on counting, so a dialog that appears once
        // too often makes the result larger than the script.
        size_t step = 0;
        int shown = 0;
        CCoDeSysDlg* last = nullptr;
        QTimer poll;
        // The click on the page button blocks in the dialog's modal loop, so the script has to run
        // from this timer, which that loop serves.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            CAfxHost* host = modal ? CAfxHost::Of(modal) : nullptr;
            auto* dlg = host ? dynamic_cast<CCoDeSysDlg*>(host->Owner()) : nullptr;
            if (!dlg || !dlg->GetWidget()->isVisible()) {
                last = nullptr; // the next dialog may live where this one did
                return;
            }
            // The poll meets an open dialog many times; one that was already handled must not use
            // up a second script entry.
            if (dlg == last)
                return;
            // Set before the action runs, because Click processes events and can let this timer
            // fire again inside the action.
            last = dlg;
            ++shown;
            if (step < script.size())
                script[step++](*dlg);
            // An action may have closed the dialog, so the window is checked first. Without this
            // cancel a dialog left open would keep the click on the page button from ever
            // returning.
            if (dlg->m_hWnd && dlg->GetWidget()->isVisible())
                Click(*dlg, IDCANCEL);
        });
        poll.start(5);
        Click(page, IDC_SPECIAL_FUNCTION);
        poll.stop();
        return shown;
    }

    // Members are destroyed in reverse order: the sheet goes before the page it holds, and the
    // page before the server it points to.
    CMessageBoxRecorder boxes;
    CCoDeSysServer server;
    CCoDeSysPage page;
    CPropertySheet sheet;
    UINT_PTR m_timer = 0;
};

} // namespace

struct LabelCase
{
    const char* name;
    LONG flag;
    const char* digital;
    const char* analogIn;
    const char* analogOut;
};

// A fixture of its own, since the TEST_F cases on CoDeSysPage take no parameter and googletest
// does not let TEST_F and TEST_P share a suite.
class CoDeSysPageLabels : public CoDeSysPage, public testing::WithParamInterface<LabelCase>
{
};

TEST_P(CoDeSysPageLabels, FollowTheVersion)
{
    Show(GetParam().flag);
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), GetParam().digital);
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), GetParam().analogIn);
    EXPECT_EQ(TextOf(page, IDC_AOUT_LABEL0 + 3), GetParam().analogOut);
    EXPECT_EQ(TextOf(page, IDC_SPECIAL_FUNCTION), "Settings CoDeSys...");
    EXPECT_TRUE(page.GetDlgItem(IDC_SPECIAL_FUNCTION)->IsWindowVisible());
    EXPECT_FALSE(page.GetDlgItem(IDC_SPECIAL_OPTION)->IsWindowVisible());
    SaveScreenshot(sheet, std::string("codesys_page_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoDeSysPageLabels,
                         testing::Values(LabelCase{"V3", 1, "%IB0\n%QB0", "%IW0", "%QW3"},
                                         LabelCase{"V23", 0, "EB 0\nAB 0", "ANIN 0", "ANOUT 3"}),
                         [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST_F(CoDeSysPage, SwitchingReconnectsAndShowsTheDialogAgainUntilOK)
{
    Show(0);
    // Created after Show, so the rows checked below come from the dialog run and not from the
    // first connect.
    device_test::CStateRows rows;
    std::vector<UINT> checked;
    const int shown = RunDialog({
        [&](CCoDeSysDlg& dlg) {
            checked.push_back(dlg.IsDlgButtonChecked(IDC_CODESYS_V2));
            EXPECT_EQ(TextOf(dlg, IDC_CODESYS_V3), "V 3");
            SaveScreenshot(dlg, "codesys_settings");
            Click(dlg, IDC_CODESYS_V3);
        },
        [&](CCoDeSysDlg& dlg) {
            checked.push_back(dlg.IsDlgButtonChecked(IDC_CODESYS_V3));
            // The checked version again: nothing happens.
            Click(dlg, IDC_CODESYS_V3);
            // Still visible means this is the same showing, which keeps the count at 2.
            EXPECT_TRUE(dlg.GetWidget()->isVisible());
            Click(dlg, IDOK);
        },
    });
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(checked, (std::vector<UINT>{1, 1}));
    EXPECT_EQ(server.GetVersionFlag(), 1);
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "%IB0\n%QB0");
    // Disconnected on the way, then connecting again (with V3).
    bool disconnected = false, again = false;
    // The order matters: "Disconnected" followed by "Connecting..." sets again, while a
    // "Connecting..." that comes only before the disconnect does not.
    for (const auto& row : rows.Rows()) {
        disconnected = disconnected || row.state == "Disconnected";
        again = again || (disconnected && row.state == "Connecting...");
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
}

TEST_F(CoDeSysPage, OKOrCancelWithoutAChangeLeaveFlagAndConnection)
{
    Show(1);
    device_test::CStateRows rows;
    EXPECT_EQ(RunDialog({[](CCoDeSysDlg& dlg) { Click(dlg, IDOK); }}), 1);
    EXPECT_EQ(RunDialog({[](CCoDeSysDlg& dlg) { Click(dlg, IDCANCEL); }}), 1);
    EXPECT_EQ(server.GetVersionFlag(), 1);
    // No state row at all: neither button caused even a short disconnect.
    EXPECT_EQ(rows.Count(), 0u);
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
}

TEST_F(CoDeSysPage, CancelAfterASwitchTakesTheWholeChangeBack)
{
    Show(0);
    const int shown = RunDialog({
        [](CCoDeSysDlg& dlg) { Click(dlg, IDC_CODESYS_V3); },
        [](CCoDeSysDlg& dlg) { Click(dlg, IDCANCEL); },
    });
    // The switch sets V3 and brings the second dialog; cancelling that one returns the flag from 1
    // to 0, and the labels with it.
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(server.GetVersionFlag(), 0);
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 0\nAB 0");
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
}

TEST(CoDeSysDlg, ChecksTheFlagsButtonAndNeitherForOtherValues)
{
    for (LONG flag : {0, 1, 2}) {
        CCoDeSysDlg dlg(nullptr);
        dlg.m_version = flag;
        // Proves that the queued check ran. It is posted before DoModal and runs inside its loop,
        // where its click also ends the dialog.
        bool seen = false;
        QTimer::singleShot(0, [&] {
            seen = true;
            EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_CODESYS_V2), flag == 0 ? 1u : 0u);
            EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_CODESYS_V3), flag == 1 ? 1u : 0u);
            // With flag 2 neither button is checked, so a click on V2 counts as a change:
            // m_version goes from 2 to 0 and DoModal returns ID_VERSION_CHANGED. Flags 0 and 1 are
            // just cancelled.
            Click(dlg, flag == 2 ? IDC_CODESYS_V2 : IDCANCEL);
        });
        const INT_PTR result = dlg.DoModal();
        EXPECT_TRUE(seen);
        EXPECT_EQ(result, flag == 2 ? ID_VERSION_CHANGED : IDCANCEL);
        if (flag == 2) {
            EXPECT_EQ(dlg.m_version, 0);
        }
    }
}
