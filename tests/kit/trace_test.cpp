// The kit's trace: line format, level masks, output order, the trace files and their
// switching, handler references and concurrent writers.
#include "kit/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 2026-03-07 09:05:03.042 in UTC; the tests run with TZ=UTC0, so this is also local time.
std::chrono::system_clock::time_point fixedTime()
{
    // Zeroing the struct first leaves tm_isdst and the other unset fields at a known value.
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    // timegm reads the fields as UTC whatever TZ says. A time_t has whole seconds, so the
    // milliseconds are added afterwards; 42 is small enough to show that the line pads them to
    // three digits, "042".
    return std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(42);
}

std::string readFile(const fs::path& path)
{
    // Binary mode keeps each \r\n as it was written, so sizes and endings can be compared byte for
    // byte. A file that does not exist gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at \r\n and drops the endings. "a\r\nb\r\n" gives "a" and "b": the last ending leaves
// start at text.size(), so no empty row follows it. Empty text gives no rows.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start)); // a torn line shows up as a bad row
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return result;
}

// The text field of a line (after the fixed 63 characters).
std::string textOf(const std::string& line) { return line.size() > 63 ? line.substr(63) : ""; }

// Checks a line of the concurrent writers ("thread T line IIII") field by field, with the
// group code as the handler names it ("U1 ") or the kit does ("U1"), and returns T and I.
bool parseWriterLine(const std::string& line, int& t, int& i)
{
    // At least six characters must be there before the compare calls below, which look at
    // positions 2 to 5. The concurrent test writes errors and infos, so no other level letter is
    // accepted.
    if (line.size() < 6 || (line[0] != 'E' && line[0] != 'I') || line[1] != ' ')
        return false;
    // p is where the thread id starts. The handler's code "U1 " plus the separating blank makes
    // four characters, the kit's "U1" plus the blank makes three. The longer form is tried first,
    // because "U1 " also matches its beginning and would leave p one character short.
    std::size_t p = 0;
    if (line.compare(2, 4, "CAL ") == 0 || line.compare(2, 4, "U1  ") == 0)
        p = 6;
    else if (line.compare(2, 3, "U1 ") == 0)
        p = 5;
    else
        return false;
    // '9' stands for a digit.
    const std::string shape = "9999 99-99:99:99.999 writer" + std::string(29, ' ') + " thread 9 line 9999";
    // The shape is the thread id, day and time, the object id filled to 35 characters ("writer"
    // and 29 blanks), a blank and the text. Comparing the sizes first rejects torn and joined
    // lines and keeps rest[k] in range in the loop.
    const std::string rest = line.substr(p);
    if (rest.size() != shape.size())
        return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // isdigit is undefined for negative values, which a plain char from a damaged line could
        // have, hence the cast.
        const bool ok = shape[k] == '9' ? std::isdigit(static_cast<unsigned char>(rest[k])) != 0 : rest[k] == shape[k];
        if (!ok)
            return false;
    }
    t = rest[shape.size() - 11] - '0';
    i = std::stoi(rest.substr(shape.size() - 4));
    return true;
}

// Keeps a copy of each line, then runs the hook, so a hook already finds its line in received. The
// vector has no lock of its own: the concurrent test relies on the trace calling its receivers one
// at a time.
struct Recorder : SOCmnTraceReceiver {
    std::vector<std::string> received;
    std::function<void()> onReceive;
    void receiveTrace(DWORD, DWORD, const char* line) override
    {
        received.emplace_back(line);
        if (onReceive)
            onReceive();
    }
};

// A handler that counts its destruction and can rename the user groups.
class TestHandler : public SOCmnTraceHandler {
public:
    // The counter lives outside the handler because a handler is gone after its last release and
    // can no longer be asked. It may be null when a test does not care about the lifetime.
    explicit TestHandler(std::atomic<int>* destroyed = nullptr, bool rename = false)
        : m_destroyed(destroyed), m_rename(rename)
    {
    }
    void userGroupCode(DWORD group, char code[4]) override
    {
        // Asked groups are noted even when the code is left alone, so a test can tell that a group
        // was never offered to the handler.
        groupsAsked.push_back(group);
        // "U1 " and its terminating null are exactly the four bytes of code. For other groups
        // nothing is written, and what the kit put there before the call stays.
        if (m_rename && group == SOCMNTRACE_G_USER1)
            std::memcpy(code, "U1 ", 4);
    }
    void onTrace(DWORD, DWORD, const char* line) override
    {
        seen.emplace_back(line);
        if (onLine)
            onLine();
    }
    std::vector<DWORD> groupsAsked;
    std::vector<std::string> seen;
    std::function<void()> onLine;

protected:
    // Protected, so a test can neither delete a handler nor put one on the stack; it goes through
    // release().
    ~TestHandler() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

private:
    // Not owned, and it must outlive the handler. It is atomic because the concurrent test
    // releases handlers on a thread other than the one that declares the counter.
    std::atomic<int>* m_destroyed;
    bool m_rename;
};

// Gives each test its own directory, trace object and recorder, with a fixed clock and thread id
// and all masks open, so that whole lines can be predicted and no file is shared between tests.
class TraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Lines show local time. Without this the expected hours, and near midnight the days,
        // would depend on the machine. tzset makes the C library take over the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        const fs::path base = home ? fs::path(home) : fs::temp_directory_path();
        // mkdtemp replaces the six X in place, so it needs a writable string, and dir can be set
        // only after the call. If it fails, the ASSERT ends the set-up and the test body is not
        // run.
        std::string pattern = (base / "trace-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        trace.setClock(fixedTime);
        // Six digits on purpose: a line shows the last four, so 123456 appears as 3456.
        trace.setThreadIdSource([] { return 123456ul; });
        trace.setLevelMasks(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
        trace.addReceiver(&recorder);
    }

    void TearDown() override
    {
        // recorder is declared after trace and is therefore destroyed before it. Taking it out
        // here keeps the trace from holding a pointer to a dead receiver.
        trace.removeReceiver(&recorder);
        // With an error code remove_all does not throw for file system errors, so a failed
        // clean-up does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Lines of exactly 76 bytes: 63 fixed characters, an 11-character text, the ending.
    void writeNumbered(int from, int to)
    {
        for (int i = from; i < to; ++i)
            trace.traceFormat(SOCMNTRACE_L_INF, SOCMNTRACE_G_CALL, "obj", "line %06d", i);
    }

    fs::path dir;
    SOCmnTrace trace;
    Recorder recorder;
};

// ---- line format ---------------------------------------------------------------------------

struct FormatRow {
    // Becomes part of the test's name, so it must be unique in the table and use letters and
    // digits alone.
    const char* name;
    DWORD level;
    DWORD group;
    unsigned long threadId;
    const char* objectId;
    const char* text;
    const char* expected;
};

class TraceFormatTest : public TraceTest, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(TraceFormatTest, WritesTheLineByteForByte)
{
    const FormatRow& row = GetParam();
    // Replaces the fixed id of the set-up, so a row can try ids shorter than four digits or
    // divisible by 10000.
    trace.setThreadIdSource([&] { return row.threadId; });
    trace.trace(row.level, row.group, row.objectId, row.text);
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0], row.expected);
}

// The columns are level letter and blank (2), group code and blank (4), thread id and blank (5),
// day, time and blank (16), object id filled to 35 and a blank (36): 63 characters before the
// text. A two-character user code such as "U3" is not filled up, so that line starts its text one
// character earlier.
const FormatRow kFormatRows[] = {
    {"Error", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 123456, "[SRV|0001]", "AddGroup done",
     "E CAL 3456 07-09:05:03.042 [SRV|0001]                          AddGroup done\r\n"},
    {"Warning", SOCMNTRACE_L_WRN, SOCMNTRACE_G_ADVISE, 123456, "grp", "late",
     "W ADV 3456 07-09:05:03.042 grp                                 late\r\n"},
    {"Info", SOCMNTRACE_L_INF, SOCMNTRACE_G_ENTRY, 123456, "", "x",
     "I ENT 3456 07-09:05:03.042                                     x\r\n"},
    {"DebugHasBlankLetter", SOCMNTRACE_L_DEB, SOCMNTRACE_G_OBJECT, 123456, "o", "t",
     "  OBJ 3456 07-09:05:03.042 o                                   t\r\n"},
    {"EmptyTextIsOneBlank", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 123456, "o", "",
     "E CAL 3456 07-09:05:03.042 o                                    \r\n"},
    {"NullTextAndObject", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 123456, nullptr, nullptr,
     "E CAL 3456 07-09:05:03.042                                      \r\n"},
    {"ObjectIdCutAt35", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 123456,
     "0123456789012345678901234567890123456789", "t",
     "E CAL 3456 07-09:05:03.042 01234567890123456789012345678901234 t\r\n"},
    {"SmallThreadIdZeroPadded", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 7, "o", "t",
     "E CAL 0007 07-09:05:03.042 o                                   t\r\n"},
    {"ThreadIdModulo10000", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, 20000, "o", "t",
     "E CAL 0000 07-09:05:03.042 o                                   t\r\n"},
    {"UnnamedKitGroup", SOCMNTRACE_L_ERR, 0x00001000, 123456, "o", "t",
     "E G12 3456 07-09:05:03.042 o                                   t\r\n"},
    {"LowestBitNamesTheGroup", SOCMNTRACE_L_ERR, SOCMNTRACE_G_CACHE | SOCMNTRACE_G_USER2, 1, "o", "t",
     "E CAC 0001 07-09:05:03.042 o                                   t\r\n"},
    {"UserGroupKitCodeHasTwoCharacters", SOCMNTRACE_L_ERR, SOCMNTRACE_G_USER3, 123456, "o", "t",
     "E U3 3456 07-09:05:03.042 o                                   t\r\n"},
    {"TextKeepsInnerBlanksAndPercent", SOCMNTRACE_L_INF, SOCMNTRACE_G_CALL, 123456, "o", " a %d b ",
     "I CAL 3456 07-09:05:03.042 o                                    a %d b \r\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, TraceFormatTest, ::testing::ValuesIn(kFormatRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceTest, LocalDayAndTimeComeFromTheClock)
{
    // 23:59:59.999 on the last day of a month, then the next millisecond.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    // The day field is two digits without a month, so passing from January 31 to February 1 must
    // show as 31 and then 01.
    auto when = std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(999);
    // The clock holds when by reference, so adding to it below moves the trace's time without
    // setting a new clock.
    trace.setClock([&] { return when; });
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "t");
    when += std::chrono::milliseconds(1);
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "t");
    ASSERT_EQ(recorder.received.size(), 2u);
    // 27 characters reach up to and including the blank after the milliseconds: 2 + 4 + 5 + 16.
    EXPECT_EQ(recorder.received[0].substr(0, 27), "E CAL 3456 31-23:59:59.999 ");
    EXPECT_EQ(recorder.received[1].substr(0, 27), "E CAL 3456 01-00:00:00.000 ");
}

TEST_F(TraceTest, TextIsCutAt400Characters)
{
    const std::string longText(500, 'x');
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", longText.c_str());
    // The formatted text would have 505 characters (500, the dash and "tail"). The cut must
    // therefore act on the formatted result, and nothing of "-tail" may be left.
    trace.traceFormat(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "%s-%s", longText.c_str(), "tail");
    // The longest text that fits. With the two above it pins the limit from both sides: 500
    // characters shrink to 400, 400 stay whole.
    const std::string exactly(400, 'y');
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", exactly.c_str());
    ASSERT_EQ(recorder.received.size(), 3u);
    for (const std::string& line : recorder.received) {
        EXPECT_EQ(line.size(), 63u + 400u + 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    }
    // Lines from the recorder have not been through lines(), so textOf still carries the ending,
    // which the cut must not remove.
    EXPECT_EQ(textOf(recorder.received[0]), std::string(400, 'x') + "\r\n");
    EXPECT_EQ(textOf(recorder.received[1]), std::string(400, 'x') + "\r\n");
    EXPECT_EQ(textOf(recorder.received[2]), exactly + "\r\n");
}

// ---- levels and masks ----------------------------------------------------------------------

TEST_F(TraceTest, EachLevelFollowsItsOwnGroupMask)
{
    // The error mask has bits 0 to 3 and 24 to 31. The cases below try the edges: 0x8 and
    // 0x01000000 are inside, while 0x10 and 0x00800000 are just outside.
    trace.setLevelMasks(0xFF00000F, 0x00000002, 0x10000000, 0);
    EXPECT_EQ(trace.levelMasks().error, 0xFF00000Fu);
    EXPECT_EQ(trace.levelMasks().warning, 0x00000002u);
    EXPECT_EQ(trace.levelMasks().info, 0x10000000u);
    EXPECT_EQ(trace.levelMasks().debug, 0u);

    struct Case {
        DWORD level;
        DWORD group;
        bool written;
    };
    // An entry is on when its group shares a bit with the mask of its level. Group 0 has no bit to
    // share and is off even for errors; a debug mask of 0 turns off a group with all bits set.
    const Case cases[] = {
        {SOCMNTRACE_L_ERR, 0x00000001, true},  {SOCMNTRACE_L_ERR, 0x00000008, true},
        {SOCMNTRACE_L_ERR, 0x00000010, false}, {SOCMNTRACE_L_ERR, 0x00800000, false},
        {SOCMNTRACE_L_ERR, 0x01000000, true},  {SOCMNTRACE_L_ERR, 0x80000000, true},
        {SOCMNTRACE_L_WRN, 0x00000002, true},  {SOCMNTRACE_L_WRN, 0x00000001, false},
        {SOCMNTRACE_L_INF, 0x10000000, true},  {SOCMNTRACE_L_INF, 0x20000000, false},
        {SOCMNTRACE_L_DEB, 0xFFFFFFFF, false}, {SOCMNTRACE_L_ERR, 0, false},
        {4, 0xFFFFFFFF, false}, // no such level
    };
    for (const Case& c : cases) {
        recorder.received.clear();
        // isOn and trace must agree for each case, since callers may use the first to decide
        // whether to build a text for the second.
        EXPECT_EQ(trace.isOn(c.level, c.group), c.written) << c.level << " " << std::hex << c.group;
        trace.trace(c.level, c.group, "o", "t");
        EXPECT_EQ(recorder.received.size(), c.written ? 1u : 0u) << c.level << " " << std::hex << c.group;
    }
}

TEST_F(TraceTest, FormattedTextIsNotBuiltForAnEntryThatIsOff)
{
    int evaluated = 0;
    auto sideEffect = [&] {
        ++evaluated;
        return "x";
    };
    // The macro is given no trace object, so the masks are closed on the singleton and not on the
    // fixture's trace. They stay closed after this test.
    SOCmnTrace::singleton()->setLevelMasks(0, 0, 0, 0);
    // A plain function call would evaluate sideEffect() before it could look at the masks. The
    // macro has to test them first, which the counter shows.
    SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "%s", sideEffect());
    EXPECT_EQ(evaluated, 0);
}

// ---- handler -------------------------------------------------------------------------------

TEST_F(TraceTest, HandlerNamesOnlyTheUserGroups)
{
    // A new handler starts with one reference, the test's own. It is kept until the end so that
    // groupsAsked can still be read, and is given back after the trace has dropped its reference.
    auto* handler = new TestHandler(nullptr, true);
    trace.installHandler(handler);
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_USER1, "o", "t");
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_USER2, "o", "t");
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "t");
    ASSERT_EQ(recorder.received.size(), 3u);
    EXPECT_EQ(recorder.received[0].substr(0, 11), "E U1  3456 ");
    EXPECT_EQ(recorder.received[1].substr(0, 10), "E U2 3456 "); // left as the kit filled it
    EXPECT_EQ(recorder.received[2].substr(0, 10), "E CAL 3456");
    EXPECT_EQ(handler->groupsAsked, (std::vector<DWORD>{SOCMNTRACE_G_USER1, SOCMNTRACE_G_USER2}));
    trace.installHandler(nullptr);
    handler->release();
}

TEST_F(TraceTest, HandlerReferencesFollowTheKitRules)
{
    std::atomic<int> destroyed{0};
    auto* first = new TestHandler(&destroyed);
    trace.installHandler(first);
    first->release(); // the trace's reference keeps it
    EXPECT_EQ(destroyed, 0);

    // currentHandler hands out an added reference, which keeps the handler alive for the caller
    // even if another one is installed meanwhile. It has to be released, or the count below would
    // never reach 1.
    SOCmnTraceHandler* current = trace.currentHandler();
    EXPECT_EQ(current, first);
    current->release(); // a caller's reference, handed back
    EXPECT_EQ(destroyed, 0);

    auto* second = new TestHandler(&destroyed);
    trace.installHandler(second); // releases the first, the last reference
    EXPECT_EQ(destroyed, 1);
    second->release();
    EXPECT_EQ(trace.persistSettings(), E_NOTIMPL); // the kit's base cannot store

    trace.installHandler(nullptr);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(trace.currentHandler(), nullptr);
    EXPECT_EQ(trace.persistSettings(), E_FAIL);

    // Installing the handler that is already installed keeps it alive.
    auto* third = new TestHandler(&destroyed);
    trace.installHandler(third);
    trace.installHandler(third);
    // After two installs the trace must hold one reference, not two and not none. Releasing the
    // test's own leaves the handler alive (still 2); one uninstall then destroys it (3). A
    // reference taken twice would leave the counter at 2.
    third->release();
    EXPECT_EQ(destroyed, 2);
    trace.installHandler(nullptr);
    EXPECT_EQ(destroyed, 3);
}

// ---- output order --------------------------------------------------------------------------

TEST_F(TraceTest, OutputGoesToDebuggerHandlerReceiversThenFile)
{
    const fs::path file = dir / "order.log";
    std::vector<std::string> order;
    // Each callback notes the file's size at its own moment. A 0 behind its name proves that the
    // line had not reached the file when that output got it. A file not yet there counts as 0.
    auto fileSize = [&] { return fs::exists(file) ? fs::file_size(file) : 0; };

    trace.switchFileOutput(true);
    trace.configureFiles(file.c_str(), "", 1000000, SOCMNTRACE_CREATE_ALWAYS);
    trace.switchDebugOutput(true);
    trace.setDebugWriter([&](const char* line, std::size_t length) {
        order.push_back("debugger:" + std::to_string(fileSize()));
        // Equal strings mean that length excludes the terminating null and that no null stands
        // inside the line.
        EXPECT_EQ(std::string(line, length), std::string(line));
    });
    auto* handler = new TestHandler;
    handler->onLine = [&] { order.push_back("handler:" + std::to_string(fileSize())); };
    trace.installHandler(handler);
    recorder.onReceive = [&] { order.push_back("receiver:" + std::to_string(fileSize())); };
    Recorder second;
    second.onReceive = [&] { order.push_back("receiver2:" + std::to_string(fileSize())); };
    trace.addReceiver(&second);

    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "t");
    EXPECT_EQ(order, (std::vector<std::string>{"debugger:0", "handler:0", "receiver:0", "receiver2:0"}));
    // The file already has its full size when trace returns, so a reader does not have to wait for
    // a later flush or close.
    EXPECT_EQ(fileSize(), recorder.received.at(0).size());
    EXPECT_EQ(handler->seen.at(0), recorder.received.at(0));
    EXPECT_EQ(readFile(file), recorder.received.at(0));

    // Debugger output off: the writer sees nothing more.
    trace.switchDebugOutput(false);
    order.clear();
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "t");
    EXPECT_EQ(order.size(), 3u);
    // Finding the prefix at position 0 is a "starts with" test. The size after the colon is no
    // longer 0 here, because the first line is in the file.
    EXPECT_EQ(order.at(0).rfind("handler:", 0), 0u);

    // second is local while the trace belongs to the fixture, so it must be taken out before this
    // function ends.
    trace.removeReceiver(&second);
    trace.installHandler(nullptr);
    handler->release();
}

TEST_F(TraceTest, AReceiverThatTracesDoesNotDeadlock)
{
    // The nested entry would call this same hook again. Without a guard it would recurse without
    // end, or wait for a lock its own thread holds.
    recorder.onReceive = [&] { trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "nested"); };
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "outer");
    ASSERT_EQ(recorder.received.size(), 1u); // the nested entry is dropped
    recorder.onReceive = nullptr;
    // A further line from outside must come through, which shows that the guard is lifted again
    // after the outer call.
    trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_CALL, "o", "after");
    EXPECT_EQ(recorder.received.size(), 2u);
}

// ---- trace files ---------------------------------------------------------------------------

TEST_F(TraceTest, FilesAreCreatedAnewWhenConfigured)
{
    const fs::path first = dir / "a.log";
    const fs::path second = dir / "b.log";
    // The temporary stream is closed at the end of the statement, so the old text is on disk
    // before the trace opens the file.
    std::ofstream(first) << "old first\r\n";
    std::ofstream(second) << "old second\r\n";

    trace.switchFileOutput(true);
    trace.configureFiles(first.c_str(), second.c_str(), 2048, SOCMNTRACE_CREATE_ALWAYS);
    // Both files are emptied by the configuration itself, not when the first line is written to
    // them.
    EXPECT_EQ(fs::file_size(first), 0u);
    EXPECT_EQ(fs::file_size(second), 0u);
    EXPECT_EQ(trace.firstFileName(), first.string());
    EXPECT_EQ(trace.secondFileName(), second.string());
    EXPECT_EQ(trace.maxFileSize(), 2048u);

    writeNumbered(0, 1);
    EXPECT_EQ(lines(readFile(first)).size(), 1u);

    // Opened to append, what is there stays.
    trace.configureFiles(first.c_str(), second.c_str(), 2048, SOCMNTRACE_OPEN_ALWAYS);
    writeNumbered(1, 2);
    EXPECT_EQ(lines(readFile(first)).size(), 2u);
}

TEST_F(TraceTest, FileOutputOffWritesNoFileButKeepsTheNames)
{
    const fs::path first = dir / "a.log";
    trace.switchFileOutput(false);
    trace.configureFiles(first.c_str(), "", 2048, SOCMNTRACE_CREATE_ALWAYS);
    writeNumbered(0, 10);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(trace.fileOutputOn());
    EXPECT_EQ(trace.firstFileName(), first.string());

    // Switched on later: the file is opened and kept, lines appended.
    trace.switchFileOutput(true);
    writeNumbered(10, 12);
    EXPECT_EQ(lines(readFile(first)).size(), 2u);
    trace.switchFileOutput(false);
    writeNumbered(12, 13);
    trace.switchFileOutput(true);
    writeNumbered(13, 14);
    const auto written = lines(readFile(first));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(textOf(written[2]), "line 000013");
}

TEST_F(TraceTest, TwoFilesAreUsedInTurnEvery256LinesPastTheLimit)
{
    const fs::path first = dir / "a.log";
    const fs::path second = dir / "b.log";
    trace.switchFileOutput(true);
    trace.configureFiles(first.c_str(), second.c_str(), 2048, SOCMNTRACE_CREATE_ALWAYS);

    // 255 lines of 76 bytes are 19380 bytes, far past the limit of 2048, and still no switch: the
    // size is looked at with each 256th line, so a file can grow well beyond its limit.
    writeNumbered(0, 255);
    EXPECT_EQ(lines(readFile(first)).size(), 255u); // no check before the 256th line
    EXPECT_EQ(trace.currentFileIndex(), 0);
    writeNumbered(255, 256);
    EXPECT_EQ(trace.currentFileIndex(), 1);
    writeNumbered(256, 257);
    auto a = lines(readFile(first));
    auto b = lines(readFile(second));
    ASSERT_EQ(a.size(), 256u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(textOf(a.front()), "line 000000");
    EXPECT_EQ(textOf(a.back()), "line 000255");
    EXPECT_EQ(textOf(b.front()), "line 000256");

    // The second fills up in turn; the first is emptied and takes over.
    writeNumbered(257, 513);
    a = lines(readFile(first));
    b = lines(readFile(second));
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(textOf(b.back()), "line 000511");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(textOf(a.front()), "line 000512");
    EXPECT_EQ(trace.currentFileIndex(), 0);
}

TEST_F(TraceTest, ASingleFileIsEmptiedPastTheLimit)
{
    const fs::path file = dir / "single.log";
    trace.switchFileOutput(true);
    trace.configureFiles(file.c_str(), "", 2048, SOCMNTRACE_CREATE_ALWAYS);
    writeNumbered(0, 256);
    // With no second file to turn to, the 256th line empties the file it was just written to.
    // Nothing of the first round remains, and the next 44 lines start from an empty file.
    EXPECT_EQ(fs::file_size(file), 0u);
    writeNumbered(256, 300);
    const auto written = lines(readFile(file));
    ASSERT_EQ(written.size(), 44u);
    EXPECT_EQ(textOf(written.front()), "line 000256");
    EXPECT_EQ(trace.currentFileIndex(), 0);
}

TEST_F(TraceTest, AFileAtTheLimitIsKept)
{
    // 256 lines of 76 bytes: exactly 19456 bytes, which does not exceed the limit.
    const fs::path first = dir / "a.log";
    const fs::path second = dir / "b.log";
    trace.switchFileOutput(true);
    trace.configureFiles(first.c_str(), second.c_str(), 19456, SOCMNTRACE_CREATE_ALWAYS);
    writeNumbered(0, 256);
    ASSERT_EQ(fs::file_size(first), 19456u);
    writeNumbered(256, 300);
    EXPECT_EQ(lines(readFile(first)).size(), 300u);
    EXPECT_EQ(fs::file_size(second), 0u);
}

TEST_F(TraceTest, AFileThatCannotBeOpenedLosesOnlyTheFileOutput)
{
    trace.switchFileOutput(true);
    // The directory "missing" does not exist, so the open fails. The trace must neither create it
    // nor report the failure through the other outputs, which go on as before.
    trace.configureFiles((dir / "missing" / "a.log").c_str(), "", 2048, SOCMNTRACE_CREATE_ALWAYS);
    writeNumbered(0, 3);
    EXPECT_EQ(recorder.received.size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// ---- concurrent writers --------------------------------------------------------------------

TEST_F(TraceTest, ConcurrentWritersKeepEveryLineWhole)
{
    const fs::path first = dir / "a.log";
    const fs::path second = dir / "b.log";
    trace.setThreadIdSource({}); // the real thread ids
    trace.setClock({});
    trace.switchFileOutput(true);
    // Large enough that no switch happens: every line must be found in the first file.
    trace.configureFiles(first.c_str(), second.c_str(), 100000000, SOCMNTRACE_CREATE_ALWAYS);

    // parseWriterLine reads one digit for the thread and four for the line, so these must not
    // exceed 10 and 10000.
    constexpr int kThreads = 8;
    constexpr int kLines = 600;
    std::atomic<int> destroyed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // t is captured by value because the loop changes it while the threads already run; the rest
    // is shared by reference and outlives them, since they are joined below.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // Level and group change at different steps, 2 and 3, so both levels meet both groups.
            // A USER1 line may carry the handler's code or the kit's, depending on whether a
            // handler is installed at that moment.
            for (int i = 0; i < kLines; ++i)
                trace.traceFormat(i % 2 ? SOCMNTRACE_L_INF : SOCMNTRACE_L_ERR,
                                  i % 3 ? SOCMNTRACE_G_CALL : SOCMNTRACE_G_USER1, "writer",
                                  "thread %d line %04d", t, i);
        });
    // Meanwhile handlers come and go and the settings are read back.
    std::thread installer([&] {
        while (!stop) {
            // The thread gives its own reference back at once, so the trace's is the one that
            // counts. Each install thus drops the handler before it while writers may be using it.
            auto* handler = new TestHandler(&destroyed, true);
            trace.installHandler(handler);
            handler->release();
            (void)trace.levelMasks();
            (void)trace.firstFileName();
            if (SOCmnTraceHandler* current = trace.currentHandler())
                current->release();
        }
    });
    for (std::thread& writer : writers)
        writer.join();
    // Set after the writers have finished, so handlers are exchanged during the whole run.
    stop = true;
    installer.join();
    // The last handler still points to the local counter, so it must be gone before this function
    // returns; the trace itself lives longer.
    trace.installHandler(nullptr);

    const auto written = lines(readFile(first));
    ASSERT_EQ(written.size(), std::size_t{kThreads * kLines});
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : written) {
        int t = 0;
        int i = 0;
        ASSERT_TRUE(parseWriterLine(line, t, i)) << line;
        // perThread holds the next number expected from each thread, so a lost, doubled or
        // reordered line shows here. How the threads mix with each other is left open.
        EXPECT_EQ(i, perThread[t]++) << "lines of one thread stay in order";
    }
    EXPECT_EQ(recorder.received.size(), std::size_t{kThreads * kLines});
}

TEST_F(TraceTest, ConcurrentWritersSwitchFilesBetweenWholeLines)
{
    const fs::path first = dir / "a.log";
    const fs::path second = dir / "b.log";
    trace.switchFileOutput(true);
    trace.configureFiles(first.c_str(), second.c_str(), 2048, SOCMNTRACE_CREATE_ALWAYS);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] { writeNumbered(0, 300); });
    for (std::thread& writer : writers)
        writer.join();
    // 2400 lines: nine switches after 2304 lines, so the current file holds the last 96 and
    // the other one the round of 256 before them.
    const auto a = lines(readFile(first));
    const auto b = lines(readFile(second));
    // The sum is compared because it does not depend on which file is current: 9 × 256 = 2304, and
    // 2400 - 2304 = 96. Rounds older than the last full one were emptied away.
    EXPECT_EQ(a.size() + b.size(), 256u + 96u);
    // 74 is 63 fixed characters and 11 of text, the ending being cut off by lines(). A line torn
    // by a switch or mixed with another would have a different length.
    for (const auto* file : {&a, &b})
        for (const std::string& line : *file)
            ASSERT_EQ(line.size(), 74u) << line;
}

} // namespace
