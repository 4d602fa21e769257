// CPLCSIMServer with its real access object in the PLCSIM Advanced mode: the stand-in runtime
// found through the registry, and a simulator's memory held by the test. The life cycle, the
// cycle's edge cases (dirty flags, failed reads, zeroing, notices, reconnecting when the
// simulator goes), the items and the by-index operations of the coupling.
#include "adv_test_util.h"
#include "device/device_test_util.h"

#include "plcsim/plcsim_memory.h"
#include "plcsim/plcsim_server.h"
#include "resource.h"
#include "win/strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using device_test::CNotifyWindow;
using plcsim::Memory;
using plcsim_test::SetRuntimePath;

namespace {

// One decoded window message. For an I/O notice, high and low together form the address: AW752 is
// 0x2F0, so high is 2 and low is 0xF0.
struct Notice
{
    int code;
    int high;
    int low;
    int value;
    friend bool operator==(const Notice&, const Notice&) = default;
};

// Lets a failed comparison of notices print their four numbers.
std::ostream& operator<<(std::ostream& os, const Notice& n)
{
    return os << "{" << n.code << ", " << n.high << ", " << n.low << ", " << n.value << "}";
}

class PlcsimServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
        server.SetAdvancedFlag(1);
        // The first triple holds the window starts and the second their lengths, in the order
        // digital, analog input, analog output. That gives bytes 0 to 7, eight input words at 752
        // to 766 and four output words at 752 to 758.
        server.StoreWindows(IoTriple{0, 752, 752}, IoTriple{8, 8, 4});
        server.SetNotifyWindow(window.hwnd);
    }
    void TearDown() override
    {
        // The window is taken away before Exit, so the state change of the shutdown has no window
        // to go to.
        server.SetNotifyWindow(nullptr);
        (void)server.Exit();
        // The path lives in the registry and outlasts the fixture, so it is cleared here to keep
        // it from reaching the next test.
        SetRuntimePath(nullptr);
    }

    // Creates a simulator memory of 1024 bytes that the server can attach to in a later cycle. A
    // failed assertion leaves only this helper, so the calling test would go on with sim empty.
    void StartSimulator(const char* name = "Station")
    {
        std::string error;
        sim = Memory::Create(name, 1024, &error);
        ASSERT_TRUE(sim) << error;
    }
    // Init, one client and the attach: state 4, notices taken.
    void Connect()
    {
        ASSERT_EQ(server.Init(), 1);
        // A simulator that the test started itself is kept, together with its name.
        if (!sim)
            StartSimulator();
        // The first client moves the state to connecting; the attach itself happens only in the
        // next cycle. That cycle moves no I/O data yet, which several tests rely on.
        EXPECT_EQ(server.AddClient("test", 1), 1);
        EXPECT_EQ(server.GetState(), DS_CONNECTING);
        (void)server.Cycle();
        ASSERT_EQ(server.GetState(), DS_CONNECTED);
        (void)Notices();
    }
    // Unpacks the messages received since the last call and hands each one out once, so a test
    // calls this to discard earlier notices before the step it checks. In lParam, bits 24 to 31
    // are high, bits 16 to 23 are low and the lower 16 bits are the value; a word of -2 therefore
    // arrives as 0xFFFE.
    std::vector<Notice> Notices()
    {
        std::vector<Notice> out;
        for (const MSG& m : window.Take())
            out.push_back({static_cast<int>(m.wParam), static_cast<int>((m.lParam >> 24) & 0xFF),
                           static_cast<int>((m.lParam >> 16) & 0xFF), static_cast<int>(m.lParam & 0xFFFF)});
        return out;
    }
    // Plays the controller program setting outputs: area 3 of the memory is what the server polls.
    // Offsets are byte addresses, for analog words too.
    void SimOutput(std::uint32_t offset, std::vector<std::uint8_t> bytes)
    {
        ASSERT_TRUE(sim->Write(3, offset, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    }
    // Reads back area 1, where the server's cycle puts the inputs.
    std::vector<std::uint8_t> SimInput(std::uint32_t offset, std::uint32_t count)
    {
        std::vector<std::uint8_t> bytes(count);
        EXPECT_TRUE(sim->Read(1, offset, bytes.data(), count));
        return bytes;
    }
    DWORD Image(IoArea area, LONG address)
    {
        // The preset value shows up in the comparison if GetValue stores nothing, since its result
        // is ignored here.
        DWORD v = 0xDEAD;
        (void)server.GetValue(area, address, &v);
        return v;
    }
    std::string StateText()
    {
        std::string text;
        server.GetStateText(text);
        return text;
    }

    // Declared before the server and so destroyed after it.
    CNotifyWindow window;
    CPLCSIMServer server;
    // Empty until StartSimulator runs. Resetting it ends the simulator while the server may still
    // be attached.
    std::unique_ptr<Memory> sim;
};

// ---- life cycle ---------------------------------------------------------------------------------

struct NoModeCase
{
    // A combination of flag and registry that leaves the server without any way to a simulator.
    const char* name;
    LONG advanced;
    bool runtimeRegistered;
};

class PlcsimServerWithoutAccessMode : public PlcsimServer, public ::testing::WithParamInterface<NoModeCase>
{
};

// Init answers 1 even though it finds no access mode, so the state has to be checked to see
// whether the server is usable. Clients are still counted, but neither they nor Connect nor a
// cycle move the state on.
TEST_P(PlcsimServerWithoutAccessMode, StaysNotAvailableAndItsItemsAnswerNotConnected)
{
    if (!GetParam().runtimeRegistered)
        SetRuntimePath(nullptr);
    // Overrides the flag from SetUp, which must happen before Init chooses the mode.
    server.SetAdvancedFlag(GetParam().advanced);
    EXPECT_EQ(server.Init(), 1);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_STREQ(server.GetModeText(), "");
    EXPECT_EQ(server.Connect(), 0);
    EXPECT_EQ(server.AddClient("test", 1), 1);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_EQ(server.Cycle(), 0);
    Variant v;
    EXPECT_EQ(server.ReadItem("PLCSIM.EB5", "EB5", &v), OPCQ_NOT_CONNECTED);
    // The failed read still fills in a typed value, a zero byte.
    EXPECT_EQ(v, Variant(static_cast<BYTE>(0)));
}

// The second row leaves the runtime registered but clears the flag, so it also shows that a
// registered runtime is not picked up unless the flag asks for it.
INSTANTIATE_TEST_SUITE_P(Rows, PlcsimServerWithoutAccessMode,
                         ::testing::Values(NoModeCase{"AdvancedWithoutRuntime", 1, false},
                                           // The COM object and the control are not registered.
                                           NoModeCase{"PlainWithNothingRegistered", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlcsimServer, InitOpensTheRuntimeAndExitClosesIt)
{
    EXPECT_EQ(server.Init(), 1);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    EXPECT_STREQ(server.GetModeText(), "(ADV V2.0)");
    EXPECT_EQ(server.GetProsim().GetMode(), PROSIM_ADVANCED);
    // With a mode open, Cycle answers 1 even without a client or a simulator; in the not available
    // state it answers 0.
    EXPECT_EQ(server.Cycle(), 1);
    EXPECT_EQ(server.Exit(), 1);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_STREQ(server.GetModeText(), "");
    EXPECT_EQ(server.GetProsim().GetMode(), PROSIM_NONE);
}

TEST_F(PlcsimServer, ConnectingRetriesEveryCycleUntilASimulatorRuns)
{
    ASSERT_EQ(server.Init(), 1);
    EXPECT_EQ(server.AddClient("test", 1), 1);
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    EXPECT_EQ(server.Connect(), 0); // only from state 2
    for (int i = 0; i < 5; ++i)
        (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    StartSimulator("Station");
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    // Six cycles have run by now, yet the count is 0: neither the retries nor the attaching cycle
    // show in it.
    EXPECT_EQ(server.GetCycleCount(), 0);
    EXPECT_EQ(StateText(), LoadStringText(IDS_STATE_CONNECTED) + " (Station)");
}

// RemoveClient only requests the disconnect, and a cycle carries it out. A client arriving in
// between cannot start the connection at once, so the cycle that finishes the detach goes on to
// connecting instead of disconnected, and the one after it attaches.
TEST_F(PlcsimServer, AClientThatComesWhileDisconnectingIsConnectedAfterwards)
{
    Connect();
    EXPECT_EQ(server.RemoveClient("test", 1), 0);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTING);
    EXPECT_EQ(server.AddClient("test", 1), 1); // Connect finds state 5
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
}

// ---- the cycle --------------------------------------------------------------------------------------

TEST_F(PlcsimServer, OutputBytesArePolledAndOnlyChangesAreStoredAndNotified)
{
    Connect();
    SimOutput(3, {0x55});
    (void)server.Cycle();
    EXPECT_EQ(Image(IOAREA_OUTPUT, 3), 0x55u);
    // The notice carries the byte address in low and the new value in value.
    EXPECT_EQ(Notices(), (std::vector<Notice>{{NOTIFY_OUTPUT_BYTE, 0, 3, 0x55}}));
    (void)server.Cycle();
    // The simulator still holds 0x55, equal to the image, so this cycle has nothing to store or
    // report.
    EXPECT_TRUE(Notices().empty());
    // Outside the digital window nothing is read.
    SimOutput(8, {0x77});
    (void)server.Cycle();
    EXPECT_TRUE(Notices().empty());
}

// The two kinds of output differ on purpose in this test: a byte that cannot be read is skipped
// and the cycle goes on to the later bytes, while a word that cannot be read gives up the
// connection.
TEST_F(PlcsimServer, AFailedOutputByteReadIsNoErrorButAFailedWordReadReconnects)
{
    Connect();
    SimOutput(2, {0x22});
    SimOutput(4, {0x44});
    sim->SetFailReadAt(2);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    // The skipped byte keeps its old image value, and byte 4 behind it is still polled.
    EXPECT_EQ(Image(IOAREA_OUTPUT, 2), 0u);
    EXPECT_EQ(Image(IOAREA_OUTPUT, 4), 0x44u);

    // There is one failing address at a time, so moving it to 753 also makes byte 2 readable
    // again.
    sim->SetFailReadAt(753); // the second byte of word AW752
    (void)Notices();
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    // Byte 2 reads again; then the state change and one more state notice.
    EXPECT_EQ(Notices(), (std::vector<Notice>{
                             {NOTIFY_OUTPUT_BYTE, 0, 2, 0x22}, {NOTIFY_STATE, 0, 0, 0}, {NOTIFY_STATE, 0, 0, 0}}));
    EXPECT_EQ(Image(IOAREA_OUTPUT, 4), 0x44u); // the image is kept
    // -1 ends the simulated failures, and the next cycle can attach to the same simulator again.
    sim->SetFailReadAt(-1);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
}

TEST_F(PlcsimServer, AnInputWrittenWhileConnectingReachesTheSimulatorInTheFirstConnectedCycle)
{
    ASSERT_EQ(server.Init(), 1);
    EXPECT_EQ(server.AddClient("test", 1), 1);
    // The quality reports the missing connection, but the value is stored and marked all the same.
    // The mark is what makes a later cycle send it.
    EXPECT_EQ(server.WriteItem("PLCSIM.EB4", "EB4", Variant(static_cast<BYTE>(0x21))), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(server.IsInputDirty(4), 1);
    StartSimulator();
    (void)server.Cycle(); // attaches
    // The attaching cycle sends nothing yet; the byte goes out in the cycle after it.
    EXPECT_EQ(SimInput(4, 1)[0], 0);
    (void)Notices();
    (void)server.Cycle();
    EXPECT_EQ(SimInput(4, 1)[0], 0x21);
    // Sending clears the mark and posts the notice for the input.
    EXPECT_EQ(server.IsInputDirty(4), 0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{NOTIFY_INPUT_BYTE, 0, 4, 0x21}}));
}

TEST_F(PlcsimServer, AnAnalogInputWrittenWhileDisconnectedIsSentAfterTheAttach)
{
    // No client exists here, so the server is disconnected rather than connecting, and an item
    // write is still kept.
    ASSERT_EQ(server.Init(), 1);
    EXPECT_EQ(server.WriteItem("PLCSIM.Analog.EW752", "EW752", Variant(static_cast<SHORT>(100))), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 752), 100u);
    EXPECT_EQ(server.IsAnalogDirty(752), 1);
    EXPECT_EQ(server.IsAnalogDirty(753), 1); // the same word
    StartSimulator();
    // Connect calls Init a second time. This must answer 1 and leave the image and the marks as
    // they are, which the next check confirms for the mark.
    Connect();
    EXPECT_EQ(server.IsAnalogDirty(752), 1);
    (void)server.Cycle();
    // Words travel with the high byte first: 100 is 0x0064, so byte 752 gets 0x00 and byte 753
    // gets 0x64.
    EXPECT_EQ(SimInput(752, 2), (std::vector<std::uint8_t>{0x00, 0x64}));
    EXPECT_EQ(server.IsAnalogDirty(752), 0);
    EXPECT_EQ(Notices(), (std::vector<Notice>{{NOTIFY_ANALOG_IN, 2, 0xF0, 100}}));
}

TEST_F(PlcsimServer, AnalogOutputNoticesCarryTheByteAddressOfTheWord)
{
    Connect();
    // The bytes 0xFF 0xFE form the word 0xFFFE, which is -2 as a signed 16-bit number. The image
    // keeps it sign-extended to 32 bits, while the notice has room for the low 16 bits only.
    SimOutput(754, {0xFF, 0xFE});
    (void)server.Cycle();
    EXPECT_EQ(Image(IOAREA_ANALOG_OUT, 754), static_cast<DWORD>(-2));
    EXPECT_EQ(Notices(), (std::vector<Notice>{{NOTIFY_ANALOG_OUT, 2, 0xF2, 0xFFFE}}));
    DWORD value = 0;
    // Index 1 is the second word of the window, 752 + 2 * 1 = 754.
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_OUT, 1, &value), OPCQ_GOOD);
    EXPECT_EQ(static_cast<LONG>(value), -2);
}

TEST_F(PlcsimServer, TheLastClientGoingDetachesAndZeroesTheWindowsButKeepsTheFlags)
{
    Connect();
    SimOutput(1, {0x11});
    SimOutput(752, {0x01, 0x02});
    (void)server.Cycle();
    // No cycle runs between these two writes and the removal of the client, so both marks are
    // still set when the detach comes.
    EXPECT_EQ(server.WriteItem("", "EB6", Variant(static_cast<BYTE>(6))), OPCQ_GOOD);
    EXPECT_EQ(server.WriteItem("", "EW754", Variant(static_cast<SHORT>(9))), OPCQ_GOOD);
    (void)Notices();
    EXPECT_EQ(server.RemoveClient("test", 1), 0);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTING);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    EXPECT_EQ(Image(IOAREA_OUTPUT, 1), 0u);
    EXPECT_EQ(Image(IOAREA_INPUT, 6), 0u);
    EXPECT_EQ(Image(IOAREA_ANALOG_OUT, 752), 0u);
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 754), 0u);
    // Zeroing clears the values only; the marks of the unsent writes survive it.
    EXPECT_EQ(server.IsInputDirty(6), 1);
    EXPECT_EQ(server.IsAnalogDirty(754), 1);
    // State 5, state 2, then everything to redraw.
    EXPECT_EQ(Notices(), (std::vector<Notice>{
                             {NOTIFY_STATE, 0, 0, 0}, {NOTIFY_STATE, 0, 0, 0}, {NOTIFY_REFRESH_ALL, 0, 0, 0}}));
}

TEST_F(PlcsimServer, ASimulatorThatEndsIsSeenAndTheNextOneIsAttached)
{
    StartSimulator("First");
    Connect();
    SimOutput(0, {0x0F});
    (void)server.Cycle();
    // The simulator goes away without the server being told, so only a cycle can discover it.
    sim.reset();
    int cycles = 0;
    // The bound keeps the test from hanging if the loss is never noticed; the check below then
    // demands that one cycle is enough.
    while (server.GetState() == DS_CONNECTED && cycles < 5) {
        (void)server.Cycle();
        ++cycles;
    }
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    EXPECT_LE(cycles, 1);
    // A lost simulator leaves the image alone, unlike the detach after the last client, which
    // zeroes it.
    EXPECT_EQ(Image(IOAREA_OUTPUT, 0), 0x0Fu);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);

    StartSimulator("Second");
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    EXPECT_EQ(StateText(), LoadStringText(IDS_STATE_CONNECTED) + " (Second)");
    (void)server.Cycle();
    // The cycle after the attach polls the new simulator, whose untouched output byte 0 replaces
    // the 0x0F left from the first one.
    EXPECT_EQ(Image(IOAREA_OUTPUT, 0), 0u);
}

// ---- addresses and items -----------------------------------------------------------------------------

struct TranslateCase
{
    // The address is given in bytes. On success translated is the index inside the window; on an
    // error it repeats the address, which must come back unchanged.
    const char* name;
    IoArea area;
    LONG address;
    OpcQuality quality;
    LONG translated;
};

class PlcsimTranslate : public PlcsimServer, public ::testing::WithParamInterface<TranslateCase>
{
};

TEST_P(PlcsimTranslate, AnalogAddressesCountWords)
{
    // A copy, because TranslateAddress overwrites its argument with the result.
    LONG address = GetParam().address;
    EXPECT_EQ(server.TranslateAddress(GetParam().area, address), GetParam().quality);
    EXPECT_EQ(address, GetParam().translated);
}

// Word indexes are the distance from the window start divided by two, rounded down: 753 gives (753
// - 752) / 2 = 0 and 766 gives 7. Address 768 would be index 8, one past the eight input words,
// and 760 would be index 4, one past the four output words.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlcsimTranslate,
    ::testing::Values(TranslateCase{"WordStart", IOAREA_ANALOG_IN, 752, OPCQ_GOOD, 0},
                      TranslateCase{"OddByteFallsIntoTheWordBelow", IOAREA_ANALOG_IN, 753, OPCQ_GOOD, 0},
                      TranslateCase{"SecondWord", IOAREA_ANALOG_IN, 754, OPCQ_GOOD, 1},
                      TranslateCase{"LastWord", IOAREA_ANALOG_IN, 766, OPCQ_GOOD, 7},
                      TranslateCase{"PastTheWindow", IOAREA_ANALOG_IN, 768, OPCQ_CONFIG_ERROR, 768},
                      TranslateCase{"BeforeTheWindow", IOAREA_ANALOG_IN, 750, OPCQ_CONFIG_ERROR, 750},
                      TranslateCase{"OutputWords", IOAREA_ANALOG_OUT, 758, OPCQ_GOOD, 3},
                      TranslateCase{"OutputPastTheWindow", IOAREA_ANALOG_OUT, 760, OPCQ_CONFIG_ERROR, 760},
                      TranslateCase{"DigitalBytes", IOAREA_OUTPUT, 7, OPCQ_GOOD, 7},
                      TranslateCase{"DigitalPastTheWindow", IOAREA_INPUT, 8, OPCQ_CONFIG_ERROR, 8},
                      TranslateCase{"NoSuchArea", static_cast<IoArea>(4), 0, OPCQ_CONFIG_ERROR, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ItemCase
{
    // One item access with the quality expected in each of the two connection states. Rows that
    // expect an error on a read leave value empty, as it is not compared.
    const char* name;
    const char* tag;
    bool write;
    Variant value; // written, or expected from a read
    OpcQuality connected;
    OpcQuality disconnected;
};

class PlcsimItems : public PlcsimServer, public ::testing::WithParamInterface<ItemCase>
{
protected:
    void SetUp() override
    {
        // The base class stores the windows first; the addresses set below lie inside them.
        PlcsimServer::SetUp();
        // Input byte 3 holds 0x01, output byte 2 0x80, analog word EW754 -2 and AW752 300.
        (void)server.SetValue(IOAREA_INPUT, 3, 0x01);
        (void)server.SetValue(IOAREA_OUTPUT, 2, 0x80);
        (void)server.SetValue(IOAREA_ANALOG_IN, 754, static_cast<DWORD>(-2));
        (void)server.SetValue(IOAREA_ANALOG_OUT, 752, 300);
    }
};

TEST_P(PlcsimItems, AnswerAsTheNameAndTheStateSay)
{
    const ItemCase& c = GetParam();
    // The disconnected pass has to come first, since Connect is not undone within the loop. In
    // that pass Init has not been called yet.
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        // The output values from SetUp must survive this call: the simulator's outputs are zero,
        // and a poll in the attaching cycle would overwrite AB2 and AW752 before they are read.
        if (connected)
            Connect();
        (void)server.SetValue(IOAREA_INPUT, 3, 0x01);
        const OpcQuality want = connected ? c.connected : c.disconnected;
        if (c.write) {
            EXPECT_EQ(server.WriteItem("", c.tag, c.value), want);
        } else {
            Variant v;
            EXPECT_EQ(server.ReadItem("", c.tag, &v), want);
            // The value counts only with good quality; otherwise the quality alone is checked.
            if (want == OPCQ_GOOD) {
                EXPECT_EQ(v, c.value);
            }
        }
    }
}

// Name and address errors take precedence over the connection, so those rows expect the same
// configuration error in both states. AB2Bit07 reads bit 7 of 0x80 and gives true. EW755 falls
// into the word at 754 and gives -2. Trailing text is tolerated after a byte number but refused
// after a word or bit number. Outputs can be read but not written.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlcsimItems,
    ::testing::Values(
        ItemCase{"ReadInputByte", "EB3", false, Variant(static_cast<BYTE>(1)), OPCQ_GOOD, OPCQ_NOT_CONNECTED},
        ItemCase{"ReadOutputBit", "AB2Bit07", false, Variant(true), OPCQ_GOOD, OPCQ_NOT_CONNECTED},
        ItemCase{"ReadInputWordSigned", "EW754", false, Variant(static_cast<SHORT>(-2)), OPCQ_GOOD,
                 OPCQ_NOT_CONNECTED},
        ItemCase{"ReadOddAddressGivesTheWordBelow", "EW755", false, Variant(static_cast<SHORT>(-2)), OPCQ_GOOD,
                 OPCQ_NOT_CONNECTED},
        ItemCase{"ReadOutputWord", "AW752", false, Variant(static_cast<SHORT>(300)), OPCQ_GOOD, OPCQ_NOT_CONNECTED},
        ItemCase{"TextAfterTheByteIsIgnored", "EB3foo", false, Variant(static_cast<BYTE>(1)), OPCQ_GOOD,
                 OPCQ_NOT_CONNECTED},
        ItemCase{"ByteOutsideTheWindow", "EB8", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"BitNumberEight", "EB3Bit08", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"WordBeforeTheWindow", "EW750", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"WordAfterTheWindow", "EW768", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"TextAfterTheWord", "EW752x", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"TextAfterTheBit", "EB3Bit1x", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"LowerCaseLetter", "eb3", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"OtherLetter", "XB3", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"NoNumber", "EB", false, Variant(), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"WriteOutputByte", "AB5", true, Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"WriteOutputBit", "AB5Bit01", true, Variant(true), OPCQ_CONFIG_ERROR, OPCQ_CONFIG_ERROR},
        ItemCase{"WriteOutputWord", "AW752", true, Variant(static_cast<SHORT>(1)), OPCQ_CONFIG_ERROR,
                 OPCQ_CONFIG_ERROR},
        ItemCase{"WriteByteOutsideTheWindow", "EB8", true, Variant(static_cast<BYTE>(1)), OPCQ_CONFIG_ERROR,
                 OPCQ_CONFIG_ERROR},
        ItemCase{"WriteWordAfterTheWindow", "EW768", true, Variant(static_cast<SHORT>(1)), OPCQ_CONFIG_ERROR,
                 OPCQ_CONFIG_ERROR},
        ItemCase{"WriteLastWord", "EW766", true, Variant(static_cast<SHORT>(1)), OPCQ_GOOD, OPCQ_NOT_CONNECTED},
        // The image already holds the value: answered good in every state, nothing marked.
        ItemCase{"WriteSameByte", "EB3", true, Variant(static_cast<BYTE>(1)), OPCQ_GOOD, OPCQ_GOOD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlcsimServer, WritesStoreAndMarkOnlyWhatChanges)
{
    Connect();
    EXPECT_EQ(server.WriteItem("", "EB5", Variant(static_cast<BYTE>(7))), OPCQ_GOOD);
    EXPECT_EQ(server.IsInputDirty(5), 1);
    (void)server.Cycle();
    EXPECT_EQ(server.IsInputDirty(5), 0);
    // The image already holds 7, so the write is answered good without marking the byte again.
    EXPECT_EQ(server.WriteItem("", "EB5", Variant(static_cast<BYTE>(7))), OPCQ_GOOD);
    EXPECT_EQ(server.IsInputDirty(5), 0);
    // Only the low 8 bits of a byte.
    EXPECT_EQ(server.WriteItem("", "EB5", Variant(static_cast<LONG>(0x1FF))), OPCQ_GOOD);
    // 0x1FF is cut to 0xFF.
    EXPECT_EQ(Image(IOAREA_INPUT, 5), 0xFFu);

    (void)server.SetValue(IOAREA_INPUT, 3, 0x01);
    // A bit write changes its own bit and keeps the rest of the byte: 0x01 with bit 2 set gives
    // 0x05, and clearing bit 0 afterwards leaves 0x04.
    EXPECT_EQ(server.WriteItem("", "EB3Bit02", Variant(true)), OPCQ_GOOD);
    EXPECT_EQ(Image(IOAREA_INPUT, 3), 0x05u);
    EXPECT_EQ(server.IsInputDirty(3), 1);
    EXPECT_EQ(server.WriteItem("", "EB3Bit00", Variant(false)), OPCQ_GOOD);
    EXPECT_EQ(Image(IOAREA_INPUT, 3), 0x04u);

    // A word write keeps the whole integer; the simulator gets its low 16 bits.
    EXPECT_EQ(server.WriteItem("", "EW756", Variant::FromInt(0x12345)), OPCQ_GOOD);
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 756), 0x12345u);
    (void)server.Cycle();
    // The low 16 bits of 0x12345 are 0x2345, sent as 0x23 and 0x45. The same cycle also sends byte
    // 3, with both bit writes combined.
    EXPECT_EQ(SimInput(756, 2), (std::vector<std::uint8_t>{0x23, 0x45}));
    EXPECT_EQ(SimInput(3, 1)[0], 0x04);
}

// ---- the coupling operations ---------------------------------------------------------------------------

TEST_F(PlcsimServer, ByIndexOperationsCountFromTheWindowsStartAndOnlyWhileConnected)
{
    // The digital window now starts at 10, so an index can be told from an address: index 2 means
    // byte 12. Analog outputs start at 760, apart from the inputs.
    server.StoreWindows(IoTriple{10, 752, 760}, IoTriple{8, 8, 4});
    (void)server.SetValue(IOAREA_INPUT, 12, 0x33);
    BYTE b = 0xEE;
    DWORD w = 0xEEEE;
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 2, &b), OPCQ_NOT_CONNECTED);
    // A refused read leaves the caller's variable untouched.
    EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_IN, 0, &w), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(w, 0xEEEEu);
    // Without a connection this write is dropped, whereas WriteItem would store and mark the
    // value.
    server.WriteDigital(IOAREA_INPUT, 1, 0x44);
    EXPECT_EQ(Image(IOAREA_INPUT, 11), 0u);

    Connect();
    (void)server.SetValue(IOAREA_INPUT, 12, 0x33);
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 2, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0x33);
    b = 0xEE;
    // The window holds eight bytes, so index 7 is the last one.
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 8, &b), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(b, 0xEE);
    // The digital operation refuses an analog area even at a valid index.
    EXPECT_EQ(server.ReadDigital(IOAREA_ANALOG_IN, 0, &b), OPCQ_CONFIG_ERROR);

    server.WriteDigital(IOAREA_INPUT, 2, 0x55);
    EXPECT_EQ(Image(IOAREA_INPUT, 12), 0x55u);
    EXPECT_EQ(server.IsInputDirty(12), 1);
    // Outputs belong to the simulator. WriteDigital returns nothing, so the unchanged image is the
    // only sign of the refusal.
    server.WriteDigital(IOAREA_OUTPUT, 2, 0x66);
    EXPECT_EQ(Image(IOAREA_OUTPUT, 12), 0u);

    (void)server.SetValue(IOAREA_ANALOG_IN, 754, 0xFFFE);
    // The image holds 0xFFFE without sign extension here; ReadAnalog extends the low 16 bits
    // itself and gives -2.
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_IN, 1, &w), OPCQ_GOOD);
    EXPECT_EQ(static_cast<LONG>(w), -2);
    w = 0xEEEE;
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_OUT, 4, &w), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(w, 0xEEEEu);
    // Index 2 is byte address 752 + 2 * 2 = 756.
    server.WriteAnalog(IOAREA_ANALOG_IN, 2, 500);
    EXPECT_EQ(Image(IOAREA_ANALOG_IN, 756), 500u);
    EXPECT_EQ(server.IsAnalogDirty(756), 1);
    server.WriteAnalog(IOAREA_ANALOG_OUT, 0, 9);
    EXPECT_EQ(Image(IOAREA_ANALOG_OUT, 760), 0u);
    // Writing the same value again marks nothing (the Virtual Controller writes every cycle).
    (void)server.Cycle();
    // The cycle before this has cleared the mark of the first write, so a mark seen now could only
    // come from the repeated one.
    server.WriteAnalog(IOAREA_ANALOG_IN, 2, 500);
    EXPECT_EQ(server.IsAnalogDirty(756), 0);
}

}  // namespace
