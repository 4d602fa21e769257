// The S7-PLCSIM page: its check box "PLCSIM Advanced" where the "Special function" button
// would be, the restart message on every click, and the analog labels of the two modes.
#include "ui/plcsim_page.h"
#include "ui_test_util.h"

#include "plcsim/plcsim_server.h"
#include "resource.h"
#include "win/msgbox.h"

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string TextOf(CWnd& page, int id)
{
    CString s;
    page.GetDlgItemText(id, s);
    return s.Str();
}

CRect RectIn(CWnd& page, int id)
{
    // Both corners are turned into the page's client coordinates, so the places of two controls
    // can be compared directly. The control must exist.
    CRect r;
    page.GetDlgItem(id)->GetWindowRect(&r);
    page.ScreenToClient(&r);
    return r;
}

class PLCSIMPage : public ::testing::Test
{
protected:
    // The windows and the flag are stored before the sheet is created, since the labels are made
    // then and a later change of the flag does not alter them.
    void Show(LONG flag)
    {
        server.StoreWindows(IoTriple{0, 752, 752}, IoTriple{8, 8, 4});
        server.SetAdvancedFlag(flag);
        page.Construct(IDD_DEVICE_PAGE, IDS_CAPTION_PLCSIM);
        page.SetServer(&server);
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        sheet.ShowWindow(SW_SHOW);
        QApplication::processEvents();
    }
    void ClickOption()
    {
        // click() toggles the box and runs its handlers like a user's click, so each call flips
        // the flag.
        qobject_cast<QAbstractButton*>(page.GetDlgItem(IDC_SPECIAL_OPTION)->GetWidget())->click();
        QApplication::processEvents();
    }

    // The order matters on destruction, which runs from the bottom up: the sheet goes before its
    // page, the page before the server it points at, and the recorder last.
    CMessageBoxRecorder boxes;
    CPLCSIMServer server;
    CPLCSIMPage page;
    CPropertySheet sheet;
};

TEST_F(PLCSIMPage, WithTheFlagClearTheBoxIsUncheckedWhereTheButtonWouldBe)
{
    Show(0);
    CWnd* option = page.GetDlgItem(IDC_SPECIAL_OPTION);
    ASSERT_NE(option, nullptr);
    EXPECT_TRUE(option->IsWindowVisible());
    EXPECT_FALSE(page.GetDlgItem(IDC_SPECIAL_FUNCTION)->IsWindowVisible());
    EXPECT_EQ(TextOf(page, IDC_SPECIAL_OPTION), "PLCSIM Advanced");
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_SPECIAL_OPTION), BST_UNCHECKED);
    // The hidden button keeps its place from the template, so it can still serve as the reference
    // for the check box.
    const CRect button = RectIn(page, IDC_SPECIAL_FUNCTION);
    const CRect box = RectIn(page, IDC_SPECIAL_OPTION);
    EXPECT_EQ(box.left, button.left);
    EXPECT_EQ(box.top, button.top);
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "PEW 752");
    // An analog word takes two bytes, so neighbouring labels are 2 apart: 752, then 754.
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 1), "PEW 754");
    EXPECT_EQ(TextOf(page, IDC_AOUT_LABEL0), "PAW 752");
    SaveScreenshot(sheet, "plcsim_page_option");
}

TEST_F(PLCSIMPage, WithTheFlagSetTheBoxIsCheckedAndTheLabelsReadEWAndAW)
{
    Show(1);
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_SPECIAL_OPTION), BST_CHECKED);
    // With the flag set the labels lose their leading P: "PEW 752" becomes "EW 752".
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "EW 752");
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 2), "EW 756");
    EXPECT_EQ(TextOf(page, IDC_AOUT_LABEL0 + 1), "AW 754");
    // Showing a page whose flag is already set must not ask for a restart; only a click does.
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(PLCSIMPage, EveryClickSetsTheFlagAndAsksForARestart)
{
    Show(0);
    ClickOption();
    EXPECT_EQ(server.GetAdvancedFlag(), 1);
    ClickOption();
    // The second click brings back the starting value, yet it raises a box as well: the message
    // follows the click, not the difference from the start.
    EXPECT_EQ(server.GetAdvancedFlag(), 0);
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const MessageBoxRecord& r : records) {
        // The text ends in a blank, and the comparison includes it.
        EXPECT_EQ(r.text, "Please restart Bexor to ");
        EXPECT_EQ(r.type & MB_ICONEXCLAMATION, MB_ICONEXCLAMATION);
    }
    // The labels wait for the next start.
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "PEW 752");
}

}  // namespace
