// The Virtual Controller: construction and life cycle, item reads and writes, mirroring, the
// coupling with its client moves, the cycle with the exchange, and the version mode.
#include "afx/wnd.h"
#include "app/message_pump.h"
#include "app/server_manager.h"
#include "app/sheet_link.h"
#include "device/device_test_util.h"
#include "opc/device_tag.h"
#include "vplc_test_util.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include "resource.h"

#include <QWidget>
#include <gmock/gmock.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace vplc_test;

namespace {

// Empties the calling thread's message queue for every window: a null window with a message range
// of 0 to 0 sets no filter. SetUp and TearDown call it so that notices posted in one test are not
// counted in the next.
void DrainQueue()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
    }
}

// The wParam, address and value of every WM_DEVICE_NOTIFY waiting for the page.
struct Notice
{
    // As the tables below show, 0 is the refresh after a cycle, 1 a state change, and 2 to 5 carry
    // a value of the inputs, outputs, analog inputs and analog outputs in that order. Negative
    // codes are this file's own mark for "no notice expected".
    int code;
    int address;
    // Only 16 bits of the value travel in the message, so a stored 0xFFFFFFFB (-5) arrives here as
    // 0xFFFB. Expected notices must be written in that cut form.
    int value;
    // ElementsAre compares whole notices with this, so code, address and value must all agree.
    friend bool operator==(const Notice&, const Notice&) = default;
    // Found by the test framework when an expectation fails; without it a mismatch would be
    // printed as raw bytes.
    friend std::ostream& operator<<(std::ostream& os, const Notice& n)
    {
        return os << "{" << n.code << ", " << n.address << ", " << n.value << "}";
    }
};

// Fixture with a real Virtual Controller between three recording devices and a notify window.
// Tests act on m_vplc, then look at three results: the shared call log (what reached the devices),
// the messages of m_page (what the page was told) and the image read back through Value. Coupling
// is left to the test, so after SetUp no device is in use.
class VplcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Notices are read from the thread's queue, so anything left there by an earlier test
        // would show up in this test's expectations.
        DrainQueue();
        // One log for all three devices: the order of calls across devices can then be checked,
        // and the first letter of an entry (D, S or C) tells which device was called.
        m_log = std::make_shared<CCallLog>();
        m_duvalink = std::make_unique<CRecordingDevice>(DEVID_DUVALINK, "D", m_log);
        m_plcsim = std::make_unique<CRecordingDevice>(DEVID_PLCSIM, "S", m_log);
        m_codesys = std::make_unique<CRecordingDevice>(DEVID_CODESYS, "C", m_log);
        // Plain pointers are handed over; the fixture keeps the ownership, and the devices have to
        // outlive the controller.
        m_vplc.SetCouplingDevices(m_duvalink.get(), m_plcsim.get(), m_codesys.get());
        m_vplc.SetNotifyWindow(m_page.hwnd);
    }
    void TearDown() override
    {
        // The controller is detached before the queue is drained, so nothing can be posted to the
        // page after the drain.
        m_vplc.SetNotifyWindow(nullptr);
        DrainQueue();
    }

    // Takes the messages off the page as it reads them. A second call therefore shows only what
    // came in between, and a call whose result is dropped serves to forget earlier notices.
    std::vector<Notice> Notices()
    {
        std::vector<Notice> out;
        for (const MSG& m : m_page.Take())
            out.push_back({static_cast<int>(m.wParam), NotifyAddress(m.lParam), NotifyValue(m.lParam)});
        return out;
    }
    // Built on Notices, so it empties the page too. Calling both after one action would leave the
    // second with nothing.
    std::vector<int> Codes()
    {
        std::vector<int> out;
        for (const Notice& n : Notices())
            out.push_back(n.code);
        return out;
    }
    // Couples the pair, then forgets the calls and notices that took.
    void Couple(LONG process, LONG controller)
    {
        // TRUE forces the coupling to be carried out even when the pair equals the current choice;
        // with FALSE an equal pair would be ignored.
        m_vplc.SetDataFlow(process, controller, TRUE);
        m_log->Clear();
        (void)Notices();
    }
    // Reads one element by its absolute address and fails the test if the address lies outside the
    // window. The area and address in the message matter because many callers loop over a whole
    // window.
    DWORD Value(IoArea area, LONG address)
    {
        DWORD v = 0;
        EXPECT_EQ(m_vplc.GetValue(area, address, &v), OPCQ_GOOD) << "area " << area << " address " << address;
        return v;
    }
    // Keeps only the reads and writes of I/O data and leaves out client counting and connecting,
    // so a test can tell whether an exchange took place whatever else was logged.
    std::vector<std::string> DeviceIo() const
    {
        std::vector<std::string> io;
        for (const std::string& call : m_log->Calls()) {
            // An entry such as "D RD1 2" has the device letter, a space and then the operation, so
            // two characters from position 2 give "RD". "D Add VIRTUALPLC 1" gives "Ad" and is
            // dropped.
            const std::string what = call.substr(2, 2);
            if (what == "RD" || what == "WD" || what == "RA" || what == "WA")
                io.push_back(call);
        }
        return io;
    }

    CMessageBoxRecorder m_boxes;
    device_test::CNotifyWindow m_page;
    std::shared_ptr<CCallLog> m_log;
    std::unique_ptr<CRecordingDevice> m_duvalink;
    std::unique_ptr<CRecordingDevice> m_plcsim;
    std::unique_ptr<CRecordingDevice> m_codesys;
    // Declared last and therefore destroyed first, while the devices, the log and the page it
    // refers to still exist. Keep it behind them when adding members.
    CTestVirtualPLC m_vplc;
};

// ---------------------------------------------------------------------------------------------
// Construction and life cycle

TEST(VirtualPLCConstruction, FieldsAsConstructed)
{
    // Built without the fixture: no devices, no notify window and no Init, so the values are those
    // of the constructor alone.
    CTestVirtualPLC vplc;
    EXPECT_EQ(vplc.GetDeviceId(), DEVID_VIRTUALPLC);
    EXPECT_EQ(vplc.GetState(), DS_NOT_AVAILABLE);
    // The three places of a triple are digital, analog input and analog output, in that order.
    // Inputs and outputs of the digital group share one start and one count.
    IoTriple lowest, highest, starts, counts;
    vplc.GetLimits(lowest, highest);
    vplc.GetRanges(starts, counts);
    EXPECT_EQ(lowest, (IoTriple{0, 0, 0}));
    EXPECT_EQ(highest, (IoTriple{255, 1023, 1023}));
    EXPECT_EQ(starts, (IoTriple{0, 0, 0}));
    EXPECT_EQ(counts, (IoTriple{16, 16, 16}));
    // Started at -1 so that the expected 0 can only come from GetDataFlow having filled them.
    LONG process = -1, controller = -1;
    vplc.GetDataFlow(process, controller);
    EXPECT_EQ(process, 0);
    EXPECT_EQ(controller, 0);
    EXPECT_EQ(vplc.GetActMode(), 0);
    EXPECT_EQ(vplc.IsSelfCoupled(), 0);
    EXPECT_EQ(vplc.GetProcessDevice(), nullptr);
    EXPECT_EQ(vplc.GetControllerDevice(), nullptr);
    EXPECT_EQ(vplc.GetClientCount(), 0);
    std::string text;
    vplc.GetStateText(text);
    EXPECT_EQ(text, "Not available");
}

// The four operations run in their natural order on one object. Connect and Disconnect only reach
// the intermediate states; the step to connected or disconnected is made by a later Cycle. Exit
// leads back to the state the constructor set.
TEST_F(VplcTest, LifeCycleOperationsSetTheirStates)
{
    struct Step
    {
        const char* name;
        LONG (CVirtualPLCServer::*op)();
        DeviceState state;
    };
    const Step steps[] = {{"Init", &CVirtualPLCServer::Init, DS_DISCONNECTED},
                          {"Connect", &CVirtualPLCServer::Connect, DS_CONNECTING},
                          {"Disconnect", &CVirtualPLCServer::Disconnect, DS_DISCONNECTING},
                          {"Exit", &CVirtualPLCServer::Exit, DS_NOT_AVAILABLE}};
    for (const Step& step : steps) {
        EXPECT_EQ((m_vplc.*step.op)(), 1) << step.name;
        EXPECT_EQ(m_vplc.GetState(), step.state) << step.name;
    }
}

struct StateTextCase
{
    const char* name;
    DeviceState state;
    // False picks a choice that couples no device on that side. The state beside it is still put
    // into the recording device, which shows that an uncoupled device does not influence the text.
    bool process;
    DeviceState processState;
    bool controller;
    DeviceState controllerState;
    const char* text;
};

class StateTextTest : public VplcTest, public ::testing::WithParamInterface<StateTextCase>
{
};

TEST_P(StateTextTest, Text)
{
    const StateTextCase& c = GetParam();
    Couple(c.process ? PROCESS_DUVALINK : PROCESS_SIMULATION, c.controller ? CONTROLLER_PLCSIM : CONTROLLER_TAVROLEX);
    m_duvalink->Put(c.processState);
    m_plcsim->Put(c.controllerState);
    // Stored after the coupling, because SetDataFlow sets a state of its own and would overwrite
    // it. The variant without notification leaves the page and the devices out of it.
    m_vplc.StoreStateNoNotify(c.state);
    std::string text;
    m_vplc.GetStateText(text);
    EXPECT_EQ(text, c.text);
}

// While starting, a coupled device that is not available turns the text into "Execution
// suspended", whichever side it is on; one that is still connecting leaves "Starting...". In the
// other states listed the controller's own state alone decides, so a connected controller shows
// "Connected" even though its process device is not available.
INSTANTIATE_TEST_SUITE_P(
    States, StateTextTest,
    ::testing::Values(
        StateTextCase{"StartingWithoutDevices", DS_CONNECTING, false, DS_CONNECTED, false, DS_CONNECTED, "Starting..."},
        StateTextCase{"StartingWhileControllerConnects", DS_CONNECTING, false, DS_CONNECTED, true, DS_CONNECTING,
                      "Starting..."},
        StateTextCase{"ControllerNotAvailable", DS_CONNECTING, false, DS_CONNECTED, true, DS_NOT_AVAILABLE,
                      "Execution suspended"},
        StateTextCase{"ProcessNotAvailable", DS_CONNECTING, true, DS_NOT_AVAILABLE, true, DS_CONNECTED,
                      "Execution suspended"},
        StateTextCase{"ConnectedIsTheBaseText", DS_CONNECTED, true, DS_NOT_AVAILABLE, false, DS_CONNECTED,
                      "Connected"},
        StateTextCase{"Suspended", DS_SUSPENDED, false, DS_CONNECTED, false, DS_CONNECTED, "Execution suspended"},
        StateTextCase{"Locked", DS_LOCKED, false, DS_CONNECTED, false, DS_CONNECTED, "Locked"}),
    [](const ::testing::TestParamInfo<StateTextCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Item reads and writes without coupled devices

struct ReadCase
{
    const char* name;
    const char* tag;
    // First address of each group's window. The counts are 16 throughout, so a digital start of 1
    // makes EB1 to EB16 readable and EB0 not.
    IoTriple starts;
    OpcQuality quality;
    Variant value; // what the read leaves; "untouched" when nothing is filled
};

class ItemReadTest : public VplcTest, public ::testing::WithParamInterface<ReadCase>
{
};

// Each name is read three ways, by name, by parsed reference and within a cyclic pass, and all
// three must agree in quality and value. The image is filled through SetValue, which posts no
// notice: the last check of an empty page covers these writes as well as the reads.
TEST_P(ItemReadTest, Read)
{
    const ReadCase& c = GetParam();
    m_vplc.Windows(c.starts, IoTriple{16, 16, 16});
    (void)m_vplc.SetValue(IOAREA_INPUT, 2, 0x5A);
    (void)m_vplc.SetValue(IOAREA_OUTPUT, 0, 0x01);
    (void)m_vplc.SetValue(IOAREA_ANALOG_IN, 3, static_cast<DWORD>(-5));
    (void)m_vplc.SetValue(IOAREA_ANALOG_OUT, 2, 70000);
    // Starts as text, which no successful read yields, so a refused read can be seen to have left
    // the caller's variant alone.
    Variant value("untouched");
    EXPECT_EQ(m_vplc.ReadItem("VirtualPLC.x", c.tag, &value), c.quality);
    EXPECT_EQ(value, c.value);
    // The name parsed once reads the same.
    DeviceItemRef ref;
    // Parsing succeeds for names that match no form too, such as "Status" or the empty name. The
    // refusal comes only with the read or write, so a true result says nothing about the item
    // being usable.
    ASSERT_TRUE(m_vplc.ParseItem(c.tag, ref));
    Variant parsed("untouched");
    EXPECT_EQ(m_vplc.ReadItemRef(ref, "VirtualPLC.x", c.tag, &parsed), c.quality);
    EXPECT_EQ(parsed, c.value);
    // A cyclic pass's read (from the pass's copy of the image) reads the same, with the
    // generation of the image as it is.
    Variant inPass("untouched");
    // An arbitrary start value; the comparison further down would fail if the read left it unset,
    // even for refused items.
    ULONGLONG generation = 1234;
    EXPECT_EQ(m_vplc.ReadItemInPass(1, ref, "VirtualPLC.x", c.tag, &inPass, generation, nullptr), c.quality);
    EXPECT_EQ(inPass, c.value);
    EXPECT_EQ(generation, m_vplc.ItemGeneration(ref, nullptr));
    EXPECT_THAT(Notices(), IsEmpty());
}

const IoTriple kZero{0, 0, 0};
const IoTriple kZeroStarts{0, 0, 0};
// Must hold the same text as the variants in ItemReadTest, since it stands for "nothing was filled
// in" in the rows below.
const Variant kUntouched("untouched");

// Expected values follow from what the test stores. 0x01 in output byte 0 sets bit 0 and leaves
// bit 1 clear. An analog read gives the low 16 bits as a signed number: 70000 is 65536 + 4464, so
// 4464 is read. With start 0 and count 16 the last address is 15, so AB16 and ANIN16 are refused.
// Letters are case-sensitive, bits run from 0 to 7, and text behind a complete name makes it
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemReadTest,
    ::testing::Values(
        ReadCase{"InputByte", "EB2", kZero, OPCQ_GOOD, Variant(std::uint8_t{0x5A})},
        ReadCase{"InputByteHexAddress", "EB0x2", kZero, OPCQ_GOOD, Variant(std::uint8_t{0x5A})},
        ReadCase{"OutputBitSet", "AB0Bit00", kZero, OPCQ_GOOD, Variant(true)},
        ReadCase{"OutputBitClear", "AB0Bit01", kZero, OPCQ_GOOD, Variant(false)},
        ReadCase{"AnalogInputLow16Signed", "ANIN3", kZero, OPCQ_GOOD, Variant(std::int16_t{-5})},
        ReadCase{"AnalogOutputLow16", "ANOUT2", kZero, OPCQ_GOOD, Variant(std::int16_t{4464})},
        ReadCase{"BelowDigitalStart", "EB0", IoTriple{1, 0, 0}, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"AtEndOfDigitalWindow", "AB16", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"LetterNeitherEnorA", "XB1", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"LowerCaseLetter", "eb1", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"BitEight", "EB1Bit8", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"NegativeBit", "EB1Bit-1", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"DigitalWithTextBehind", "EB1Bit01x", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"AnalogWithTextBehind", "ANIN3x", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"AnalogOutsideWindow", "ANIN16", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"AnalogWindowAbove63", "ANIN3", IoTriple{0, 64, 0}, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"NoForm", "Status", kZero, OPCQ_CONFIG_ERROR, kUntouched},
        ReadCase{"EmptyName", "", kZero, OPCQ_CONFIG_ERROR, kUntouched}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// What may change an item's read between two cyclic passes: each either leaves the item's
// change generation as it was, and then the read answers as before, or gives a new one.
struct GenerationCase
{
    const char* name;
    const char* tag;
    // Runs between the two reads and may do anything to the controller; captures are not needed,
    // as the controller is passed in.
    std::function<void(CTestVirtualPLC&)> change;
    // True when the change must give the tested item a new generation. That can be so although the
    // item's value stays the same, as with another bit of the same byte; false promises that the
    // answer is unchanged.
    bool changes;
};

class ItemGenerationTest : public VplcTest, public ::testing::WithParamInterface<GenerationCase>
{
protected:
    // An arbitrary pass number. It only has to differ from the pass read after the change, which
    // uses the next number.
    const ULONGLONG m_beforePass = 41;
};

// A generation lets a cache skip reading an item. The test therefore demands one direction
// strictly: the same generation must mean the same quality and value. It also checks the two ways
// of noticing a change, by asking again and by watching the stamps, and that a pass keeps to the
// copy it began with.
TEST_P(ItemGenerationTest, SameGenerationSameAnswer)
{
    const GenerationCase& c = GetParam();
    m_vplc.Windows(kZero, IoTriple{16, 16, 16});
    // A state in which items are served, so that the rows that lock or disconnect start from a
    // working controller.
    m_vplc.StoreStateNoNotify(DS_CONNECTED);
    (void)m_vplc.SetValue(IOAREA_INPUT, 2, 0x5A);
    (void)m_vplc.SetValue(IOAREA_OUTPUT, 2, 0x01);
    (void)m_vplc.SetValue(IOAREA_ANALOG_IN, 3, 7);
    (void)m_vplc.SetValue(IOAREA_ANALOG_OUT, 2, 8);
    DeviceItemRef ref;
    ASSERT_TRUE(m_vplc.ParseItem(c.tag, ref));
    Variant before("untouched");
    const OpcQuality qualityBefore = m_vplc.ReadItemRef(ref, "", c.tag, &before);
    // A pass reads before the change: its copy of the image is taken now.
    Variant ignored;
    // Value and generation of this read are not looked at. What counts is its side effect: it
    // makes the copy of the image for pass m_beforePass before the change is applied.
    ULONGLONG ignoredGeneration = 0;
    (void)m_vplc.ReadItemInPass(m_beforePass, ref, "", c.tag, &ignored, ignoredGeneration, nullptr);
    // Receives pointers to the counters behind the generation: one for the context all items
    // depend on, such as windows and state, and one for the item's own element. The element's is
    // null when the item has none.
    DeviceItemStamps stamps;
    const ULONGLONG generation = m_vplc.ItemGeneration(ref, &stamps);
    // 0 is reserved for items that a coupled device answers and that cannot be cached. Nothing is
    // coupled at this point, so even a name of no form has a real generation.
    ASSERT_NE(generation, 0u) << "an item read from the image";
    ASSERT_NE(stamps.context, nullptr);
    c.change(m_vplc);
    const ULONGLONG after = m_vplc.ItemGeneration(ref, nullptr);
    Variant value("untouched");
    const OpcQuality quality = m_vplc.ReadItemRef(ref, "", c.tag, &value);
    EXPECT_EQ(after != generation, c.changes);
    // The stamps named before the change tell it as well.
    const ULONGLONG byStamps =
        std::max(stamps.context->load(), stamps.element != nullptr ? stamps.element->load() : ULONGLONG{0});
    // The item's generation is the larger of its two stamps, so a change of either raises it.
    // Someone holding the pointers from before can detect the change without asking the controller
    // again.
    EXPECT_EQ(byStamps != generation, c.changes);
    // The converse is not demanded: a new generation may come with the same answer, which costs
    // one needless read but gives no wrong value.
    if (after == generation) {
        EXPECT_EQ(quality, qualityBefore);
        EXPECT_EQ(value, before);
    }
    // A cyclic pass whose copy of the image was taken before the change answers as before it,
    // with the generation of before (the cache then sees the change by the stamps); the next
    // pass answers as the image is now.
    Variant inPass("untouched");
    ULONGLONG passGeneration = 0;
    // The same pass number as before the change, so the answer has to come from the copy made
    // then, although the image behind it may now be different, locked or zeroed.
    EXPECT_EQ(m_vplc.ReadItemInPass(m_beforePass, ref, "", c.tag, &inPass, passGeneration, nullptr), qualityBefore);
    EXPECT_EQ(inPass, before);
    EXPECT_EQ(passGeneration, generation);
    Variant nextPass("untouched");
    // The first read with this number makes a new copy, so it has to match what a direct read gave
    // after the change.
    EXPECT_EQ(m_vplc.ReadItemInPass(m_beforePass + 1, ref, "", c.tag, &nextPass, passGeneration, nullptr), quality);
    EXPECT_EQ(nextPass, value);
    // With a device coupled, the generation reported by the pass is not held against the one asked
    // for directly; the row that couples a controller is left out here for that reason.
    if (m_vplc.GetProcessDevice() == nullptr && m_vplc.GetControllerDevice() == nullptr) {
        EXPECT_EQ(passGeneration, after);
    }
}

// EB2 holds 0x5A, binary 0101 1010. Writing bit 1 as true changes nothing and keeps the
// generation; writing bit 0 gives 0x5B and a new one even for an item on bit 7, because a
// generation belongs to the byte. Inputs and outputs at the same address count separately, as do
// the analog areas. Moving or shrinking a window, locking and coupling touch no value but may
// change which element answers or whether one does, so they give new generations too.
INSTANTIATE_TEST_SUITE_P(
    Changes, ItemGenerationTest,
    ::testing::Values(
        GenerationCase{"WriteOfTheValueItHolds", "EB2",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB2", Variant(std::uint8_t{0x5A})); }, false},
        GenerationCase{"WriteOfAnotherValue", "EB2",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB2", Variant(std::uint8_t{0x11})); }, true},
        GenerationCase{"WriteOfTheNextByte", "EB2",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB3", Variant(std::uint8_t{0x11})); }, false},
        GenerationCase{"WriteOfTheOutputAtTheSameAddress", "EB2",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "AB2", Variant(std::uint8_t{0x11})); }, false},
        GenerationCase{"WriteOfAnotherBitOfTheByte", "EB2Bit07",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB2Bit00", Variant(true)); }, true},
        GenerationCase{"BitWriteThatLeavesTheByte", "EB2Bit01",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB2Bit01", Variant(true)); }, false},
        GenerationCase{"AnalogWrite", "ANIN3",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "ANIN3", Variant(std::int16_t{-2})); }, true},
        GenerationCase{"AnalogWriteOfTheOtherArea", "ANIN3",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "ANOUT3", Variant(std::int16_t{-2})); }, false},
        GenerationCase{"MirroredValue", "ANOUT2",
                       [](CTestVirtualPLC& v) { v.MirrorValue(IOAREA_ANALOG_OUT, 2, 99); }, true},
        GenerationCase{"WindowMoves", "EB2",
                       [](CTestVirtualPLC& v) { (void)v.SetRanges(IoTriple{1, 0, 0}, IoTriple{16, 16, 16}); }, true},
        GenerationCase{"WindowShrinksBelowTheItem", "ANIN3",
                       [](CTestVirtualPLC& v) { (void)v.SetRanges(kZero, IoTriple{16, 2, 16}); }, true},
        GenerationCase{"Locked", "AB2", [](CTestVirtualPLC& v) { v.SetState(DS_LOCKED); }, true},
        GenerationCase{"ControllerCoupled", "EB2",
                       [](CTestVirtualPLC& v) { v.SetDataFlow(PROCESS_SIMULATION, CONTROLLER_PLCSIM, TRUE); }, true},
        GenerationCase{"ImageZeroedByTheCycle", "EB2",
                       [](CTestVirtualPLC& v) {
                           (void)v.Disconnect();
                           (void)v.Cycle();
                       },
                       true},
        GenerationCase{"NameOfNoFormIgnoresWrites", "Status",
                       [](CTestVirtualPLC& v) { (void)v.WriteItem("", "EB2", Variant(std::uint8_t{0x11})); }, false}),
    [](const ::testing::TestParamInfo<GenerationCase>& info) { return std::string(info.param.name); });

// Only the process side gets a device here. Inputs, digital and analog, then come from outside the
// image and report 0, meaning "read me again"; outputs belong to the controller side, which has no
// device, and keep their generation.
TEST_F(VplcTest, ItemsOfACoupledSideHaveNoGenerationAndAreAlwaysRead)
{
    m_vplc.Windows(IoTriple{0, 0, 0}, IoTriple{16, 16, 16});
    Couple(PROCESS_DUVALINK, CONTROLLER_TAVROLEX);
    DeviceItemRef input, output, analogIn, analogOut;
    ASSERT_TRUE(m_vplc.ParseItem("EB2", input));
    ASSERT_TRUE(m_vplc.ParseItem("AB2", output));
    ASSERT_TRUE(m_vplc.ParseItem("ANIN2", analogIn));
    ASSERT_TRUE(m_vplc.ParseItem("ANOUT2", analogOut));
    EXPECT_EQ(m_vplc.ItemGeneration(input, nullptr), 0u) << "the process device answers the inputs";
    EXPECT_EQ(m_vplc.ItemGeneration(analogIn, nullptr), 0u);
    EXPECT_NE(m_vplc.ItemGeneration(output, nullptr), 0u) << "no controller device: the image answers";
    EXPECT_NE(m_vplc.ItemGeneration(analogOut, nullptr), 0u);
}

struct WriteCase
{
    const char* name;
    const char* tag;
    Variant value;
    IoTriple starts;
    OpcQuality quality;
    // The element expected afterwards (area, address, value), and the notice; code -1: none,
    // and the image is left as it was.
    IoArea area;
    LONG address;
    DWORD stored;
    // A code below 0 marks a refused write. The area, address and stored value of such a row are
    // then not looked at.
    Notice notice;
};

class ItemWriteTest : public VplcTest, public ::testing::WithParamInterface<WriteCase>
{
};

// One write is carried out in three ways that must not differ: by name, by parsed reference, and
// staged in a batch that lands later. For a refused write the whole window is compared, not just
// the target, so a write that hit a wrong element would be found.
TEST_P(ItemWriteTest, Write)
{
    const WriteCase& c = GetParam();
    m_vplc.Windows(c.starts, IoTriple{16, 16, 16});
    // By name, with the name parsed once, and held back in a call until the call lands its
    // writes: the same answer, image and notice.
    DeviceItemRef ref;
    ASSERT_TRUE(m_vplc.ParseItem(c.tag, ref));
    for (const int way : {0, 1, 2}) {
        const bool parsed = way == 1;
        SCOPED_TRACE(way == 0 ? "by name" : way == 1 ? "parsed once" : "in a call");
        // The image is put back before each way, otherwise the second one would start from the
        // first one's result and a bit write could pass without doing anything.
        for (LONG a = c.starts[0]; a < c.starts[0] + 16; ++a) {
            (void)m_vplc.SetValue(IOAREA_INPUT, a, 0x5A);
            (void)m_vplc.SetValue(IOAREA_OUTPUT, a, 0x01);
        }
        for (LONG a = 0; a < 16; ++a) {
            (void)m_vplc.SetValue(IOAREA_ANALOG_IN, a, 0);
            (void)m_vplc.SetValue(IOAREA_ANALOG_OUT, a, 0);
        }
        (void)Notices();
        OpcQuality quality;
        if (way == 2) {
            DeviceWriteBatch call;
            // Staging already gives the final quality, although the value is stored only by
            // LandWrites.
            quality = m_vplc.StageWriteRef(call, ref, "VirtualPLC.x", c.tag, c.value);
            // Nothing lands before the call does.
            EXPECT_THAT(Notices(), IsEmpty());
            // Checks both digital areas in one comparison: input 0x5A in the low byte and output
            // 0x01 shifted up by 8 make 0x15A.
            for (LONG a = c.starts[0]; a < c.starts[0] + 16; ++a)
                EXPECT_EQ(Value(IOAREA_INPUT, a) | Value(IOAREA_OUTPUT, a) << 8, 0x15Au);
            // Called for refused writes as well; the batch then holds nothing to store, and the
            // checks below expect an untouched image.
            m_vplc.LandWrites(call);
        } else {
            quality = parsed ? m_vplc.WriteItemRef(ref, "VirtualPLC.x", c.tag, c.value)
                             : m_vplc.WriteItem("VirtualPLC.x", c.tag, c.value);
        }
        EXPECT_EQ(quality, c.quality);
        if (c.notice.code < 0) {
            EXPECT_THAT(Notices(), IsEmpty());
            for (LONG a = c.starts[0]; a < c.starts[0] + 16; ++a) {
                EXPECT_EQ(Value(IOAREA_INPUT, a), 0x5Au);
                EXPECT_EQ(Value(IOAREA_OUTPUT, a), 0x01u);
            }
            // Counts from 0 because the analog starts are 0 in all rows of the table. A row with
            // an analog window elsewhere would need its start here.
            for (LONG a = 0; a < 16; ++a) {
                EXPECT_EQ(Value(IOAREA_ANALOG_IN, a), 0u);
                EXPECT_EQ(Value(IOAREA_ANALOG_OUT, a), 0u);
            }
            continue;
        }
        EXPECT_EQ(Value(c.area, c.address), c.stored);
        EXPECT_THAT(Notices(), ElementsAre(c.notice));
    }
}

// Shared by the rows of refused writes and by the mirror table, where an unknown area produces no
// notice.
constexpr Notice kNone{-1, 0, 0};

// Input bytes begin at 0x5A, output bytes at 0x01. Setting output bit 3 gives 0x09. A bit takes
// true from any non-zero low 16 bits: 0x10100 sets bit 7 (0x5A to 0xDA), 0x10000 clears bit 1
// (0x5A to 0x58). Analog writes sign-extend the low 16 bits, so 0x18000 is stored as 0xFFFF8000.
// Refusals differ from those of reads: a digital name with a wrong address, letter or bit answers
// OPCQ_BAD, the other refusals shown answer OPCQ_CONFIG_ERROR. Equal values are still notified.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemWriteTest,
    ::testing::Values(
        WriteCase{"EqualInputByteIsWrittenAndNotified", "EB2", Variant(std::uint8_t{0x5A}), kZero, OPCQ_GOOD,
                  IOAREA_INPUT, 2, 0x5A, {2, 2, 0x5A}},
        WriteCase{"ByteTakesTheLow8Bits", "AB3", Variant(std::int32_t{0x1FF}), kZero, OPCQ_GOOD, IOAREA_OUTPUT, 3,
                  0xFF, {3, 3, 0xFF}},
        WriteCase{"SetOutputBit", "AB0Bit03", Variant(true), kZero, OPCQ_GOOD, IOAREA_OUTPUT, 0, 0x09, {3, 0, 9}},
        WriteCase{"ClearOutputBit", "AB0Bit00", Variant(false), kZero, OPCQ_GOOD, IOAREA_OUTPUT, 0, 0x00, {3, 0, 0}},
        WriteCase{"BitSetByAnyLow16Bits", "EB4Bit07", Variant(std::int32_t{0x10000 | 0x100}), kZero, OPCQ_GOOD,
                  IOAREA_INPUT, 4, 0xDA, {2, 4, 0xDA}},
        WriteCase{"BitClearedWhenLow16BitsAreZero", "EB4Bit01", Variant(std::int32_t{0x10000}), kZero, OPCQ_GOOD,
                  IOAREA_INPUT, 4, 0x58, {2, 4, 0x58}},
        WriteCase{"AnalogInputSignExtended", "ANIN3", Variant(std::int16_t{-5}), kZero, OPCQ_GOOD, IOAREA_ANALOG_IN,
                  3, 0xFFFFFFFB, {4, 3, 0xFFFB}},
        WriteCase{"AnalogOutputLow16SignExtended", "ANOUT1", Variant(std::int32_t{0x18000}), kZero, OPCQ_GOOD,
                  IOAREA_ANALOG_OUT, 1, 0xFFFF8000, {5, 1, 0x8000}},
        WriteCase{"ShiftedWindowAddressIsAbsolute", "EB5", Variant(std::uint8_t{7}), IoTriple{1, 0, 0}, OPCQ_GOOD,
                  IOAREA_INPUT, 5, 7, {2, 5, 7}},
        WriteCase{"BelowDigitalStartAnswers0", "EB0", Variant(std::uint8_t{1}), IoTriple{1, 0, 0}, OPCQ_BAD,
                  IOAREA_INPUT, 0, 0, kNone},
        WriteCase{"AtEndOfWindowAnswers0", "AB16", Variant(std::uint8_t{1}), kZero, OPCQ_BAD, IOAREA_INPUT, 0, 0,
                  kNone},
        WriteCase{"WrongLetterAnswers0", "XB1", Variant(std::uint8_t{1}), kZero, OPCQ_BAD, IOAREA_INPUT, 0, 0, kNone},
        WriteCase{"BitNineAnswers0", "EB1Bit9", Variant(true), kZero, OPCQ_BAD, IOAREA_INPUT, 0, 0, kNone},
        WriteCase{"AnalogOutsideWindow", "ANIN16", Variant(std::int16_t{1}), kZero, OPCQ_CONFIG_ERROR, IOAREA_INPUT,
                  0, 0, kNone},
        WriteCase{"DigitalWithTextBehindFallsToAnalog", "EB1Bit01x", Variant(true), kZero, OPCQ_CONFIG_ERROR,
                  IOAREA_INPUT, 0, 0, kNone},
        WriteCase{"NoForm", "Status", Variant(std::int16_t{1}), kZero, OPCQ_CONFIG_ERROR, IOAREA_INPUT, 0, 0, kNone},
        WriteCase{"ValueWithoutIntegerMeaning", "EB2", Variant("abc"), kZero, OPCQ_CONFIG_ERROR, IOAREA_INPUT, 0, 0,
                  kNone}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(VplcTest, LockedAnswers04ChangesNothingAndLeavesTheValue)
{
    (void)m_vplc.SetValue(IOAREA_INPUT, 1, 0x11);
    (void)m_vplc.SetValue(IOAREA_ANALOG_OUT, 1, 9);
    // Locked only after the two values are stored; the notices of the state change are then
    // dropped so that the check at the end covers the item calls alone.
    m_vplc.SetState(DS_LOCKED);
    (void)Notices();
    // A byte, a bit, an analog item and a name of no form: the lock is answered the same way for
    // all of them, whatever the name would otherwise yield.
    for (const char* tag : {"EB1", "EB1Bit00", "ANOUT1", "Status"}) {
        Variant value("as passed");
        EXPECT_EQ(m_vplc.ReadItem("", tag, &value), OPCQ_CONFIG_ERROR) << tag;
        EXPECT_EQ(value, Variant("as passed")) << tag;
        EXPECT_EQ(m_vplc.WriteItem("", tag, Variant(std::uint8_t{0})), OPCQ_CONFIG_ERROR) << tag;
        DeviceItemRef ref;
        ASSERT_TRUE(m_vplc.ParseItem(tag, ref));
        EXPECT_EQ(m_vplc.WriteItemRef(ref, "", tag, Variant(std::uint8_t{0})), OPCQ_CONFIG_ERROR) << tag;
        DeviceWriteBatch call;
        EXPECT_EQ(m_vplc.StageWriteRef(call, ref, "", tag, Variant(std::uint8_t{0})), OPCQ_CONFIG_ERROR) << tag;
        // The refused write must not have been kept in the batch; landing it anyway would show in
        // the two values checked at the end.
        m_vplc.LandWrites(call);
        ULONGLONG generation = 0;
        EXPECT_EQ(m_vplc.ReadItemInPass(1, ref, "", tag, &value, generation, nullptr), OPCQ_CONFIG_ERROR) << tag;
        EXPECT_EQ(value, Variant("as passed")) << tag;
    }
    // Direct access to the image through GetValue still succeeds under the lock; only the item
    // calls are refused.
    EXPECT_EQ(Value(IOAREA_INPUT, 1), 0x11u);
    EXPECT_EQ(Value(IOAREA_ANALOG_OUT, 1), 9u);
    EXPECT_THAT(Notices(), IsEmpty());
}

// A call's writes are checked when staged and land later: a lock or a window move in between
// lands none of the writes it would have refused, and says which did not land.
TEST_F(VplcTest, AWriteStagedBeforeALockOrAWindowMoveDoesNotLandAndSaysSo)
{
    struct Case
    {
        const char* name;
        // What happens between staging and landing. A plain function pointer suffices because the
        // lambdas of the table capture nothing.
        void (*between)(CTestVirtualPLC&);
        std::vector<bool> lands; // EB2, ANIN3
    };
    // Moving the digital window to 8..15 puts EB2 outside but leaves ANIN3 alone; shrinking the
    // analog input window to two elements leaves only ANIN0 and ANIN1. The row that does nothing
    // proves that both writes land when nothing comes between.
    const Case cases[] = {
        {"locked", [](CTestVirtualPLC& v) { v.SetState(DS_LOCKED); }, {false, false}},
        {"digital window moved away", [](CTestVirtualPLC& v) { v.Windows(IoTriple{8, 0, 0}, IoTriple{8, 16, 16}); },
         {false, true}},
        {"analog window shrunk", [](CTestVirtualPLC& v) { v.Windows(kZero, IoTriple{16, 2, 16}); }, {true, false}},
        {"nothing", [](CTestVirtualPLC&) {}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case, since a lock or a moved window from the case before
        // would otherwise carry over. It posts to the fixture's page, so it is detached at the end
        // of the round.
        CTestVirtualPLC vplc;
        vplc.SetNotifyWindow(m_page.hwnd);
        vplc.Windows(kZero, IoTriple{16, 16, 16});
        (void)vplc.SetValue(IOAREA_INPUT, 2, 0x0F);
        DeviceItemRef eb2, anin3;
        ASSERT_TRUE(vplc.ParseItem("EB2", eb2));
        ASSERT_TRUE(vplc.ParseItem("ANIN3", anin3));
        DeviceWriteBatch call;
        // Both writes are accepted here, in every case: the windows and the state still allow
        // them. What comes next must make LandWrites check again instead of relying on this
        // answer.
        ASSERT_EQ(vplc.StageWriteRef(call, eb2, "", "EB2", Variant(std::uint8_t{0xF0})), OPCQ_GOOD);
        ASSERT_EQ(vplc.StageWriteRef(call, anin3, "", "ANIN3", Variant(std::int16_t{-2})), OPCQ_GOOD);
        c.between(vplc);
        (void)Notices();
        vplc.LandWrites(call);
        // One entry per staged write, in staging order. An entry below 0 means that the write did
        // not land, so the caller can correct the answer it had given.
        ASSERT_EQ(call.landed.size(), 2u);
        EXPECT_EQ(call.landed[0] >= 0, c.lands[0]) << "EB2";
        EXPECT_EQ(call.landed[1] >= 0, c.lands[1]) << "ANIN3";
        // Built in staging order, because the notices come in the order in which the writes land.
        // -2 appears as 0xFFFE, its low 16 bits.
        std::vector<Notice> expected;
        if (c.lands[0])
            expected.push_back({2, 2, 0xF0});
        if (c.lands[1])
            expected.push_back({NOTIFY_ANALOG_IN, 3, 0xFFFE});
        EXPECT_THAT(Notices(), ElementsAreArray(expected));
        vplc.SetNotifyWindow(nullptr);
        DrainQueue();
    }
}

// Covers the two promises of a batch: its writes are applied one after another, each on the result
// of the one before, and a cyclic pass sees either none or all of them. What a pass sees depends
// on when it made its first read, not on when it reads a particular item.
TEST_F(VplcTest, ACallsWritesLandTogetherInTheirOrderAndEachPassSeesAllOrNoneOfThem)
{
    m_vplc.Windows(kZero, IoTriple{16, 16, 16});
    (void)m_vplc.SetValue(IOAREA_INPUT, 2, 0x0F);
    (void)Notices();
    const char* tags[] = {"EB2", "EB2Bit00", "EB2Bit07", "ANIN3", "EB2Bit04"};
    DeviceItemRef refs[5];
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(m_vplc.ParseItem(tags[i], refs[i]));
    // Reads item i as part of the numbered pass. The first read with a new number fixes the image
    // that pass will see; later reads with the same number must not move it.
    auto passRead = [&](ULONGLONG pass, int i) {
        Variant v;
        ULONGLONG generation = 0;
        EXPECT_EQ(m_vplc.ReadItemInPass(pass, refs[i], "", tags[i], &v, generation, nullptr), OPCQ_GOOD);
        return v;
    };
    // Pass 5 begins: its copy holds the image before the call.
    EXPECT_EQ(passRead(5, 0), Variant(std::uint8_t{0x0F}));

    DeviceWriteBatch call;
    const Variant values[] = {Variant(std::uint8_t{0xF0}), Variant(true), Variant(false), Variant(std::int16_t{-2}),
                              Variant(false)};
    // The order of staging is the order of landing. Three bit writes refer to the byte written
    // first, so their result depends on it.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m_vplc.StageWriteRef(call, refs[i], "", tags[i], values[i]), OPCQ_GOOD) << tags[i];
    // Held back: nothing in the image, no notice, the reads of any pass as before.
    EXPECT_EQ(Value(IOAREA_INPUT, 2), 0x0Fu);
    EXPECT_EQ(Value(IOAREA_ANALOG_IN, 3), 0u);
    EXPECT_THAT(Notices(), IsEmpty());
    // Pass 6 makes its copy now, after staging but before landing. Staged values must not leak
    // into it, since it will be asked for them again later.
    EXPECT_EQ(passRead(6, 3), Variant(std::int16_t{0})) << "a copy taken while the call is being served";

    m_vplc.LandWrites(call);
    // In their order: the byte, then its bits, each on the byte as the call left it.
    EXPECT_EQ(Value(IOAREA_INPUT, 2), 0x61u);
    EXPECT_EQ(Value(IOAREA_ANALOG_IN, 3), 0xFFFFFFFEu);
    // One notice per write, holding the byte as it stood after that step. The analog one sits
    // between the bit writes, exactly where it was staged.
    EXPECT_THAT(Notices(), ElementsAre(Notice{2, 2, 0xF0}, Notice{2, 2, 0xF1}, Notice{2, 2, 0x71},
                                       Notice{4, 3, 0xFFFE}, Notice{2, 2, 0x61}));
    // Passes 5 and 6 see none of the call, whenever their reads come; pass 7 sees all of it.
    EXPECT_EQ(passRead(5, 1), Variant(true));
    EXPECT_EQ(passRead(6, 0), Variant(std::uint8_t{0x0F}));
    EXPECT_EQ(passRead(6, 2), Variant(false));
    // Pass 7 makes its first read after the landing, so its copy holds the complete result: the
    // byte 0x61, bit 4 clear and the analog value.
    EXPECT_EQ(passRead(7, 0), Variant(std::uint8_t{0x61}));
    EXPECT_EQ(passRead(7, 3), Variant(std::int16_t{-2}));
    EXPECT_EQ(passRead(7, 4), Variant(false));
    // A pass whose copy was never made (late by more than the copies kept) gets one as the
    // image is now; the copies of the others stay.
    EXPECT_EQ(passRead(1, 0), Variant(std::uint8_t{0x61}));
    (void)m_vplc.WriteItem("", "EB2", Variant(std::uint8_t{0x22}));
    // The write of 0x22 comes after the late pass 1 has made its copy, so that pass goes on with
    // 0x61 just as a timely one would.
    EXPECT_EQ(passRead(1, 0), Variant(std::uint8_t{0x61}));
    EXPECT_EQ(passRead(7, 0), Variant(std::uint8_t{0x61}));
    // Pass 8 is new and is the first to see the write made by name.
    EXPECT_EQ(passRead(8, 0), Variant(std::uint8_t{0x22}));
}

// A pass under way on one thread keeps its copy while other threads' passes make more
// copies than are kept, one of them for a pass late by more than that: the rest of its
// items shows no write call that landed after its instant. (Such a late pass once dropped
// every copy, and the pass under way read the rest of its items from a new one.)
TEST_F(VplcTest, APassUnderWayKeepsItsCopyWhileLaterAndLatePassesMakeTheirs)
{
    m_vplc.Windows(kZero, IoTriple{16, 16, 16});
    (void)m_vplc.SetValue(IOAREA_INPUT, 2, 0x0F);
    (void)m_vplc.SetValue(IOAREA_INPUT, 3, 0x0F);
    DeviceItemRef eb2, eb3;
    ASSERT_TRUE(m_vplc.ParseItem("EB2", eb2));
    ASSERT_TRUE(m_vplc.ParseItem("EB3", eb3));
    // Called from three threads. It has no state of its own beyond its locals, so it is the
    // controller's own protection that is put to work here.
    auto passRead = [&](ULONGLONG pass, const DeviceItemRef& ref, const char* tag) {
        Variant v;
        ULONGLONG generation = 0;
        EXPECT_EQ(m_vplc.ReadItemInPass(pass, ref, "", tag, &v, generation, nullptr), OPCQ_GOOD);
        return v;
    };
    // The lock and the condition order the threads by step: 0 until the first read is done, 1
    // while writes and other passes run, 2 when the pass under way may go on. The variable step is
    // only touched under the lock.
    std::mutex lock;
    std::condition_variable cond;
    int step = 0;
    Variant first, rest;
    std::thread underWay([&] {
        // Reads EB2 only, yet this fixes the copy of the whole image for pass 20, EB3 included.
        first = passRead(20, eb2, "EB2");
        std::unique_lock<std::mutex> l(lock);
        step = 1;
        cond.notify_all();
        // Waiting releases the lock, so the main thread can go on. The condition is tested again
        // on waking, which covers a wake-up without cause.
        cond.wait(l, [&] { return step == 2; });
        rest = passRead(20, eb3, "EB3");
    });
    {
        std::unique_lock<std::mutex> l(lock);
        // Returns at once if the other thread has already set step to 1, so it does not matter
        // which thread gets here first.
        cond.wait(l, [&] { return step == 1; });
    }
    // The batch lands between the two reads of pass 20. If that pass lost its copy, its second
    // read would show 0x11 and it would have mixed the states before and after the call.
    DeviceWriteBatch call;
    ASSERT_EQ(m_vplc.StageWriteRef(call, eb2, "", "EB2", Variant(std::uint8_t{0x11})), OPCQ_GOOD);
    ASSERT_EQ(m_vplc.StageWriteRef(call, eb3, "", "EB3", Variant(std::uint8_t{0x11})), OPCQ_GOOD);
    m_vplc.LandWrites(call);
    // Twenty newer passes followed by pass 4, which is older than the one under way. All of them
    // begin after the landing, so they expect 0x11.
    std::thread others([&] {
        for (ULONGLONG pass = 21; pass <= 40; ++pass)
            EXPECT_EQ(passRead(pass, eb3, "EB3"), Variant(std::uint8_t{0x11})) << pass;
        EXPECT_EQ(passRead(4, eb3, "EB3"), Variant(std::uint8_t{0x11})) << "the late pass";
    });
    // Must be finished before step becomes 2; otherwise the second read of pass 20 might run
    // before the other copies exist and prove nothing.
    others.join();
    {
        std::lock_guard<std::mutex> l(lock);
        step = 2;
        cond.notify_all();
    }
    // After this join the two variants written by the thread can be read without a lock.
    underWay.join();
    EXPECT_EQ(first, Variant(std::uint8_t{0x0F}));
    EXPECT_EQ(rest, Variant(std::uint8_t{0x0F})) << "the pass under way read a later copy";
}

// A pass late by two slots (its server object's work thread was busy) reads while the passes
// of the latest slot are under way: it gets its own slot's copy, and the latest passes keep
// theirs. Asking for a late pass's copy once dropped the later copies as if a new run of the
// kit had begun, so a pass under way read the rest of its items from a new copy and one
// callback showed two write calls.
TEST_F(VplcTest, APassLateByTwoSlotsLeavesTheLaterPassesTheirCopies)
{
    m_vplc.Windows(kZero, IoTriple{16, 16, 16});
    (void)m_vplc.SetValue(IOAREA_INPUT, 2, 0x0F);
    DeviceItemRef ref;
    ASSERT_TRUE(m_vplc.ParseItem("EB2", ref));
    // Same helper as in the tests above, for the single item EB2.
    auto passRead = [&](ULONGLONG pass) {
        Variant v;
        ULONGLONG generation = 0;
        EXPECT_EQ(m_vplc.ReadItemInPass(pass, ref, "", "EB2", &v, generation, nullptr), OPCQ_GOOD);
        return v;
    };
    // Each pass is started between two writes, so its number is tied to one value: pass 4 to 0x0F,
    // pass 5 to 0x11, pass 6 to 0x22. The image itself then moves on to 0x33, which none of these
    // three may show.
    EXPECT_EQ(passRead(4), Variant(std::uint8_t{0x0F}));
    (void)m_vplc.WriteItem("", "EB2", Variant(std::uint8_t{0x11}));
    EXPECT_EQ(passRead(5), Variant(std::uint8_t{0x11}));
    (void)m_vplc.WriteItem("", "EB2", Variant(std::uint8_t{0x22}));
    EXPECT_EQ(passRead(6), Variant(std::uint8_t{0x22})) << "pass 6 begins";
    (void)m_vplc.WriteItem("", "EB2", Variant(std::uint8_t{0x33}));
    // Asked out of order on purpose. The copy of pass 4 has to be found again, and finding it must
    // not remove those of passes 5 and 6 that are read next.
    EXPECT_EQ(passRead(4), Variant(std::uint8_t{0x0F})) << "the late pass";
    EXPECT_EQ(passRead(6), Variant(std::uint8_t{0x22})) << "pass 6 goes on";
    EXPECT_EQ(passRead(5), Variant(std::uint8_t{0x11}));
    // The control value: a pass without a copy takes the image as it is, which shows that 0x33 was
    // really written.
    EXPECT_EQ(passRead(7), Variant(std::uint8_t{0x33}));
}

// ---------------------------------------------------------------------------------------------
// Items with coupled devices

// A cyclic pass's read of a side that a device was coupled to since the cache's last read:
// the read is the device's, as it is now, and the cache takes it. (The cache once kept the
// image's older read, because it held a generation and the device's read has none.)
struct CoupledPassCase
{
    const char* name;
    const char* tag;
    // The canonical type set on the tag; it has to match the type of the expected value, as with
    // VT_BOOL for a bit item.
    VARTYPE type;
    LONG process;
    LONG controller;
    // Puts the value into whichever of the two devices answers the item. Called after the
    // coupling, so the value cannot have come from the image.
    std::function<void(CRecordingDevice& process, CRecordingDevice& controller)> put;
    Variant value;
};

class CoupledPassReadTest : public VplcTest, public ::testing::WithParamInterface<CoupledPassCase>
{
};

// Goes through a tag and its cache rather than calling the controller directly. Pass 1 caches the
// image's answer with a generation; then a device is coupled, and pass 2 gets an answer without
// one. The cache has to take that newer answer.
TEST_P(CoupledPassReadTest, TheCacheTakesTheDevicesRead)
{
    const CoupledPassCase& c = GetParam();
    m_vplc.Windows(kZero, IoTriple{16, 16, 16});
    SOCmnPointer<CDeviceTag> tag(SOCmnNew<CDeviceTag>(&m_vplc));
    ASSERT_TRUE(tag->assignName(c.tag));
    ASSERT_TRUE(tag->setCanonicalType(c.type));
    SODaSCache* cache = tag->heldCache();
    // Serves a read request on the tag the way a cyclic pass does, expects it to be answered
    // before serveRequest returns, and yields the value.
    auto passRead = [&](ULONGLONG pass) {
        SOCmnPointer<SODaSRequest> read(SOCmnNew<SODaSRequest>(SODASREQUEST_READ, tag.get()));
        read->setCyclePass(pass);
        EXPECT_TRUE(tag->serveRequest(read.get()));
        EXPECT_TRUE(read->readAnswered());
        return read->readAnswer().value;
    };
    // The image's read: the cache holds it with the image's generation.
    (void)passRead(1);
    // A precondition of the case: only if the cache holds a real generation now does the change to
    // an answer without one get tested.
    ASSERT_NE(cache->readGeneration(), 0u);
    Couple(c.process, c.controller);
    // Turns the choice constants of the row into the recording devices that play these parts, so
    // that put can be written without knowing the pair.
    CRecordingDevice& process = c.process == PROCESS_DUVALINK ? *m_duvalink : *m_codesys;
    CRecordingDevice& controller = c.controller == CONTROLLER_PLCSIM ? *m_plcsim : *m_codesys;
    c.put(process, controller);
    EXPECT_EQ(passRead(2), c.value);
    Variant held;
    WORD quality = 0;
    ULONGLONG timeStamp = 0;
    // Reads what the cache holds without a new request, so it shows whether the answer of pass 2
    // was really stored and not merely returned.
    cache->get(held, quality, timeStamp);
    EXPECT_EQ(held, c.value) << "a client's read of the cache";
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
}

// Input items are filled at the process device and output items at the controller device, because
// these are the sides they are read from. In digital, index 1 is the array the Virtual Controller
// reads from a device. Windows start at 0, so item and device addresses are equal here; 0x20 has
// just bit 5 set.
INSTANTIATE_TEST_SUITE_P(
    Items, CoupledPassReadTest,
    ::testing::Values(
        CoupledPassCase{"InputByte", "EB2", VT_UI1, PROCESS_DUVALINK, CONTROLLER_PLCSIM,
                        [](CRecordingDevice& p, CRecordingDevice&) { p.digital[1][2] = 0x33; },
                        Variant(std::uint8_t{0x33})},
        CoupledPassCase{"InputBit", "EB2Bit05", VT_BOOL, PROCESS_DUVALINK, CONTROLLER_PLCSIM,
                        [](CRecordingDevice& p, CRecordingDevice&) { p.digital[1][2] = 0x20; }, Variant(true)},
        CoupledPassCase{"AnalogInput", "ANIN2", VT_I2, PROCESS_DUVALINK, CONTROLLER_PLCSIM,
                        [](CRecordingDevice& p, CRecordingDevice&) { p.analog[0][2] = 1234; },
                        Variant(std::int16_t{1234})},
        CoupledPassCase{"OutputByte", "AB4", VT_UI1, PROCESS_DUVALINK, CONTROLLER_PLCSIM,
                        [](CRecordingDevice&, CRecordingDevice& s) { s.digital[1][4] = 0x44; },
                        Variant(std::uint8_t{0x44})},
        CoupledPassCase{"AnalogOutput", "ANOUT2", VT_I2, PROCESS_DUVALINK, CONTROLLER_PLCSIM,
                        [](CRecordingDevice&, CRecordingDevice& s) { s.analog[1][2] = static_cast<DWORD>(-2); },
                        Variant(std::int16_t{-2})}),
    [](const ::testing::TestParamInfo<CoupledPassCase>& info) { return std::string(info.param.name); });

// A read of a coupled item makes one device read and also stores what it got in the image, where
// it can be found afterwards under the absolute address.
TEST_F(VplcTest, ItemReadsComeFromTheCoupledDevicesAndLandInTheImage)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    // Three different starts, so that a mix-up of groups would show. Devices count from 0: EB3 is
    // byte 3 - 1 = 2, ANIN11 is 11 - 10 = 1 and ANOUT22 is 22 - 20 = 2.
    m_vplc.Windows(IoTriple{1, 10, 20}, IoTriple{16, 16, 16});
    m_duvalink->digital[1][2] = 0x33; // process input byte 2 = VirtualPLC EB3
    m_plcsim->digital[1][4] = 0x44;   // controller output byte 4 = AB5
    m_duvalink->analog[0][1] = 1234;  // process analog input 1 = ANIN11
    m_plcsim->analog[1][2] = static_cast<DWORD>(-2); // controller analog output 2 = ANOUT22

    struct Row
    {
        const char* tag;
        // The single log entry expected: device letter, operation with the area number, and the
        // device's own address.
        const char* call;
        Variant value;
        IoArea area;
        LONG address;
        DWORD stored;
    };
    const Row rows[] = {
        {"EB3", "D RD1 2", Variant(std::uint8_t{0x33}), IOAREA_INPUT, 3, 0x33},
        {"AB5", "S RD1 4", Variant(std::uint8_t{0x44}), IOAREA_OUTPUT, 5, 0x44},
        {"EB3Bit04", "D RD1 2", Variant(true), IOAREA_INPUT, 3, 0x33},
        {"ANIN11", "D RA2 1", Variant(std::int16_t{1234}), IOAREA_ANALOG_IN, 11, 1234},
        {"ANOUT22", "S RA3 2", Variant(std::int16_t{-2}), IOAREA_ANALOG_OUT, 22, static_cast<DWORD>(-2)},
    };
    for (const Row& row : rows) {
        m_log->Clear();
        Variant value;
        EXPECT_EQ(m_vplc.ReadItem("", row.tag, &value), OPCQ_GOOD) << row.tag;
        EXPECT_EQ(value, row.value) << row.tag;
        // Exactly one entry: a bit item reads its byte once, and the other device is not asked.
        EXPECT_THAT(m_log->Calls(), ElementsAre(row.call)) << row.tag;
        EXPECT_EQ(Value(row.area, row.address), row.stored) << row.tag;
    }
}

TEST_F(VplcTest, FailedCoupledReadPassesTheQualityOnAndLeavesZeroNotAStaleValue)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.SetValue(IOAREA_INPUT, 3, 0x77);
    (void)m_vplc.SetValue(IOAREA_OUTPUT, 3, 0x66);
    (void)m_vplc.SetValue(IOAREA_ANALOG_OUT, 3, 55);
    // Two kinds of failure: the process device has no connection, while the controller device is
    // in order but its window is too small for the addresses read below.
    m_duvalink->Put(DS_DISCONNECTED);
    m_plcsim->Window(2, 64, 2);

    Variant value("x");
    EXPECT_EQ(m_vplc.ReadItem("", "EB3", &value), OPCQ_NOT_CONNECTED);
    // Unlike a refused name, a failed device read does fill the value, with a zero of the item's
    // type. A caller therefore has to look at the quality to tell it from a real 0.
    EXPECT_EQ(value, Variant(std::uint8_t{0}));
    // The 0x77 stored before is gone, so later reads of the image cannot bring back a value the
    // device no longer confirms.
    EXPECT_EQ(Value(IOAREA_INPUT, 3), 0u);

    EXPECT_EQ(m_vplc.ReadItem("", "AB3Bit01", &value), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(value, Variant(false));
    EXPECT_EQ(Value(IOAREA_OUTPUT, 3), 0u);

    EXPECT_EQ(m_vplc.ReadItem("", "ANOUT3", &value), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(value, Variant(std::int16_t{0}));
    EXPECT_EQ(Value(IOAREA_ANALOG_OUT, 3), 0u);
}

// Writes go the opposite way to reads. Inputs are what the controller device consumes, so EB and
// ANIN go to it; outputs are consumed by the process device, so AB and ANOUT go there. Addresses
// are converted as for reads: ANIN12 with start 10 becomes 2. The notice keeps the absolute
// address.
TEST_F(VplcTest, ItemWritesGoThroughToTheDeviceOfTheOtherSide)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_CODESYS);
    m_vplc.Windows(IoTriple{1, 10, 20}, IoTriple{16, 16, 16});
    struct Row
    {
        const char* tag;
        Variant value;
        const char* call;
        Notice notice;
    };
    const Row rows[] = {
        {"EB3", Variant(std::uint8_t{9}), "C WD0 2=9", {2, 3, 9}},
        {"AB4", Variant(std::uint8_t{8}), "D WD0 3=8", {3, 4, 8}},
        {"ANIN12", Variant(std::int16_t{-3}), "C WA2 2=-3", {4, 12, 0xFFFD}},
        {"ANOUT21", Variant(std::int16_t{300}), "D WA3 1=300", {5, 21, 300}},
    };
    for (const Row& row : rows) {
        m_log->Clear();
        EXPECT_EQ(m_vplc.WriteItem("", row.tag, row.value), OPCQ_GOOD) << row.tag;
        EXPECT_THAT(m_log->Calls(), ElementsAre(row.call)) << row.tag;
        EXPECT_THAT(Notices(), ElementsAre(row.notice)) << row.tag;
        // The name parsed once takes the same way.
        m_log->Clear();
        DeviceItemRef ref;
        ASSERT_TRUE(m_vplc.ParseItem(row.tag, ref));
        EXPECT_EQ(m_vplc.WriteItemRef(ref, "", row.tag, row.value), OPCQ_GOOD) << row.tag;
        EXPECT_THAT(m_log->Calls(), ElementsAre(row.call)) << row.tag;
        EXPECT_THAT(Notices(), ElementsAre(row.notice)) << row.tag;
        // A write of a call goes through at once while a device is coupled (its answer is the
        // write's); the call has nothing left to land.
        m_log->Clear();
        DeviceWriteBatch call;
        EXPECT_EQ(m_vplc.StageWriteRef(call, ref, "", row.tag, row.value), OPCQ_GOOD) << row.tag;
        EXPECT_THAT(m_log->Calls(), ElementsAre(row.call)) << row.tag;
        EXPECT_THAT(Notices(), ElementsAre(row.notice)) << row.tag;
        // With a device coupled, staging already carries out the write, so the batch must stay
        // empty; a kept entry would be written a second time on landing.
        EXPECT_THAT(call.writes, IsEmpty());
    }
}

// A bit write is read, change, write. The byte is fetched from the side that supplies it and the
// result sent to the side that consumes it, so the two calls go to different devices.
TEST_F(VplcTest, BitWriteFetchesTheByteFromTheDeviceAndAnswersTheFetchsQuality)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    m_duvalink->digital[1][3] = 0x80;
    EXPECT_EQ(m_vplc.WriteItem("", "EB3Bit01", Variant(true)), OPCQ_GOOD);
    // 0x80 with bit 1 set is 0x82, logged as 130.
    EXPECT_THAT(m_log->Calls(), ElementsAre("D RD1 3", "S WD0 3=130"));
    EXPECT_EQ(Value(IOAREA_INPUT, 3), 0x82u);
    EXPECT_THAT(Notices(), ElementsAre(Notice{2, 3, 0x82}));

    m_log->Clear();
    m_plcsim->digital[1][4] = 0x0F;
    EXPECT_EQ(m_vplc.WriteItem("", "AB4Bit00", Variant(false)), OPCQ_GOOD);
    // The other direction: 0x0F without bit 0 is 0x0E, logged as 14. The byte comes from the
    // controller device and goes to the process device.
    EXPECT_THAT(m_log->Calls(), ElementsAre("S RD1 4", "D WD0 4=14"));
}

// A failed fetch leaves no byte to change. Going on would send a byte made of zero and the one new
// bit and so clear the seven others, hence the write ends with the fetch's quality and no second
// call.
TEST_F(VplcTest, BitWriteWhoseFetchFailsWritesNothing)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.SetValue(IOAREA_INPUT, 3, 0xF0);
    m_duvalink->Put(DS_CONNECTING);
    EXPECT_EQ(m_vplc.WriteItem("", "EB3Bit01", Variant(true)), OPCQ_NOT_CONNECTED);
    EXPECT_THAT(m_log->Calls(), ElementsAre("D RD1 3"));
    EXPECT_THAT(Notices(), IsEmpty());
    EXPECT_EQ(m_plcsim->written[0][3], 0);
}

// ---------------------------------------------------------------------------------------------
// Mirrored CoDeSys values

struct MirrorCase
{
    const char* name;
    IoArea area;
    // Counted from the start of the window, not absolute: index 2 with start 300 is address 302.
    LONG index;
    DWORD value;
    IoTriple starts;
    // Where Value looks afterwards. The row with -1 and a notice shows that a value outside the
    // window is not stored but is still announced.
    LONG address; // where it is stored; -1: nowhere
    Notice notice;
    int high; // the notice's address high byte
};

class MirrorTest : public VplcTest, public ::testing::WithParamInterface<MirrorCase>
{
};

TEST_P(MirrorTest, Mirror)
{
    const MirrorCase& c = GetParam();
    m_vplc.Windows(c.starts, IoTriple{16, 16, 16});
    // Item writes would be refused in this state; mirrored values come from another path and have
    // to arrive all the same.
    m_vplc.SetState(DS_LOCKED); // mirrored in every state
    (void)Notices();
    m_vplc.MirrorValue(c.area, c.index, c.value);
    if (c.address >= 0) {
        // Digital areas keep the low byte, analog areas the full 32 bits. The comparison relies on
        // the two digital areas coming first in the enumeration.
        EXPECT_EQ(Value(c.area, c.address), c.area <= IOAREA_OUTPUT ? (c.value & 0xFF) : c.value);
    }
    if (c.notice.code < 0) {
        EXPECT_THAT(Notices(), IsEmpty());
        return;
    }
    // Takes the raw messages instead of using Notices, because the last check needs the upper bits
    // of lParam and a message can be taken only once.
    const std::vector<MSG> msgs = m_page.Take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(static_cast<int>(msgs[0].wParam), c.notice.code);
    EXPECT_EQ(NotifyAddress(msgs[0].lParam), c.notice.address);
    EXPECT_EQ(NotifyValue(msgs[0].lParam), c.notice.value);
    // Addresses above 255 need a second byte, which sits in bits 24 to 31. 302 is 1 * 256 + 46, so
    // this byte is 1.
    EXPECT_EQ(static_cast<int>((static_cast<DWORD>(msgs[0].lParam) >> 24) & 0xFF), c.high);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MirrorTest,
    ::testing::Values(
        MirrorCase{"InputCountsFromTheDigitalStart", IOAREA_INPUT, 0, 0x42, IoTriple{1, 0, 0}, 1, {2, 1, 0x42}, 0},
        MirrorCase{"OutputByte", IOAREA_OUTPUT, 3, 0x7, kZero, 3, {3, 3, 7}, 0},
        MirrorCase{"AnalogInputAbove255", IOAREA_ANALOG_IN, 2, static_cast<DWORD>(-5), IoTriple{0, 300, 0}, 302,
                   {4, 302, 0xFFFB}, 1},
        MirrorCase{"AnalogOutput", IOAREA_ANALOG_OUT, 15, 1000, IoTriple{0, 0, 40}, 55, {5, 55, 1000}, 0},
        MirrorCase{"OutsideTheWindowDroppedButNotified", IOAREA_OUTPUT, 20, 9, kZero, -1, {3, 20, 9}, 0},
        MirrorCase{"UnknownAreaDoesNothing", static_cast<IoArea>(4), 1, 9, kZero, -1, kNone, 0}),
    [](const ::testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Coupling and client moves

TEST_F(VplcTest, OpcClientsOnBothSidesCoupleNothing)
{
    // Only stores the choice, as loading the settings does. The coupling itself is carried out by
    // Init.
    m_vplc.LoadDataFlow(PROCESS_SIMULATION, CONTROLLER_TAVROLEX);
    EXPECT_EQ(m_vplc.Init(), 1);
    EXPECT_EQ(m_vplc.GetState(), DS_DISCONNECTED);
    EXPECT_EQ(m_vplc.GetProcessDevice(), nullptr);
    EXPECT_EQ(m_vplc.GetControllerDevice(), nullptr);
    // The first client starts the controller. As no device has to be waited for, the next cycle
    // already reaches the connected state.
    EXPECT_EQ(m_vplc.AddClient("VirtualPLC.EB1", 1), 1);
    EXPECT_EQ(m_vplc.GetState(), DS_CONNECTING);
    (void)m_vplc.Cycle();
    EXPECT_EQ(m_vplc.GetState(), DS_CONNECTED);
    (void)Notices();
    (void)m_vplc.Cycle();
    // A cycle in the connected state posts the refresh and nothing else, even with nothing to
    // exchange.
    EXPECT_THAT(Codes(), ElementsAre(0));
    EXPECT_THAT(m_log->Calls(), IsEmpty());
}

// This pair couples itself: the controller counts one client of its own, so both devices are
// started although no OPC client has asked for anything.
TEST_F(VplcTest, DuvalinkWithPlcsimFromTheSettingsStartsBeforeAnyClient)
{
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.Init();
    EXPECT_EQ(m_vplc.IsSelfCoupled(), 1);
    EXPECT_EQ(m_vplc.GetClientCount(), 1);
    EXPECT_EQ(m_vplc.GetState(), DS_CONNECTING);
    EXPECT_EQ(m_vplc.GetProcessDevice(), m_duvalink.get());
    EXPECT_EQ(m_vplc.GetControllerDevice(), m_plcsim.get());
    // The one client belongs to the self-coupling and is passed on to both devices of the pair;
    // the third device stays untouched.
    EXPECT_EQ(m_duvalink->GetClientCount(), 1);
    EXPECT_EQ(m_plcsim->GetClientCount(), 1);
    EXPECT_EQ(m_codesys->GetClientCount(), 0);
    // The count of 0 moves first, then the self-coupling's client reaches both devices.
    EXPECT_THAT(m_log->Calls(), ElementsAre("D Add VIRTUALPLC 0", "S Add VIRTUALPLC 0", "D Add VIRTUALPLC 1",
                                            "D Connect", "S Add VIRTUALPLC 1", "S Connect"));
}

TEST_F(VplcTest, InitShowsTheLoadedChoiceOnTheOverviewBeforeCoupling)
{
    struct Overview : IOverviewPage
    {
        BOOL IsPageWindow() const override { return TRUE; }
        void SetDriverText(int, const char*) override {}
        void SetStateText(int, const char*) override {}
        void ShowClientCount(int) override {}
        void ApplySelection(int p, int c) override
        {
            calls.push_back({p, c});
            // Records the count at the moment of the call. It is still 0 then, which shows that
            // the selection is made before any client reaches the device.
            duvalinkClientsThen = duvalink->GetClientCount();
        }
        std::vector<std::pair<int, int>> calls;
        CDeviceServer* duvalink = nullptr;
        // -1 tells "never called" apart from a count of 0.
        LONG duvalinkClientsThen = -1;
    } overview;
    struct Sheet : IBexorSheet
    {
        HWND GetSheetWindow() const override { return wnd.hwnd; }
        IOverviewPage* GetOverviewPage() override { return page; }
        device_test::CNotifyWindow wnd;
        IOverviewPage* page = nullptr;
    } sheet;
    overview.duvalink = m_duvalink.get();
    sheet.page = &overview;
    // A global pointer to a local object: it has to be set back to null before the test ends, as
    // is done right after Init.
    g_pSheet = &sheet;
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_CODESYS);
    (void)m_vplc.Init();
    g_pSheet = nullptr;
    EXPECT_THAT(overview.calls, ElementsAre(std::pair<int, int>{3, 5}));
    EXPECT_EQ(overview.duvalinkClientsThen, 0);
    // Shows that the coupling did follow, so the 0 recorded above is a matter of order and not of
    // a coupling that failed to happen.
    EXPECT_EQ(m_codesys->GetClientCount(), 1);
}

// The pair counts one client of its own, so adding two gives 3 and removing one gives 2. Each
// change is passed on with the same number, first to the process device and then to the controller
// device.
TEST_F(VplcTest, ClientsOfTheVirtualControllerReachProcessThenController)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM); // self-coupled: one client
    EXPECT_EQ(m_vplc.AddClient("VirtualPLC.EB1", 2), 3);
    EXPECT_EQ(m_vplc.RemoveClient("", 1), 2);
    EXPECT_THAT(m_log->Calls(), ElementsAre("D Add VIRTUALPLC 2", "S Add VIRTUALPLC 2", "D Remove VIRTUALPLC 1",
                                            "S Remove VIRTUALPLC 1"));
    EXPECT_EQ(m_duvalink->GetClientCount(), 3 - 1);
    EXPECT_EQ(m_plcsim->GetClientCount(), 2);
}

// The device serves two clients of its own and one that came through the Virtual Controller.
// Removing five takes away just the one that was counted, 3 - 1 = 2; passing on the 5 would have
// cut off the device's own clients.
TEST_F(VplcTest, RemovingMoreClientsThanCountedNeverTakesTheDevicesOwnClients)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_TAVROLEX);
    (void)m_duvalink->AddClient("Duvalink1.InputPort1", 2); // the device's own clients
    (void)m_vplc.AddClient("VirtualPLC.EB1", 1);
    EXPECT_EQ(m_duvalink->GetClientCount(), 3);
    EXPECT_EQ(m_vplc.RemoveClient("", 5), 0);
    EXPECT_EQ(m_duvalink->GetClientCount(), 2);
    // The controller's count has reached 0, so it is on its way to disconnected.
    EXPECT_EQ(m_vplc.GetState(), DS_DISCONNECTING);
}

TEST_F(VplcTest, ChoosingCodesysMovesEveryClientFromPlcsim)
{
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.Init();
    // Three clients on top of the one from the self-coupling make 4, the number that has to move.
    for (int i = 0; i < 3; ++i)
        (void)m_vplc.AddClient("VirtualPLC.EB1", 1);
    m_log->Clear();
    m_vplc.SetDataFlow(PROCESS_DUVALINK, CONTROLLER_CODESYS, FALSE);
    // The old device loses all its clients and is disconnected before the new one gets them and is
    // connected. The process device does not appear, as its side did not change.
    EXPECT_THAT(m_log->Calls(), ElementsAre("S Remove VIRTUALPLC 4", "S Disconnect", "C Add VIRTUALPLC 4", "C Connect"));
    EXPECT_EQ(m_plcsim->GetClientCount(), 0);
    EXPECT_EQ(m_codesys->GetClientCount(), 4);
    EXPECT_EQ(m_duvalink->GetClientCount(), 4);
    EXPECT_EQ(m_vplc.IsSelfCoupled(), 1);
    LONG p = 0, c = 0;
    m_vplc.GetDataFlow(p, c);
    EXPECT_EQ(p, PROCESS_DUVALINK);
    EXPECT_EQ(c, CONTROLLER_CODESYS);
}

// Without a process device the pair no longer couples itself, so its own client is taken back from
// both devices. As it was the only one, both disconnect and the controller follows. The controller
// device stays chosen, ready for a later client.
TEST_F(VplcTest, ChoosingAProcessSimulationEndsTheSelfCoupling)
{
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.Init();
    m_log->Clear();
    m_vplc.SetDataFlow(PROCESS_SIMULATION, CONTROLLER_PLCSIM, FALSE);
    EXPECT_THAT(m_log->Calls(), ElementsAre("D Remove VIRTUALPLC 1", "D Disconnect", "S Remove VIRTUALPLC 1",
                                            "S Disconnect"));
    EXPECT_EQ(m_vplc.IsSelfCoupled(), 0);
    EXPECT_EQ(m_vplc.GetClientCount(), 0);
    EXPECT_EQ(m_vplc.GetState(), DS_DISCONNECTING);
    EXPECT_EQ(m_vplc.GetProcessDevice(), nullptr);
    EXPECT_EQ(m_vplc.GetControllerDevice(), m_plcsim.get());
}

// The same device plays both parts, so each client is passed to it once per side: 1 client counts
// as 2. Removal has to be doubled as well, or the device would be left with a client nobody
// removes.
TEST_F(VplcTest, DuvalinkOnBothSidesCountsTheClientsTwice)
{
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_DUVALINK);
    (void)m_vplc.Init();
    EXPECT_EQ(m_vplc.IsSelfCoupled(), 0);
    (void)m_vplc.AddClient("VirtualPLC.EB1", 1);
    EXPECT_EQ(m_duvalink->GetClientCount(), 2);
    (void)m_vplc.RemoveClient("", 1);
    EXPECT_EQ(m_duvalink->GetClientCount(), 0);
}

// Unforced, a choice is ignored when it equals the current one or when either side is 0. In the
// mixed rows the valid half is ignored as well, so the pair is never changed by halves.
TEST_F(VplcTest, UnforcedSameChoiceOrZeroChangesNothing)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    const DeviceState before = m_vplc.GetState();
    const std::pair<LONG, LONG> choices[] = {{PROCESS_DUVALINK, CONTROLLER_PLCSIM},
                                             {PROCESS_NONE, CONTROLLER_CODESYS},
                                             {PROCESS_SIMULATION, CONTROLLER_NONE}};
    for (const auto& [p, c] : choices) {
        m_vplc.SetDataFlow(p, c, FALSE);
        LONG gotP = 0, gotC = 0;
        m_vplc.GetDataFlow(gotP, gotC);
        EXPECT_EQ(gotP, PROCESS_DUVALINK) << p << "/" << c;
        EXPECT_EQ(gotC, CONTROLLER_PLCSIM) << p << "/" << c;
    }
    EXPECT_THAT(m_log->Calls(), IsEmpty());
    EXPECT_THAT(Codes(), IsEmpty());
    EXPECT_EQ(m_vplc.GetState(), before);
}

// Forcing runs the coupling again for the same pair. The state passes through suspended back to
// starting, but the three clients (one of the pair's own and two added) stay where they are, so
// the devices see no call.
TEST_F(VplcTest, ForcedSameChoiceSuspendsAndRestoresWithoutMovingClients)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.AddClient("VirtualPLC.EB1", 2);
    m_log->Clear();
    (void)Notices();
    // Created after the clients were added, so it records only the state texts that the forced
    // call produces.
    device_test::CStateRows rows;
    m_vplc.SetDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM, TRUE);
    EXPECT_THAT(m_log->Calls(), IsEmpty());
    EXPECT_EQ(m_vplc.GetState(), DS_CONNECTING);
    ASSERT_EQ(rows.Count(), 2u);
    EXPECT_EQ(rows.Rows()[0].state, "Execution suspended");
    EXPECT_EQ(rows.Rows()[1].state, "Starting...");
    EXPECT_EQ(m_duvalink->GetClientCount(), 3);
}

// The lock blocks the items, not the choice of devices. The clients have to follow the new pair so
// that the old device is not held open by clients that have left it.
TEST_F(VplcTest, LockedStillRecouplesAndMovesTheClients)
{
    Couple(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    m_vplc.SetState(DS_LOCKED);
    m_vplc.SetDataFlow(PROCESS_DUVALINK, CONTROLLER_CODESYS, FALSE);
    EXPECT_EQ(m_vplc.GetState(), DS_LOCKED);
    EXPECT_EQ(m_plcsim->GetClientCount(), 0);
    EXPECT_EQ(m_codesys->GetClientCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// The cycle

struct CycleCase
{
    const char* name;
    DeviceState state;
    bool process;
    DeviceState processState;
    bool controller;
    DeviceState controllerState;
    DeviceState next;
    // All notice codes expected, in order. Two state changes in one cycle give {1, 1}, as when a
    // connected device is lost and the controller falls back to starting.
    std::vector<int> codes;
    bool zeroed;
    // Whether the state calls for an exchange. Without coupled devices it stays true but produces
    // no device calls, which the last check of the test takes into account.
    bool exchanged;
};

class CycleTest : public VplcTest, public ::testing::WithParamInterface<CycleCase>
{
};

// One cycle from a given state, with four results checked: next state, notices, whether the image
// was cleared, and whether devices were read or written.
TEST_P(CycleTest, Cycle)
{
    const CycleCase& c = GetParam();
    m_vplc.Windows(kZero, IoTriple{2, 2, 2});
    Couple(c.process ? PROCESS_DUVALINK : PROCESS_SIMULATION, c.controller ? CONTROLLER_PLCSIM : CONTROLLER_TAVROLEX);
    m_duvalink->Put(c.processState);
    m_plcsim->Put(c.controllerState);
    for (int i = 0; i < 2; ++i) {
        m_vplc.PutRaw(i, 0x11, 0x22, 33, 44);
        // The devices hold the same values as the image, so an exchange leaves the image looking
        // untouched. Any difference found afterwards can then only come from clearing.
        m_duvalink->digital[1][i] = 0x11; // what the process hands over equals the image
        m_plcsim->digital[1][i] = 0x22;
        m_duvalink->analog[0][i] = 33;
        m_plcsim->analog[1][i] = 44;
    }
    // Set last, because coupling changes the state and the row needs exactly this one to begin
    // with.
    m_vplc.StoreStateNoNotify(c.state);

    EXPECT_EQ(m_vplc.Cycle(), 1);
    EXPECT_EQ(m_vplc.GetState(), c.next);
    EXPECT_THAT(Codes(), ElementsAreArray(c.codes));
    const bool zero = m_vplc.RawInput(0) == 0 && m_vplc.RawOutput(1) == 0 && m_vplc.RawAnalogIn(1) == 0 &&
                      m_vplc.RawAnalogOut(0) == 0;
    const bool kept = m_vplc.RawInput(0) == 0x11 && m_vplc.RawOutput(1) == 0x22 && m_vplc.RawAnalogIn(1) == 33 &&
                      m_vplc.RawAnalogOut(0) == 44;
    // The image has to be entirely cleared or entirely kept in the elements sampled; a partly
    // cleared one fails in both branches.
    EXPECT_TRUE(c.zeroed ? zero : kept);
    EXPECT_EQ(!DeviceIo().empty(), c.exchanged && (c.process || c.controller));
}

// Starting goes on to connected once the coupled devices are connected; until then it only posts
// the refresh. Connected exchanges, or clears the image and returns to starting if a coupled
// device is no longer connected. Disconnecting waits until the coupled devices are disconnected or
// not available, then clears the image. Uncoupled sides count as ready in all of this, and the
// four remaining states do nothing.
INSTANTIATE_TEST_SUITE_P(
    States, CycleTest,
    ::testing::Values(
        CycleCase{"StartingWithoutDevices", DS_CONNECTING, false, DS_CONNECTED, false, DS_CONNECTED, DS_CONNECTED,
                  {1, 0}, false, false},
        CycleCase{"StartingWithDevicesConnected", DS_CONNECTING, true, DS_CONNECTED, true, DS_CONNECTED, DS_CONNECTED,
                  {1, 0}, false, false},
        CycleCase{"StartingWhileControllerConnects", DS_CONNECTING, true, DS_CONNECTED, true, DS_CONNECTING,
                  DS_CONNECTING, {0}, false, false},
        CycleCase{"StartingWhileProcessNotAvailable", DS_CONNECTING, true, DS_NOT_AVAILABLE, false, DS_CONNECTED,
                  DS_CONNECTING, {0}, false, false},
        CycleCase{"ConnectedExchanges", DS_CONNECTED, true, DS_CONNECTED, true, DS_CONNECTED, DS_CONNECTED, {0},
                  false, true},
        CycleCase{"ConnectedWithoutDevicesOnlyRefreshes", DS_CONNECTED, false, DS_CONNECTED, false, DS_CONNECTED,
                  DS_CONNECTED, {0}, false, true},
        CycleCase{"ConnectedControllerLost", DS_CONNECTED, true, DS_CONNECTED, true, DS_DISCONNECTED, DS_CONNECTING,
                  {1, 1}, true, false},
        CycleCase{"ConnectedProcessLost", DS_CONNECTED, true, DS_CONNECTING, false, DS_CONNECTED, DS_CONNECTING,
                  {1, 1}, true, false},
        CycleCase{"DisconnectingDevicesReleased", DS_DISCONNECTING, true, DS_DISCONNECTED, true, DS_NOT_AVAILABLE,
                  DS_DISCONNECTED, {1, 0}, true, false},
        CycleCase{"DisconnectingWithoutDevices", DS_DISCONNECTING, false, DS_CONNECTED, false, DS_CONNECTED,
                  DS_DISCONNECTED, {1, 0}, true, false},
        CycleCase{"DisconnectingWhileControllerKeepsClients", DS_DISCONNECTING, true, DS_DISCONNECTED, true,
                  DS_CONNECTED, DS_DISCONNECTING, {}, false, false},
        CycleCase{"NotAvailableDoesNothing", DS_NOT_AVAILABLE, true, DS_CONNECTED, true, DS_CONNECTED,
                  DS_NOT_AVAILABLE, {}, false, false},
        CycleCase{"DisconnectedDoesNothing", DS_DISCONNECTED, true, DS_CONNECTED, true, DS_CONNECTED, DS_DISCONNECTED,
                  {}, false, false},
        CycleCase{"SuspendedDoesNothing", DS_SUSPENDED, true, DS_CONNECTED, true, DS_CONNECTED, DS_SUSPENDED, {},
                  false, false},
        CycleCase{"LockedDoesNothing", DS_LOCKED, true, DS_CONNECTED, true, DS_CONNECTED, DS_LOCKED, {}, false,
                  false}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// Fixes the exact sequence of device calls in one exchange: byte by byte, inputs before outputs,
// then the analog inputs, then the analog outputs. The non-zero window starts show that devices
// are addressed from 0 while the image uses absolute addresses.
TEST_F(VplcTest, ExchangeOrderAndCompareBeforeWritingTheControllersInputs)
{
    m_vplc.Windows(IoTriple{10, 100, 200}, IoTriple{2, 1, 1});
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.Init();
    (void)m_vplc.Cycle(); // Starting -> Connected
    ASSERT_EQ(m_vplc.GetState(), DS_CONNECTED);
    m_duvalink->digital[1][0] = 0x31; // process inputs
    m_duvalink->digital[1][1] = 0x32;
    // Makes byte 0 equal on both sides, so that the comparison finds nothing to write there. Byte
    // 1 is left at its initial value, which differs from 0x32.
    m_plcsim->digital[0][0] = 0x31;   // the controller's inputs: byte 0 already equal
    m_plcsim->digital[1][0] = 0x41;   // the controller's outputs
    m_plcsim->digital[1][1] = 0x42;
    m_duvalink->analog[0][0] = 500;
    m_plcsim->analog[1][0] = static_cast<DWORD>(-7);
    m_log->Clear();
    (void)Notices();

    (void)m_vplc.Cycle();
    // For inputs the controller's byte is read back first: 0x31 equals 0x31, so no write follows,
    // while byte 1 is written as 50 (0x32). Outputs (65 and 66, that is 0x41 and 0x42) and analog
    // values are written without such a comparison.
    EXPECT_THAT(m_log->Calls(),
                ElementsAre("D RD1 0", "S RD0 0", "S RD1 0", "D WD0 0=65",               //
                            "D RD1 1", "S RD0 1", "S WD0 1=50", "S RD1 1", "D WD0 1=66", //
                            "D RA2 0", "S WA2 0=500",                                    //
                            "S RA3 0", "D WA3 0=-7"));
    EXPECT_EQ(Value(IOAREA_INPUT, 10), 0x31u);
    EXPECT_EQ(Value(IOAREA_INPUT, 11), 0x32u);
    EXPECT_EQ(Value(IOAREA_OUTPUT, 10), 0x41u);
    EXPECT_EQ(Value(IOAREA_OUTPUT, 11), 0x42u);
    EXPECT_EQ(Value(IOAREA_ANALOG_IN, 100), 500u);
    EXPECT_EQ(Value(IOAREA_ANALOG_OUT, 200), static_cast<DWORD>(-7));
    // One refresh for the whole cycle, none per value.
    EXPECT_THAT(Codes(), ElementsAre(0));
}

// The image has two elements per group, the devices have one. For the second element the device
// read fails, and the exchange has to store 0 there instead of keeping the old value.
TEST_F(VplcTest, ExchangeBeyondADevicesWindowTransfersZero)
{
    m_vplc.Windows(kZero, IoTriple{2, 2, 2});
    m_vplc.LoadDataFlow(PROCESS_DUVALINK, CONTROLLER_PLCSIM);
    (void)m_vplc.Init();
    (void)m_vplc.Cycle();
    ASSERT_EQ(m_vplc.GetState(), DS_CONNECTED);
    // Narrowed only after the controller is connected, so the cycle below runs the exchange and
    // not the start.
    m_duvalink->Window(1, 1, 1); // one element of each group only
    m_plcsim->Window(1, 1, 1);
    m_duvalink->digital[1][0] = 0x10;
    m_plcsim->digital[1][0] = 0x20;
    m_duvalink->analog[0][0] = 30;
    m_plcsim->analog[1][0] = 40;
    m_vplc.PutRaw(1, 0x99, 0x98, 97, 96); // what stood there before
    (void)m_vplc.Cycle();
    EXPECT_EQ(Value(IOAREA_INPUT, 0), 0x10u);
    EXPECT_EQ(Value(IOAREA_OUTPUT, 0), 0x20u);
    EXPECT_EQ(Value(IOAREA_ANALOG_IN, 0), 30u);
    EXPECT_EQ(Value(IOAREA_ANALOG_OUT, 0), 40u);
    EXPECT_EQ(Value(IOAREA_INPUT, 1), 0u);
    EXPECT_EQ(Value(IOAREA_OUTPUT, 1), 0u);
    EXPECT_EQ(Value(IOAREA_ANALOG_IN, 1), 0u);
    EXPECT_EQ(Value(IOAREA_ANALOG_OUT, 1), 0u);
}

// Only the elements inside the windows are cleared; what lies behind them in the arrays stays. The
// raw index counts from the window's start, so a start of 3 or 5 does not shift the cleared part.
TEST_F(VplcTest, ZeroingClearsExactlyTheConfiguredWindows)
{
    m_vplc.Windows(IoTriple{3, 5, 0}, IoTriple{2, 2, 64});
    for (int i = 0; i < 64; ++i)
        m_vplc.PutRaw(i, 1, 2, 3, 4);
    m_vplc.StoreStateNoNotify(DS_DISCONNECTING);
    (void)m_vplc.Cycle();
    ASSERT_EQ(m_vplc.GetState(), DS_DISCONNECTED);
    for (int i = 0; i < 64; ++i) {
        // Covers the analog inputs as well, since their count is also 2. The analog output window
        // has 64 elements, so all of those must be 0.
        const bool digital = i < 2;
        EXPECT_EQ(m_vplc.RawInput(i), digital ? 0 : 1) << i;
        EXPECT_EQ(m_vplc.RawOutput(i), digital ? 0 : 2) << i;
        EXPECT_EQ(m_vplc.RawAnalogIn(i), digital ? 0u : 3u) << i;
        EXPECT_EQ(m_vplc.RawAnalogOut(i), 0u) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Version mode, on the server manager's Virtual Controller

class ActModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DrainQueue();
        CreateServerManager();
        m_manager = GetServerManager();
        ASSERT_NE(m_manager, nullptr);
        // Points into the manager and is valid only until DestroyServerManager, so TearDown has to
        // detach the window before that call.
        m_vplc = &m_manager->m_virtualPLC;
    }
    void TearDown() override
    {
        m_vplc->SetNotifyWindow(nullptr);
        DestroyServerManager();
        DrainQueue();
    }

    // Turns the recorded boxes back into string identifiers by comparing their texts, and checks
    // the exclamation icon on the way. The records are cleared at the end, so each call reports
    // only the boxes since the last one.
    std::vector<UINT> Boxes()
    {
        std::vector<UINT> ids;
        const std::pair<UINT, const char*> known[] = {{IDS_MODE4_REFUSED, ""},
                                                      {IDS_MODE5_REFUSED, ""},
                                                      {IDS_MODE4_SET, ""},
                                                      {IDS_MODE5_SET, ""}};
        for (const MessageBoxRecord& box : m_boxes.Records()) {
            UINT id = 0;
            for (const auto& k : known) {
                if (box.text == LoadStringText(k.first))
                    id = k.first;
            }
            // 0 is left when a text matches none of the four known strings, so an unexpected box
            // fails here with its text shown.
            EXPECT_NE(id, 0u) << box.text;
            EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONEXCLAMATION);
            ids.push_back(id);
        }
        m_boxes.Clear();
        return ids;
    }
    LONG DigitalStart()
    {
        IoTriple starts, counts;
        m_vplc->GetRanges(starts, counts);
        return starts[IOGROUP_DIGITAL];
    }
    // The lower limit the digital start may be set to. The mode moves it together with the start:
    // 1 in mode 1, 0 in mode 0.
    LONG LowestDigital()
    {
        IoTriple lowest, highest;
        m_vplc->GetLimits(lowest, highest);
        return lowest[IOGROUP_DIGITAL];
    }
    // Counts the notices about moved windows and removes them, so a second call counts from there.
    // Other messages stay in the queue. Both parameters are expected to be 0: the message carries
    // no data, only the news.
    int RangesChanged(HWND wnd)
    {
        int n = 0;
        MSG m;
        while (PeekMessage(&m, wnd, WM_RANGES_CHANGED, WM_RANGES_CHANGED, PM_REMOVE)) {
            EXPECT_EQ(m.wParam, 0u);
            EXPECT_EQ(m.lParam, 0);
            ++n;
        }
        return n;
    }

    CMessageBoxRecorder m_boxes;
    CServerManager* m_manager = nullptr;
    CVirtualPLCServer* m_vplc = nullptr;
};

TEST_F(ActModeTest, TextsOfTheMessages)
{
    EXPECT_EQ(LoadStringText(IDS_MODE4_SET),
              "Bexor is switched to the mode of version 4. Therefore, the start byte of the Virtual Controller is "
              "set to 1!\n\nNow you can connect Perilux version 4 to Bexor.");
    EXPECT_EQ(LoadStringText(IDS_MODE5_SET),
              "Bexor is switched to the mode of version 5. \n\nTherefore, the start byte of the Virtual Controller "
              "is set to 0!");
    // Just the first 40 characters are compared, enough to tell this text from the other three.
    EXPECT_EQ(LoadStringText(IDS_MODE4_REFUSED).substr(0, 40), "An OPC client tries to establish a conne");
    EXPECT_NE(LoadStringText(IDS_MODE5_REFUSED).find("mode of version 4 is already running! \n\n"), std::string::npos);
    EXPECT_EQ(LoadStringText(IDS_STATE_STARTING), "Starting...");
}

// With no client counted the mode is accepted at once. Mode 1 allows no start below 1, so the
// constructed start of 0 is moved up and the user is told.
TEST_F(ActModeTest, StartUpWithMode4AndStartByte0MovesTheStartWithAMessage)
{
    EXPECT_EQ(m_vplc->SetActMode(1), 1);
    EXPECT_EQ(m_vplc->GetActMode(), 1);
    EXPECT_EQ(DigitalStart(), 1);
    EXPECT_EQ(LowestDigital(), 1);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE4_SET));
}

// The start already suits the mode, so there is nothing to announce; the lower limit is still
// raised to 1.
TEST_F(ActModeTest, StartUpWithMode4AndStartByte1IsSilent)
{
    m_vplc->StoreWindows(IoTriple{1, 0, 0}, IoTriple{16, 16, 16});
    EXPECT_EQ(m_vplc->SetActMode(1), 1);
    EXPECT_EQ(m_vplc->GetActMode(), 1);
    EXPECT_EQ(LowestDigital(), 1);
    EXPECT_THAT(Boxes(), IsEmpty());
}

// The mode is 0 from the start, so setting 0 is no switch: a start of 7 is kept, whereas a real
// switch from 1 to 0 would set it to 0.
TEST_F(ActModeTest, StartUpWithMode0ChangesNothingWhateverTheStart)
{
    m_vplc->StoreWindows(IoTriple{7, 0, 0}, IoTriple{16, 16, 16});
    EXPECT_EQ(m_vplc->SetActMode(0), 1);
    EXPECT_EQ(DigitalStart(), 7);
    EXPECT_THAT(Boxes(), IsEmpty());
}

// Follows a mode 1 client and then a mode 0 client through the manager. All clients of the first
// kind have to be gone before the second kind arrives, otherwise the controller would be locked
// instead of switched.
TEST_F(ActModeTest, ClientsSwitchTheModeAndTheStartEachTimeWithItsMessage)
{
    device_test::CNotifyWindow page;
    m_vplc->SetNotifyWindow(page.hwnd);
    m_vplc->StoreWindows(IoTriple{5, 0, 0}, IoTriple{16, 16, 16});
    // The page has its notice before the box opens.
    int postedBeforeBox = 0;
    // Runs at the moment a box would open. The message is only looked at and left in the queue, so
    // that RangesChanged can still count it later.
    m_boxes.SetAnswerFunction([&](const MessageBoxRecord&) {
        MSG m;
        if (PeekMessage(&m, page.hwnd, WM_RANGES_CHANGED, WM_RANGES_CHANGED, PM_NOREMOVE))
            ++postedBeforeBox;
        return IDOK;
    });

    (void)m_manager->ChangeServerCounter(TRUE, 1);
    EXPECT_EQ(m_vplc->GetActMode(), 1);
    EXPECT_EQ(DigitalStart(), 1);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE4_SET));
    EXPECT_EQ(RangesChanged(page.hwnd), 1);

    (void)m_manager->ChangeServerCounter(TRUE, 1); // a second client of the same instance
    EXPECT_THAT(Boxes(), IsEmpty());
    (void)m_manager->ChangeServerCounter(FALSE, 1);
    (void)m_manager->ChangeServerCounter(FALSE, 1);

    (void)m_manager->ChangeServerCounter(TRUE, 0);
    EXPECT_EQ(m_vplc->GetActMode(), 0);
    // The start is set to the value belonging to the mode; the 5 from before the first switch is
    // not remembered.
    EXPECT_EQ(DigitalStart(), 0); // not back to 5
    EXPECT_EQ(LowestDigital(), 0);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE5_SET));
    EXPECT_EQ(RangesChanged(page.hwnd), 1);
    // Once for each of the two switches: both times the page could already show the new start
    // while the box was open.
    EXPECT_EQ(postedBeforeBox, 2);
    EXPECT_NE(m_vplc->GetState(), DS_LOCKED);
}

TEST_F(ActModeTest, WithoutNotifyWindowTheStartMovesSilentlyForThePage)
{
    EXPECT_EQ(m_vplc->SetActMode(1), 1);
    EXPECT_EQ(DigitalStart(), 1);
    // A null window looks at all messages of the thread, so this also rules out a notice posted to
    // no window or to a wrong one.
    EXPECT_EQ(RangesChanged(nullptr), 0);
}

// While a mode 0 client is counted, a switch to mode 1 is refused: SetActMode answers 0, the
// controller is locked, and mode and start stay as they were. As the mode remains 0, the next
// client of the other kind is treated as a new attempt and brings the same box again.
TEST_F(ActModeTest, Version4ClientWhileVersion5ClientsLocks)
{
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    EXPECT_THAT(Boxes(), IsEmpty());
    EXPECT_EQ(m_vplc->SetActMode(1), 0); // what ChangeServerCounter runs for a version-4 client
    EXPECT_EQ(m_vplc->GetState(), DS_LOCKED);
    EXPECT_EQ(m_vplc->GetActMode(), 0);
    EXPECT_EQ(DigitalStart(), 0);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE4_REFUSED));
    // The next version-4 client finds the mode still 0 and hears the same again.
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE4_REFUSED));
    Variant value("kept");
    // The lock reaches the items too: a name that is otherwise valid is refused.
    EXPECT_EQ(m_vplc->ReadItem("", "EB1", &value), OPCQ_CONFIG_ERROR);
}

// The mirror image of the case above: mode 1 is in use and a mode 0 client is refused. Mode and
// start stay at 1, and the text is the one for this direction.
TEST_F(ActModeTest, Version5ClientWhileVersion4ClientsLocksWithItsOwnMessage)
{
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    (void)Boxes();
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    EXPECT_EQ(m_vplc->GetState(), DS_LOCKED);
    EXPECT_EQ(m_vplc->GetActMode(), 1);
    EXPECT_EQ(DigitalStart(), 1);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE5_REFUSED));
}

// Once all clients have left, the mode may be switched again, with its usual message. The lock is
// not lifted by this; the last check pins down that a mode switch must not be taken for an
// unlocking.
TEST_F(ActModeTest, AfterTheLockALaterClientStillSwitchesTheModeButTheStateStaysLocked)
{
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    (void)m_manager->ChangeServerCounter(TRUE, 1); // locks
    (void)m_manager->ChangeServerCounter(FALSE, 0);
    (void)m_manager->ChangeServerCounter(FALSE, 1);
    (void)Boxes();
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    EXPECT_EQ(m_vplc->GetActMode(), 1);
    EXPECT_EQ(DigitalStart(), 1);
    EXPECT_THAT(Boxes(), ElementsAre(IDS_MODE4_SET));
    EXPECT_EQ(m_vplc->GetState(), DS_LOCKED);
}

// Only 0 and 1 have a meaning for the window. Another number is accepted and reported back by
// GetActMode, without moving the start or opening a box.
TEST_F(ActModeTest, AnyOtherModeIsStoredAndChangesNothingElse)
{
    EXPECT_EQ(m_vplc->SetActMode(7), 1);
    EXPECT_EQ(m_vplc->GetActMode(), 7);
    EXPECT_EQ(DigitalStart(), 0);
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(ActModeTest, MessageBringsTheMainWindowToTheFront)
{
    // A real top-level window of the window framework, minimised.
    CWnd main;
    ASSERT_TRUE(main.Create(nullptr, "main", WS_VISIBLE, CRect(0, 0, 200, 100), nullptr, 0));
    // Minimised beforehand, so that the box can show whether the window was restored for it.
    main.ShowWindow(SW_MINIMIZE);
    m_manager->SetMainWindow(main.m_hWnd);
    std::vector<std::string> steps;
    // Looks at the window while the box would be open, the only moment at which it is expected to
    // be top-most.
    m_boxes.SetAnswerFunction([&](const MessageBoxRecord&) {
        const bool topmost = main.GetWidget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        steps.push_back(std::string(main.IsIconic() ? "minimised" : "restored") + (topmost ? ", top-most" : ""));
        return IDOK;
    });
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    // The manager must let go of the handle before the window is destroyed at the end of the test.
    m_manager->SetMainWindow(nullptr);
    EXPECT_THAT(steps, ElementsAre("restored, top-most"));
    // Being top-most lasts only as long as the box; being restored remains, as the next check
    // shows.
    EXPECT_FALSE(main.GetWidget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(main.IsIconic());
    main.DestroyWindow();
}

}  // namespace
