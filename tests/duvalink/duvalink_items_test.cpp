// The Duvalink back-end's items and its coupling operations: reads and writes of port, bit and
// analog tags, what reaches the control, the notices, and the Virtual Controller coupling a
// device as its process side and as its controller side through the loop-back wiring.
#include "duvalink_test_util.h"

#include "virtualplc/virtualplc_server.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"

#include <gtest/gtest.h>

#include <string>

using namespace duvalink_test;
using duvalink_sim::Call;

namespace {

// Notices stay in the message queue until Take pulls them out. WindowProc discards what is
// dispatched to it, so a test that runs a message loop before Take would lose notices.
class CNoticeWindow : public CMessageTarget
{
public:
    CNoticeWindow() : hwnd(RegisterWindowHandle(this)) {}
    ~CNoticeWindow() override { UnregisterWindowHandle(hwnd); }
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    // Every notice waiting, as "code/high/low/value".
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        MSG m;
        // Using the same message as lower and upper bound takes device notices only and leaves
        // other messages in the queue.
        while (PeekMessage(&m, hwnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE)) {
            // lParam packs two bytes and a word: bits 24 to 31, bits 16 to 23 and the low 16 bits.
            // "3/4/6/33027" is thus code 3, high 4, low 6 and value 0x8103. A larger value is cut
            // to 16 bits on the way.
            const DWORD l = static_cast<DWORD>(m.lParam);
            out.push_back(std::to_string(m.wParam) + "/" + std::to_string((l >> 24) & 0xFF) + "/" +
                          std::to_string((l >> 16) & 0xFF) + "/" + std::to_string(l & 0xFFFF));
        }
        return out;
    }
    HWND hwnd;
};

// A back-end with four boxes (device 4 an Analog/Digital Vex), connected, loop-back off so the
// inputs stay as the tests set them.
class DuvalinkItems : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterControlFile(VERSION_21);
        WriteSimSettings({{3, 3}, {4, 3}, {5, 3}, {6, 3}}, false);
        ASSERT_EQ(server.Init(), 1);
        server.AddClient("A", 1);
        // The calls and notices of connecting are thrown away afterwards, so each test sees only
        // what it causes itself.
        ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
        server.devices.ClearCalls();
        server.SetNotifyWindow(page.hwnd);
        (void)page.Take();
    }
    void TearDown() override
    {
        // The registration and the settings live outside the fixture object and would otherwise
        // reach the next test.
        RegisterControlFile("");
        RemoveSimSettings();
    }

    std::vector<Call> Writes() { return server.CallsNamed("WriteOutput"); }

    // Declared before the server, so it exists before the server does and outlives it; a message
    // box at any point of the server's life is recorded instead of shown.
    CMessageBoxRecorder boxes;
    CTestDuvalinkServer server;
    CNoticeWindow page;
};

// ---- reads -----------------------------------------------------------------------------------

struct ReadCase
{
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits or underscores.
    const char* name;
    const char* itemId;
    const char* tag;
    OpcQuality quality;
    VARTYPE vt; // VT_EMPTY: the value stays untouched
    // Compared through llVal, where a true VT_BOOL reads as -1.
    LONGLONG value;
};

class ItemReads : public DuvalinkItems, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(ItemReads, AnswerFromTheImage)
{
    const ReadCase& c = GetParam();
    // The images are flat arrays over all four devices. Digital bytes sit at (device - 1) * 2 +
    // port - 1, analog inputs at (device - 1) * 4 + input, analog outputs at (device - 1) * 2 +
    // output. Device 4 input 1 is therefore 3 * 4 + 1 = 13.
    server.SetValue(IOAREA_INPUT, 2, 0x5A);  // device 2 port 1
    server.SetValue(IOAREA_OUTPUT, 7, 0x81); // device 4 port 2
    server.SetValue(IOAREA_ANALOG_IN, 13, 0x12345); // device 4 input 1
    server.SetValue(IOAREA_ANALOG_OUT, 5, 300);     // device 3 output 1
    VARIANT v;
    EXPECT_EQ(server.ReadItem(c.itemId, c.tag, &v), c.quality);
    // On a configuration error the caller's variant must stay VT_EMPTY, so a refused read cannot
    // be taken for a zero.
    EXPECT_EQ(v.vt(), c.vt);
    if (c.vt != VT_EMPTY) {
        EXPECT_EQ(v.llVal(), c.value);
    }
}

// 0x5A is 01011010 in binary, so bit 1 is set and bit 2 is clear; 0x81 has bit 7 set. The refused
// analog names probe the limits of one device: AnalogIn4 of device 4 would be index 16, just past
// the image, while AnalogIn-1 of device 2 would be index 3, a valid element that belongs to device
// 1. The range therefore has to be checked per device and not only on the final index.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemReads,
    ::testing::Values(
        ReadCase{"InputPort", "Duvalink2.InputPort1", "InputPort1", OPCQ_GOOD, VT_UI1, 0x5A},
        ReadCase{"OutputPort", "Duvalink4.OutputPort2", "OutputPort2", OPCQ_GOOD, VT_UI1, 0x81},
        ReadCase{"InputBitSet", "Duvalink2.Bits.InputPort1Bit01", "InputPort1Bit01", OPCQ_GOOD, VT_BOOL, -1},
        ReadCase{"InputBitClear", "Duvalink2.Bits.InputPort1Bit02", "InputPort1Bit02", OPCQ_GOOD, VT_BOOL, 0},
        ReadCase{"OutputBit", "Duvalink4.Bits.OutputPort2Bit07", "OutputPort2Bit07", OPCQ_GOOD, VT_BOOL, -1},
        ReadCase{"AnalogInLow16Bits", "Duvalink4.AnalogIn1", "AnalogIn1", OPCQ_GOOD, VT_UI2, 0x2345},
        ReadCase{"AnalogOut", "Duvalink3.AnalogOut1", "AnalogOut1", OPCQ_GOOD, VT_UI2, 300},
        ReadCase{"DeviceZero", "Duvalink0.InputPort1", "InputPort1", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"DeviceFive", "Duvalink5.InputPort1", "InputPort1", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"NoDevicePart", "Duvalink", "InputPort1", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"UnknownTag", "Duvalink1.Other", "Other", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"AnalogInBeyondDevice4", "Duvalink4.AnalogIn4", "AnalogIn4", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"NegativeAnalogIn", "Duvalink2.AnalogIn-1", "AnalogIn-1", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"PortThree", "Duvalink4.InputPort3", "InputPort3", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"BitEight", "Duvalink1.Bits.InputPort1Bit08", "InputPort1Bit08", OPCQ_CONFIG_ERROR, VT_EMPTY, 0},
        ReadCase{"BitFarBeyond", "Duvalink1.Bits.InputPort1Bit40", "InputPort1Bit40", OPCQ_CONFIG_ERROR, VT_EMPTY, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(DuvalinkItems, WhileNotConnectedReadsAnswerZeroAndWritesSendNothing)
{
    // With 0xFF in the image, a zero answer below can only come from the state check and not from
    // the stored data.
    server.SetValue(IOAREA_INPUT, 0, 0xFF);
    // The last client leaving only changes the state. No cycle runs afterwards, so the back-end
    // stays in DS_DISCONNECTING for the whole test.
    server.RemoveClient("A", 1);
    ASSERT_EQ(server.GetState(), DS_DISCONNECTING);
    (void)page.Take(); // the state notice
    struct
    {
        const char* item;
        const char* tag;
        VARTYPE vt;
    } reads[] = {{"Duvalink1.InputPort1", "InputPort1", VT_UI1},
                 {"Duvalink1.Bits.InputPort1Bit00", "InputPort1Bit00", VT_BOOL},
                 {"Duvalink1.AnalogIn0", "AnalogIn0", VT_UI2},
                 {"Duvalink1.AnalogOut1", "AnalogOut1", VT_UI2}};
    for (const auto& r : reads) {
        VARIANT v;
        // The quality says not connected, but the variant still gets the tag's own type with the
        // value 0, unlike a configuration error, which leaves it untouched.
        EXPECT_EQ(server.ReadItem(r.item, r.tag, &v), OPCQ_NOT_CONNECTED) << r.tag;
        EXPECT_EQ(v.vt(), r.vt) << r.tag;
        EXPECT_EQ(v.llVal(), 0) << r.tag;
    }
    EXPECT_EQ(server.WriteItem("Duvalink1.OutputPort1", "OutputPort1", Variant(BYTE{3})), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(server.WriteItem("Duvalink1.AnalogOut0", "AnalogOut0", Variant(SHORT{3})), OPCQ_NOT_CONNECTED);
    // Neither the device nor the tag exists, yet the answer is not connected: the state is checked
    // before the name.
    EXPECT_EQ(server.WriteItem("Duvalink9.Nothing", "Nothing", Variant(SHORT{3})), OPCQ_NOT_CONNECTED);
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(page.Take().empty());
}

// ---- writes ----------------------------------------------------------------------------------

struct WriteCase
{
    const char* name;
    const char* itemId;
    const char* tag;
    Variant value;
    OpcQuality quality;
    // The complete WriteOutput calls: name, device, port and value. Port 0 takes the 16-bit
    // digital word and analog output n goes to port n + 1. An empty list means that nothing may be
    // sent.
    std::vector<Call> sent;
    // In the text form of Take. A digital write gives "3/device/index of the word's low
    // byte/word", an analog one "5/0/index/value".
    std::vector<std::string> notices;
};

class ItemWrites : public DuvalinkItems, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(ItemWrites, SendTheWholeWordAndNotify)
{
    const WriteCase& c = GetParam();
    // Output byte 0 holds 0x10, device 4's port 1 holds 0x03, device 3's analog output 1 holds 9.
    server.WriteItem("Duvalink1.OutputPort1", "OutputPort1", Variant(BYTE{0x10}));
    server.WriteItem("Duvalink4.OutputPort1", "OutputPort1", Variant(BYTE{0x03}));
    server.WriteItem("Duvalink3.AnalogOut1", "AnalogOut1", Variant(SHORT{9}));
    // The three writes above only prepare the image; their calls and notices must not show up in
    // the comparison.
    server.devices.ClearCalls();
    (void)page.Take();

    EXPECT_EQ(server.WriteItem(c.itemId, c.tag, c.value), c.quality);
    // Compares the whole list, so an extra or repeated call fails as well as a missing one.
    EXPECT_EQ(Writes(), c.sent);
    EXPECT_EQ(page.Take(), c.notices);
}

// A byte or bit write is merged into the stored word, and the whole word is sent. Port 2 of device
// 4 becomes the high byte: 0x81 over the stored 0x03 gives 0x8103, which is 33027. Bit 3 on top of
// 0x10 gives 0x18, and clearing bit 4 gives 0. Analog values are limited to 0 to 32767, so 40000
// is sent as 32767 and -5 as 0. A value equal to the stored one is good but causes neither call
// nor notice, and text that is no number is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemWrites,
    ::testing::Values(
        WriteCase{"Port2OfDevice4", "Duvalink4.OutputPort2", "OutputPort2", Variant(BYTE{0x81}), OPCQ_GOOD,
                  {{"WriteOutput", 4, 0, 0x8103}}, {"3/4/6/33027"}},
        WriteCase{"Bit3OfPort1", "Duvalink1.Bits.OutputPort1Bit03", "OutputPort1Bit03", Variant(true), OPCQ_GOOD,
                  {{"WriteOutput", 1, 0, 0x18}}, {"3/1/0/24"}},
        WriteCase{"BitCleared", "Duvalink1.Bits.OutputPort1Bit04", "OutputPort1Bit04", Variant(false), OPCQ_GOOD,
                  {{"WriteOutput", 1, 0, 0x00}}, {"3/1/0/0"}},
        WriteCase{"EqualByteSendsNothing", "Duvalink1.OutputPort1", "OutputPort1", Variant(BYTE{0x10}), OPCQ_GOOD, {},
                  {}},
        WriteCase{"EqualBitSendsNothing", "Duvalink1.Bits.OutputPort1Bit04", "OutputPort1Bit04", Variant(true),
                  OPCQ_GOOD, {}, {}},
        WriteCase{"ByteTakesTheLow8Bits", "Duvalink2.OutputPort1", "OutputPort1", Variant(LONG{0x1FF}), OPCQ_GOOD,
                  {{"WriteOutput", 2, 0, 0xFF}}, {"3/2/2/255"}},
        WriteCase{"AnalogClampedHigh", "Duvalink3.AnalogOut1", "AnalogOut1", Variant(LONG{40000}), OPCQ_GOOD,
                  {{"WriteOutput", 3, 2, 32767}}, {"5/0/5/32767"}},
        WriteCase{"AnalogClampedLow", "Duvalink3.AnalogOut1", "AnalogOut1", Variant(LONG{-5}), OPCQ_GOOD,
                  {{"WriteOutput", 3, 2, 0}}, {"5/0/5/0"}},
        WriteCase{"AnalogOut0OfDevice1", "Duvalink1.AnalogOut0", "AnalogOut0", Variant(SHORT{1234}), OPCQ_GOOD,
                  {{"WriteOutput", 1, 1, 1234}}, {"5/0/0/1234"}},
        WriteCase{"EqualAnalogSendsNothing", "Duvalink3.AnalogOut1", "AnalogOut1", Variant(SHORT{9}), OPCQ_GOOD, {}, {}},
        WriteCase{"InputByteRefused", "Duvalink1.InputPort1", "InputPort1", Variant(BYTE{1}), OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"InputBitRefused", "Duvalink1.Bits.InputPort1Bit00", "InputPort1Bit00", Variant(true),
                  OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"AnalogInRefused", "Duvalink1.AnalogIn0", "AnalogIn0", Variant(SHORT{1}), OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"DeviceZero", "Duvalink0.OutputPort1", "OutputPort1", Variant(BYTE{1}), OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"DeviceFive", "Duvalink5.OutputPort1", "OutputPort1", Variant(BYTE{1}), OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"AnalogOutBeyondDevice4", "Duvalink4.AnalogOut2", "AnalogOut2", Variant(SHORT{1}),
                  OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"PortThree", "Duvalink1.OutputPort3", "OutputPort3", Variant(BYTE{1}), OPCQ_CONFIG_ERROR, {}, {}},
        WriteCase{"TextWithoutNumber", "Duvalink1.OutputPort1", "OutputPort1", Variant("abc"), OPCQ_CONFIG_ERROR, {},
                  {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---- the coupling operations -----------------------------------------------------------------

TEST_F(DuvalinkItems, CouplingSeesTheDeviceFromTheControllerSide)
{
    // Two different bytes, so that the swap of the areas shows: what the coupling reads as an
    // input is the device's output, and the other way round.
    server.SetValue(IOAREA_OUTPUT, 3, 0x44);
    server.SetValue(IOAREA_INPUT, 3, 0x55);
    BYTE b = 0;
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 3, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0x44) << "area 0: the device's output byte";
    EXPECT_EQ(server.ReadDigital(IOAREA_OUTPUT, 3, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0x55) << "area 1: the device's input byte";

    // The device's inputs come from the box and cannot be written by the coupling. The output byte
    // is read back to prove that the write did not land there by mistake either.
    server.WriteDigital(IOAREA_OUTPUT, 3, 0x99);
    DWORD v = 0;
    (void)server.GetValue(IOAREA_OUTPUT, 3, &v);
    EXPECT_EQ(v, 0x44u) << "area 1 writes are ignored";
    EXPECT_TRUE(Writes().empty());

    // Byte 3 is port 2 of device 2, the high byte of its word. With byte 2 still 0 the word is
    // 0x9900, or 39168, and the notice names index 2, where the word begins.
    server.WriteDigital(IOAREA_INPUT, 3, 0x99);
    EXPECT_EQ(Writes(), (std::vector<Call>{{"WriteOutput", 2, 0, 0x9900}}));
    EXPECT_EQ(page.Take(), (std::vector<std::string>{"3/2/2/39168"}));

    // Index 5 is output 1 of device 3. The image keeps the full 70000, but the control and the
    // notice get the low 16 bits: 70000 - 65536 = 4464. The item write, in contrast, limits the
    // value to 32767.
    server.WriteAnalog(IOAREA_ANALOG_IN, 5, 70000);
    (void)server.GetValue(IOAREA_ANALOG_OUT, 5, &v);
    EXPECT_EQ(v, 70000u) << "stored without an upper clamp";
    // The cast turns -1 into 0xFFFFFFFF. Neither this nor the repeated 70000 leads to a call, so
    // the two logged writes are the digital 0x9900 and the analog 4464.
    server.WriteAnalog(IOAREA_ANALOG_OUT, 5, static_cast<DWORD>(-1));
    server.WriteAnalog(IOAREA_ANALOG_OUT, 5, 70000);
    EXPECT_EQ(Writes().back(), (Call{"WriteOutput", 3, 2, 4464}));
    EXPECT_EQ(Writes().size(), 2u) << "a negative or equal value changes nothing";
    EXPECT_EQ(page.Take(), (std::vector<std::string>{"5/0/5/4464"}));

    // Index 15 is input 3 of device 4, the last element. The coupling gets all 32 bits, whereas
    // the AnalogIn items give only the low 16.
    server.SetValue(IOAREA_ANALOG_IN, 15, 0x12345);
    DWORD a = 0;
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_OUT, 15, &a), OPCQ_GOOD);
    EXPECT_EQ(a, 0x12345u) << "the full 32-bit analog input";
}

// ---- the Virtual Controller coupling a device --------------------------------------------------

// A connected Virtual Controller coupling this back-end (loop-back on).
class VirtualControllerCoupling : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterControlFile(VERSION_21);
        // The loop-back is left on here, so what is written to a box returns as its input.
        WriteSimSettings({{3, 3}, {3, 1}});
        ASSERT_EQ(duvalink.Init(), 1);
        // The Virtual Controller is given a pointer to the back-end and drives it from then on;
        // only the first of the three coupling places is filled.
        plc.SetCouplingDevices(&duvalink, nullptr, nullptr);
        (void)plc.Init();
    }
    void TearDown() override
    {
        RegisterControlFile("");
        RemoveSimSettings();
    }
    // Cycles both back-ends in the program's order (Duvalink first) with the control's events.
    void Cycles(int n)
    {
        // The events are delivered between the two cycles, so that the new inputs are in the
        // back-end's image before the Virtual Controller reads them in the same round. In another
        // order a value would arrive a round later.
        for (int i = 0; i < n; ++i) {
            (void)duvalink.Cycle();
            duvalink.DeliverEvents();
            (void)plc.Cycle();
        }
    }
    BYTE Item(const char* tag)
    {
        VARIANT v;
        // Reads through the Virtual Controller's own item names and not from the back-end, so a
        // match proves the whole way through the coupling.
        EXPECT_EQ(plc.ReadItem((std::string("VirtualPLC.") + tag).c_str(), tag, &v), OPCQ_GOOD) << tag;
        return static_cast<BYTE>(v.llVal());
    }

    CMessageBoxRecorder boxes;
    // Declared before plc and so destroyed after it, which keeps the pointer given to
    // SetCouplingDevices valid for as long as plc exists.
    CTestDuvalinkServer duvalink;
    CVirtualPLCServer plc;
};

TEST_F(VirtualControllerCoupling, AsProcessSideTheOutputsReachTheBoxAndComeBackAsInputs)
{
    // The data flow is chosen before the first client arrives, because that client's connection
    // also connects the coupled back-end.
    plc.SetDataFlow(PROCESS_DUVALINK, CONTROLLER_TAVROLEX, TRUE);
    plc.AddClient("client", 1);
    Cycles(3);
    ASSERT_EQ(duvalink.GetState(), DS_CONNECTED);
    ASSERT_EQ(plc.GetState(), DS_CONNECTED);

    EXPECT_EQ(plc.WriteItem("VirtualPLC.AB1", "AB1", Variant(BYTE{0xA5})), OPCQ_GOOD);
    // No cycle has run since the write, so the item write itself passes the byte on. Byte 1 is the
    // high byte of device 1's word, hence 0xA500.
    EXPECT_EQ(duvalink.devices.OutputWord(1), 0xA500) << "the Virtual Controller's output byte 1 is port 2";
    Cycles(2);
    // Output byte 1 comes back as input byte 1: the box returns the word as an event, and the next
    // cycles carry it into the Virtual Controller's inputs.
    EXPECT_EQ(Item("EB1"), 0xA5) << "back through the loop-back cable";
    // The cycle carries output bytes too (device 2: a Nox with two ports).
    EXPECT_EQ(plc.WriteItem("VirtualPLC.AB2", "AB2", Variant(BYTE{0x3C})), OPCQ_GOOD);
    Cycles(2);
    // Output byte 2 is port 1 of device 2 and therefore the low byte of that device's word.
    EXPECT_EQ(duvalink.devices.OutputWord(2), 0x003C);
    EXPECT_EQ(Item("EB2"), 0x3C);
}

TEST_F(VirtualControllerCoupling, AsControllerSideTheInputsReachTheBoxAndTheControllersOutputsComeBack)
{
    // The roles are reversed: the Virtual Controller now sends its inputs to the box and takes its
    // outputs from there, so EB0 is written and AB0 comes back.
    plc.SetDataFlow(PROCESS_SIMULATION, CONTROLLER_DUVALINK, TRUE);
    plc.AddClient("client", 1);
    Cycles(3);
    ASSERT_EQ(duvalink.GetState(), DS_CONNECTED);

    EXPECT_EQ(plc.WriteItem("VirtualPLC.EB0", "EB0", Variant(BYTE{0x42})), OPCQ_GOOD);
    // Only the low byte is compared, as EB0 covers just port 1 of the first device.
    EXPECT_EQ(duvalink.devices.OutputWord(1) & 0xFF, 0x42);
    Cycles(2);
    EXPECT_EQ(Item("AB0"), 0x42) << "the box's inputs bring the wired controller's outputs back";
}

TEST_F(VirtualControllerCoupling, TheLastClientOfTheVirtualControllerReleasesTheBox)
{
    plc.SetDataFlow(PROCESS_DUVALINK, CONTROLLER_TAVROLEX, TRUE);
    plc.AddClient("client", 1);
    Cycles(3);
    // The Virtual Controller counts as a single client of the back-end. When its own last client
    // leaves, it gives that place up too, and the usual disconnect follows.
    EXPECT_EQ(duvalink.GetClientCount(), 1);
    plc.RemoveClient("client", 1);
    Cycles(3);
    EXPECT_EQ(duvalink.GetState(), DS_DISCONNECTED);
    // Exactly one close, although several cycles ran: a back-end that is already disconnected does
    // not close the devices again.
    EXPECT_EQ(duvalink.CallsNamed("CloseDevices").size(), 1u);
}

}  // namespace
