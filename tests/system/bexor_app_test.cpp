// The application object in-process: the framework's profile, help path and command line
// (CWinApp), the About box and the help commands (CBexorApp). The program's version is this
// test program's own version resource, 5.8.0.0.
#include "afx/afx.h"
#include "afx/ctrls.h"
#include "afx/dlgtemplate.h"
#include "ui/ui_test_util.h"
#include "app/about_dlg.h"
#include "app/bexor_app.h"
#include "app/box_trace.h"
#include "kit/trace.h"
#include "resource.h"
#include "win/htmlhelp.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"
#include "win/paths.h"
#include "win/registry.h"

#include <QColor>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <QGuiApplication>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Exercises the application object without starting the program. BexorAppTest builds a new
// CBexorApp for each test and checks names, profile values, dialogs, help and start-up through its
// methods, comparing with the hive file, the widgets or the current help state. BoxTraceTest
// instead registers itself as a trace receiver and collects the lines that unanswered message
// boxes leave. Help state, trace masks and the message box observer belong to the whole process,
// so the fixtures put them back after each test.
const char* const kHelpFolder = BEXOR_HELP_PAGES;

// Reads the file behind the profile calls, so a test sees what reached the disk and not just what
// the API answers. An unreadable hive gives an empty string.
std::string UserHive()
{
    QFile f(QString::fromStdString(RegistryFolder() + "/user.reg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

class BexorAppTest : public testing::Test
{
protected:
    void SetUp() override { m_app.SetCurrentHandles({"-Embedding", "two words"}); }
    // Closes the help windows a test opened, so its topic and pane do not carry over into the next
    // test.
    void TearDown() override { (void)HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0); }

    CBexorApp m_app;
};

} // namespace

TEST_F(BexorAppTest, FrameworkNamesAndHelpPathComeFromTheProgram)
{
    EXPECT_EQ(AfxGetApp(), &m_app);
    EXPECT_STREQ(m_app.m_pszAppName, "Marlo Sorvanic Bexor");
    EXPECT_EQ(std::string(m_app.m_pszHelpFilePath), ModuleFileName() + ".HLP");
    // The arguments are joined with single spaces and without quotes, so the border of "two words"
    // is lost in this string.
    EXPECT_STREQ(m_app.m_lpCmdLine, "-Embedding two words");
}

TEST_F(BexorAppTest, ProfileValuesLiveBelowTheRegistryKeyAndTitle)
{
    // Has to come before SetRegistryKey: a profile write without a key is refused.
    EXPECT_FALSE(m_app.WriteProfileInt("Bexor", "Installed", 1)) << "no registry key set yet";
    m_app.SetRegistryKey("Marlo Sorvanic");
    EXPECT_EQ(m_app.GetProfileKeyPath("Bexor"), "Software\\Marlo Sorvanic\\Marlo Sorvanic Bexor\\Bexor");
    // The default 7 differs from the 1 stored next, so 7 means that the value is missing and 1
    // that it was read.
    EXPECT_EQ(m_app.GetProfileInt("Bexor", "Installed", 7), 7u);
    ASSERT_TRUE(m_app.WriteProfileInt("Bexor", "Installed", 1));
    EXPECT_EQ(m_app.GetProfileInt("Bexor", "Installed", 7), 1u);
    // The hive doubles the backslashes of a key name and writes the number as eight hex digits.
    // The match spans the line break, so the value must stand directly below its key.
    EXPECT_NE(UserHive().find("[Software\\\\Marlo Sorvanic\\\\Marlo Sorvanic Bexor\\\\Bexor]\n\"Installed\"=dword:00000001"),
              std::string::npos)
        << UserHive();
    ASSERT_TRUE(m_app.WriteProfileString("Bexor", "Text", "abc"));
    EXPECT_EQ(m_app.GetProfileString("Bexor", "Text").Str(), "abc");
    EXPECT_EQ(m_app.GetProfileString("Bexor", "Missing", "dflt").Str(), "dflt");
}

TEST(CommandLineInfo, FlagsAndFileNames)
{
    struct Row
    {
        std::vector<std::string> args;
        BOOL embedded;
        BOOL automated;
        int shellCommand;
    };
    // Flags match in either case, after a dash or a slash. An unknown flag such as "-embedded" is
    // neither a flag nor a file name and leaves FileNew; "settings.txt" has no prefix, so it turns
    // the command into FileOpen, and the flag after it still counts.
    const Row rows[] = {
        {{}, FALSE, FALSE, CCommandLineInfo::FileNew},
        {{"-Embedding"}, TRUE, FALSE, CCommandLineInfo::FileNew},
        {{"/embedding"}, TRUE, FALSE, CCommandLineInfo::FileNew},
        {{"-automation"}, FALSE, TRUE, CCommandLineInfo::FileNew},
        {{"-embedded"}, FALSE, FALSE, CCommandLineInfo::FileNew},
        {{"settings.txt", "-embedding"}, TRUE, FALSE, CCommandLineInfo::FileOpen},
    };
    for (const Row& row : rows) {
        CBexorApp app;
        app.SetCurrentHandles(row.args);
        CCommandLineInfo info;
        app.ParseCommandLine(info);
        const std::string line = app.m_lpCmdLine;
        EXPECT_EQ(info.m_bRunEmbedded, row.embedded) << line;
        EXPECT_EQ(info.m_bRunAutomated, row.automated) << line;
        EXPECT_EQ(info.m_nShellCommand, row.shellCommand) << line;
    }
}

TEST_F(BexorAppTest, AboutBoxAppendsTheVersionToTheTemplateText)
{
    CAboutDlg dlg;
    // Create makes the box modeless and returns at once, so the test can look at its controls
    // without a message loop.
    ASSERT_TRUE(dlg.Create(IDD_ABOUTBOX));
    CWnd* text = dlg.GetDlgItem(IDC_ABOUT_VERSION);
    ASSERT_NE(text, nullptr);
    CString shown;
    text->GetWindowText(shown);
    EXPECT_EQ(shown.Str(), "Bexor Version 5.8, Build 0");
    CString caption;
    dlg.GetWindowText(caption);
    EXPECT_EQ(caption.Str(), "About Bexor");
    dlg.DestroyWindow();
}

// The program's icon 128: the About box's big icon (its window icon) and the picture of its
// icon control at (7, 7), 20 x 20 dialog units.
TEST_F(BexorAppTest, AboutBoxShowsTheProgramsIcon)
{
    // The checks below compare handles, not pictures: the dialog and its control must end up with
    // this very handle.
    const HICON programIcon = m_app.LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(programIcon, nullptr);
    ASSERT_NE(AfxGetIconImage(programIcon), nullptr);
    EXPECT_EQ(AfxGetIconImage(programIcon)->size(), QSize(32, 32));

    CAboutDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_ABOUTBOX));
    EXPECT_EQ(dlg.GetIcon(TRUE), programIcon);
    // Just the big icon is set; the small one stays empty.
    EXPECT_EQ(dlg.GetIcon(FALSE), nullptr);
    EXPECT_FALSE(dlg.GetWidget()->windowIcon().isNull());

    // The icon control is the template's first control, without an id.
    auto* iconControl = dynamic_cast<CStatic*>(dlg.GetDlgItem(-1));
    ASSERT_NE(iconControl, nullptr);
    EXPECT_EQ(iconControl->GetIcon(), programIcon);
    const CDialogTemplate* tmpl = AfxFindDialogTemplate(IDD_ABOUTBOX);
    ASSERT_NE(tmpl, nullptr);
    const CDialogItem& item = tmpl->items.front();
    EXPECT_EQ(item.kind, DLGK_ICON);
    EXPECT_EQ((std::vector<int>{item.x, item.y, item.cx, item.cy}), (std::vector<int>{7, 7, 20, 20}));
    CRect shown;
    iconControl->GetWindowRect(&shown);
    dlg.ScreenToClient(&shown);
    // CRect takes the right and bottom edges, not a size: 7 + 20 = 27. MapDialogRect then turns
    // dialog units into pixels, to compare with the control's rectangle moved from screen to
    // client coordinates.
    CRect units(7, 7, 27, 27);
    dlg.MapDialogRect(&units);
    EXPECT_EQ(shown, units);

    // Its pixels are the icon's: the white letter on the blue tile.
    dlg.ShowWindow(SW_SHOW);
    const QImage picture = iconControl->GetWidget()->grab().toImage();
    int white = 0;
    int blue = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            white += c == QColor(255, 255, 255) ? 1 : 0;
            // Blue is a range, so shades of the tile count too: (40, 80, 160) passes. White fails
            // on its red of 255, so no pixel is counted twice.
            blue += c.blue() > 120 && c.red() < 90 && c.green() < 110 ? 1 : 0;
        }
    }
    // Low limits, which show that both colours are there without fixing the exact drawing.
    EXPECT_GT(white, 20);
    EXPECT_GT(blue, 100);
    SaveScreenshot(dlg, "about_box");
    dlg.DestroyWindow();
}

TEST_F(BexorAppTest, HelpCommandsOpenContentsSearchAndTopics)
{
    // Points the help at a folder of pages in place of the default ".HLP" path, so that topics can
    // be found.
    m_app.m_pszHelpFilePath = kHelpFolder;
    // The menu's commands reach the application when no window takes them.
    ASSERT_TRUE(AfxRouteAppCommand(ID_HELP_CONTENTS, static_cast<int>(CN_COMMAND), nullptr));
    HtmlHelpState state = HtmlHelpCurrentState();
    EXPECT_EQ(state.topic, "index.htm");
    EXPECT_EQ(state.pane, "contents");

    m_app.OnHelpSearch();
    state = HtmlHelpCurrentState();
    EXPECT_EQ(state.pane, "search");
    EXPECT_EQ(state.query, "");
    EXPECT_TRUE(state.results.empty());

    m_app.ShowHelpTopic("Register_S7_PLCSIM");
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_S7_PLCSIM.htm");

    // The index command does nothing.
    m_app.OnHelpIndex();
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_S7_PLCSIM.htm");

    // An empty topic asks for the page ".htm", which the help does not have.
    CMessageBoxRecorder boxes;
    m_app.ShowHelpTopic("");
    // The missing page costs one message box, which the recorder takes, and the topic shown before
    // stays open.
    EXPECT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_S7_PLCSIM.htm");
}

// Start-up switches the framework's help file from ".HLP" to ".chm" beside the program and
// help to HTML help; a registration run ends after that step.
TEST_F(BexorAppTest, StartUpSwitchesTheHelpFileToTheChmBesideTheProgram)
{
    // Replaces the fixture's command line before InitInstance reads it.
    m_app.SetCurrentHandles({"-unregserver"});
    ASSERT_EQ(std::string(m_app.m_pszHelpFilePath), ModuleFileName() + ".HLP");
    CMessageBoxRecorder boxes;
    // FALSE tells the framework not to enter the message loop; here it is the expected end of a
    // registration run, not an error.
    EXPECT_FALSE(m_app.InitInstance());
    EXPECT_EQ(std::string(m_app.m_pszHelpFilePath), ModuleFileName() + ".chm");
    EXPECT_EQ(m_app.GetHelpMode(), afxHTMLHelp);
    // ExitInstance runs with the GUI service ended; it is begun again for the tests that follow in
    // this process.
    EndGuiService();
    EXPECT_EQ(m_app.ExitInstance(), 0);
    BeginGuiService();
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(BexorAppTest, DataFolderIsMadeBelowTheApplicationDataFolder)
{
    CString folder;
    m_app.GetDataFolder(folder);
    // The path ends in a slash, so a file name can be appended directly.
    EXPECT_EQ(folder.Str(), *AppDataFolder() + "/Bexor/");
    EXPECT_EQ(GetFileAttributes(folder.GetString()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    CString module;
    m_app.GetModuleFolder(module);
    EXPECT_EQ(module.Str(), ModuleFolder());
}

namespace {

// The trace lines written while it is installed, with their level and group; U1 warnings on.
class BoxTraceTest : public testing::Test, public SOCmnTraceReceiver
{
protected:
    struct Line
    {
        DWORD level;
        DWORD group;
        std::string text;
    };

    void SetUp() override
    {
        // The tests rely on boxes being answered without a user, which needs a platform without a
        // display.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        // Saved before the change below, so that TearDown can restore them.
        m_masks = SOCmnTrace::singleton()->levelMasks();
        // The arguments are the error, warning, info and debug masks. Letting through just the
        // warnings of user group 1 keeps other trace lines from upsetting the line counts.
        SOCmnTrace::singleton()->setLevelMasks(0, SOCMNTRACE_G_USER1, 0, 0);
        SOCmnTrace::singleton()->addReceiver(this);
    }
    void TearDown() override
    {
        // Takes away what InstallMessageBoxTrace installed; otherwise the boxes of later tests
        // would be traced as well.
        SetOffscreenMessageBoxObserver(nullptr);
        // The fixture object dies after the test, so the trace must not keep a pointer to it.
        SOCmnTrace::singleton()->removeReceiver(this);
        SOCmnTrace::singleton()->setLevelMasks(m_masks.error, m_masks.warning, m_masks.info, m_masks.debug);
    }

    void receiveTrace(DWORD level, DWORD group, const char* line) override
    {
        // The lock lets lines arrive from another thread while a test reads; Lines() hands out a
        // copy for the same reason.
        std::lock_guard guard(m_lock);
        m_lines.push_back({level, group, line});
    }
    std::vector<Line> Lines()
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

    SOCmnTraceMasks m_masks;
    std::mutex m_lock; // guards m_lines
    std::vector<Line> m_lines;
};

} // namespace

TEST_F(BoxTraceTest, BoxNobodyCanAnswerBecomesOneWarningLineWithCaptionAndText)
{
    InstallMessageBoxTrace();
    // With nobody to answer, the box returns its default button: the second of Yes and No, hence
    // IDNO.
    EXPECT_EQ(MessageBox(nullptr, "Version 4 clients\nare served.", "Bexor", MB_YESNO | MB_DEFBUTTON2), IDNO);

    const std::vector<Line> lines = Lines();
    // Stops the test here on a wrong count, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, SOCMNTRACE_L_WRN);
    EXPECT_EQ(lines[0].group, SOCMNTRACE_G_USER1);
    const std::string& text = lines[0].text;
    EXPECT_NE(text.find(BOX_TRACE_OBJECT_ID), std::string::npos) << text;
    // Caption and text are joined by a colon, and the line break of the text has become a space.
    EXPECT_NE(text.find("Bexor: Version 4 clients are served."), std::string::npos) << text;
    // One line: the text's own line break does not split the entry.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST_F(BoxTraceTest, BoxesThatAreAnsweredOtherwiseOrWithoutObserverLeaveNoLine)
{
    // Without the observer, stderr only.
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_OK), IDOK);
    EXPECT_TRUE(Lines().empty());

    InstallMessageBoxTrace();
    {
        // A recorded box is answered, not dropped for want of a display.
        CMessageBoxRecorder boxes;
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_OK), IDOK);
        EXPECT_EQ(boxes.Count(), 1u);
    }
    EXPECT_TRUE(Lines().empty());

    // User group 1 warnings switched off.
    SOCmnTrace::singleton()->setLevelMasks(0, 0, 0, 0);
    // The recorder is gone and the observer still installed, so this box would leave a line; the
    // cleared mask alone holds it back.
    EXPECT_EQ(MessageBox(nullptr, "text", "caption", MB_OK), IDOK);
    EXPECT_TRUE(Lines().empty());
}

