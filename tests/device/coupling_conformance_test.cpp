// Every coupled back-end answers the coupling contract (see coupling_conformance.h). The rows
// at the bottom name the back-ends; a back-end joins with a harness and one row.
#include "coupling_conformance.h"

#include "codesys/codesys_handler.h"
#include "codesys/codesys_server.h"
#include "codesys/runtime_process.h"
#include "duvalink/duvalink_test_util.h"
#include "plcsim/adv_test_util.h"
#include "plcsim/plcsim_memory.h"
#include "plcsim/plcsim_server.h"
#include "win/msgqueue.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace coupling_test {

// Runs one set of tests against four back-ends, each wrapped in a harness that builds it, prepares
// it and cycles it into a wanted state. The fixture makes a new harness for a test, starts it and
// then reads its windows, which later turn element indexes into absolute addresses. Tests set or
// inspect the image directly through SetValue and GetValue and use the coupling operations for the
// other side, so the two views check each other. The table at the end says which image area each
// operation should reach, and the tests take their expectations from it.
bool CCouplingHarness::CycleUntil(DeviceState wanted)
{
    // The state is tested before each cycle, so a device already in the wanted state is not cycled
    // at all; the check after the loop catches a state reached by the 200th cycle.
    for (int i = 0; i < 200 && Server().GetState() != wanted; ++i)
        (void)Server().Cycle();
    return Server().GetState() == wanted;
}

namespace {

// Put in place before a read to show afterwards whether the value was touched. A test pattern must
// not equal the marker: with 20 digital elements the largest read pattern is 0x21 + 19 + 48 =
// 0x64, below 0xA5.
constexpr BYTE UNFILLED_BYTE = 0xA5;
constexpr DWORD UNFILLED_ANALOG = 0xDEADBEEF;

// The group whose window limits an image area.
IoGroup GroupOf(int imageArea) { return GroupOfArea(static_cast<IoArea>(imageArea)); }

// Everything a back-end holds in its image, to show that a write changed nothing.
std::vector<DWORD> Snapshot(CDeviceServer& server, int analogUnit)
{
    std::vector<DWORD> all;
    IoTriple starts;
    IoTriple counts;
    server.GetRanges(starts, counts);
    for (int area = IOAREA_INPUT; area <= IOAREA_ANALOG_OUT; ++area) {
        const IoGroup g = GroupOf(area);
        const int unit = g == IOGROUP_DIGITAL ? 1 : analogUnit;
        for (LONG i = 0; i < counts[g]; ++i) {
            DWORD v = 0;
            (void)server.GetValue(static_cast<IoArea>(area), starts[g] + i * unit, &v);
            all.push_back(v);
        }
    }
    return all;
}

class CouplingConformance : public ::testing::TestWithParam<CouplingRow>
{
protected:
    void SetUp() override
    {
        m_harness = GetParam().make();
        m_harness->Start();
        // Read after Start, because some harnesses set their ranges there; earlier values would
        // give wrong addresses.
        Server().GetRanges(m_starts, m_counts);
    }

    CDeviceServer& Server() { return m_harness->Server(); }

    void Connect()
    {
        EXPECT_EQ(Server().AddClient("TEST", 1), 1);
        ASSERT_TRUE(m_harness->CycleUntil(DS_CONNECTED));
    }

    // Absolute address of element i of the window behind an image area.
    LONG Address(int imageArea, LONG i)
    {
        const IoGroup g = GroupOf(imageArea);
        // Digital elements lie one address apart, analog ones analogUnit apart: with start 760 and
        // unit 2, elements 0, 1 and 2 are at 760, 762 and 764.
        const LONG unit = g == IOGROUP_DIGITAL ? 1 : GetParam().analogUnit;
        return m_starts[g] + i * unit;
    }
    LONG Count(int imageArea) { return m_counts[GroupOf(imageArea)]; }

    OpcQuality Read(bool digital, int area, LONG index, DWORD& value)
    {
        if (digital) {
            BYTE b = UNFILLED_BYTE;
            const OpcQuality q = Server().ReadDigital(static_cast<IoArea>(area), index, &b);
            // An untouched byte is reported as UNFILLED_ANALOG, so the tests compare one marker
            // for both kinds.
            value = b == UNFILLED_BYTE ? UNFILLED_ANALOG : b;
            return q;
        }
        value = UNFILLED_ANALOG;
        return Server().ReadAnalog(static_cast<IoArea>(area), index, &value);
    }
    void Write(bool digital, int area, LONG index, DWORD value)
    {
        if (digital)
            Server().WriteDigital(static_cast<IoArea>(area), index, static_cast<BYTE>(value));
        else
            Server().WriteAnalog(static_cast<IoArea>(area), index, value);
    }

    std::unique_ptr<CCouplingHarness> m_harness;
    IoTriple m_starts;
    IoTriple m_counts;
};

// Both kinds of coupling operation, for the loops below.
struct Kind
{
    bool digital;
    const int* read;
    const int* write;
};

std::array<Kind, 2> Kinds(const CouplingRow& row)
{
    return {Kind{true, row.digitalRead, row.digitalWrite}, Kind{false, row.analogRead, row.analogWrite}};
}

TEST_P(CouplingConformance, ClientsAreCountedAndConnectAndDisconnectTheDevice)
{
    EXPECT_EQ(Server().GetState(), DS_DISCONNECTED);
    EXPECT_EQ(Server().AddClient("TEST", 1), 1);
    // The returned value is not a count: clients 1 and 2 together give 3, after 2 has left it is
    // 1, and 0 means that nobody is left.
    EXPECT_EQ(Server().AddClient("TEST", 2), 3);
    EXPECT_TRUE(m_harness->CycleUntil(DS_CONNECTED));
    EXPECT_EQ(Server().RemoveClient("TEST", 2), 1);
    EXPECT_TRUE(m_harness->CycleUntil(DS_CONNECTED)) << "a remaining client keeps it connected";
    EXPECT_EQ(Server().RemoveClient("TEST", 1), 0);
    EXPECT_TRUE(m_harness->CycleUntil(DS_DISCONNECTED));
    EXPECT_EQ(Server().GetClientCount(), 0);
}

TEST_P(CouplingConformance, ReadsFillElementIOfTheWindowCountedFromTheStart)
{
    Connect();
    for (const Kind& kind : Kinds(GetParam())) {
        for (int area = 0; area < 4; ++area) {
            const int image = kind.read[area];
            if (image == NO_AREA)
                continue;
            for (LONG i : {LONG{0}, Count(image) / 2, Count(image) - 1}) {
                // Several area numbers can lead to the same image area. The 16 * area part keeps a
                // value left there by an earlier area from passing: at index 6, area 0 expects
                // 0x27 and area 1 expects 0x37.
                const DWORD pattern = static_cast<DWORD>(0x21 + i + 16 * area);
                ASSERT_EQ(Server().SetValue(static_cast<IoArea>(image), Address(image, i), pattern), OPCQ_GOOD);
                DWORD value = 0;
                EXPECT_EQ(Read(kind.digital, area, i, value), OPCQ_GOOD)
                    << (kind.digital ? "digital" : "analog") << " area " << area << " index " << i;
                EXPECT_EQ(value, pattern) << (kind.digital ? "digital" : "analog") << " area " << area << " index " << i;
            }
        }
    }
}

TEST_P(CouplingConformance, ReadsOutsideTheWindowAnswer04WithoutFilling)
{
    Connect();
    for (const Kind& kind : Kinds(GetParam())) {
        for (int area = 0; area < 4; ++area) {
            const int image = kind.read[area];
            if (image == NO_AREA)
                continue;
            // Just past the end, just before the start, and both ends of the LONG range. The
            // extremes catch a check that adds the start address first: 0x7FFFFFFF + 10 no longer
            // fits in 32 bits. The lowest value is written as a difference because 0x80000000 is
            // not a signed 32-bit literal.
            for (LONG i : {Count(image), Count(image) + 1, LONG{-1}, LONG{0x7FFFFFFF}, LONG{-0x7FFFFFFF - 1}}) {
                DWORD value = 0;
                EXPECT_EQ(Read(kind.digital, area, i, value), OPCQ_CONFIG_ERROR)
                    << (kind.digital ? "digital" : "analog") << " area " << area << " index " << i;
                EXPECT_EQ(value, UNFILLED_ANALOG) << (kind.digital ? "digital" : "analog") << " area " << area;
            }
        }
    }
}

TEST_P(CouplingConformance, ReadsWhileNotConnectedAnswer08WithoutFilling)
{
    // Before the first client, and again after the last one has gone.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            Connect();
            EXPECT_EQ(Server().RemoveClient("TEST", 1), 0);
            ASSERT_TRUE(m_harness->CycleUntil(DS_DISCONNECTED));
        }
        for (const Kind& kind : Kinds(GetParam())) {
            for (int area = 0; area < 4; ++area) {
                if (kind.read[area] == NO_AREA)
                    continue;
                DWORD value = 0;
                EXPECT_EQ(Read(kind.digital, area, 0, value), OPCQ_NOT_CONNECTED)
                    << "round " << round << (kind.digital ? " digital" : " analog") << " area " << area;
                EXPECT_EQ(value, UNFILLED_ANALOG);
            }
        }
    }
}

TEST_P(CouplingConformance, WritesStoreElementIOfTheWindowCountedFromTheStart)
{
    Connect();
    for (const Kind& kind : Kinds(GetParam())) {
        for (int area = 0; area < 4; ++area) {
            const int image = kind.write[area];
            if (image == NO_AREA)
                continue;
            for (LONG i : {LONG{0}, Count(image) - 1}) {
                const DWORD pattern = static_cast<DWORD>(0x31 + i + 16 * area);
                Write(kind.digital, area, i, pattern);
                // Starts at 0, which no pattern equals (the smallest is 0x31), so a write that was
                // dropped cannot pass.
                DWORD stored = 0;
                (void)Server().GetValue(static_cast<IoArea>(image), Address(image, i), &stored);
                EXPECT_EQ(stored, pattern) << (kind.digital ? "digital" : "analog") << " area " << area << " index " << i;
            }
        }
    }
}

TEST_P(CouplingConformance, WritesOutsideTheWindowOrToNoAreaChangeNothing)
{
    Connect();
    for (const Kind& kind : Kinds(GetParam())) {
        for (int area = 0; area < 4; ++area) {
            const int image = kind.write[area];
            std::vector<LONG> indexes{LONG{-1}, LONG{0x7FFFFFFF}, LONG{-0x7FFFFFFF - 1}};
            // NO_AREA is not an image area, so Count cannot be asked about it. Index 0 is tried
            // instead: it would be valid in any window that is not empty, so the image has to stay
            // unchanged because of the area alone.
            if (image == NO_AREA)
                indexes.push_back(0);
            else
                indexes.push_back(Count(image));
            for (LONG i : indexes) {
                // Taken anew for each index and over all four image areas, so a value stored in
                // the wrong area shows as well. The harness is not cycled between the two
                // snapshots.
                const std::vector<DWORD> before = Snapshot(Server(), GetParam().analogUnit);
                Write(kind.digital, area, i, 0x42);
                EXPECT_EQ(Snapshot(Server(), GetParam().analogUnit), before)
                    << (kind.digital ? "digital" : "analog") << " area " << area << " index " << i;
            }
        }
    }
}

TEST_P(CouplingConformance, WritesWhileNotConnectedChangeNothing)
{
    for (const Kind& kind : Kinds(GetParam())) {
        for (int area = 0; area < 4; ++area) {
            // No client has been added, so even index 0, which a connected device would accept,
            // must be dropped. Area numbers without an image area are tried too.
            const std::vector<DWORD> before = Snapshot(Server(), GetParam().analogUnit);
            Write(kind.digital, area, 0, 0x42);
            EXPECT_EQ(Snapshot(Server(), GetParam().analogUnit), before) << (kind.digital ? "digital" : "analog") << " area " << area;
        }
    }
}

// ---- the back-ends -------------------------------------------------------------------------

// The smallest back-end: its image is its device.
class CDataOnlyHarness : public CCouplingHarness
{
public:
    CDeviceServer& Server() override { return m_server; }
    void Start() override
    {
        // A window away from 0, so that counting from the start shows.
        m_server.SetRanges(IoTriple{10, 3, 5}, IoTriple{20, 12, 7});
        (void)m_server.Init();
    }

private:
    CDataOnlyServer m_server;
};

// The Duvalink back-end with four simulated boxes, loop-back off so that the inputs stay put.
class CDuvalinkHarness : public CCouplingHarness
{
public:
    ~CDuvalinkHarness() override
    {
        // Takes back what Start put in place outside the harness, which the next test would
        // otherwise find.
        duvalink_test::RegisterControlFile("");
        duvalink_test::RemoveSimSettings();
    }
    CDeviceServer& Server() override { return m_server; }
    void Start() override
    {
        duvalink_test::RegisterControlFile(VERSION_21);
        duvalink_test::WriteSimSettings({{3, 3}, {3, 3}, {4, 2}, {5, 3}}, false);
        (void)m_server.Init();
    }
    bool CycleUntil(DeviceState wanted) override
    {
        return m_server.CycleUntil(wanted, 200);
    }

private:
    duvalink_test::CTestDuvalinkServer m_server;
};

// The S7-PLCSIM back-end in the PLCSIM Advanced mode, with a simulator's memory held here.
class CPLCSIMHarness : public CCouplingHarness
{
public:
    ~CPLCSIMHarness() override
    {
        (void)m_server.Exit();
        // The server exits first, while the runtime path it was started with is still set.
        plcsim_test::SetRuntimePath(nullptr);
    }
    CDeviceServer& Server() override { return m_server; }
    void Start() override
    {
        plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
        std::string error;
        m_sim = plcsim::Memory::Create("Coupling", 1024, &error);
        ASSERT_TRUE(m_sim) << error;
        m_server.SetAdvancedFlag(1);
        // Windows away from 0; analog addresses are byte addresses of words.
        m_server.SetRanges(IoTriple{10, 760, 780}, IoTriple{20, 12, 7});
        (void)m_server.Init();
    }

private:
    // Declared before the server and therefore destroyed after it, so the simulator's memory
    // outlives its user.
    std::unique_ptr<plcsim::Memory> m_sim;
    CPLCSIMServer m_server;
};

// The CoDeSys back-end on a simulated V3 runtime (every address of the windows has its
// variable). The suite runs in a network namespace of its own, so the fixed port is free.
class CCoDeSysHarness : public CCouplingHarness, private CMessageTarget
{
public:
    CCoDeSysHarness() : m_page(RegisterWindowHandle(this)) {}
    ~CCoDeSysHarness() override
    {
        (void)m_server.Exit();
        // The order matters: the server exits, then loses the window, and only then is the handle
        // unregistered, so the server does not hold a handle that is gone.
        m_server.SetNotifyWindow(nullptr);
        UnregisterWindowHandle(m_page);
    }
    CDeviceServer& Server() override { return m_server; }
    void Start() override
    {
        ASSERT_TRUE(m_runtime.Start({"--v3"}));
        m_server.SetVersionFlag(1);
        m_server.SetRanges(IoTriple{10, 3, 5}, IoTriple{20, 12, 7});
        // Set before Init, because CycleUntil waits for a notification to arrive at this window.
        m_server.SetNotifyWindow(m_page);
        (void)m_server.Init();
    }
    // The library connects on its own threads: waits by the clock. Connected also means the
    // runtime's first values of the new list have arrived, so they cannot overwrite a test's.
    bool CycleUntil(DeviceState wanted) override
    {
        return WaitUntil([&] {
            (void)m_server.Cycle();
            if (m_server.GetState() != wanted)
                return false;
            if (wanted != DS_CONNECTED)
                return true;
            MSG m;
            // Drains the queued device notifications and looks for the last analog output: start 5
            // and 7 elements give address 5 + 7 - 1 = 11. Its arrival stands for the whole first
            // list, so this sum must follow the ranges set in Start.
            while (PeekMessage(&m, m_page, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE))
                if (m.wParam == NOTIFY_ANALOG_OUT && NotifyAddress(m.lParam) == 5 + 7 - 1)
                    m_firstValues = true;
            // Stays true once set. A second wait for DS_CONNECTED without a reconnect, as after
            // one of two clients has left, need not see first values again.
            return m_firstValues;
        });
    }

private:
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }

    CRuntimeProcess m_runtime;
    HWND m_page;
    bool m_firstValues = false;
    CCoDeSysServer m_server;
};

constexpr int I = IOAREA_INPUT;
constexpr int O = IOAREA_OUTPUT;
constexpr int AI = IOAREA_ANALOG_IN;
constexpr int AO = IOAREA_ANALOG_OUT;
constexpr int NO = NO_AREA;

}  // namespace

// In each row the four lists are digital reads, analog reads, digital writes and analog writes,
// each indexed by area number. DataOnly's {AO, AO, AI, AO} thus sends an analog read of area 2 to
// the analog inputs and the others to the analog outputs. The closing 2 of PLCSIM is analogUnit;
// the other rows keep 1. The last lambda makes the row name part of the test name, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Backends, CouplingConformance,
    ::testing::Values(
        CouplingRow{"DataOnly", [] { return std::make_unique<CDataOnlyHarness>(); },
                    {I, O, NO, NO}, {AO, AO, AI, AO}, {I, O, NO, NO}, {AO, AO, AI, AO}},
        // Seen from a controller wired to the box: area 0 the box's outputs, area 1 its inputs.
        CouplingRow{"Duvalink", [] { return std::make_unique<CDuvalinkHarness>(); },
                    {O, I, NO, NO}, {AI, AI, AI, AI}, {O, NO, NO, NO}, {AO, AO, AO, AO}},
        // The controller's own areas; only its inputs can be written.
        CouplingRow{"PLCSIM", [] { return std::make_unique<CPLCSIMHarness>(); },
                    {I, O, NO, NO}, {NO, NO, AI, AO}, {I, NO, NO, NO}, {NO, NO, AI, NO}, 2},
        // The controller's inputs are written, its outputs read.
        CouplingRow{"CoDeSys", [] { return std::make_unique<CCoDeSysHarness>(); },
                    {I, O, O, O}, {AO, AO, AI, AO}, {I, NO, NO, NO}, {NO, NO, AI, NO}}),
    [](const ::testing::TestParamInfo<CouplingRow>& info) { return std::string(info.param.name); });

}  // namespace coupling_test
