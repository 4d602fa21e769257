// The help viewer: topics, contents, search, refused paths, and the pages of res/help.
#include "win/htmlhelp.h"

#include "win/msgbox.h"
#include "win/msgqueue.h"

#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Drives the help viewer through HtmlHelp and its HH_ commands, then judges the outcome by the
// returned handle, HtmlHelpCurrentState and the recorded message boxes. The fixture tests work on
// a temporary copy of the help folder and close the window at the end, because the viewer's state
// outlives a single call. Search and text extraction are also called directly, on small pages with
// known contents. The last group opens no window: it reads the real pages, in the source and in
// the build tree, and checks their links, anchors and tags. These five names must exist there and
// be linked from index.htm.
const char* const kTopics[] = {"Register_Uebersicht.htm", "Register_Virtuelle_Steuerung.htm", "Register_Duvalink.htm",
                               "Register_S7_PLCSIM.htm", "Register_CoDeSys.htm"};

// Reads in binary mode, so that comparing two files compares their bytes. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders first and replaces an existing file. The stream is a temporary,
// so the file is closed and complete when the statement ends.
void WriteText(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string Page(const std::string& title, const std::string& body)
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A private copy of the help folder (and a file beside it that no topic may reach).
class HtmlHelpTest : public ::testing::Test
{
protected:
    // The process id and test name keep parallel runs apart, and remove_all clears what an earlier
    // run with the same name left behind. A parameterised test has a slash in its name, so m_root
    // is then one level deeper; create_directories makes the levels in between. The help source
    // folder must be flat, since copy_file throws on a subfolder.
    void SetUp() override
    {
        m_root = fs::temp_directory_path()
                 / ("htmlhelp_test_" + std::to_string(::getpid()) + "_"
                    + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        m_help = m_root / "bexor.chm";
        fs::create_directories(m_help);
        for (const auto& entry : fs::directory_iterator(HELP_SOURCE_DIR))
            fs::copy_file(entry.path(), m_help / entry.path().filename());
        WriteText(m_root / "secret.htm", Page("Secret", "not for the help window"));
    }

    // The window is closed before its folder goes, so no test starts with the window of the one
    // before. The error_code overload keeps a failed clean-up from throwing.
    void TearDown() override
    {
        HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    std::string Help() const { return m_help.string(); }

    HWND Topic(const std::string& topic)
    {
        // The topic travels as a plain pointer in the integer argument. The caller's string lives
        // until the call returns, which is as long as this helper can promise.
        return HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_TOPIC, reinterpret_cast<DWORD_PTR>(topic.c_str()));
    }

    fs::path m_root;
    fs::path m_help;
    // gtest builds a new fixture for each test, so each has its own recorder. Tests that check
    // several rounds of messages call Clear between them.
    CMessageBoxRecorder m_boxes;
};

TEST_F(HtmlHelpTest, TopicOpensInOneWindowThatIsReused)
{
    HWND first = Topic("Register_S7_PLCSIM.htm");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(IsWindow(first));
    HtmlHelpState s = HtmlHelpCurrentState();
    EXPECT_EQ(s.window, first);
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.topic, "Register_S7_PLCSIM.htm");
    EXPECT_EQ(s.pane, "contents");
    EXPECT_EQ(s.title, "Bexor Help");

    EXPECT_EQ(Topic("Register_CoDeSys.htm"), first);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_CoDeSys.htm");

    // The topic may also come with the file, after "::", with a window name behind it.
    std::string helpFile = Help() + "::/Register_Duvalink.htm>main";
    // The data argument is 0 here, so the topic can only come from the file argument: the part
    // between "::/" and ">".
    EXPECT_EQ(HtmlHelp(nullptr, helpFile.c_str(), HH_DISPLAY_TOPIC, 0), first);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_Duvalink.htm");

    // A fragment scrolls within the page; the page stays the topic.
    EXPECT_EQ(Topic("Register_Uebersicht.htm#opc-clients"), first);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_Uebersicht.htm");
    EXPECT_EQ(m_boxes.Count(), 0u);
}

TEST_F(HtmlHelpTest, EveryPageTopicOpens)
{
    for (const char* topic : kTopics) {
        SCOPED_TRACE(topic);
        ASSERT_NE(Topic(topic), nullptr);
        EXPECT_EQ(HtmlHelpCurrentState().topic, topic);
    }
    EXPECT_EQ(m_boxes.Count(), 0u);
}

TEST_F(HtmlHelpTest, ContentsShowTheIndexAndListEveryPage)
{
    HWND w = HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_TOC, 0);
    ASSERT_NE(w, nullptr);
    HtmlHelpState s = HtmlHelpCurrentState();
    EXPECT_EQ(s.topic, "index.htm");
    EXPECT_EQ(s.pane, "contents");
    std::vector<std::string> expected = {"Bexor Help", "Overview", "Virtual Controller", "Duvalink",
                                         "S7-PLCSIM",  "CoDeSys",  "Search"};
    // Compares the whole vector, so the order and number of the entries count as well as their
    // texts.
    EXPECT_EQ(s.contents, expected);

    // The contents command also brings the contents pane back after a search.
    HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, 0);
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_TOC, 0), w);
    EXPECT_EQ(HtmlHelpCurrentState().pane, "contents");
    EXPECT_EQ(HtmlHelpCurrentState().topic, "index.htm");

    // The index command shows the contents as well.
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_INDEX, 0), w);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "index.htm");
}

TEST_F(HtmlHelpTest, SearchCommandShowsTheSearchPageWithAnEmptyQuery)
{
    // As the program's search command asks for it: an empty query, not executed.
    HH_FTS_QUERY query;
    query.cbStruct = 32;
    query.fUniCodeStrings = FALSE;
    query.pszSearchQuery = "";
    query.iProximity = HH_FTS_DEFAULT_PROXIMITY;
    HWND w = HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, reinterpret_cast<DWORD_PTR>(&query));
    ASSERT_NE(w, nullptr);
    HtmlHelpState s = HtmlHelpCurrentState();
    EXPECT_EQ(s.pane, "search");
    EXPECT_EQ(s.topic, "search.htm");
    EXPECT_EQ(s.query, "");
    EXPECT_TRUE(s.results.empty());

    // A search in the window, then the command again: field and list are empty again.
    ASSERT_TRUE(HtmlHelpRunSearch("Duvalink"));
    EXPECT_FALSE(HtmlHelpCurrentState().results.empty());
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, reinterpret_cast<DWORD_PTR>(&query)), w);
    EXPECT_EQ(HtmlHelpCurrentState().query, "");
    EXPECT_TRUE(HtmlHelpCurrentState().results.empty());

    // No query record at all is the same as an empty one.
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, 0), w);
    EXPECT_EQ(HtmlHelpCurrentState().pane, "search");
    EXPECT_TRUE(HtmlHelpCurrentState().results.empty());

    // A query that is only filled in is not run; one marked for execution is.
    query.pszSearchQuery = "gdbus";
    HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, reinterpret_cast<DWORD_PTR>(&query));
    EXPECT_EQ(HtmlHelpCurrentState().query, "gdbus");
    EXPECT_TRUE(HtmlHelpCurrentState().results.empty());
    query.fExecute = TRUE;
    HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, reinterpret_cast<DWORD_PTR>(&query));
    // Relies on the word being found on exactly one page of the real help. Mentioning it on a
    // second topic page would break this check.
    ASSERT_EQ(HtmlHelpCurrentState().results.size(), 1u);
    EXPECT_EQ(HtmlHelpCurrentState().results[0].file, "Register_Uebersicht.htm");
    EXPECT_EQ(m_boxes.Count(), 0u);
}

// A folder of small pages whose hit counts are known.
class HtmlHelpSearchTest : public HtmlHelpTest
{
protected:
    // The base SetUp must run first because it creates m_root. For "widget" the pages are built to
    // give 3 hits in a.htm, 2 in b.htm and none in c.htm. The index page holds the word four times
    // and the search page once: if those two were searched, index.htm would come first in the
    // ranking.
    void SetUp() override
    {
        HtmlHelpTest::SetUp();
        m_small = m_root / "small.chm";
        WriteText(m_small / "index.htm", Page("Contents", "<a href=\"a.htm\">A</a> widget widget widget widget"));
        WriteText(m_small / "search.htm", Page("Search", "widget"));
        WriteText(m_small / "a.htm", Page("Alpha", "<p>One Widget here, a WIDGET there &amp; a widget gadget.</p>"));
        WriteText(m_small / "b.htm",
                  Page("Beta", "<p>Only one wid<b>get</b> split by a tag, and one <i>widget</i> whole.</p>"
                               "<script>widget widget widget</script><style>p { widget: 1 }</style>"));
        WriteText(m_small / "c.htm", Page("Gamma", "<p>Nothing of the sort, just a gadget.</p>"));
    }
    fs::path m_small;
};

// The query's odd casing matches "Widget", "WIDGET" and "widget" in a.htm, which makes 3. The
// excerpt checks show that it keeps the page's own casing and has "&amp;" already turned into "&".
TEST_F(HtmlHelpSearchTest, RanksPagesByHitsCaseInsensitively)
{
    auto hits = HtmlHelpSearch(m_small.string(), "WiDgEt");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].file, "a.htm");
    EXPECT_EQ(hits[0].title, "Alpha");
    EXPECT_EQ(hits[0].hits, 3);
    EXPECT_EQ(hits[1].file, "b.htm");
    EXPECT_EQ(hits[1].hits, 2); // a word parted by inline markup counts; script and style do not
    EXPECT_NE(hits[0].excerpt.find("One Widget here"), std::string::npos);
    EXPECT_NE(hits[0].excerpt.find("& a widget"), std::string::npos);
}

TEST_F(HtmlHelpSearchTest, EveryTermMustOccur)
{
    // The files are listed in the expected order, not as a set. For "widget gadget" only a.htm
    // qualifies: b.htm lacks "gadget" and c.htm lacks "widget". The quoted form also needs the
    // words side by side in that order, as in "a widget gadget", so the reversed phrase finds
    // nothing.
    struct Row { const char* query; std::vector<std::string> files; };
    const Row rows[] = {
        {"widget gadget", {"a.htm"}},
        {"gadget", {"a.htm", "c.htm"}},     // one hit each: by title
        {"\"widget gadget\"", {"a.htm"}},   // a phrase
        {"\"gadget widget\"", {}},
        {"nowhere", {}},
        {"gad", {"a.htm", "c.htm"}},        // the beginning of a word finds the word
        {"idget", {}},                      // the middle of a word does not
        {"", {}},
        {"   ", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        std::vector<std::string> files;
        for (const auto& hit : HtmlHelpSearch(m_small.string(), row.query))
            files.push_back(hit.file);
        EXPECT_EQ(files, row.files);
    }
    // A folder that does not exist gives an empty result, just like a query without hits.
    EXPECT_TRUE(HtmlHelpSearch((m_root / "missing.chm").string(), "widget").empty());
    // "Beta" stands only in the title of b.htm, not in its body, so the hit can come from nowhere
    // but the title.
    auto titles = HtmlHelpSearch(m_small.string(), "beta", true);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].file, "b.htm");
}

// HtmlHelpRunSearch takes no folder; it searches the one the window shows. The display command
// must therefore come first, and the results must match those of the direct search.
TEST_F(HtmlHelpSearchTest, TheWindowListsTheRankedResults)
{
    ASSERT_NE(HtmlHelp(nullptr, m_small.string().c_str(), HH_DISPLAY_SEARCH, 0), nullptr);
    ASSERT_TRUE(HtmlHelpRunSearch("widget"));
    HtmlHelpState s = HtmlHelpCurrentState();
    EXPECT_EQ(s.pane, "search");
    EXPECT_EQ(s.query, "widget");
    ASSERT_EQ(s.results.size(), 2u);
    EXPECT_EQ(s.results[0].file, "a.htm");
    EXPECT_EQ(s.results[1].file, "b.htm");
}

TEST_F(HtmlHelpTest, SearchOverTheRealPagesFindsTheRangeDialog)
{
    // The inner quotes make this a phrase search; without them, pages with the three words
    // scattered about would count too.
    auto hits = HtmlHelpSearch(Help(), "\"Define IO range\"");
    std::set<std::string> files;
    for (const auto& hit : hits)
        files.insert(hit.file);
    EXPECT_TRUE(files.count("Register_Virtuelle_Steuerung.htm"));
    EXPECT_TRUE(files.count("Register_S7_PLCSIM.htm"));
    EXPECT_TRUE(files.count("Register_CoDeSys.htm"));
    EXPECT_FALSE(files.count("index.htm"));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].file, "Register_Virtuelle_Steuerung.htm"); // where the dialog is described
    // Compares neighbours only, which is enough to prove a descending order; equal counts are
    // allowed.
    for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_GE(hits[i - 1].hits, hits[i].hits);
}

// Topics that lead out of the help folder, however they are written.
struct RefusedTopic
{
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // "ABSOLUTE" and "FILEURL" are placeholders that the test body replaces, since m_root is not
    // known until SetUp has run.
    const char* topic;
};

// Adding the parameter interface here leaves HtmlHelpTest itself usable with plain TEST_F.
class HtmlHelpRefusedTest : public HtmlHelpTest, public ::testing::WithParamInterface<RefusedTopic>
{
};

TEST_P(HtmlHelpRefusedTest, IsRefusedWithAMessageAndNoWindow)
{
    std::string topic = GetParam().topic;
    // The absolute ones name the real file beside the folder.
    if (topic == "ABSOLUTE")
        topic = (m_root / "secret.htm").string();
    if (topic == "FILEURL")
        topic = "file://" + (m_root / "secret.htm").string();
    EXPECT_EQ(Topic(topic), nullptr);
    EXPECT_EQ(HtmlHelpCurrentState().window, nullptr);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_NE(m_boxes.Records()[0].text.find("is not part of the help file"), std::string::npos)
        << m_boxes.Records()[0].text;
    // Asks the resolver directly as well: it signals refusal with an empty string, independently
    // of the window and the message.
    EXPECT_EQ(HtmlHelpResolveTopic(Help(), topic), "");
}

// DotDotInside would normalise to the name of a real page, yet it is expected to be refused like
// the others. A ".." is therefore refused as such, not judged by where it ends up.
INSTANTIATE_TEST_SUITE_P(Topics, HtmlHelpRefusedTest,
                         ::testing::Values(RefusedTopic{"DotDot", "../secret.htm"},
                                           RefusedTopic{"DotDotBehindAFolder", "sub/../../secret.htm"},
                                           RefusedTopic{"DotDotInside", "sub/../Register_Duvalink.htm"},
                                           RefusedTopic{"Backslashes", "..\\secret.htm"},
                                           RefusedTopic{"Absolute", "ABSOLUTE"},
                                           RefusedTopic{"RootOfFileSystem", "/etc/passwd"},
                                           RefusedTopic{"FileUrl", "FILEURL"},
                                           RefusedTopic{"WebAddress", "http://example.com/index.htm"},
                                           RefusedTopic{"DriveLetter", "C:/secret.htm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HtmlHelpTest, ATopicInTheFileArgumentCannotLeaveTheFolderEither)
{
    std::string helpFile = Help() + "::/../secret.htm";
    EXPECT_EQ(HtmlHelp(nullptr, helpFile.c_str(), HH_DISPLAY_TOPIC, 0), nullptr);
    EXPECT_EQ(m_boxes.Count(), 1u);
}

TEST_F(HtmlHelpTest, ALinkedFileThatPointsOutOfTheFolderIsRefused)
{
    // The name "escape.htm" has neither ".." nor a slash, so looking at the text is not enough:
    // the link must be followed to see that its target lies outside the folder.
    fs::create_symlink(m_root / "secret.htm", m_help / "escape.htm");
    EXPECT_EQ(Topic("escape.htm"), nullptr);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_NE(m_boxes.Records()[0].text.find("is not part of the help file"), std::string::npos);
    // Nor does the search read it.
    EXPECT_TRUE(HtmlHelpSearch(Help(), "not for the help window").empty());
}

TEST_F(HtmlHelpTest, MissingFolderOrTopicFailsWithAMessage)
{
    std::string missing = (m_root / "nothing.chm").string();
    EXPECT_EQ(HtmlHelp(nullptr, missing.c_str(), HH_DISPLAY_TOC, 0), nullptr);
    EXPECT_EQ(HtmlHelp(nullptr, missing.c_str(), HH_DISPLAY_SEARCH, 0), nullptr);
    EXPECT_EQ(HtmlHelp(nullptr, nullptr, HH_DISPLAY_TOPIC, 0), nullptr);
    EXPECT_EQ(HtmlHelpCurrentState().window, nullptr);
    // One message for each of the three failed calls: two for the missing folder and one for the
    // null file name.
    ASSERT_EQ(m_boxes.Count(), 3u);
    EXPECT_NE(m_boxes.Records()[0].text.find("cannot be opened"), std::string::npos);
    m_boxes.Clear();

    // An empty topic name arrives as ".htm".
    EXPECT_EQ(Topic(".htm"), nullptr);
    EXPECT_EQ(Topic("Register_Nowhere.htm"), nullptr);
    EXPECT_EQ(Topic("."), nullptr);
    ASSERT_EQ(m_boxes.Count(), 3u);
    // Index 1 is the second call since Clear, the one for Register_Nowhere.htm. Its message says
    // "cannot be found", unlike the one for topics outside the folder.
    EXPECT_NE(m_boxes.Records()[1].text.find("\"Register_Nowhere.htm\" cannot be found"), std::string::npos);

    // A failure leaves an open window as it was.
    HWND w = Topic("Register_Duvalink.htm");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Topic("Register_Nowhere.htm"), nullptr);
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_Duvalink.htm");
    EXPECT_TRUE(IsWindow(w));

    // A folder without a contents page: the contents command names the missing page.
    fs::remove(m_help / "index.htm");
    m_boxes.Clear();
    // The window from the step before is still open; closing it makes the contents command start
    // without one, so the null result belongs to this call.
    HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_TOC, 0), nullptr);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_NE(m_boxes.Records()[0].text.find("index.htm"), std::string::npos);
}

TEST_F(HtmlHelpTest, LinksStayInsideTheHelp)
{
    ASSERT_NE(Topic("index.htm"), nullptr);
    // The steps build on each other: a link with a page and fragment changes the topic, a bare
    // "#search" stays on the page, and search.htm also switches the pane. The loop below then
    // expects the topic to remain search.htm after each refused link.
    EXPECT_TRUE(HtmlHelpFollowLink("Register_Duvalink.htm#items"));
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_Duvalink.htm");
    EXPECT_TRUE(HtmlHelpFollowLink("#search"));
    EXPECT_EQ(HtmlHelpCurrentState().topic, "Register_Duvalink.htm");
    EXPECT_TRUE(HtmlHelpFollowLink("search.htm"));
    EXPECT_EQ(HtmlHelpCurrentState().pane, "search");
    EXPECT_EQ(m_boxes.Count(), 0u);

    for (const char* href : {"../secret.htm", "http://example.com/", "mailto:someone@example.com",
                             "file:///etc/passwd", "nowhere.htm"}) {
        SCOPED_TRACE(href);
        // Cleared in each round, so that a count of 1 means one message for this very link.
        m_boxes.Clear();
        EXPECT_FALSE(HtmlHelpFollowLink(href));
        EXPECT_EQ(m_boxes.Count(), 1u);
        EXPECT_EQ(HtmlHelpCurrentState().topic, "search.htm");
    }
}

TEST_F(HtmlHelpTest, CloseAllEndsTheWindowAndItsHandle)
{
    HWND w = Topic("Register_Uebersicht.htm");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0), nullptr);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(HtmlHelpCurrentState().window, nullptr);
    // Without a window there is nothing to search in, and the call reports that by returning
    // false.
    EXPECT_FALSE(HtmlHelpRunSearch("x"));
    // A new call makes a new window.
    HWND again = Topic("Register_Uebersicht.htm");
    ASSERT_NE(again, nullptr);
    // The new handle must differ from the old one, so that a caller still holding the old value
    // cannot mistake it for the new window.
    EXPECT_NE(again, w);
}

TEST_F(HtmlHelpTest, WmCloseHidesTheWindow)
{
    HWND w = Topic("Register_Uebersicht.htm");
    ASSERT_NE(w, nullptr);
    // SendMessage returns only after the message has been handled, so the state can be read at
    // once. The next topic comes back with the same handle: closing hides the window, while
    // HH_CLOSE_ALL ends it.
    SendMessage(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(HtmlHelpCurrentState().visible);
    EXPECT_EQ(Topic("Register_CoDeSys.htm"), w);
    EXPECT_TRUE(HtmlHelpCurrentState().visible);
}

TEST_F(HtmlHelpTest, UnknownCommandsAndOtherThreadsGetNoWindow)
{
    EXPECT_EQ(HtmlHelp(nullptr, Help().c_str(), 0x000F /* context help */, 1), nullptr);
    // Starts as a non-null value, so the null checked after the join must have come from the call
    // in the thread.
    HWND fromThread = reinterpret_cast<HWND>(1);
    // Help() returns a temporary; this copy keeps the text alive until the thread has been joined.
    std::string help = Help();
    std::thread t([&] { fromThread = HtmlHelp(nullptr, help.c_str(), HH_DISPLAY_TOC, 0); });
    t.join();
    EXPECT_EQ(fromThread, nullptr);
    EXPECT_EQ(HtmlHelpCurrentState().window, nullptr);
    EXPECT_EQ(m_boxes.Count(), 0u);
}

TEST_F(HtmlHelpTest, ScreenshotsOfTopicAndSearch)
{
    ASSERT_NE(Topic("Register_Virtuelle_Steuerung.htm#io-range"), nullptr);
    // The pictures go outside m_root, so TearDown does not delete them and they can be looked at
    // after the run.
    std::string topicShot = std::string(HELP_SCREENSHOT_DIR) + "/htmlhelp_topic.png";
    ASSERT_TRUE(HtmlHelpSaveScreenshot(topicShot));
    QImage topic(QString::fromStdString(topicShot));
    // An image that is missing or unreadable loads as a null QImage of width 0, so the size checks
    // cover that case too.
    EXPECT_GE(topic.width(), 600);
    EXPECT_GE(topic.height(), 400);

    HH_FTS_QUERY query;
    query.pszSearchQuery = "Define IO range";
    // Has the search carried out, so that the picture shows a result list and not just a filled-in
    // field.
    query.fExecute = TRUE;
    ASSERT_NE(HtmlHelp(nullptr, Help().c_str(), HH_DISPLAY_SEARCH, reinterpret_cast<DWORD_PTR>(&query)), nullptr);
    std::string searchShot = std::string(HELP_SCREENSHOT_DIR) + "/htmlhelp_search.png";
    ASSERT_TRUE(HtmlHelpSaveScreenshot(searchShot));
    EXPECT_FALSE(QImage(QString::fromStdString(searchShot)).isNull());
}

// The rows fix how markup turns into words. Runs of white space shrink to one blank and the ends
// are trimmed. Tags such as p, br and td part words, while b and a do not: "wid<b>get</b>" gives
// "widget". A script or style block leaves a gap but a comment leaves none, hence "a b cd".
TEST(HtmlHelpPlainText, ReadsTheTextOfAPage)
{
    struct Row { const char* html; const char* text; };
    // Entities are decoded by name, decimal or hex, so "&#65;&#x42;" gives "AB", and "&auml;" its
    // two UTF-8 bytes. Unknown names and numbers that are too large stay as written, while "&#0;"
    // becomes the replacement character U+FFFD. "<scripts>" shows that a tag name must match as a
    // whole to be hidden.
    const Row rows[] = {
        {"<p>a <b>b</b></p>\n\n  <p>c</p>", "a b c"},
        {"x &amp; y &lt;z&gt; &quot;q&quot; &#65;&#x42; &auml;", "x & y <z> \"q\" AB \xC3\xA4"},
        {"&unknown; & alone", "&unknown; & alone"},
        {"<head><title>T</title></head><body>body</body>", "body"},
        {"a<script type=\"x\">hidden</script>b<style>hidden</style>c<!-- hidden -->d", "a b cd"},
        {"wid<b>get</b> <a href=\"x\">link</a>s x<br>y<td>z", "widget links x y z"},
        {"<scripts>shown</scripts>", "shown"},
        {"unclosed <b", "unclosed"},
        {"&#0; &#xFFFFFFFFF;", "\xEF\xBF\xBD &#xFFFFFFFFF;"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.html);
        EXPECT_EQ(HtmlHelpPlainText(row.html), row.text);
    }
}

// ---- the pages of res/help -------------------------------------------------------------------

struct Link
{
    std::string page;
    std::string href;
};

// Ignores case, so the patterns also find tags and attributes written in capitals.
QRegularExpression Pattern(const std::string& pattern)
{
    return QRegularExpression(QString::fromStdString(pattern), QRegularExpression::CaseInsensitiveOption);
}

// The first group of every match.
std::vector<std::string> Matches(const std::string& text, const QRegularExpression& re)
{
    // Keeps page order and duplicates. The pattern needs a capturing group, as without one each
    // match would yield an empty string.
    std::vector<std::string> found;
    for (auto it = re.globalMatch(QString::fromStdString(text)); it.hasNext();)
        found.push_back(it.next().captured(1).toStdString());
    return found;
}

long Count(const std::string& text, const QRegularExpression& re)
{
    long n = 0;
    // The it.next() in the loop header is what moves on; hasNext alone would never end. No
    // capturing group is needed here.
    for (auto it = re.globalMatch(QString::fromStdString(text)); it.hasNext(); it.next())
        ++n;
    return n;
}

// Takes each double-quoted name or id value as a possible link target, whatever element it stands
// on. The set drops repeated names, so duplicate anchors go unnoticed.
std::set<std::string> Anchors(const std::string& html)
{
    static const QRegularExpression anchor = Pattern(R"re((?:name|id)\s*=\s*"([^"]*)")re");
    auto list = Matches(html, anchor);
    return {list.begin(), list.end()};
}

// Must return void because ASSERT_ macros leave the function on failure. That ends only this
// check, not the calling test, and one missing link target skips the pages after it.
void CheckHelpFolder(const fs::path& folder)
{
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    std::map<std::string, std::string> pages;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string ext = entry.path().extension().string();
        if (ext == ".htm" || ext == ".html")
            pages[entry.path().filename().string()] = ReadText(entry.path());
    }
    for (const char* required : {"index.htm", "search.htm"})
        EXPECT_TRUE(pages.count(required)) << required;
    for (const char* topic : kTopics)
        EXPECT_TRUE(pages.count(topic)) << topic;

    static const QRegularExpression href = Pattern(R"re((?:href|src)\s*=\s*"([^"]*)")re");
    static const QRegularExpression title = Pattern(R"re(<title>([^<]+)</title>)re");
    for (const auto& [name, html] : pages) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Matches(html, title).empty()) << "no title";
        std::string lower = html;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find("<script"), std::string::npos);
        // Elements that must be closed as often as they are opened.
        for (const char* element : {"html", "head", "body", "table", "tr", "ul", "pre", "a", "h1", "h2", "h3", "p"}) {
            // The character after the name keeps longer names apart: "<pre>" is not counted for
            // "p", because "r" is neither white space nor ">".
            long opened = Count(lower, Pattern(std::string("<") + element + "[\\s>]"));
            long closed = Count(lower, Pattern(std::string("</") + element + ">"));
            EXPECT_EQ(opened, closed) << "<" << element << ">";
        }
        for (const std::string& link : Matches(html, href)) {
            SCOPED_TRACE(link);
            // A colon marks a scheme such as "http:" or "mailto:", so only relative links pass.
            EXPECT_EQ(link.find(':'), std::string::npos) << "a link that leaves the help";
            auto hash = link.find('#');
            // "Register_Duvalink.htm#items" splits into the page and "items". Without a "#", hash
            // is npos and substr takes the whole link. A bare "#items" leaves the target empty,
            // which then means the page itself.
            std::string target = link.substr(0, hash);
            std::string fragment = hash == std::string::npos ? "" : link.substr(hash + 1);
            if (target.empty())
                target = name;
            ASSERT_TRUE(fs::is_regular_file(folder / target)) << "missing page";
            EXPECT_FALSE(HtmlHelpResolveTopic(folder.string(), target).empty());
            // The count must come first: pages[target] on an unknown name would insert an empty
            // page into the map this loop is walking.
            if (!fragment.empty() && pages.count(target)) {
                EXPECT_TRUE(Anchors(pages[target]).count(fragment)) << "missing anchor";
            }
        }
    }
    // The contents page reaches every topic.
    std::set<std::string> fromIndex;
    for (const std::string& link : Matches(pages["index.htm"], href))
        fromIndex.insert(link.substr(0, link.find('#')));
    for (const char* topic : kTopics)
        EXPECT_TRUE(fromIndex.count(topic)) << topic;
    EXPECT_TRUE(fromIndex.count("search.htm"));
}

TEST(HelpPages, EveryLinkOfTheSourcePagesResolves)
{
    CheckHelpFolder(HELP_SOURCE_DIR);
}

TEST(HelpPages, TheBuildTreeHoldsTheHelpFolderBesideTheProgram)
{
    fs::path built = HELP_BUILD_DIR;
    EXPECT_EQ(built.filename(), "bexor.chm");
    CheckHelpFolder(built);
    // Goes from source to build only, so extra files in the build tree are not reported. A copy
    // that is missing reads as empty and so differs from any source page with content.
    for (const auto& entry : fs::directory_iterator(HELP_SOURCE_DIR))
        EXPECT_EQ(ReadText(entry.path()), ReadText(built / entry.path().filename())) << entry.path();
}

TEST(HelpPages, NoPageWithoutAHitForItsOwnTitle)
{
    // Each topic page is found by the words of the page caption it documents.
    const std::pair<const char*, const char*> captions[] = {
        {"Register_Uebersicht.htm", "Data flow for Virtual Controller"},
        {"Register_Virtuelle_Steuerung.htm", "Define IO range"},
        {"Register_Duvalink.htm", "Search Duvalinks"},
        {"Register_S7_PLCSIM.htm", "PLCSIM Advanced"},
        {"Register_CoDeSys.htm", "Settings CoDeSys"},
    };
    for (const auto& [file, caption] : captions) {
        SCOPED_TRACE(caption);
        // The added quotes search for the caption as a phrase. The page must also come first in
        // the ranking, so repeating a caption more often on another page can make this fail.
        auto hits = HtmlHelpSearch(HELP_SOURCE_DIR, std::string("\"") + caption + "\"");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].file, file);
    }
}

} // namespace
