// The settings file: CIni's text forms and the key table read at start-up and written at exit.
#include "app/ini.h"

#include "codesys/codesys_server.h"
#include "duvalink/duvalink_server.h"
#include "plcsim/plcsim_server.h"
#include "virtualplc/virtualplc_server.h"
#include "win/msgbox.h"
#include "kit/trace.h"
#include "win/profile.h"
#include "win/winfile_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test its own settings file in the home folder and a CIni that already points at it.
// The file does not exist when a test body begins, so a test that needs content calls Write first.
// There is no TearDown: the file stays behind after the test, and SetUp clears it at the next run.
class IniFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterised tests have slashes in both names, which would be taken for folders.
        // "Table/IniBool" with "FirstCharacterDecides/LowerY" becomes
        // "Table_IniBool_FirstCharacterDecides_LowerY.ini".
        for (char& ch : name)
            if (ch == '/')
                ch = '_';
        path = fs::path(home) / (name + ".ini");
        // A leftover of an earlier run would spoil the tests that expect no file. Removing a file
        // that is not there is no error.
        fs::remove(path);
        ini.SetFileName(path.c_str());
    }

    void Write(const std::string& text)
    {
        // Binary mode keeps the line ends exactly as the test gives them. The stream closes when
        // the function returns, so the text is in the file before CIni reads it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Returns the file byte for byte, which lets tests compare two saves exactly. A missing file
    // gives an empty string.
    std::string Contents() const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path path;
    CIni ini;
};

// ---- text forms ---------------------------------------------------------------------------------

struct BoolCase
{
    // Becomes the last part of the test's name, so it has to be unique within the table and made
    // of letters, digits or underscores.
    const char* name;
    const char* stored; // null: no such key
    // Two equal results mean that the stored text decided. FALSE here with TRUE below means that
    // the default came through.
    BOOL whenDefaultFalse;
    BOOL whenDefaultTrue;
};

// Joins the fixture with the parameter interface, so a table row can be run against a fresh file.
class IniBool : public IniFile, public ::testing::WithParamInterface<BoolCase>
{
};

TEST_P(IniBool, FirstCharacterDecides)
{
    const BoolCase& c = GetParam();
    // An empty stored text still writes the line "K=", while null writes a different key into the
    // same section. That keeps "empty" and "missing" apart as two separate inputs.
    Write(c.stored ? std::string("[S]\nK=") + c.stored + "\n" : std::string("[S]\nOther=1\n"));
    EXPECT_EQ(ini.GetBool("S", "K", FALSE), c.whenDefaultFalse);
    EXPECT_EQ(ini.GetBool("S", "K", TRUE), c.whenDefaultTrue);
}

// The first character alone counts: y, Y, 1, o and O read as true. So "Off" is true because of its
// O, "True" is false because of its T, and "2" is false although it is a nonzero number. An empty
// or missing value leaves the caller's default.
INSTANTIATE_TEST_SUITE_P(
    Table, IniBool,
    ::testing::Values(BoolCase{"LowerY", "y", TRUE, TRUE}, BoolCase{"UpperY", "Y", TRUE, TRUE},
                      BoolCase{"One", "1", TRUE, TRUE}, BoolCase{"LowerO", "o", TRUE, TRUE},
                      BoolCase{"UpperO", "O", TRUE, TRUE}, BoolCase{"Yes", "yes", TRUE, TRUE},
                      BoolCase{"On", "on", TRUE, TRUE}, BoolCase{"OffReadsTrue", "Off", TRUE, TRUE},
                      BoolCase{"N", "N", FALSE, FALSE}, BoolCase{"Zero", "0", FALSE, FALSE},
                      BoolCase{"False", "False", FALSE, FALSE}, BoolCase{"TrueReadsFalse", "True", FALSE, FALSE},
                      BoolCase{"Two", "2", FALSE, FALSE}, BoolCase{"EmptyGivesDefault", "", FALSE, TRUE},
                      BoolCase{"MissingGivesDefault", nullptr, FALSE, TRUE}),
    [](const auto& info) { return std::string(info.param.name); });

// The default of 7 is no row's parsed result, so an expected 7 can only mean that the default was
// used.
struct IntCase
{
    const char* name;
    const char* stored; // null: no such key
    LONG expected;      // with the default 7
};

class IniInt : public IniFile, public ::testing::WithParamInterface<IntCase>
{
};

// Reads one stored text with the default 7. Text without leading digits is a value of 0, not a
// reason to fall back on the default.
TEST_P(IniInt, LeadingDecimalDigits)
{
    const IntCase& c = GetParam();
    Write(c.stored ? std::string("[S]\nK=") + c.stored + "\n" : std::string("[S]\n"));
    EXPECT_EQ(ini.GetInt("S", "K", 7), c.expected);
}

// Reading stops at the first character that is no digit: "12abc" gives 12 and "0x10" gives 0.
// Numbers outside 32 bits stop at the nearest limit instead of wrapping, so 2147483648 gives
// 2147483647. The lowest value is written as -2147483647 - 1 because 2147483648 itself does not
// fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Table, IniInt,
    ::testing::Values(IntCase{"Plain", "42", 42}, IntCase{"DigitsThenLetters", "12abc", 12},
                      IntCase{"LettersOnly", "abc", 0}, IntCase{"Off", "Off", 0},
                      IntCase{"EmptyGivesDefault", "", 7}, IntCase{"MissingGivesDefault", nullptr, 7},
                      IntCase{"Negative", "-5", -5}, IntCase{"Plus", "+3", 3},
                      IntCase{"HexIsNotRead", "0x10", 0}, IntCase{"SignOnly", "-", 0},
                      IntCase{"Large", "65537", 65537}, IntCase{"AboveRangeStops", "2147483648", 2147483647},
                      IntCase{"BelowRangeStops", "-2147483649", -2147483647 - 1},
                      IntCase{"VeryLong", "99999999999999999999999", 2147483647}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniFile, WritesBooleansAsYAndNAndIntegersAsDecimal)
{
    // 5 stands for a BOOL that is neither TRUE nor FALSE: a nonzero value is stored as "Y", and
    // the number itself is lost.
    EXPECT_NE(ini.WriteBool("S", "T", 5), 0);
    EXPECT_NE(ini.WriteBool("S", "F", FALSE), 0);
    EXPECT_NE(ini.WriteInt("S", "I", -7), 0);
    EXPECT_EQ(ini.GetString("S", "T", nullptr), "Y");
    EXPECT_EQ(ini.GetString("S", "F", nullptr), "N");
    EXPECT_EQ(ini.GetString("S", "I", nullptr), "-7");
    EXPECT_EQ(ini.GetInt("S", "I", 0), -7);
    EXPECT_TRUE(ini.GetBool("S", "T", FALSE));
    EXPECT_FALSE(ini.GetBool("S", "F", TRUE));
}

// A null default is allowed and acts as an empty string. The 2000 characters stored under Long
// come back as the first 1023, without an error.
TEST_F(IniFile, StringsGiveTheDefaultForNothingAndAreCutTo1023)
{
    Write("[S]\nEmpty=\nLong=" + std::string(2000, 'x') + "\n");
    EXPECT_EQ(ini.GetString("S", "Empty", "dflt"), "dflt");
    EXPECT_EQ(ini.GetString("S", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.GetString("S", "Missing", nullptr), "");
    EXPECT_EQ(ini.GetString("S", "Long", nullptr), std::string(1023, 'x'));
}

// The default 9 differs from the stored values, so getting 9 proves that the entry is gone. B must
// still read 2, which shows that deleting A left its neighbour in place.
TEST_F(IniFile, DeletesKeysAndSections)
{
    Write("[S]\nA=1\nB=2\n[T]\nC=3\n");
    EXPECT_NE(ini.DeleteKey("S", "A"), 0);
    EXPECT_NE(ini.DeleteSection("T"), 0);
    EXPECT_EQ(ini.GetInt("S", "A", 9), 9);
    EXPECT_EQ(ini.GetInt("S", "B", 9), 2);
    EXPECT_EQ(ini.GetInt("T", "C", 9), 9);
}

// Without a file name the getters differ: GetString and GetInt ignore the caller's default and
// give "" and 0, while GetBool still returns the default. The writing calls answer 2, which is
// neither the 0 of a failed write nor a sign that something was stored, so testing for nonzero is
// not enough here.
TEST(IniNoFile, ReadsNothingAndWritesNothing)
{
    CIni ini;
    EXPECT_EQ(ini.GetString("S", "K", "dflt"), "");
    EXPECT_EQ(ini.GetInt("S", "K", 7), 0);
    EXPECT_TRUE(ini.GetBool("S", "K", TRUE));
    EXPECT_FALSE(ini.GetBool("S", "K", FALSE));
    EXPECT_EQ(ini.WriteString("S", "K", "v"), 2);
    EXPECT_EQ(ini.WriteInt("S", "K", 1), 2);
    EXPECT_EQ(ini.WriteBool("S", "K", TRUE), 2);
    EXPECT_EQ(ini.DeleteKey("S", "K"), 2);
    EXPECT_EQ(ini.DeleteSection("S"), 2);
    // The result tells whether the name is empty, not whether the call worked: TRUE for "" and
    // null, FALSE for a real name.
    EXPECT_TRUE(ini.SetFileName(""));
    EXPECT_TRUE(ini.SetFileName(nullptr));
    EXPECT_FALSE(ini.SetFileName("x.ini"));
    EXPECT_EQ(ini.GetFileName(), "x.ini");
}

// ---- the key table ------------------------------------------------------------------------------

struct BackEnds
{
    // The four back-ends that share the settings file. A new BackEnds object plays the part of a
    // program start, so a test makes a second one to see what a restart would read.
    CVirtualPLCServer virtualPlc;
    CDuvalinkServer duvalink;
    CPLCSIMServer plcsim;
    CCoDeSysServer codesys;

    void Load(CIni& ini) { LoadDeviceSettings(ini, virtualPlc, duvalink, plcsim, codesys); }
    void Save(CIni& ini) { SaveDeviceSettings(ini, virtualPlc, duvalink, plcsim, codesys); }
};

// One key line of the file together with the section it stands in.
struct Entry
{
    std::string section;
    std::string key;
    std::string value;
    // Compares all three strings, which is what the comparison of whole entry lists relies on.
    friend bool operator==(const Entry&, const Entry&) = default;
};

// GoogleTest finds this function by the argument's type and uses it in failure messages, so a
// wrong entry is shown as a readable line.
void PrintTo(const Entry& e, std::ostream* os) { *os << "[" << e.section << "] " << e.key << "=" << e.value; }

// The file's entries in file order.
std::vector<Entry> Entries(const std::string& text)
{
    std::vector<Entry> out;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        // Lines ending in CR LF keep their CR after getline. Without this step a section header
        // would not end in ']' and the values would carry an extra character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The size test has to come first: front() and back() need a non-empty line, and size() -
        // 2 must not wrap below zero. "[S]" gives the section "S".
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            // The split is at the first '=', so "K=a=b" has the value "a=b". Spaces are kept:
            // "Host = x" has the key "Host " with its trailing space. Lines without '=' are passed
            // over, but a comment that contains one would be counted as an entry.
            out.push_back({section, line.substr(0, eq), line.substr(eq + 1)});
        }
    }
    return out;
}

// Every key of the four back-end sections, in the order of the table, with its default.
const std::vector<Entry> DEFAULT_ENTRIES = {
    {"VirtualPLC", "Process", "1"},   {"VirtualPLC", "Controller", "4"}, {"VirtualPLC", "StartByte", "0"},
    {"VirtualPLC", "NumBytes", "8"},  {"VirtualPLC", "StartByteAI", "0"}, {"VirtualPLC", "NumBytesAI", "8"},
    {"VirtualPLC", "StartByteAO", "0"}, {"VirtualPLC", "NumBytesAO", "4"}, {"VirtualPLC", "ActMode", "0"},
    {"Duvalink", "UseAnalog1", "N"},  {"Duvalink", "UseAnalog2", "N"},  {"Duvalink", "UseAnalog3", "N"},
    {"Duvalink", "UseAnalog4", "N"},  {"Duvalink", "INRange1", "0"},    {"Duvalink", "INRange2", "0"},
    {"Duvalink", "INRange3", "0"},    {"Duvalink", "INRange4", "0"},    {"Duvalink", "OUTRange1", "0"},
    {"Duvalink", "OUTRange2", "0"},   {"Duvalink", "OUTRange3", "0"},   {"Duvalink", "OUTRange4", "0"},
    {"PLCSIM", "StartByte", "0"},     {"PLCSIM", "NumBytes", "8"},      {"PLCSIM", "StartByteAI", "752"},
    {"PLCSIM", "NumBytesAI", "8"},    {"PLCSIM", "StartByteAO", "752"}, {"PLCSIM", "NumBytesAO", "4"},
    {"PLCSIM", "Version", "0"},       {"CoDeSys", "StartByte", "0"},    {"CoDeSys", "NumBytes", "8"},
    {"CoDeSys", "StartByteAI", "0"},  {"CoDeSys", "NumBytesAI", "8"},   {"CoDeSys", "StartByteAO", "0"},
    {"CoDeSys", "NumBytesAO", "4"},   {"CoDeSys", "Version", "2"},
};

// Loads without a file, checks each back-end's values, then saves and compares the file with the
// default table. Both halves must agree with each other: a changed default has to be changed in
// the checks here and in DEFAULT_ENTRIES.
TEST_F(IniFile, FirstStartGivesEveryDefaultAndExitWritesAll35Keys)
{
    ASSERT_FALSE(fs::exists(path));
    BackEnds b;
    b.Load(ini);

    LONG process = 0, controller = 0;
    b.virtualPlc.GetDataFlow(process, controller);
    EXPECT_EQ(process, 1);
    EXPECT_EQ(controller, 4);
    EXPECT_EQ(b.virtualPlc.GetActMode(), 0);
    // The three places are digital, analog input and analog output. Counts of {8, 8, 4} are
    // therefore the keys NumBytes, NumBytesAI and NumBytesAO.
    IoTriple starts, counts;
    b.virtualPlc.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{0, 0, 0}));
    EXPECT_EQ(counts, (IoTriple{8, 8, 4}));
    b.plcsim.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{0, 752, 752}));
    EXPECT_EQ(counts, (IoTriple{8, 8, 4}));
    EXPECT_EQ(b.plcsim.GetAdvancedFlag(), 0);
    b.codesys.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{0, 0, 0}));
    EXPECT_EQ(counts, (IoTriple{8, 8, 4}));
    // The flag and the stored number differ: flag 0 is written to the file as Version=2.
    EXPECT_EQ(b.codesys.GetVersionFlag(), 0);
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d) {
        EXPECT_EQ(b.duvalink.m_useAnalog[d], 0);
        EXPECT_EQ(b.duvalink.m_inRange[d], 0);
        EXPECT_EQ(b.duvalink.m_outRange[d], 0);
    }
    // Reading leaves no file behind.
    EXPECT_FALSE(fs::exists(path));

    b.Save(ini);
    const auto entries = Entries(Contents());
    // 9 + 12 + 7 + 7 keys of the four sections. The count is checked apart from the contents, so a
    // missing key shows up as a plain number.
    EXPECT_EQ(entries.size(), 35u);
    // Compares the order too, so the keys must be written in the order of the table.
    EXPECT_EQ(entries, DEFAULT_ENTRIES);
}

// One stored key and the text expected after a load and a save. The written text differs from the
// stored one where the back-end cut, clamped or converted the value.
struct KeyCase
{
    const char* name;
    const char* section;
    const char* key;
    const char* stored;
    const char* checkKey; // the key whose written value is checked; null: the same key
    const char* written;
};

class SettingsKey : public IniFile, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(SettingsKey, IsReadAndWrittenBackAsTheBackEndHoldsIt)
{
    const KeyCase& c = GetParam();
    // The file holds just this key, so the others take their defaults. The rows about windows
    // depend on that: their start is combined with the default count of 8.
    Write(std::string("[") + c.section + "]\n" + c.key + "=" + c.stored + "\n");
    BackEnds b;
    b.Load(ini);
    b.Save(ini);
    const char* checkKey = c.checkKey ? c.checkKey : c.key;
    EXPECT_EQ(ini.GetString(c.section, checkKey, nullptr), c.written);
    // Whatever was stored, the file holds the whole table afterwards.
    EXPECT_EQ(Entries(Contents()).size(), 35u);
}

// Range flags keep 16 signed bits: 65537 becomes 1, and 40000 becomes 40000 - 65536 = -25536.
// Windows are cut to fit: a digital start of 250 leaves 6 of the default 8 bytes, since 250 + 6 =
// 256, and an analog start of 1020 leaves 2. The CoDeSys Version row with 4 shows that a number
// other than 3 can fall back to 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsKey,
    ::testing::Values(
        KeyCase{"RangeFlagKeepsLow16Bits", "Duvalink", "INRange1", "65537", nullptr, "1"},
        KeyCase{"RangeFlagIsSigned16Bits", "Duvalink", "INRange2", "40000", nullptr, "-25536"},
        KeyCase{"NegativeRangeFlag", "Duvalink", "OUTRange4", "-1", nullptr, "-1"},
        KeyCase{"UseAnalogOffReadsTrue", "Duvalink", "UseAnalog1", "Off", nullptr, "Y"},
        KeyCase{"UseAnalogYes", "Duvalink", "UseAnalog2", "yes", nullptr, "Y"},
        KeyCase{"UseAnalogTrueReadsFalse", "Duvalink", "UseAnalog3", "True", nullptr, "N"},
        KeyCase{"UseAnalogEmptyIsDefault", "Duvalink", "UseAnalog4", "", nullptr, "N"},
        KeyCase{"PlcsimAnyNonzeroVersionIsAdvanced", "PLCSIM", "Version", "5", nullptr, "1"},
        KeyCase{"PlcsimNegativeVersionIsAdvanced", "PLCSIM", "Version", "-1", nullptr, "1"},
        KeyCase{"CodesysVersionFourIsV23", "CoDeSys", "Version", "4", nullptr, "2"},
        KeyCase{"CodesysVersionThreeIsV3", "CoDeSys", "Version", "3", nullptr, "3"},
        KeyCase{"CodesysVersionThreeWithTextIsV3", "CoDeSys", "Version", "3abc", nullptr, "3"},
        KeyCase{"DigitsThenLetters", "VirtualPLC", "NumBytes", "12abc", nullptr, "12"},
        KeyCase{"LettersAlone", "VirtualPLC", "Process", "abc", nullptr, "0"},
        KeyCase{"EmptyValueGivesDefault", "VirtualPLC", "Controller", "", nullptr, "4"},
        KeyCase{"OtherVersionModeIsKept", "VirtualPLC", "ActMode", "5", nullptr, "5"},
        KeyCase{"DigitalCountCutToTheImage", "VirtualPLC", "NumBytes", "300", nullptr, "256"},
        KeyCase{"AnalogCountCutToTheImage", "PLCSIM", "NumBytesAI", "100", nullptr, "64"},
        KeyCase{"NegativeStartMovesToTheLowest", "CoDeSys", "StartByte", "-5", nullptr, "0"},
        KeyCase{"NegativeCountBecomesZero", "CoDeSys", "NumBytesAO", "-3", nullptr, "0"},
        KeyCase{"StartPastTheHighestMovesToIt", "CoDeSys", "StartByte", "70000", nullptr, "255"},
        KeyCase{"WindowPastTheHighestIsShortened", "CoDeSys", "StartByte", "250", "NumBytes", "6"},
        KeyCase{"WordWindowPastTheHighestIsShortened", "PLCSIM", "StartByteAI", "1020", "NumBytesAI", "2"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host the CoDeSys library connects to: read from the file, default "localhost", never
// written (a file without it keeps its 35 keys; a file with it keeps its own line).
TEST_F(IniFile, CodesysHostIsReadButNotWrittenBack)
{
    {
        BackEnds b;
        b.Load(ini);
        EXPECT_EQ(b.codesys.GetHostName(), "localhost");
    }
    // The spaces around '=' are not part of the key or the value: the host is read as "plant-pc".
    Write("[CoDeSys]\nHost = plant-pc\n");
    BackEnds b;
    b.Load(ini);
    EXPECT_EQ(b.codesys.GetHostName(), "plant-pc");
    // Makes the host in memory differ from the one in the file. Otherwise a save that wrote the
    // host would go unnoticed.
    b.codesys.SetHostName("other");
    b.Save(ini);
    EXPECT_EQ(ini.GetString("CoDeSys", "Host", nullptr), "plant-pc");
    // The 35 keys of the table and the Host line.
    EXPECT_EQ(Entries(Contents()).size(), 36u);
}

TEST_F(IniFile, VersionFourModeWithStartOneIsKept)
{
    Write("[VirtualPLC]\nStartByte=1\nActMode=1\n");
    BackEnds b;
    b.Load(ini);
    EXPECT_EQ(b.virtualPlc.GetActMode(), 1);
    IoTriple starts, counts;
    b.virtualPlc.GetRanges(starts, counts);
    EXPECT_EQ(starts[IOGROUP_DIGITAL], 1);
    b.Save(ini);
    EXPECT_EQ(ini.GetInt("VirtualPLC", "ActMode", -1), 1);
    EXPECT_EQ(ini.GetInt("VirtualPLC", "StartByte", -1), 1);
}

// The version mode follows the window keys: a stored start of 0 is moved to 1, with the
// message of the switch, and stays there.
TEST_F(IniFile, VersionFourModeMovesTheStoredStartWithAMessage)
{
    Write("[VirtualPLC]\nStartByte=0\nNumBytes=8\nActMode=1\n");
    // Takes the place of the real message box, so the test does not wait for a user, and counts
    // the boxes shown during Load.
    CMessageBoxRecorder boxes;
    BackEnds b;
    b.Load(ini);
    EXPECT_EQ(b.virtualPlc.GetActMode(), 1);
    IoTriple starts, counts;
    b.virtualPlc.GetRanges(starts, counts);
    EXPECT_EQ(starts[IOGROUP_DIGITAL], 1);
    // The window moves as a whole: its start goes from 0 to 1 and its length stays 8.
    EXPECT_EQ(counts[IOGROUP_DIGITAL], 8);
    EXPECT_EQ(boxes.Count(), 1u);
    b.Save(ini);
    EXPECT_EQ(ini.GetInt("VirtualPLC", "StartByte", -1), 1);
}

TEST_F(IniFile, SectionsAndKeysAreFoundWithoutRegardToCase)
{
    Write("[virtualplc]\nnumbytes=12\n[DUVALINK]\nuseanalog3=y\n");
    BackEnds b;
    b.Load(ini);
    IoTriple starts, counts;
    b.virtualPlc.GetRanges(starts, counts);
    EXPECT_EQ(counts[IOGROUP_DIGITAL], 12);
    // Key numbers begin at 1 and array places at 0, so UseAnalog3 is place 2.
    EXPECT_EQ(b.duvalink.m_useAnalog[2], TRUE);
}

// Sets values unlike the defaults, saves them, and reads them into new back-ends. The values lie
// within the limits of the windows and of the 16-bit flags, so nothing is cut on the way and
// equality is the right check.
TEST_F(IniFile, WhatTheBackEndsHoldAtExitComesBackAtTheNextStart)
{
    {
        BackEnds b;
        b.Load(ini);
        b.virtualPlc.LoadDataFlow(2, 5);
        b.virtualPlc.SetRanges(IoTriple{4, 8, 12}, IoTriple{16, 32, 64});
        b.duvalink.m_useAnalog[1] = TRUE;
        b.duvalink.m_inRange[2] = 1;
        b.duvalink.m_outRange[3] = -25536;
        b.plcsim.SetRanges(IoTriple{10, 800, 900}, IoTriple{20, 10, 5});
        b.plcsim.SetAdvancedFlag(1);
        b.codesys.SetRanges(IoTriple{1, 2, 3}, IoTriple{4, 5, 6});
        b.codesys.SetVersionFlag(1);
        b.Save(ini);
    }
    const std::string first = Contents();

    BackEnds b;
    b.Load(ini);
    LONG process = 0, controller = 0;
    b.virtualPlc.GetDataFlow(process, controller);
    EXPECT_EQ(process, 2);
    EXPECT_EQ(controller, 5);
    IoTriple starts, counts;
    b.virtualPlc.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{4, 8, 12}));
    EXPECT_EQ(counts, (IoTriple{16, 32, 64}));
    EXPECT_EQ(b.duvalink.m_useAnalog[1], TRUE);
    EXPECT_EQ(b.duvalink.m_inRange[2], 1);
    EXPECT_EQ(b.duvalink.m_outRange[3], -25536);
    b.plcsim.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{10, 800, 900}));
    EXPECT_EQ(counts, (IoTriple{20, 10, 5}));
    EXPECT_EQ(b.plcsim.GetAdvancedFlag(), 1);
    b.codesys.GetRanges(starts, counts);
    EXPECT_EQ(starts, (IoTriple{1, 2, 3}));
    EXPECT_EQ(counts, (IoTriple{4, 5, 6}));
    EXPECT_EQ(b.codesys.GetVersionFlag(), 1);

    b.Save(ini);
    // Loading and saving again must give the same bytes. A conversion that is not its own reverse
    // would let the settings drift with each start.
    EXPECT_EQ(Contents(), first);
}

// The exit's save of all 35 keys replaces the file once, not once per key.
TEST_F(IniFile, SavingAll35KeysReplacesTheFileOnce)
{
    Write("; Bexor settings\n[Bexor]\nREGDONE=1\n");
    BackEnds b;
    b.Load(ini);
    // Created after Write and Load, so that only replacements made by the save are counted.
    winfile_test::ReplacementCounter replaced(path.parent_path().string(), path.filename().string());
    ASSERT_TRUE(replaced.Ok());
    b.Save(ini);
    EXPECT_EQ(replaced.Count(), 1);
    // The extra entry is REGDONE, which the save has to carry over. The comment line has no '='
    // and is not counted.
    EXPECT_EQ(Entries(Contents()).size(), DEFAULT_ENTRIES.size() + 1);
    // A save that changes nothing leaves the file alone.
    b.Save(ini);
    EXPECT_EQ(replaced.Count(), 1);
}

// Collects the trace lines of the settings file.
class SettingsTraceLines : public SOCmnTraceReceiver
{
public:
    // With the program's default error mask, which shows the user groups.
    SettingsTraceLines() : m_masks(SOCmnTrace::singleton()->levelMasks())
    {
        // The member initialiser has already copied the old masks at this point, so the destructor
        // can put them back. The masks of the other three levels are 0, which leaves error lines.
        SOCmnTrace::singleton()->setLevelMasks(0xFF00000F, 0, 0, 0);
        SOCmnTrace::singleton()->addReceiver(this);
    }
    ~SettingsTraceLines() override
    {
        // The receiver is taken off the list before its members are destroyed, so no trace line
        // can arrive at a dead object.
        SOCmnTrace::singleton()->removeReceiver(this);
        SOCmnTrace::singleton()->setLevelMasks(m_masks.error, m_masks.warning, m_masks.info, m_masks.debug);
    }
    // Keeps only lines marked for the settings file, so traces from elsewhere do not disturb the
    // count. The text is copied because the pointer is the caller's.
    void receiveTrace(DWORD, DWORD, const char* line) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (std::string(line).find("[Settings]") != std::string::npos)
            m_lines.emplace_back(line);
    }
    // Returns a copy made under the lock, so the caller can go through it while more lines arrive.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

private:
    SOCmnTraceMasks m_masks;
    std::mutex m_lock; // guards m_lines
    std::vector<std::string> m_lines;
};

// A folder where the settings file belongs: the save says so on stderr and in the trace, and
// leaves the folder as it is.
TEST_F(IniFile, AFolderInPlaceOfTheFileIsReportedOnStderrAndInTheTrace)
{
    fs::create_directory(path);
    // Gives the folder contents, so that a save which cleared or replaced it would be noticed at
    // the end.
    fs::create_directory(path / "inside");
    SettingsTraceLines trace;
    BackEnds b;
    b.Load(ini);
    ::testing::internal::CaptureStderr();
    b.Save(ini);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the settings file " + path.string() + " cannot be written (it is a folder, not a file)"),
              std::string::npos)
        << err;
    // One line for the whole save, although 35 keys are written.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one report per save: " << err;
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("E U1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cannot be written (it is a folder, not a file); the settings are not saved"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(fs::is_directory(path / "inside"));

    // A single write outside a save is reported as well.
    ::testing::internal::CaptureStderr();
    // A write that fails gives 0, unlike the 2 of a CIni without a file name.
    EXPECT_EQ(ini.WriteInt("Bexor", "REGDONE", 1), FALSE);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot be written"), std::string::npos);
    // SetUp's fs::remove cannot remove a folder that has contents, so the test has to clear it for
    // the next run.
    fs::remove_all(path);
}

TEST_F(IniFile, OtherSectionsAndCommentsOfTheFileSurviveTheExit)
{
    Write("; Bexor settings\n[Bexor]\nREGDONE=1\n[VirtualPLC]\nNumBytes=9\n");
    BackEnds b;
    b.Load(ini);
    b.Save(ini);
    const std::string text = Contents();
    // With position 0, rfind can match only at the very start, so this checks that the comment is
    // still the first line.
    EXPECT_EQ(text.rfind("; Bexor settings\n", 0), 0u);
    EXPECT_EQ(ini.GetInt("Bexor", "REGDONE", 0), 1);
    EXPECT_EQ(ini.GetInt("VirtualPLC", "NumBytes", 0), 9);
}

}  // namespace
