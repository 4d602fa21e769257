// The CoDeSys back-end and its handler against the real simulated runtime on the fixed ports
// 1200 (V2.3) and 11739 (V3); the suite runs in a network namespace of its own. Symbol maps,
// values, writes, state texts, reconnects, window changes, mirroring into the Virtual
// Controller and the coupling operations, with callbacks racing clients.
#include "codesys/codesys_handler.h"
#include "codesys/codesys_server.h"
#include "codesys/symbol_name.h"
#include "device/device_test_util.h"
#include "runtime_process.h"
#include "virtualplc/virtualplc_server.h"
#include "win/msgqueue.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using device_test::CNotifyWindow;

// The server with a page window and a Virtual Controller of its own.
class CodesysServer : public testing::Test
{
protected:
    // The mirror target and the window are in place before any test calls Init, so they are known
    // before the first value can arrive.
    void SetUp() override
    {
        m_server.SetMirrorTarget(&m_virtualPlc);
        m_server.SetNotifyWindow(m_page.hwnd);
    }
    void TearDown() override
    {
        (void)m_server.Disconnect();
        (void)m_server.Exit();
        // The window is taken away only after Disconnect and Exit have ended the handler, whose
        // callbacks cause notices to it.
        m_server.SetNotifyWindow(nullptr);
    }

    // Starts a runtime with the symbol file text (none: the default table).
    void StartRuntime(const std::string& symbols, bool v3 = false, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = extra;
        if (v3)
            args.push_back("--v3");
        if (!symbols.empty()) {
            args.push_back("--symbols");
            args.push_back(WriteTestFile("symbols.txt", symbols));
        }
        // Each generation has its own process object, so one test can run both at once on their
        // two fixed ports.
        ASSERT_TRUE((v3 ? m_runtimeV3 : m_runtime).Start(args));
    }

    // Windows, Init and a first client; waits until the back-end is connected and its maps
    // are built (a first value has arrived or the list is defined).
    void ConnectWith(IoTriple starts, IoTriple counts, LONG version = 0)
    {
        // Windows and version must be stored before the client is added, because the first client
        // starts the connection and the maps are built from these settings.
        m_server.StoreWindows(starts, counts);
        m_server.SetVersionFlag(version);
        ASSERT_EQ(m_server.Init(), 1);
        ASSERT_EQ(m_server.AddClient("test", 1), 1);
        ASSERT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTED; }));
        // Being connected and having a list are two separate facts. The library's state callback
        // builds maps and list, and may do so a little earlier or later than Cycle reports the
        // state.
        ASSERT_TRUE(CycleUntil([&] { return m_server.GetHandler()->GetCyclicList() != nullptr; }));
    }

    // Runs the back-end's cycle as the GUI thread's timer would, until pred holds.
    template <class Pred>
    bool CycleUntil(Pred pred, int ms = 10000)
    {
        // Each poll runs one cycle before it asks pred, because state changes such as
        // disconnecting to disconnected are made in Cycle and would otherwise never be seen.
        return WaitUntil(
            [&] {
                (void)m_server.Cycle();
                return pred();
            },
            ms);
    }

    // Gives "-" for an address without a variable, which no symbol in these tests is called.
    std::string Name(IoArea area, LONG address)
    {
        const char* name = nullptr;
        return m_server.GetSymbolName(area, address, &name) == OPCQ_GOOD ? std::string(name) : std::string("-");
    }

    // Ignores the quality and returns 0 when nothing was filled in. A test that expects 0 cannot
    // tell a stored zero from a failed read.
    DWORD Image(IoArea area, LONG address)
    {
        DWORD v = 0;
        (void)m_server.GetValue(area, address, &v);
        return v;
    }

    // Maps and list are read one after the other, so no state callback or window change may
    // rebuild them in between.
    std::vector<std::string> ListNames()
    {
        CCoDeSysHandler* handler = m_server.GetHandler();
        void* list = handler->GetCyclicList();
        char** names = nullptr;
        std::vector<std::string> out;
        // The names stay with the list; the count is the maps' mapped entries.
        if (handler->CycGetSymbolList(list, &names) != 0 || names == nullptr)
            return out;
        IoTriple starts, counts;
        (void)m_server.GetRanges(starts, counts);
        // CycGetSymbolList reports no count, so the mapped addresses are counted instead. This
        // relies on the list holding exactly one entry for each of them.
        size_t mapped = 0;
        // Inputs and outputs share the digital window at index 0, so one address can add two
        // names. The analog windows have an index each.
        for (LONG a = starts[0]; a < starts[0] + counts[0]; ++a)
            mapped += (Name(IOAREA_INPUT, a) != "-") + (Name(IOAREA_OUTPUT, a) != "-");
        for (LONG a = starts[1]; a < starts[1] + counts[1]; ++a)
            mapped += Name(IOAREA_ANALOG_IN, a) != "-";
        for (LONG a = starts[2]; a < starts[2] + counts[2]; ++a)
            mapped += Name(IOAREA_ANALOG_OUT, a) != "-";
        for (size_t i = 0; i < mapped; ++i)
            out.emplace_back(names[i]);
        return out;
    }

    std::string StateText()
    {
        std::string text;
        m_server.GetStateText(text);
        return text;
    }

    CRuntimeProcess m_runtime;
    CRuntimeProcess m_runtimeV3;
    CNotifyWindow m_page;
    CVirtualPLCServer m_virtualPlc;
    CCoDeSysServer m_server;
};

} // namespace

// ---- symbol maps ----------------------------------------------------------------------------

struct MapCase
{
    const char* name;
    const char* symbols;
    IoArea area;
    LONG address; // -1: nothing mapped at all
    const char* mapped;
};

class CodesysSymbolMap : public CodesysServer, public testing::WithParamInterface<MapCase>
{
};

TEST_P(CodesysSymbolMap, V23TableWithTheDigitalWindow0To7)
{
    const MapCase& c = GetParam();
    // Each row's symbols follow a project line, so the tables differ only in the symbols under
    // test.
    StartRuntime(std::string("project Plant\n") + c.symbols);
    ConnectWith({0, 0, 0}, {8, 4, 4});
    // Visits every address of all four areas, eight in each digital and four in each analog one,
    // so a symbol that lands in the wrong place fails as well as one that is missing.
    for (IoArea area : {IOAREA_INPUT, IOAREA_OUTPUT, IOAREA_ANALOG_IN, IOAREA_ANALOG_OUT})
        for (LONG a = 0; a < (area < 2 ? 8 : 4); ++a) {
            // A row with address -1 never matches here, so it demands "-" everywhere.
            const bool here = area == c.area && a == c.address;
            EXPECT_EQ(Name(area, a), here ? std::string(c.mapped) : std::string("-")) << area << " " << a;
        }
}

// A name is mapped only if its form, its type and its address all fit: .EB3 as a word and .EB12 in
// the window 0 to 7 are both left out. Of two symbols for the same address the later one stays,
// here Main.EB3.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysSymbolMap,
    testing::Values(MapCase{"Plain", "symbol .EB3 byte\n", IOAREA_INPUT, 3, ".EB3"},
                    MapCase{"WithPrefix", "symbol Main.EB3 byte\n", IOAREA_INPUT, 3, "Main.EB3"},
                    MapCase{"TextAfterTheNumber", "symbol .EB3x byte\n", IOAREA_INPUT, -1, ""},
                    MapCase{"WrongTypeCode", "symbol .EB3 word\n", IOAREA_INPUT, -1, ""},
                    MapCase{"OutsideTheWindow", "symbol .EB12 byte\n", IOAREA_INPUT, -1, ""},
                    MapCase{"Output", "symbol .AB5 byte\n", IOAREA_OUTPUT, 5, ".AB5"},
                    MapCase{"AnalogIn", "symbol .ANIN2 word\n", IOAREA_ANALOG_IN, 2, ".ANIN2"},
                    MapCase{"AnalogOut", "symbol .ANOUT2 word\n", IOAREA_ANALOG_OUT, 2, ".ANOUT2"},
                    MapCase{"AnalogAsByte", "symbol .ANIN2 byte\n", IOAREA_ANALOG_IN, -1, ""},
                    MapCase{"SignBeforeTheNumber", "symbol .EB+3 byte\n", IOAREA_INPUT, 3, ".EB+3"},
                    MapCase{"LaterSymbolWins", "symbol .EB3 byte\nsymbol Main.EB3 byte\n", IOAREA_INPUT, 3,
                            "Main.EB3"}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// The name forms against the C library's scanf on the same texts.
TEST(CodesysSymbolNames, AgreeWithScanf)
{
    const char* names[] = {".EB3",   "Main.EB3", ".EB3x",  ".EB 3",  ".EB-1", ".EB",   "EB3",    ".AB12",
                           ".ANIN2", ".ANOUT7", ".ANIN2 ", ".XB3",   "a.b.EB4", ".EB99999999999", ".ANOUT"};
    for (const char* name : names) {
        // The part from the last dot is compared, so "a.b.EB4" gives ".EB4". A name without a dot
        // stays whole and cannot match, since both patterns begin with a dot.
        const char* part = std::strrchr(name, '.') ? std::strrchr(name, '.') : name;
        int number = 0;
        char rest[64];
        // A result of exactly 1 means that a number was read and no text follows. ".EB3x" gives 2
        // and ".EB" gives no conversion. Since %d skips blanks, ".EB 3" matches too.
        const bool eb = std::sscanf(part, ".EB%d%63s", &number, rest) == 1;
        const bool ab = !eb && std::sscanf(part, ".AB%d%63s", &number, rest) == 1;
        IoArea area;
        LONG address = 0;
        // The type is always 3, the byte type, so the analog names in the list must be turned down
        // just as the two scanf patterns do.
        const bool matched = MatchV2SymbolName(name, 3, area, address);
        EXPECT_EQ(matched, eb || ab) << name;
        // Long numbers are compared only for the match itself. ".EB99999999999" has 14 characters
        // and does not fit an int, so scanf's number is no yardstick there.
        if (matched && std::strlen(part) < 12) {
            EXPECT_EQ(address, number) << name;
        }
    }
    IoArea area;
    LONG address = 0;
    // The letters choose the area and the number in brackets is the address. Text after the
    // closing bracket is accepted, but an unknown letter, empty brackets or a name cut short are
    // refused.
    EXPECT_TRUE(ParseV3VariableName("__MIO.MIO_QW[12]", area, address));
    EXPECT_EQ(area, IOAREA_ANALOG_OUT);
    EXPECT_EQ(address, 12);
    EXPECT_TRUE(ParseV3VariableName("__MIO.MIO_IB[4]anything", area, address));
    EXPECT_FALSE(ParseV3VariableName("__MIO.MIO_XB[4]", area, address));
    EXPECT_FALSE(ParseV3VariableName("__MIO.MIO_IB[]", area, address));
    EXPECT_FALSE(ParseV3VariableName("__MIO.MIO_I", area, address));
    EXPECT_FALSE(ParseV2VariableName("Main.XB3", area, address));
    EXPECT_TRUE(ParseV2VariableName("Main.AB3", area, address));
    EXPECT_EQ(area, IOAREA_OUTPUT);
}

TEST_F(CodesysServer, V3FormsItsNamesAndListsThemInAddressOrder)
{
    StartRuntime("", true);
    ConnectWith({0, 5, 7}, {2, 1, 1}, 1);
    // V3 names are formed from the windows, with no symbol table. Two digital addresses give input
    // and output in turn, then come the analog input and the analog output: 2 * 2 + 1 + 1 = 6
    // names.
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"__MIO.MIO_IB[0]", "__MIO.MIO_QB[0]", "__MIO.MIO_IB[1]",
                                                     "__MIO.MIO_QB[1]", "__MIO.MIO_IW[5]", "__MIO.MIO_QW[7]"}));
}

TEST_F(CodesysServer, ControllerWithoutSymbolsMapsNothingAndZeroesTheWindows)
{
    StartRuntime("project Empty\n");
    for (LONG a = 0; a < 4; ++a)
        (void)m_server.SetValue(IOAREA_INPUT, a, 0x55);
    // ConnectWith waits for a list handle that is not null, so a list must be defined even when it
    // has no variables.
    ConnectWith({0, 0, 0}, {4, 2, 2});
    EXPECT_EQ(m_server.GetProjectName(), "No symbols");
    EXPECT_EQ(StateText(), "Connected to: No symbols");
    EXPECT_TRUE(ListNames().empty());
    for (LONG a = 0; a < 4; ++a)
        EXPECT_EQ(Image(IOAREA_INPUT, a), 0u);
}

// ---- state texts ----------------------------------------------------------------------------

struct TextCase
{
    const char* name;
    bool v3;
    std::vector<std::string> runtimeArgs;
    const char* text;
};

class CodesysStateText : public CodesysServer, public testing::WithParamInterface<TextCase>
{
};

TEST_P(CodesysStateText, WhileConnected)
{
    const TextCase& c = GetParam();
    StartRuntime(c.v3 ? "" : "symbol .EB0 byte\n", c.v3, c.runtimeArgs);
    ConnectWith({0, 0, 0}, {1, 1, 1}, c.v3 ? 1 : 0);
    EXPECT_EQ(StateText(), c.text);
}

// With no project loaded the two versions differ: V2.3 says so in words, while V3 shows the host
// name instead.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysStateText,
    testing::Values(TextCase{"Project", false, {"--project", "Plant"}, "Connected to: Plant"},
                    TextCase{"NoProjectV23", false, {"--no-project"}, "Connected to: no project loaded"},
                    TextCase{"NoProjectV3", true, {"--no-project"}, "Connected to: localhost"},
                    TextCase{"ProjectV3", true, {"--project", "Line 4"}, "Connected to: Line 4"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(CodesysServer, WithoutRuntimeItStaysConnectingAndReadsAnswerNotConnected)
{
    m_server.StoreWindows({0, 0, 0}, {8, 2, 2});
    ASSERT_EQ(m_server.Init(), 1);
    // Init alone does not connect. The first client moves the server on to connecting.
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTED);
    ASSERT_EQ(m_server.AddClient("test", 1), 1);
    EXPECT_EQ(m_server.GetState(), DS_CONNECTING);
    for (int i = 0; i < 20; ++i)
        (void)m_server.Cycle();
    EXPECT_EQ(StateText(), "Connecting...");
    // Starts as a BYTE of 9, so the checks below show that a failed item read still overwrites the
    // result with a 16-bit zero.
    VARIANT v = Variant(static_cast<BYTE>(9));
    EXPECT_EQ(m_server.ReadItem("CoDeSys.EB3", "EB3", &v), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(v.vt(), VT_I2);
    EXPECT_EQ(v.iVal(), 0);
    EXPECT_EQ(m_server.WriteItem("CoDeSys.EB3", "EB3", Variant(static_cast<BYTE>(1))), OPCQ_NOT_CONNECTED);
    // Starts at 7 to show the opposite rule for the read by index: on failure the caller's byte
    // keeps its value.
    BYTE b = 7;
    EXPECT_EQ(m_server.ReadDigital(IOAREA_INPUT, 0, &b), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(b, 7); // the coupling contract: not filled

    // The runtime comes up later: the library connects on its own.
    StartRuntime("");
    EXPECT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTED; }));
}

// ---- values and items -----------------------------------------------------------------------

TEST_F(CodesysServer, ValuesArriveDecodedNotifiedAndMirrored)
{
    StartRuntime("symbol .EB0 byte init 0x80\nsymbol .ANIN300 word init 0xFFFF\nsymbol .ANIN301 word init 5\n");
    m_virtualPlc.StoreWindows({1, 300, 0}, {8, 4, 4});
    // The analog input window covers 290 to 305, so 300 and 301 lie inside it at the offsets 10
    // and 11.
    ConnectWith({0, 290, 0}, {8, 16, 1});
    // Waits for the last of the three symbols and takes the other two as delivered by then.
    ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_ANALOG_IN, 301) == 5; }));
    // An analog word is widened with its sign, so 0xFFFF becomes 0xFFFFFFFF. The digital byte 0x80
    // below keeps its value.
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 300), 0xFFFFFFFFu);
    EXPECT_EQ(Image(IOAREA_INPUT, 0), 0x80u);
    bool sawAnalog = false;
    for (const MSG& m : m_page.Take())
        if (m.wParam == NOTIFY_ANALOG_IN && NotifyAddress(m.lParam) == 300) {
            // The notice carries the address in the upper half of lParam and the value in the
            // lower. Address 300 is 0x012C, so the top byte is 1 and the next one is 0x2C, or 44.
            EXPECT_EQ(static_cast<DWORD>(m.lParam) >> 24, 1u);
            EXPECT_EQ((static_cast<DWORD>(m.lParam) >> 16) & 0xFF, 44u);
            EXPECT_EQ(NotifyValue(m.lParam), 0xFFFF);
            sawAnalog = true;
        }
    EXPECT_TRUE(sawAnalog);
    // Mirrored with the Virtual Controller's own starts: input 0 lands in its byte 1, analog
    // input 2 (counted from its start 300) in 302.
    DWORD v = 0;
    (void)m_virtualPlc.GetValue(IOAREA_INPUT, 1, &v);
    EXPECT_EQ(v, 0x80u);

    VARIANT bit;
    // Bit 7 is the only one set in the controller's 0x80, so this also fixes the numbering from
    // the lowest bit.
    EXPECT_EQ(m_server.ReadItem("CoDeSys.Bits.EB0Bit07", "EB0Bit07", &bit), OPCQ_GOOD);
    EXPECT_EQ(bit.vt(), VT_BOOL);
    EXPECT_EQ(bit.boolVal(), VARIANT_TRUE);
    VARIANT word;
    EXPECT_EQ(m_server.ReadItem("CoDeSys.Analog.ANIN300", "ANIN300", &word), OPCQ_GOOD);
    EXPECT_EQ(word.vt(), VT_I2);
    // The item is a signed 16-bit value, so 0xFFFF reads as -1.
    EXPECT_EQ(word.iVal(), -1);
    VARIANT unmapped;
    // Address 3 is inside the window but has no symbol. The read fails, yet the result still has
    // the item's type.
    EXPECT_EQ(m_server.ReadItem("CoDeSys.EB3", "EB3", &unmapped), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(unmapped.vt(), VT_I2);
}

TEST_F(CodesysServer, AnalogValueIsMirroredFromTheVirtualControllersStart)
{
    StartRuntime("symbol .ANIN2 word init 7\n");
    m_virtualPlc.StoreWindows({0, 300, 0}, {8, 4, 4});
    ConnectWith({0, 0, 0}, {1, 4, 1});
    // The server's window starts at 0 and the Virtual Controller's at 300, so the value at address
    // 2 belongs in 300 + 2 = 302 there.
    ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_ANALOG_IN, 2) == 7; }));
    DWORD v = 0;
    (void)m_virtualPlc.GetValue(IOAREA_ANALOG_IN, 302, &v);
    EXPECT_EQ(v, 7u);
    // Outside the Virtual Controller's window: dropped there, kept here.
    m_server.GetHandler()->OnValueChanged(".ANIN3", reinterpret_cast<const unsigned char*>("\x09\x00"));
    // The value was handed straight to the handler, as the library's callback would do it. The
    // runtime has no .ANIN3, so the address must come from the name. The bytes stand low first,
    // 0x09 0x00 for 9.
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 3), 9u);
    (void)m_virtualPlc.GetValue(IOAREA_ANALOG_IN, 303, &v);
    EXPECT_EQ(v, 9u);
    // With a count of 2 the Virtual Controller covers only 300 and 301, so 303 falls outside while
    // the server's own window still holds address 3.
    m_virtualPlc.StoreWindows({0, 300, 0}, {8, 2, 4});
    m_server.GetHandler()->OnValueChanged(".ANIN3", reinterpret_cast<const unsigned char*>("\x0A\x00"));
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 3), 10u);
    EXPECT_EQ(m_virtualPlc.GetValue(IOAREA_ANALOG_IN, 303, &v), OPCQ_CONFIG_ERROR);
}

// One write by tag, the quality it must return and, where the write succeeds, the value that has
// to come back on the output.
struct ItemWriteCase
{
    const char* name;
    const char* tag;
    Variant value;
    OpcQuality quality;
    LONG echoOf; // the input byte that the scan program echoes to the output, -1: none to check
    DWORD echo;
};

class CodesysItemWrites : public CodesysServer, public testing::WithParamInterface<ItemWriteCase>
{
};

TEST_P(CodesysItemWrites, ReachTheControllerOrAreRefused)
{
    const ItemWriteCase& c = GetParam();
    StartRuntime("symbol .EB3 byte init 1\nsymbol .AB3 byte\nsymbol .ANIN3 word\nsymbol .ANOUT3 word\n"
                 "symbol .EB4 byte readonly\n");
    ConnectWith({0, 0, 0}, {8, 8, 8});
    // AB3 turns 1 only after the runtime has copied the initial EB3, so from here on the whole way
    // there and back is known to work.
    ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, 3) == 1; }));
    (void)m_page.Take();
    EXPECT_EQ(m_server.WriteItem("id", c.tag, c.value), c.quality);
    if (c.echoOf >= 0) {
        EXPECT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, c.echoOf) == c.echo; })) << Image(IOAREA_OUTPUT, 3);
    }
}

// The bit row depends on the initial value: EB3 holds 0x01, and setting bit 2 adds 0x04, which
// gives 0x05. A write that lost the other bits would echo 0x04. Everything that is not a mapped
// input inside its window is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysItemWrites,
    testing::Values(ItemWriteCase{"Byte", "EB3", Variant(static_cast<BYTE>(0x2A)), OPCQ_GOOD, 3, 0x2A},
                    ItemWriteCase{"BitSetsOneBit", "EB3Bit02", Variant(true), OPCQ_GOOD, 3, 0x05},
                    ItemWriteCase{"Output", "AB3", Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"AnalogOutput", "ANOUT3", Variant(static_cast<SHORT>(1)), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"OutputBit", "AB3Bit00", Variant(true), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"BitAbove7", "EB3Bit08", Variant(true), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"Unmapped", "EB5", Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"OutsideTheWindow", "EB9", Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR, -1, 0},
                    ItemWriteCase{"NoForm", "XYZ", Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR, -1, 0}),
    [](const testing::TestParamInfo<ItemWriteCase>& info) { return std::string(info.param.name); });

TEST_F(CodesysServer, SameValueWritesNothingAndARefusedWriteLeavesZero)
{
    StartRuntime("symbol .EB3 byte init 6\nsymbol .EB4 byte readonly init 9\n");
    ConnectWith({0, 0, 0}, {8, 1, 1});
    // The image must hold the controller's 6 and 9 first. Otherwise writing 6 would be a real
    // change, and the zero checked after the refusal could be the starting value.
    ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_INPUT, 4) == 9; }));
    (void)m_page.Take();
    EXPECT_EQ(m_server.WriteItem("id", "EB3", Variant(static_cast<BYTE>(6))), OPCQ_GOOD);
    // No notice may follow, because the value written equals the one already in the image.
    EXPECT_TRUE(m_page.Take().empty());

    EXPECT_EQ(m_server.WriteItem("id", "EB4", Variant(static_cast<BYTE>(0x11))), OPCQ_CONFIG_ERROR);
    // After the refusal the image holds neither the old 9 nor the 0x11 but zero, and no second
    // notice tells the page about it.
    EXPECT_EQ(Image(IOAREA_INPUT, 4), 0u);
    const std::vector<MSG> notices = m_page.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].wParam, static_cast<WPARAM>(NOTIFY_INPUT_BYTE));
    EXPECT_EQ(NotifyValue(notices[0].lParam), 0x11); // the page shows what was to be written
}

// The size follows the name: a word written with one byte keeps the controller's high byte.
// What the controller holds comes back through its scan program on the analog output.
struct SizeCase
{
    const char* name;
    bool v3;
    const char* symbols;
    LONG address;
    DWORD expected;
};

class CodesysWriteSizes : public CodesysServer, public testing::WithParamInterface<SizeCase>
{
};

TEST_P(CodesysWriteSizes, AnalogInputWrite)
{
    const SizeCase& c = GetParam();
    StartRuntime(c.symbols, c.v3);
    ConnectWith({0, 0, 0}, {1, 8, 8}, c.v3 ? 1 : 0);
    // The same 16-bit value is written in each row, so only the variable's name and the version
    // decide how many bytes go out.
    EXPECT_EQ(m_server.WriteItem("id", ("ANIN" + std::to_string(c.address)).c_str(), Variant(static_cast<SHORT>(0x1234))),
              OPCQ_GOOD);
    EXPECT_TRUE(CycleUntil([&] { return Image(IOAREA_ANALOG_OUT, c.address) == c.expected; }))
        << std::hex << Image(IOAREA_ANALOG_OUT, c.address);
}

// The initial 0x5600 makes the size visible. Two bytes of 0x1234 replace it entirely, while one
// byte changes only the low half and gives 0x5634.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysWriteSizes,
    testing::Values(SizeCase{"V23GlobalTwoBytes", false, "symbol .ANIN5 word init 0x5600\nsymbol .ANOUT5 word\n", 5,
                             0x1234},
                    SizeCase{"V23PrefixedOneByte", false,
                             "symbol Main.ANIN5 word init 0x5600\nsymbol Main.ANOUT5 word\n", 5, 0x5634},
                    SizeCase{"V3WordTwoBytes", true, "", 5, 0x1234}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(CodesysServer, V3ByteInputIsWrittenWithOneByte)
{
    StartRuntime("", true);
    ConnectWith({0, 0, 0}, {8, 1, 1}, 1);
    // The runtime refuses more bytes than a byte variable holds, so success means one byte.
    EXPECT_EQ(m_server.WriteItem("id", "EB5", Variant(static_cast<BYTE>(0x42))), OPCQ_GOOD);
    // The output is a separate variable, so 0x42 there means that the runtime really took the
    // byte.
    EXPECT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, 5) == 0x42; }));
}

// ---- the configuration handed to the library ----------------------------------------------

struct ConfigCase
{
    const char* name;
    int flag;
    uint32_t generation;
    const char* device;
    const char* address;
    uint32_t port;
};

class CodesysConfig : public CodesysServer, public testing::WithParamInterface<ConfigCase>
{
};

TEST_P(CodesysConfig, RecordsAsTheLibraryGetsThem)
{
    const ConfigCase& c = GetParam();
    // The host is set before Init and must turn up as the text of the address parameter. Nothing
    // is connected in this test.
    m_server.SetHostName("plant-pc");
    ASSERT_EQ(m_server.Init(), 1);
    CCoDeSysHandler* handler = m_server.GetHandler();
    PlcConfig config;
    PlcDeviceDesc device;
    // Fills both records for the given flag. They hold memory that FreeConfig has to give back.
    ASSERT_TRUE(handler->BuildConfig(c.flag, &config, &device));
    EXPECT_STREQ(config.pszName, "Bexor");
    EXPECT_EQ(config.ulId, 0u);
    EXPECT_EQ(config.ulRtsGeneration, c.generation);
    EXPECT_EQ(config.ulConfigVersion, 0x10001u);
    EXPECT_EQ(config.bLogEnable, 0);
    EXPECT_EQ(config.ulTimeout, 1000u);
    EXPECT_EQ(config.ulLoginTries, 3u);
    EXPECT_EQ(config.ulCycleTime, 10u);
    EXPECT_EQ(config.ulReconnectTime, 30u);
    for (uint32_t r : config.ulReserved)
        EXPECT_EQ(r, 0u);
    EXPECT_EQ(config.pGateway, nullptr);
    EXPECT_EQ(config.ulMaxLists, 255u);
    EXPECT_STREQ(device.pszDeviceName, c.device);
    // The count must match the entries in ppd, because a reader of the record has nothing else to
    // tell it where the array ends.
    ASSERT_EQ(device.ulNumParams, 4u);
    EXPECT_STREQ(device.ppd[0].pszName, c.address);
    EXPECT_EQ(device.ppd[0].pParameter->ulType, static_cast<uint32_t>(PARAM_TYPE_TEXT));
    EXPECT_STREQ(device.ppd[0].pParameter->pszValue, "plant-pc");
    EXPECT_STREQ(device.ppd[1].pszName, "Port");
    EXPECT_EQ(device.ppd[1].pParameter->ulType, static_cast<uint32_t>(PARAM_TYPE_NUMBER));
    EXPECT_EQ(device.ppd[1].pParameter->ulValue, c.port);
    EXPECT_STREQ(device.ppd[2].pszName, "Motorola byteorder");
    EXPECT_EQ(device.ppd[2].pParameter->ulValue, 0u);
    EXPECT_STREQ(device.ppd[3].pszName, "TargetId");
    EXPECT_EQ(device.ppd[3].pParameter->ulType, static_cast<uint32_t>(PARAM_TYPE_TEXT));
    EXPECT_STREQ(device.ppd[3].pParameter->pszValue, "0");
    // Gives the memory back and also clears the pointers and the count, so records that were freed
    // cannot be read as if they were still filled.
    handler->FreeConfig(&config, &device);
    EXPECT_EQ(config.pszName, nullptr);
    EXPECT_EQ(device.ppd, nullptr);
    EXPECT_EQ(device.ulNumParams, 0u);
}

// Only flag 1 selects V3. Any other value counts as V2.3, as the row with 5 shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodesysConfig,
    testing::Values(ConfigCase{"V23", 0, 2, "Tcp/Ip (Level 2 Route)", "Address", 1200},
                    ConfigCase{"V3", 1, 7, "Tcp/Ip", "IpAddress", 11739},
                    ConfigCase{"OtherFlagIsV23", 5, 2, "Tcp/Ip (Level 2 Route)", "Address", 1200}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST_F(CodesysServer, HandlerCopiesTheControllersProjectName)
{
    StartRuntime("", false, {"--project", "Line 7"});
    ConnectWith({0, 0, 0}, {1, 1, 1});
    // Starts with a text of its own, so a call that copied nothing would be noticed.
    char buffer[256] = "x";
    EXPECT_STREQ(m_server.GetHandler()->GetProjectName(buffer), "Line 7");
    EXPECT_EQ(m_server.Exit(), 1);
    EXPECT_EQ(m_server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_EQ(m_server.GetHandler(), nullptr);
    EXPECT_EQ(m_server.GetProjectName(), "No symbols"); // the handler's end empties the maps
    // Without a handler Connect reports failure and does not create one. TearDown then calls
    // Disconnect and Exit once more on a server that has already ended.
    EXPECT_EQ(m_server.Connect(), 0);
}

// ---- state changes, reconnect and windows ---------------------------------------------------

TEST_F(CodesysServer, LibraryStatesEmptyRebuildOrLeaveTheMaps)
{
    StartRuntime("symbol .EB0 byte\n");
    ConnectWith({0, 0, 0}, {1, 1, 1});
    CCoDeSysHandler* handler = m_server.GetHandler();
    void* first = handler->GetCyclicList();
    // The test calls the state callback itself, in place of the library's thread. Connecting must
    // leave the maps as they are.
    handler->OnStateChanged(STATE_CONNECTING);
    EXPECT_EQ(Name(IOAREA_INPUT, 0), ".EB0");
    for (long state : {STATE_TERMINATED, STATE_CONNECTION_LOST, STATE_TERMINATING}) {
        // Running comes first in each round and rebuilds the maps. Without it the second and third
        // state would meet maps that are already empty and prove nothing.
        handler->OnStateChanged(STATE_RUNNING);
        EXPECT_EQ(Name(IOAREA_INPUT, 0), ".EB0");
        handler->OnStateChanged(state);
        EXPECT_EQ(Name(IOAREA_INPUT, 0), "-") << state;
        EXPECT_EQ(m_server.GetProjectName(), "No symbols");
    }
    handler->OnStateChanged(STATE_RUNNING);
    EXPECT_EQ(Name(IOAREA_INPUT, 0), ".EB0");
    void* second = handler->GetCyclicList();
    // Running defines a new list rather than keeping the old handle, so code that remembers a
    // handle across a state change would hold a dead one.
    EXPECT_NE(second, first);
    // The old list is gone.
    char** names = nullptr;
    EXPECT_NE(handler->CycGetSymbolList(first, &names), 0);
}

TEST_F(CodesysServer, CycleMovesDisconnectingToDisconnectedAtOnce)
{
    StartRuntime("");
    ConnectWith({0, 0, 0}, {1, 1, 1});
    EXPECT_EQ(m_server.Disconnect(), 1);
    // Disconnect only asks for the end. The state becomes disconnected in the next Cycle, so a
    // caller that needs the final state has to keep the cycle running.
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTING);
    (void)m_server.Cycle();
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTED);
    // Disconnecting again is accepted and does not send the state back to disconnecting.
    EXPECT_EQ(m_server.Disconnect(), 1);
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTED);
}

TEST_F(CodesysServer, ReconnectInDisconnectedShowsTheBoxAndConnectsNothing)
{
    StartRuntime("");
    m_server.StoreWindows({0, 0, 0}, {1, 1, 1});
    // No client is added, so the server is still disconnected when Reconnect is called.
    ASSERT_EQ(m_server.Init(), 1);
    m_server.Reconnect();
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTED);
}

// A quit taken during the reconnect's wait ends the wait, stays for the main loop, and no
// connect follows while the back-end is still disconnecting.
TEST_F(CodesysServer, QuitDuringTheReconnectWaitEndsItAndIsKept)
{
    StartRuntime("");
    ConnectWith({0, 0, 0}, {1, 1, 1});
    // The quit is queued before the call, so the wait meets it as soon as it takes messages.
    PostQuitMessage(0);
    m_server.Reconnect(); // no cycle runs here, so only the quit can end the wait early
    EXPECT_EQ(m_server.GetState(), DS_DISCONNECTING);
    MSG m;
    bool quit = false;
    // Empties the queue as it searches, which also keeps the quit from ending a message loop in a
    // later test.
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
        quit = quit || m.message == WM_QUIT;
    EXPECT_TRUE(quit);
}

TEST_F(CodesysServer, ReconnectWhileConnectedComesBackWithTheNewVersion)
{
    // Both runtimes run side by side on their own ports, so the version flag alone decides which
    // one the server reaches.
    StartRuntime("symbol .EB0 byte\n");
    StartRuntime("", true);
    ConnectWith({0, 0, 0}, {1, 1, 1}, 0);
    EXPECT_EQ(Name(IOAREA_INPUT, 0), ".EB0");
    // Set up before the reconnect so that it records every state row the reconnect causes.
    device_test::CStateRows rows;
    // The program's 10 ms cycle, which the reconnect's wait dispatches.
    static CCoDeSysServer* s_cycled = nullptr;
    // The timer takes a plain function pointer, which only a lambda without captures converts to.
    // The server therefore reaches it through a static.
    s_cycled = &m_server;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { (void)s_cycled->Cycle(); });
    m_server.SetVersionFlag(1);
    m_server.Reconnect();
    (void)KillTimer(nullptr, timer);
    // Reconnect returns once the new attempt has begun, and the connection itself is completed by
    // the cycles that follow.
    EXPECT_EQ(m_server.GetState(), DS_CONNECTING);
    ASSERT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTED && Name(IOAREA_INPUT, 0) != "-"; }));
    EXPECT_EQ(Name(IOAREA_INPUT, 0), "__MIO.MIO_IB[0]");
    // "Connecting..." counts only if it comes after "Disconnected", which proves that the old
    // connection was really left before the new one began.
    bool disconnected = false, connectingAfter = false;
    for (const auto& row : rows.Rows()) {
        if (row.state == "Disconnected")
            disconnected = true;
        else if (disconnected && row.state == "Connecting...")
            connectingAfter = true;
    }
    EXPECT_TRUE(connectingAfter);
}

TEST_F(CodesysServer, WindowChangeRebuildsWhileConnectedAndEmptiesOtherwise)
{
    StartRuntime("symbol .EB0 byte\nsymbol .EB6 byte\n");
    // The window 0 to 3 takes in .EB0 and leaves out .EB6.
    ConnectWith({0, 0, 0}, {4, 1, 1});
    void* first = m_server.GetHandler()->GetCyclicList();
    EXPECT_EQ(ListNames(), std::vector<std::string>{".EB0"});
    // Moving the window to 4 to 7 swaps the two symbols. The list is defined anew at once, without
    // a reconnect.
    EXPECT_EQ(m_server.SetRanges({4, 0, 0}, {4, 1, 1}), 1);
    EXPECT_NE(m_server.GetHandler()->GetCyclicList(), first);
    EXPECT_EQ(Name(IOAREA_INPUT, 6), ".EB6");
    EXPECT_EQ(ListNames(), std::vector<std::string>{".EB6"});

    (void)m_server.RemoveClient("test", 1);
    // With its last client gone the server disconnects. The next window change must come only when
    // the handler has stopped, or it would rebuild the maps as above.
    ASSERT_TRUE(CycleUntil([&] { return m_server.GetHandler()->IsNotRunning(); }));
    EXPECT_EQ(m_server.SetRanges({0, 0, 0}, {8, 1, 1}), 1);
    // The new window covers both symbols, yet neither is mapped, because without a connection the
    // maps are only emptied.
    EXPECT_EQ(Name(IOAREA_INPUT, 0), "-");
    EXPECT_EQ(Name(IOAREA_INPUT, 6), "-");
}

TEST_F(CodesysServer, KilledRuntimeIsNoticedAndARestartConnectsAgain)
{
    StartRuntime("");
    ConnectWith({0, 0, 0}, {8, 4, 4});
    m_runtime.Kill();
    // The server goes back to connecting by itself, since its client is still there.
    ASSERT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTING; }));
    // The library's loss callback empties the maps.
    EXPECT_TRUE(CycleUntil([&] { return Name(IOAREA_INPUT, 0) == "-"; }));
    StartRuntime("");
    // Both conditions are needed, as the state and the rebuilt maps do not have to appear in the
    // same cycle.
    ASSERT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTED && Name(IOAREA_INPUT, 0) != "-"; }));
    EXPECT_EQ(m_server.WriteItem("id", "EB0", Variant(static_cast<BYTE>(3))), OPCQ_GOOD);
    EXPECT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, 0) == 3; }));
}

// ---- coupling -------------------------------------------------------------------------------

TEST_F(CodesysServer, ByIndexOperationsCountFromTheWindowStart)
{
    // The copy lines tell the runtime which input it carries to which output, here with different
    // numbers for the analog pair.
    StartRuntime("symbol .EB10 byte\nsymbol .AB10 byte\nsymbol .ANIN20 word\nsymbol .ANOUT30 word\n"
                 "copy .EB10 .AB10\ncopy .ANIN20 .ANOUT30\n");
    ConnectWith({10, 20, 30}, {2, 2, 2});
    // Index 0 means address 10 here, and 20 for the analog input below. The write functions return
    // nothing, so the echo on the outputs is the only proof of success.
    m_server.WriteDigital(IOAREA_INPUT, 0, 0x21);
    m_server.WriteAnalog(IOAREA_ANALOG_IN, 0, 0x321);
    ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, 10) == 0x21 && Image(IOAREA_ANALOG_OUT, 30) == 0x321; }));
    BYTE b = 0;
    EXPECT_EQ(m_server.ReadDigital(IOAREA_OUTPUT, 0, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0x21);
    EXPECT_EQ(m_server.ReadDigital(IOAREA_OUTPUT, 1, &b), OPCQ_CONFIG_ERROR); // no variable
    EXPECT_EQ(m_server.ReadDigital(IOAREA_OUTPUT, 2, &b), OPCQ_CONFIG_ERROR); // outside
    EXPECT_EQ(b, 0x21);                                                        // not filled
    DWORD w = 0;
    EXPECT_EQ(m_server.ReadAnalog(IOAREA_ANALOG_OUT, 0, &w), OPCQ_GOOD);
    EXPECT_EQ(w, 0x321u);
    // The index is checked against the count of 2, so 5 fails although w still holds the value
    // read before.
    EXPECT_EQ(m_server.ReadAnalog(IOAREA_ANALOG_OUT, 5, &w), OPCQ_CONFIG_ERROR);
    // Outputs are not written by index.
    m_server.WriteDigital(IOAREA_OUTPUT, 0, 0x77);
    // The runtime never sets AB10 to 0x77, so an unchanged image shows that the call was ignored.
    EXPECT_EQ(Image(IOAREA_OUTPUT, 10), 0x21u);
}

// ---- threads --------------------------------------------------------------------------------

// Client threads read and write items while the library delivers values and the GUI thread
// changes the windows and the library's state callbacks rebuild the maps.
TEST_F(CodesysServer, CallbacksRaceClientsAndWindowChanges)
{
    StartRuntime("");
    ConnectWith({0, 0, 0}, {8, 4, 4});
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // One thread each for inputs, outputs and analog inputs. The output thread only reads.
    for (int t = 0; t < 3; ++t)
        clients.emplace_back([&, t] {
            int n = 0;
            while (!stop) {
                VARIANT v;
                // The numbers run from 0 to 7 while the windows hold four to eight addresses, so
                // some calls meet an address outside. Their results are ignored, as they depend on
                // the moment.
                const std::string tag = (t == 0 ? "EB" : t == 1 ? "AB" : "ANIN") + std::to_string(n % 8);
                (void)m_server.ReadItem("id", tag.c_str(), &v);
                if (t != 1)
                    (void)m_server.WriteItem("id", tag.c_str(), Variant(static_cast<SHORT>(n & 0x7F)));
                const char* name = nullptr;
                // The name is read after the call has returned, while the main thread may be
                // rebuilding the maps. The text must therefore stay readable longer than its map
                // entry.
                if (m_server.GetSymbolName(IOAREA_INPUT, n % 8, &name) == OPCQ_GOOD) {
                    EXPECT_EQ(std::strncmp(name, "PLC_PRG.EB", 10), 0);
                }
                ++n;
            }
        });
    // The digital count goes round from 4 to 8, so almost every pass changes the window and
    // rebuilds maps and list.
    for (int i = 0; i < 30; ++i) {
        (void)m_server.SetRanges({0, 0, 0}, {static_cast<LONG>(4 + i % 5), 4, 4});
        (void)m_server.Cycle();
        QApplication::processEvents();
        // Passes 5, 15 and 25 also rebuild the list without changing the window.
        if (i % 10 == 5)
            m_server.GetHandler()->RefreshCyclicList();
    }
    stop = true;
    for (auto& t : clients)
        t.join();
    // None of the rebuilding may cost the connection.
    EXPECT_EQ(m_server.GetState(), DS_CONNECTED);
}

// The handler ends (Exit) while values stream in on the library's thread and a client thread
// writes: the callbacks that run finish first, none starts afterwards, and a new handler
// connects again.
TEST_F(CodesysServer, HandlerEndsWhileValuesStreamAndClientsWrite)
{
    StartRuntime("");
    ConnectWith({0, 0, 0}, {8, 4, 4});
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> stop{false};
        // Writes without pause until stop is set, which happens only after Exit, so some writes
        // meet a server that is ending or has no handler.
        std::thread writer([&] {
            int n = 0;
            while (!stop) {
                (void)m_server.WriteItem("id", "EB0", Variant(static_cast<BYTE>(n++ & 0x7F)));
                (void)m_server.WriteItem("id", "ANIN1", Variant(static_cast<SHORT>(n)));
            }
        });
        // An output other than 0 shows that values are streaming in when the handler is ended.
        ASSERT_TRUE(CycleUntil([&] { return Image(IOAREA_OUTPUT, 0) != 0; }));
        (void)m_server.RemoveClient("test", 1);
        EXPECT_EQ(m_server.Exit(), 1);
        stop = true;
        // The writer must be joined before stop leaves its scope and before the next handler is
        // created.
        writer.join();
        EXPECT_EQ(m_server.GetHandler(), nullptr);
        (void)m_server.SetValue(IOAREA_OUTPUT, 0, 0);
        // The output image was set back to 0 just before, so the wait in the next round needs a
        // fresh value from the new handler and cannot pass on an old one.
        ASSERT_EQ(m_server.Init(), 1);
        ASSERT_EQ(m_server.AddClient("test", 1), 1);
        ASSERT_TRUE(CycleUntil([&] { return m_server.GetState() == DS_CONNECTED; }));
    }
}

