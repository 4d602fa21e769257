// Trace settings: read from the local machine's registry into the kit's trace at start-up,
// written back at exit, and the user group names of the trace handler.
#include "app/trace_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/object.h"
#include "win/registry.h"

namespace fs = std::filesystem;

namespace {

// Keeps the text of each line it is handed and ignores level and group, so the number of entries
// is the number of trace calls that got past the masks.
struct Recorder : SOCmnTraceReceiver {
    std::vector<std::string> received;
    void receiveTrace(DWORD, DWORD, const char* line) override { received.emplace_back(line); }
};

// Reads in binary mode so that \r\n line ends stay visible to the tests. A file that cannot be
// opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The trace singleton and the registry key outlive a single test, so each test starts by deleting
// the key tree and resetting the trace. Only the folder and the recorder belong to the test object
// itself.
class TraceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        std::string pattern = (fs::path(home) / "trace-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and
        // afterwards the pattern holds the real folder path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        (void)RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo");
        resetTrace();
        trace()->addReceiver(&recorder);
    }

    void TearDown() override
    {
        // The recorder is a member of the fixture while the trace lives on, so it must be taken
        // off here, before the fixture is destroyed.
        trace()->removeReceiver(&recorder);
        // File output goes off before the folder that may hold the trace files is deleted.
        resetTrace();
        std::error_code ignored;
        // The error_code overload keeps a failed clean-up from throwing out of the test.
        fs::remove_all(dir, ignored);
    }

    static SOCmnTrace* trace() { return SOCmnTrace::singleton(); }

    // The kit's trace as a fresh process has it.
    static void resetTrace()
    {
        trace()->installHandler(nullptr);
        trace()->switchFileOutput(false);
        trace()->configureFiles("", "", 1000000, SOCMNTRACE_CREATE_ALWAYS);
        // With all masks at zero, any mask bit a test finds later was put there by the code under
        // test and not left over from an earlier test.
        trace()->setLevelMasks(0, 0, 0, 0);
    }

    // Opens the settings key, or creates it when missing, so helpers can be called in any order.
    // The caller closes the handle.
    static HKEY createKey()
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    static void setDword(const char* name, DWORD value)
    {
        HKEY key = createKey();
        EXPECT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Stores any bytes under any registry type, including pairs that do not belong together, which
    // the tests of malformed values need.
    static void setRaw(const char* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = createKey();
        EXPECT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void setString(const char* name, const std::string& value)
    {
        // The size of a REG_SZ value counts the terminating null, so "a.log" is stored as 6 bytes
        // and an empty string as 1.
        setRaw(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }

    // A value as stored: false when missing.
    static bool query(const char* name, DWORD& type, std::string& data)
    {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        char buffer[1024];
        // Goes in as the buffer's capacity and comes back as the number of bytes stored, which is
        // why the data is later taken by size and keeps any null.
        DWORD size = sizeof buffer;
        const LONG result = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        // Closed before the result is checked, so the handle is released on the failing path too.
        RegCloseKey(key);
        if (result != ERROR_SUCCESS)
            return false;
        data.assign(buffer, size);
        return true;
    }

    static DWORD storedDword(const char* name)
    {
        DWORD type = REG_NONE;
        std::string data;
        // A missing value would also return 0 below, so this check is what tells a stored zero
        // from nothing stored.
        EXPECT_TRUE(query(name, type, data)) << name;
        EXPECT_EQ(type, REG_DWORD) << name;
        DWORD value = 0;
        // Copied only when exactly four bytes are there; any other size leaves 0.
        if (data.size() == sizeof value)
            std::memcpy(&value, data.data(), sizeof value);
        return value;
    }

    static std::string storedString(const char* name)
    {
        DWORD type = REG_NONE;
        std::string data;
        EXPECT_TRUE(query(name, type, data)) << name;
        EXPECT_EQ(type, REG_SZ) << name;
        EXPECT_FALSE(data.empty()) << name << ": stored with its terminating null";
        // Drops one terminating null, so the caller can compare with a plain string. An empty name
        // is stored as a single null byte and comes back as "".
        if (!data.empty() && data.back() == '\0')
            data.pop_back();
        return data;
    }

    // A path of exactly the given length below the test folder.
    std::string pathOfLength(std::size_t length, char fill) const
    {
        // Appending an empty component adds the trailing separator, which then counts towards the
        // length.
        std::string path = (dir / "").string();
        // Keeps the unsigned subtraction below from wrapping around.
        EXPECT_LT(path.size() + 8, length);
        // With a folder part of 30 characters and a length of 259, this adds 225 fill characters
        // and the 4 of ".log": 30 + 225 + 4 = 259.
        path += std::string(length - path.size() - 4, fill) + ".log";
        return path;
    }

    fs::path dir;
    Recorder recorder;
};

// ---- reading at start-up -------------------------------------------------------------------

TEST_F(TraceSettingsTest, WithoutTheKeyErrorsAndWarningsOfTheDefaultGroupsAreTraced)
{
    EXPECT_EQ(InstallTraceHandler(), 1);

    const SOCmnTraceMasks masks = trace()->levelMasks();
    // The default mask has bits 0 to 3 and 24 to 31 set.
    EXPECT_EQ(masks.error, 0xFF00000Fu);
    EXPECT_EQ(masks.warning, 0xFF00000Fu);
    EXPECT_EQ(masks.info, 0u);
    EXPECT_EQ(masks.debug, 0u);
    EXPECT_FALSE(trace()->fileOutputOn());
    EXPECT_EQ(trace()->firstFileName(), "");
    EXPECT_EQ(trace()->secondFileName(), "");

    SOCmnPointer<SOCmnTraceHandler> handler(trace()->currentHandler());
    ASSERT_TRUE(handler);
    EXPECT_NE(dynamic_cast<CTraceHandler*>(handler.get()), nullptr);
    // The trace's reference and ours: the function gave up its own.
    EXPECT_EQ(handler->refCount(), 2);

    struct Entry {
        DWORD level;
        DWORD group;
        bool traced;
    };
    // The rows sit on both sides of the mask's edges: 0x08 is in and 0x10 is out, 0x00800000 is
    // out and 0x01000000 is in. The last two rows use groups that are in the default mask, but at
    // levels whose own mask is zero.
    const Entry entries[] = {
        {SOCMNTRACE_L_ERR, 0x00000001, true},  {SOCMNTRACE_L_ERR, 0x00000008, true},
        {SOCMNTRACE_L_ERR, 0x00000010, false}, {SOCMNTRACE_L_ERR, 0x00800000, false},
        {SOCMNTRACE_L_ERR, 0x01000000, true},  {SOCMNTRACE_L_WRN, 0x80000000, true},
        {SOCMNTRACE_L_WRN, 0x00000100, false}, {SOCMNTRACE_L_INF, 0x00000001, false},
        {SOCMNTRACE_L_DEB, 0x10000000, false},
    };
    for (const Entry& e : entries) {
        // Emptied for each row, so the count below belongs to one trace call.
        recorder.received.clear();
        trace()->trace(e.level, e.group, "obj", "text");
        EXPECT_EQ(recorder.received.size(), e.traced ? 1u : 0u) << e.level << " " << std::hex << e.group;
    }
    RemoveTraceHandler();
}

TEST_F(TraceSettingsTest, ValuesOfTheKeyAreApplied)
{
    const fs::path first = dir / "bexor.log";
    const fs::path second = dir / "bexor2.log";
    // Each level gets a different mask, so values swapped between levels would show.
    setDword("TraceError", 0x00000001);
    setDword("TraceWarning", 0x00000002);
    setDword("TraceInfo", 0x10000000);
    setDword("TraceDebug", 0x80000000);
    setDword("TraceFileMaxSize", 4096);
    setString("TraceFile", first.string());
    setString("TraceFile2nd", second.string());
    setDword("TraceFileEnable", 1);

    InstallTraceHandler();
    const SOCmnTraceMasks masks = trace()->levelMasks();
    EXPECT_EQ(masks.error, 0x00000001u);
    EXPECT_EQ(masks.warning, 0x00000002u);
    EXPECT_EQ(masks.info, 0x10000000u);
    EXPECT_EQ(masks.debug, 0x80000000u);
    EXPECT_EQ(trace()->maxFileSize(), 4096u);
    EXPECT_EQ(trace()->firstFileName(), first.string());
    EXPECT_EQ(trace()->secondFileName(), second.string());
    EXPECT_TRUE(trace()->fileOutputOn());

    trace()->trace(SOCMNTRACE_L_INF, 0x10000000, "obj", "user one");
    trace()->trace(SOCMNTRACE_L_DEB, 0x80000000, "obj", "user four");
    // Read while file output is still on, so both lines must have reached the file by the time
    // trace() returned.
    const std::string written = readFile(first);
    // Level letter, a blank, then the group code padded to three characters and another blank,
    // which makes six characters.
    EXPECT_EQ(written.substr(0, 6), "I U1  ");
    // The debug line has a blank where the info line has its letter, hence two blanks before U4.
    EXPECT_NE(written.find("\r\n  U4  "), std::string::npos) << written;
    RemoveTraceHandler();
}

TEST_F(TraceSettingsTest, TraceFileWithoutEnableSwitchIsWrittenAndCreatedAnew)
{
    const fs::path file = dir / "bexor.log";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the handler is installed.
    std::ofstream(file) << "lines of the last run\r\n";
    setString("TraceFile", file.string());

    InstallTraceHandler();
    EXPECT_TRUE(trace()->fileOutputOn());
    // The old text is gone right after installing, before anything has been traced.
    EXPECT_EQ(fs::file_size(file), 0u);
    trace()->trace(SOCMNTRACE_L_ERR, 0x00000001, "obj", "after start");
    EXPECT_NE(readFile(file).find("after start"), std::string::npos);
    RemoveTraceHandler();
}

TEST_F(TraceSettingsTest, TraceFileSwitchedOffWritesNoFileAndKeepsTheNames)
{
    const fs::path first = dir / "bexor.log";
    const fs::path second = dir / "bexor2.log";
    setString("TraceFile", first.string());
    setString("TraceFile2nd", second.string());
    // An explicit 0 wins over the presence of a file name, which would otherwise switch the output
    // on.
    setDword("TraceFileEnable", 0);

    InstallTraceHandler();
    EXPECT_FALSE(trace()->fileOutputOn());
    trace()->trace(SOCMNTRACE_L_ERR, 0x00000001, "obj", "text");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));

    RemoveTraceHandler();
    EXPECT_EQ(storedString("TraceFile"), first.string());
    EXPECT_EQ(storedString("TraceFile2nd"), second.string());
    EXPECT_EQ(storedDword("TraceFileEnable"), 0u);
}

TEST_F(TraceSettingsTest, EnableSwitchWithoutFileWritesNoFile)
{
    setDword("TraceFileEnable", 1);
    setString("TraceFile2nd", (dir / "second.log").string());
    InstallTraceHandler();
    // The switch is taken as stored even though there is no first name. The empty folder below
    // shows that the second file is not used in its place.
    EXPECT_TRUE(trace()->fileOutputOn());
    EXPECT_EQ(trace()->firstFileName(), "");
    trace()->trace(SOCMNTRACE_L_ERR, 0x00000001, "obj", "text");
    EXPECT_TRUE(fs::is_empty(dir));
    RemoveTraceHandler();
}

// A DWORD value stored some other way keeps its default and disturbs none of the others.
struct OddValueRow {
    const char* name;
    DWORD type;
    std::string data;
    DWORD expectedError;
};

class OddValueTest : public TraceSettingsTest, public ::testing::WithParamInterface<OddValueRow> {};

TEST_P(OddValueTest, KeepsTheDefaultAndReadsTheRest)
{
    const OddValueRow& row = GetParam();
    setRaw("TraceError", row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
    // The neighbouring values differ from each other and from the defaults, so a read upset by the
    // odd value before them would be noticed.
    setDword("TraceWarning", 0x00000005);
    setDword("TraceInfo", 0x00000006);
    setDword("TraceDebug", 0x00000007);
    setDword("TraceFileMaxSize", 12345);
    setString("TraceFile", (dir / "a.log").string());
    setDword("TraceFileEnable", 0);

    // Loads the settings without installing a handler, so there is none to remove at the end.
    LoadTraceOptions();
    const SOCmnTraceMasks masks = trace()->levelMasks();
    EXPECT_EQ(masks.error, row.expectedError);
    EXPECT_EQ(masks.warning, 5u);
    EXPECT_EQ(masks.info, 6u);
    EXPECT_EQ(masks.debug, 7u);
    EXPECT_EQ(trace()->maxFileSize(), 12345u);
    EXPECT_EQ(trace()->firstFileName(), (dir / "a.log").string());
    EXPECT_FALSE(trace()->fileOutputOn());
}

// Both type and size count: "123" with its null is four bytes long but a string, so the default
// stays. Four binary bytes are accepted, and 01 00 00 80 reads as 0x80000001, lowest byte first. A
// stored zero is a value, not a missing one. The explicit lengths keep the embedded nulls, at
// which a plain literal would end.
const OddValueRow kOddValues[] = {
    {"ShortString", REG_SZ, std::string("1\0", 2), 0xFF00000F},
    {"FourByteString", REG_SZ, std::string("123\0", 4), 0xFF00000F},
    {"LongString", REG_SZ, std::string("0xFFFFFFFF\0", 11), 0xFF00000F},
    {"EmptyString", REG_SZ, std::string("\0", 1), 0xFF00000F},
    {"TwoBytes", REG_BINARY, std::string("\x01\x02", 2), 0xFF00000F},
    {"EightBytes", REG_BINARY, std::string(8, '\x01'), 0xFF00000F},
    {"FourBinaryBytes", REG_BINARY, std::string("\x01\x00\x00\x80", 4), 0x80000001},
    {"Dword", REG_DWORD, std::string("\x0F\x00\x00\x00", 4), 0x0000000F},
    {"DwordZero", REG_DWORD, std::string(4, '\0'), 0},
};

// The test framework needs these names to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Rows, OddValueTest, ::testing::ValuesIn(kOddValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceSettingsTest, LongFileNamesAreReadInFullUpTo259Characters)
{
    // The second name longer than the first, and exactly as long as the buffer allows.
    const std::string shortFirst = (dir / "a.log").string();
    // A registry read overwrites its size argument with the size found. If the size left by the
    // short first name were reused as capacity, this longer name would be refused.
    const std::string longSecond = pathOfLength(259, 'b');
    setString("TraceFile", shortFirst);
    setString("TraceFile2nd", longSecond);
    // Keeps the long names from being opened as files; only their reading is tested.
    setDword("TraceFileEnable", 0);
    LoadTraceOptions();
    EXPECT_EQ(trace()->firstFileName(), shortFirst);
    EXPECT_EQ(trace()->secondFileName(), longSecond);

    // 259 characters for the first as well.
    const std::string longFirst = pathOfLength(259, 'a');
    setString("TraceFile", longFirst);
    LoadTraceOptions();
    EXPECT_EQ(trace()->firstFileName(), longFirst);
}

TEST_F(TraceSettingsTest, AFileNameThatDoesNotFitCountsAsMissing)
{
    // One character past the limit: 260 plus the null is 261 bytes, while 259 plus the null is 260
    // and still fits.
    setString("TraceFile", pathOfLength(260, 'a'));
    LoadTraceOptions();
    EXPECT_EQ(trace()->firstFileName(), "");
    EXPECT_FALSE(trace()->fileOutputOn()); // no name: the switch stays off

    const std::string first = (dir / "a.log").string();
    setString("TraceFile", first);
    // Only the second name is too long, so it alone is dropped and the first is kept.
    setString("TraceFile2nd", pathOfLength(300, 'b'));
    setDword("TraceFileEnable", 0);
    LoadTraceOptions();
    EXPECT_EQ(trace()->firstFileName(), first);
    EXPECT_EQ(trace()->secondFileName(), "");

    // A file name stored as a number is no name.
    setDword("TraceFile", 0x41414141);
    // Clears the name loaded above, so the check below does not depend on what loading does with a
    // name already set.
    trace()->configureFiles("", "", 1000000, SOCMNTRACE_CREATE_ALWAYS);
    LoadTraceOptions();
    EXPECT_EQ(trace()->firstFileName(), "");
}

// ---- writing at exit -----------------------------------------------------------------------

TEST_F(TraceSettingsTest, ExitStoresTheTraceAsItIsThen)
{
    const fs::path first = dir / "a.log";
    // Differs from the mask set during the run, so the 0x11 found at the end cannot be the loaded
    // value written back.
    setDword("TraceError", 1);
    setString("TraceFile", first.string());
    InstallTraceHandler();

    // A client changed the settings through the kit during the run.
    trace()->setLevelMasks(0x11, 0x22, 0x33, 0x44);
    trace()->configureFiles(first.c_str(), "", 777, SOCMNTRACE_OPEN_ALWAYS);
    trace()->switchFileOutput(false);

    RemoveTraceHandler();
    EXPECT_EQ(trace()->currentHandler(), nullptr);
    EXPECT_EQ(storedDword("TraceError"), 0x11u);
    EXPECT_EQ(storedDword("TraceWarning"), 0x22u);
    EXPECT_EQ(storedDword("TraceInfo"), 0x33u);
    EXPECT_EQ(storedDword("TraceDebug"), 0x44u);
    EXPECT_EQ(storedDword("TraceFileMaxSize"), 777u);
    EXPECT_EQ(storedDword("TraceFileEnable"), 0u);
    EXPECT_EQ(storedString("TraceFile"), first.string());
    EXPECT_EQ(storedString("TraceFile2nd"), ""); // an empty name as the empty string

    // What was stored reads back the same at the next start.
    resetTrace();
    LoadTraceOptions();
    EXPECT_EQ(trace()->levelMasks().debug, 0x44u);
    EXPECT_EQ(trace()->maxFileSize(), 777u);
    EXPECT_FALSE(trace()->fileOutputOn());
    EXPECT_EQ(trace()->firstFileName(), first.string());
}

TEST_F(TraceSettingsTest, AMissingKeyIsReportedAndNotCreated)
{
    InstallTraceHandler();
    SOCmnPointer<SOCmnTraceHandler> handler(trace()->currentHandler());
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->persistSettings(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The same code spelled out: failure bit and facility 7 give 0x8007, and the low half is Win32
    // error 2.
    EXPECT_EQ(static_cast<std::uint32_t>(handler->persistSettings()), 0x80070002u);
    // Gives up the test's reference, so that it does not keep the handler alive past its removal.
    handler.reset();

    RemoveTraceHandler(); // the error is not shown and changes nothing
    EXPECT_EQ(trace()->currentHandler(), nullptr);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// The local machine's hive as a file, to take away the right to write it.
fs::path machineHive() { return fs::path(RegistryFolder()) / "system.reg"; }

TEST_F(TraceSettingsTest, AKeyThatMayNotBeWrittenIsReportedAndKeepsItsValues)
{
    setDword("TraceError", 0x0000000F);
    setString("TraceFile", (dir / "a.log").string());
    setDword("TraceFileEnable", 0);
    InstallTraceHandler();
    // No stored value equals these masks, so even a partial write would show in the checks at the
    // end.
    trace()->setLevelMasks(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);

    const fs::path hive = machineHive();
    ASSERT_TRUE(fs::exists(hive));
    // Remembered so that the hive can be written again afterwards; later tests delete and create
    // keys in it.
    const fs::perms before = fs::status(hive).permissions();
    fs::permissions(hive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    SOCmnPointer<SOCmnTraceHandler> handler(trace()->currentHandler());
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->persistSettings(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // Win32 error 5, access denied, in the low half.
    EXPECT_EQ(static_cast<std::uint32_t>(handler->persistSettings()), 0x80070005u);
    handler.reset();
    RemoveTraceHandler(); // no message, nothing stored
    EXPECT_EQ(trace()->currentHandler(), nullptr);
    fs::permissions(hive, before);

    EXPECT_EQ(storedDword("TraceError"), 0x0000000Fu);
    EXPECT_EQ(storedString("TraceFile"), (dir / "a.log").string());
    EXPECT_EQ(storedDword("TraceFileEnable"), 0u);
    DWORD type = REG_NONE;
    std::string data;
    // This value was never stored, so its absence shows that the failed writes added nothing
    // either.
    EXPECT_FALSE(query("TraceWarning", type, data));
}

TEST_F(TraceSettingsTest, AValueThatCannotBeWrittenIsReported)
{
    setDword("TraceError", 0x0000000F);
    InstallTraceHandler();
    trace()->setLevelMasks(1, 2, 3, 4);

    // The key opens for writing, but no writer can take the hive's lock file.
    const fs::path lock = fs::path(RegistryFolder()) / "system.reg.lock";
    std::error_code ignored;
    // A lock file may be left from earlier writes and would make creating the folder fail. If
    // there is none, the error is ignored.
    fs::remove(lock, ignored);
    // A folder of the same name stands in the way, as it cannot be opened for writing like a file.
    ASSERT_TRUE(fs::create_directory(lock));
    SOCmnPointer<SOCmnTraceHandler> handler(trace()->currentHandler());
    ASSERT_TRUE(handler);
    const HRESULT result = handler->persistSettings();
    EXPECT_TRUE(FAILED(result));
    // Only the failure bit and the Win32 facility are compared; the error number in the low half
    // is left open.
    EXPECT_EQ(static_cast<std::uint32_t>(result) & 0xFFFF0000u, 0x80070000u);
    // Frees the lock's name, so the second attempt below can write.
    fs::remove(lock);

    EXPECT_EQ(storedDword("TraceError"), 0x0000000Fu);
    // The same handler is asked again, so an earlier failure must not stick to it.
    EXPECT_EQ(handler->persistSettings(), S_OK); // and once the hive can be written again
    EXPECT_EQ(storedDword("TraceError"), 1u);
    handler.reset();
    RemoveTraceHandler();
}

TEST_F(TraceSettingsTest, RemovingWithoutAHandlerDoesNothing)
{
    setDword("TraceError", 9);
    RemoveTraceHandler();
    // The trace's error mask is 0 after the reset, so any write would have turned the 9 into 0.
    EXPECT_EQ(storedDword("TraceError"), 9u);
    DWORD type = REG_NONE;
    std::string data;
    EXPECT_FALSE(query("TraceWarning", type, data));
}

// ---- user groups ---------------------------------------------------------------------------

TEST(TraceHandlerTest, NamesTheFourUserGroups)
{
    struct Row {
        DWORD group;
        const char* expected;
    };
    // The group must equal one of the four values exactly: 0x30000000 holds the bits of both U1
    // and U2 and still gets no name. For such groups "kit" stays, which means the buffer was left
    // untouched.
    const Row rows[] = {
        {0x10000000, "U1 "}, {0x20000000, "U2 "}, {0x40000000, "U3 "}, {0x80000000, "U4 "},
        {0x00000001, "kit"}, {0x30000000, "kit"}, {0x08000000, "kit"}, {0, "kit"},
    };
    SOCmnPointer<CTraceHandler> handler(new CTraceHandler);
    for (const Row& row : rows) {
        // Filled anew for each row because the handler writes into it: three characters, with
        // shorter codes padded by a blank, and the null.
        char code[4] = {'k', 'i', 't', '\0'};
        handler->userGroupCode(row.group, code);
        EXPECT_STREQ(code, row.expected) << std::hex << row.group;
    }
}

} // namespace
