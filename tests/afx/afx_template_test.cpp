// Dialog templates: parsing and the dialog-unit layout.
#include "afx/afx.h"
#include "afx/dlgtemplate.h"
#include "resource.h"
#include "win/msgbox.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Checks the path from dialog template text to placed widgets. Some tests look up the program's
// own templates by id, others hand small template and header texts to the parser and look at the
// vector or the error string it fills. The last one creates a dialog and compares the geometry of
// its controls with the numbers in the template. The tests share no variables, so one can be run
// without the others.
TEST(AfxTemplate, ProgramTemplatesParseWithTheirIds)
{
    const CDialogTemplate* range = AfxFindDialogTemplate(IDD_DEFINE_RANGE);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->cx, 293);
    EXPECT_EQ(range->cy, 127);
    EXPECT_EQ(range->face, "MS Sans Serif");
    EXPECT_EQ(range->caption, "Define IO range");
    // Fatal, because the lines below index into the items and a shorter list would be read past
    // its end.
    ASSERT_EQ(range->items.size(), 23u);
    EXPECT_EQ(range->items[0].id, IDOK);
    EXPECT_EQ(range->items[0].kind, DLGK_DEFPUSHBUTTON);
    EXPECT_EQ(range->items[4].id, IDC_DIG_START_SPIN);
    EXPECT_EQ(range->items[4].kind, DLGK_UPDOWN);
    const CDialogTemplate* wait = AfxFindDialogTemplate(IDD_WAIT);
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->style & WS_VISIBLE);
    EXPECT_TRUE(wait->exStyle & WS_EX_TOPMOST);
    EXPECT_FALSE(wait->items[1].style & WS_VISIBLE);
    EXPECT_EQ(AfxFindDialogTemplate(4711), nullptr);
}

// One malformed template. The name becomes the suffix of the test's name, so it must be unique and
// hold letters and digits alone; error is the start of the message expected.
struct BadTemplate
{
    const char* name;
    const char* text;
    const char* error;
};

class AfxTemplateErrors : public testing::TestWithParam<BadTemplate>
{
};

TEST_P(AfxTemplateErrors, NameTheLine)
{
    std::vector<CDialogTemplate> t;
    std::string error;
    // The header text defines IDC_X alone: that name resolves in the cases that use it, while
    // IDC_Y is unknown.
    EXPECT_FALSE(AfxParseDialogTemplates(GetParam().text, "#define IDC_X 5\n", &t, &error));
    // Searching backwards from position 0 can match at the start only, so this is a prefix test:
    // line number and reason are fixed, the rest of the message is free.
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfxTemplateErrors,
    testing::Values(BadTemplate{"UnknownId", "DIALOG 1 10 10\nIDC_Y ltext 0 0 1 1\nEND\n", "line 2: unknown id"},
                    BadTemplate{"UnknownKind", "DIALOG 1 10 10\nIDC_X listbox 0 0 1 1\nEND\n", "line 2: unknown control kind"},
                    BadTemplate{"OpenQuote", "DIALOG 1 10 10\nIDC_X ltext 0 0 1 1 \"abc\nEND\n", "line 2: text without"},
                    BadTemplate{"NoEnd", "DIALOG 1 10 10\n", "line 1: DIALOG without END"},
                    BadTemplate{"BadRect", "DIALOG 1 10 10\nIDC_X ltext 0 x 1 1\nEND\n", "line 2: bad rectangle"},
                    BadTemplate{"Outside", "IDC_X ltext 0 0 1 1\n", "line 1: outside a DIALOG"},
                    BadTemplate{"UnknownIcon", "DIALOG 1 10 10\n-1 icon 0 0 1 1 \"IDR_NONE\"\nEND\n",
                                "line 2: unknown icon"}),
    [](const testing::TestParamInfo<BadTemplate>& info) { return info.param.name; });

TEST(AfxTemplate, EscapesAndStyleWords)
{
    std::vector<CDialogTemplate> t;
    std::string error;
    ASSERT_TRUE(AfxParseDialogTemplates("DIALOG IDC_X 20 30\nFONT 8 \"MS Sans Serif\"\n"
                                        "-1 ctext 1 2 3 4 \"EB1\\nAB1 \\\"q\\\"\" hidden group transparent\nEND\n",
                                        "#define IDC_X 5\n", &t, &error))
        << error;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, 5u);
    const CDialogItem& item = t[0].items.at(0);
    // The parser receives a backslash followed by n or by a quote, and turns these pairs into a
    // line break and a plain quote.
    EXPECT_EQ(item.text, "EB1\nAB1 \"q\"");
    EXPECT_FALSE(item.style & WS_VISIBLE);
    EXPECT_TRUE(item.style & WS_GROUP);
    EXPECT_TRUE(item.flags & DLGF_TRANSPARENT);
}

TEST(AfxTemplate, AnIconControlKeepsTheIdOfItsIcon)
{
    std::vector<CDialogTemplate> t;
    std::string error;
    ASSERT_TRUE(AfxParseDialogTemplates("DIALOG 1 20 30\n-1 icon 7 7 20 20 \"IDC_X\"\n-1 icon 0 0 1 1 \"128\"\nEND\n",
                                        "#define IDC_X 5\n", &t, &error))
        << error;
    ASSERT_EQ(t.at(0).items.size(), 2u);
    EXPECT_EQ(t[0].items[0].kind, DLGK_ICON);
    // The icon's name is stored resolved, as decimal text: IDC_X becomes "5", and a plain number
    // such as "128" stays as it is.
    EXPECT_EQ(t[0].items[0].text, "5");
    EXPECT_EQ(t[0].items[1].text, "128");
}

// Every control stands where its dialog units put it: x * baseX / 4, y * baseY / 8.
TEST(AfxTemplate, ControlsAreLaidOutInDialogUnitsOfTheFont)
{
    CDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_DEFINE_RANGE, nullptr));
    const CSize base = dlg.GetDialogBaseUnits();
    EXPECT_GT(base.cx, 3);
    EXPECT_GT(base.cy, 8);
    CRect client;
    dlg.GetClientRect(&client);
    EXPECT_EQ(client.Width(), MulDiv(293, base.cx, 4));
    EXPECT_EQ(client.Height(), MulDiv(127, base.cy, 8));
    const CDialogTemplate* t = AfxFindDialogTemplate(IDD_DEFINE_RANGE);
    int checked = 0;
    for (const CDialogItem& item : t->items) {
        // The id -1 is shared by several items, so GetDlgItem could not tell them apart.
        if (item.id == -1)
            continue;
        CWnd* ctrl = dlg.GetDlgItem(item.id);
        ASSERT_NE(ctrl, nullptr) << item.id;
        const QRect g = ctrl->GetWidget()->geometry();
        EXPECT_EQ(g.x(), MulDiv(item.x, base.cx, 4)) << item.id;
        EXPECT_EQ(g.y(), MulDiv(item.y, base.cy, 8)) << item.id;
        // The right edge is scaled from x + cx, not added up from two scaled values. With a base
        // of 6, x = 1 and cx = 1 the edge is 2 * 6 / 4 = 3, but 1.5 rounded twice gives 2 or 4.
        EXPECT_EQ(g.x() + g.width(), MulDiv(item.x + item.cx, base.cx, 4)) << item.id;
        EXPECT_EQ(g.y() + g.height(), MulDiv(item.y + item.cy, base.cy, 8)) << item.id;
        ++checked;
    }
    // Proves that the loop did not skip too much: 14 of the 23 items have an id, nine have -1.
    EXPECT_EQ(checked, 14);
    dlg.DestroyWindow();
}

} // namespace
