// CDeviceServer: client counting, address translation, image access, state rules and the
// notifications; the data-only back-end; the constructor values of the back-end shells and
// the fitting of windows that do not fit the image.
#include "device_test_util.h"

#include "codesys/codesys_server.h"
#include "duvalink/duvalink_server.h"
#include "plcsim/plcsim_server.h"
#include "virtualplc/virtualplc_server.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using namespace device_test;

namespace {

// ---- client counting ------------------------------------------------------------------------

enum class Op { Add, Remove };

// One call on a server that already counts before clients. result is checked twice, as the return
// value and as the count afterwards, and connects and disconnects cover the tested call alone.
struct ClientCase
{
    const char* name;
    LONG before; // clients counted before the call
    Op op;
    LONG n;
    LONG result;
    int connects;
    int disconnects;
};

class ClientCounting : public ::testing::TestWithParam<ClientCase>
{
};

TEST_P(ClientCounting, CountsAndConnectsOnTheTransitions)
{
    const ClientCase& c = GetParam();
    CCountingServer server;
    // A row with before at 0 makes no setup call at all, so it tests a server that has never had a
    // client.
    if (c.before > 0)
        server.AddClient("setup", c.before);
    // The setup call takes the count from 0 to before and so connects once itself. Without this
    // reset, SecondClientOnlyCounts would see 1 connect instead of 0.
    server.connects = 0;
    server.disconnects = 0;

    const LONG result = c.op == Op::Add ? server.AddClient("item", c.n) : server.RemoveClient("", c.n);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(server.GetClientCount(), c.result);
    EXPECT_EQ(server.connects.load(), c.connects);
    EXPECT_EQ(server.disconnects.load(), c.disconnects);
}

// The edge rows fix what happens around zero. Removing 3 of 2 stops at 0 rather than -1 and
// disconnects once. Removing 1 at zero still calls Disconnect, while adding or removing 0 at zero
// calls neither side, so the transition depends on n as well as on the count.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientCounting,
    ::testing::Values(ClientCase{"FirstClientConnects", 0, Op::Add, 1, 1, 1, 0},
                      ClientCase{"SecondClientOnlyCounts", 1, Op::Add, 1, 2, 0, 0},
                      ClientCase{"AddOfNothingAtZeroDoesNotConnect", 0, Op::Add, 0, 0, 0, 0},
                      ClientCase{"LastClientDisconnects", 1, Op::Remove, 1, 0, 0, 1},
                      ClientCase{"RemoveAtZeroStillDisconnects", 0, Op::Remove, 1, 0, 0, 1},
                      ClientCase{"RemoveOfMoreThanCountedStopsAtZero", 2, Op::Remove, 3, 0, 0, 1},
                      ClientCase{"RemoveOfNothingAtZeroDoesNotDisconnect", 0, Op::Remove, 0, 0, 0, 0},
                      ClientCase{"RemoveWithClientsLeftOnlyCounts", 3, Op::Remove, 1, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A Connect that counts a client of its own (as a back-end that couples itself does): the
// count is read after Connect, so both clients are counted.
class CSelfCountingServer : public CCountingServer
{
public:
    LONG Connect() override
    {
        // The base call has to come first: it counts a fault when GetClientCount is not 0, which
        // the client added on the next line would cause.
        CCountingServer::Connect();
        m_clients.fetch_add(1);
        return 1;
    }
};

TEST(ClientCountingExtra, CountReadAfterConnectIncludesWhatConnectAdded)
{
    CSelfCountingServer server;
    // The count goes from 0 to 1 inside Connect and to 2 with the caller's own client. A count
    // remembered from before Connect would give 1 and lose a client.
    EXPECT_EQ(server.AddClient("item", 1), 2);
    EXPECT_EQ(server.connects.load(), 1);
}

// ---- address translation and the image ------------------------------------------------------

struct TranslateCase
{
    const char* name;
    IoArea area;
    LONG address;
    OpcQuality quality;
    LONG translated; // the address afterwards (unchanged on refusal)
};

class Translate : public ::testing::TestWithParam<TranslateCase>
{
};

// Windows of the counting server: digital 10..17, analog inputs 100..103, outputs 200..201.
TEST_P(Translate, MapsAddressesInsideTheAreasWindow)
{
    const TranslateCase& c = GetParam();
    CCountingServer server;
    // TranslateAddress rewrites its argument in place, so it gets a copy and the row keeps the
    // original address.
    LONG address = c.address;
    EXPECT_EQ(server.TranslateAddress(c.area, address), c.quality);
    EXPECT_EQ(address, c.translated);
}

// A good address becomes an index counted from the window's start, so 17 gives 17 - 10 = 7 and 103
// gives 103 - 100 = 3. The first refused address is start plus count, here 10 + 8 = 18 and 100 + 4
// = 104. The rows with -1 and INT_MAX cover the extremes, where the address must also come back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, Translate,
    ::testing::Values(TranslateCase{"FirstOfWindow", IOAREA_INPUT, 10, OPCQ_GOOD, 0},
                      TranslateCase{"LastOfWindow", IOAREA_INPUT, 17, OPCQ_GOOD, 7},
                      TranslateCase{"BelowWindow", IOAREA_INPUT, 9, OPCQ_CONFIG_ERROR, 9},
                      TranslateCase{"PastWindow", IOAREA_INPUT, 18, OPCQ_CONFIG_ERROR, 18},
                      TranslateCase{"OutputsShareTheDigitalWindow", IOAREA_OUTPUT, 17, OPCQ_GOOD, 7},
                      TranslateCase{"AnalogInputWindow", IOAREA_ANALOG_IN, 103, OPCQ_GOOD, 3},
                      TranslateCase{"AnalogInputPast", IOAREA_ANALOG_IN, 104, OPCQ_CONFIG_ERROR, 104},
                      TranslateCase{"AnalogOutputWindow", IOAREA_ANALOG_OUT, 201, OPCQ_GOOD, 1},
                      TranslateCase{"AnalogOutputNotInputWindow", IOAREA_ANALOG_OUT, 100, OPCQ_CONFIG_ERROR, 100},
                      TranslateCase{"NegativeAddress", IOAREA_INPUT, -1, OPCQ_CONFIG_ERROR, -1},
                      TranslateCase{"LargestAddress", IOAREA_INPUT, INT_MAX, OPCQ_CONFIG_ERROR, INT_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// With a count of 0 even the start address 10, whose offset would be 0, lies outside the window.
// The neighbours 9 and 11 show that neither side slips through.
TEST(TranslateExtra, CountZeroRefusesEveryAddress)
{
    CCountingServer server;
    server.StoreWindows(IoTriple{10, 100, 200}, IoTriple{0, 0, 0});
    for (LONG a : {9, 10, 11}) {
        LONG address = a;
        EXPECT_EQ(server.TranslateAddress(IOAREA_INPUT, address), OPCQ_CONFIG_ERROR) << a;
    }
}

TEST(Image, GetValueOutsideTheWindowGivesZeroAndConfigError)
{
    CCountingServer server;
    // Starts nonzero so that the 0 expected below can only come from GetValue, which overwrites
    // the caller's value even when it refuses the address.
    DWORD value = 123;
    EXPECT_EQ(server.GetValue(IOAREA_INPUT, 18, &value), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(value, 0u);
    // 9 is the last address below the digital window 10..17, as 18 above is the first one past it,
    // so both edges are covered.
    EXPECT_EQ(server.SetValue(IOAREA_INPUT, 9, 5), OPCQ_CONFIG_ERROR);
}

// Writing 0x1FF to a digital byte is accepted and reads back as 0xFF, so the excess bits are
// dropped without an error. 70000 is above 65535 and would read back as 4464 if analog values were
// cut to 16 bits.
TEST(Image, BytesKeepTheLowEightBitsAnalogValuesAllThirtyTwo)
{
    CCountingServer server;
    DWORD value = 0;
    ASSERT_EQ(server.SetValue(IOAREA_INPUT, 10, 0x1FF), OPCQ_GOOD);
    ASSERT_EQ(server.GetValue(IOAREA_INPUT, 10, &value), OPCQ_GOOD);
    EXPECT_EQ(value, 0xFFu);

    ASSERT_EQ(server.SetValue(IOAREA_ANALOG_IN, 100, 70000), OPCQ_GOOD);
    ASSERT_EQ(server.GetValue(IOAREA_ANALOG_IN, 100, &value), OPCQ_GOOD);
    EXPECT_EQ(value, 70000u);
}

TEST(Image, TheFourAreasAreSeparate)
{
    CCountingServer server;
    // All windows start at 0, so address 3 means index 3 in each area. If two areas shared
    // storage, the later write would show up in the earlier area's value.
    server.StoreWindows(IoTriple{0, 0, 0}, IoTriple{8, 8, 8});
    ASSERT_EQ(server.SetValue(IOAREA_INPUT, 3, 1), OPCQ_GOOD);
    ASSERT_EQ(server.SetValue(IOAREA_OUTPUT, 3, 2), OPCQ_GOOD);
    ASSERT_EQ(server.SetValue(IOAREA_ANALOG_IN, 3, 3), OPCQ_GOOD);
    ASSERT_EQ(server.SetValue(IOAREA_ANALOG_OUT, 3, 4), OPCQ_GOOD);
    DWORD v[4] = {};
    // The loop uses the area number as the array index, which relies on the order input, output,
    // analog input, analog output for the values 0 to 3.
    for (int area = 0; area < 4; ++area)
        ASSERT_EQ(server.GetValue(static_cast<IoArea>(area), 3, &v[area]), OPCQ_GOOD);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 2u);
    EXPECT_EQ(v[2], 3u);
    EXPECT_EQ(v[3], 4u);
}

// A back-end whose own translation counts analog addresses in 16-bit words.
class CWordServer : public CCountingServer
{
public:
    // Rewrites the address only on success, so a refused address comes back as it was given. The
    // window arrays hold three groups: 0 is digital, 1 analog inputs and 2 analog outputs.
    OpcQuality TranslateAddress(IoArea area, LONG& address) override
    {
        if (area >= IOAREA_ANALOG_IN) {
            LONG relative = address - m_start[area == IOAREA_ANALOG_IN ? 1 : 2];
            // The sign test is needed because -2 is even and -2 / 2 = -1 is below any valid count.
            // With start 100 and count 4, address 106 gives 6 / 2 = 3 and passes, 103 gives the
            // odd offset 3 and 108 gives 8 / 2 = 4, so both are refused.
            if (relative < 0 || relative % 2 != 0 || relative / 2 >= m_count[area == IOAREA_ANALOG_IN ? 1 : 2])
                return OPCQ_NOT_CONNECTED; // anything but good is refused as 0x04
            address = relative / 2;
            return OPCQ_GOOD;
        }
        // Digital areas keep one address per byte and so use the base translation unchanged.
        return CDeviceServer::TranslateAddress(area, address);
    }
};

TEST(Image, ValueAccessUsesTheBackEndsTranslation)
{
    CWordServer server; // analog inputs start at 100, four words: 100, 102, 104, 106
    DWORD value = 0;
    // 106 lies outside the base window 100..103, so a good result here shows that SetValue goes
    // through the overridden TranslateAddress.
    ASSERT_EQ(server.SetValue(IOAREA_ANALOG_IN, 106, 42), OPCQ_GOOD);
    ASSERT_EQ(server.GetValue(IOAREA_ANALOG_IN, 106, &value), OPCQ_GOOD);
    EXPECT_EQ(value, 42u);
    // The override answers OPCQ_NOT_CONNECTED for the odd address, yet the caller gets
    // OPCQ_CONFIG_ERROR: GetValue and SetValue replace a refusal's own quality.
    EXPECT_EQ(server.GetValue(IOAREA_ANALOG_IN, 103, &value), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(server.SetValue(IOAREA_ANALOG_IN, 108, 1), OPCQ_CONFIG_ERROR);
}

// A back-end that does not override these four operations answers OPCQ_BAD and writes nothing,
// unlike GetValue, which sets the value to 0 on a refusal. The sevens are there to reveal a write.
TEST(Image, BaseOperationsAnswerBadAndLeaveTheValue)
{
    CCountingServer server;
    DWORD analog = 7;
    BYTE digital = 7;
    VARIANT item(static_cast<SHORT>(7));
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_IN, 0, &analog), OPCQ_BAD);
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 0, &digital), OPCQ_BAD);
    EXPECT_EQ(server.ReadItem("CoDeSys.EB1", "EB1", &item), OPCQ_BAD);
    EXPECT_EQ(server.WriteItem("CoDeSys.EB1", "EB1", VARIANT(1)), OPCQ_BAD);
    EXPECT_EQ(analog, 7u);
    EXPECT_EQ(digital, 7);
    EXPECT_EQ(item.iVal(), 7);
}

// ---- states and notifications ---------------------------------------------------------------

class Notifications : public ::testing::Test
{
protected:
    // As a fixture member this exists before the test body creates its server, so the state change
    // made in the server's constructor is recorded too.
    CStateRows rows;
    // Receives nothing until a test passes its handle to SetNotifyWindow.
    CNotifyWindow page;
};

TEST_F(Notifications, StateChangeReachesTheOverviewWithoutANotifyWindow)
{
    CCountingServer server; // its constructor went to state 1
    // The single row comes from SetState in the constructor of CCountingServer. It is the baseline
    // for the count of 2 below.
    ASSERT_EQ(rows.Count(), 1u);
    const auto row = rows.Rows().back();
    EXPECT_EQ(row.deviceId, DEVID_CODESYS);
    EXPECT_EQ(row.driver, "Not installed");
    EXPECT_EQ(row.state, "Not available");

    // Calling Notify directly adds a row although the state has not changed. The check for an
    // unchanged state belongs to SetState, not to Notify.
    server.Notify(NOTIFY_STATE, 0, 0, 0);
    ASSERT_EQ(rows.Count(), 2u);
    EXPECT_EQ(rows.Rows().back().driver, "Not installed");
    EXPECT_TRUE(page.Take().empty());
}

TEST_F(Notifications, StateChangePostsCodeOneToThePage)
{
    CCountingServer server;
    // The handle is set after construction, so the constructor's state change is not posted and
    // exactly one message is expected below.
    server.SetNotifyWindow(page.hwnd);
    server.SetState(DS_CONNECTED);
    const auto row = rows.Rows().back();
    EXPECT_EQ(row.driver, "Installed");
    EXPECT_EQ(row.state, "Connected");
    const auto posted = page.Take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(NOTIFY_STATE));
    EXPECT_EQ(posted[0].lParam, 0);
}

// Once the state is DS_LOCKED, SetState ignores every request, including a second DS_LOCKED, and
// neither the overview nor the page is told.
TEST_F(Notifications, LockedIsFinalAndRefusalsNotifyNobody)
{
    CCountingServer server;
    server.SetNotifyWindow(page.hwnd);
    server.SetState(DS_LOCKED);
    const std::size_t rowsAfterLock = rows.Count();
    // Take also empties the queue, so the later check for no messages sees only what the two
    // refused calls might have posted.
    ASSERT_EQ(page.Take().size(), 1u);

    server.SetState(DS_DISCONNECTED);
    server.SetState(DS_LOCKED);
    EXPECT_EQ(server.GetState(), DS_LOCKED);
    EXPECT_EQ(rows.Count(), rowsAfterLock);
    EXPECT_TRUE(page.Take().empty());
}

TEST_F(Notifications, SettingTheCurrentStateNotifiesNobody)
{
    CCountingServer server;
    server.SetNotifyWindow(page.hwnd);
    const std::size_t before = rows.Count();
    // This is the state the constructor has already set, so the call changes nothing and must stay
    // silent.
    server.SetState(DS_NOT_AVAILABLE);
    EXPECT_EQ(rows.Count(), before);
    EXPECT_TRUE(page.Take().empty());
}

// lParam carries high in its top byte, low in the next and value in the lower 16 bits. For example
// 0x03, 0xE8 and 0x1234 pack to 0x03E81234, which unpacks to address 3 * 256 + 232 = 1000.
struct PayloadCase
{
    const char* name;
    NotifyCode code;
    BYTE high;
    BYTE low;
    WORD value;
    LPARAM lParam;
};

// Notifications is a plain fixture without parameters, so WithParamInterface adds the table while
// rows and page are inherited.
class NotifyPayload : public Notifications, public ::testing::WithParamInterface<PayloadCase>
{
};

TEST_P(NotifyPayload, PacksAddressAndValue)
{
    const PayloadCase& c = GetParam();
    CCountingServer server;
    server.SetNotifyWindow(page.hwnd);
    const std::size_t before = rows.Count();
    server.Notify(c.code, c.high, c.low, c.value);
    const auto posted = page.Take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, WM_DEVICE_NOTIFY);
    EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(c.code));
    // Only the low 32 bits are compared, because a LPARAM wider than that may hold the sign
    // extension of a payload with its top bit set.
    EXPECT_EQ(static_cast<DWORD>(posted[0].lParam), static_cast<DWORD>(c.lParam));
    // With high at 0xFF the payload is negative as a LONG, yet the address must come out as 255 *
    // 256 = 65280 and not as a negative number.
    EXPECT_EQ(NotifyAddress(posted[0].lParam), c.high * 256 + c.low);
    EXPECT_EQ(NotifyValue(posted[0].lParam), c.value);
    // Only a state change reaches the overview.
    EXPECT_EQ(rows.Count(), before);
}

// The second half of the table looks for bits running into each other. An address above 255 needs
// both bytes, as in 1 * 256 + 2 = 258, and a value of 0xFFFF must leave the address 0x03FF intact.
INSTANTIATE_TEST_SUITE_P(
    Table, NotifyPayload,
    ::testing::Values(PayloadCase{"RefreshAll", NOTIFY_REFRESH_ALL, 0, 0, 0, 0},
                      PayloadCase{"InputByte", NOTIFY_INPUT_BYTE, 0, 3, 0xA5, 0x000300A5},
                      PayloadCase{"OutputByteAboveTwoFiftyFive", NOTIFY_OUTPUT_BYTE, 0x01, 0x02, 0x7F, 0x0102007F},
                      PayloadCase{"AnalogInput", NOTIFY_ANALOG_IN, 0x03, 0xE8, 0x1234, 0x03E81234},
                      PayloadCase{"AllBitsSet", NOTIFY_ANALOG_OUT, 0x03, 0xFF, 0xFFFF, static_cast<LPARAM>(static_cast<LONG>(0x03FFFFFF))},
                      PayloadCase{"HighByteInTopBits", NOTIFY_ANALOG_OUT, 0xFF, 0x00, 0x0001, static_cast<LPARAM>(static_cast<LONG>(0xFF000001u))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notifications, NothingIsPostedWithoutAWindowAndAGoneWindowIsIgnored)
{
    CCountingServer server;
    server.Notify(NOTIFY_INPUT_BYTE, 0, 1, 1); // no window: nothing to do
    server.SetNotifyWindow(page.hwnd);
    // Unregisters the handle after the server has received it, so the next Notify posts to a
    // window that no longer exists.
    page.Close();
    server.Notify(NOTIFY_INPUT_BYTE, 0, 1, 1); // the post fails quietly
    server.SetState(DS_DISCONNECTED);           // and the overview still hears of it
    EXPECT_EQ(rows.Rows().back().state, "Disconnected");
}

struct StateTextCase
{
    const char* name;
    LONG state;
    const char* text;
};

class StateText : public ::testing::TestWithParam<StateTextCase>
{
};

TEST_P(StateText, ComesFromTheStringTable)
{
    const StateTextCase& c = GetParam();
    CCountingServer server;
    // Stores the number without any notification, which lets the table use values outside the
    // named states, such as 8 and -1.
    server.StoreStateNoNotify(static_cast<DeviceState>(c.state));
    std::string text;
    server.GetStateText(text);
    EXPECT_EQ(text, c.text);
}

// States 1 to 7 have a text. 0 and 8 are the neighbours on either side and -1 is a negative value,
// and all three must give the fallback text instead of reading outside the table.
INSTANTIATE_TEST_SUITE_P(
    Table, StateText,
    ::testing::Values(StateTextCase{"Zero", 0, "String table ID undefined"},
                      StateTextCase{"NotAvailable", 1, "Not available"},
                      StateTextCase{"Disconnected", 2, "Disconnected"},
                      StateTextCase{"Connecting", 3, "Connecting..."},
                      StateTextCase{"Connected", 4, "Connected"},
                      StateTextCase{"Disconnecting", 5, "Disconnecting..."},
                      StateTextCase{"Suspended", 6, "Execution suspended"},
                      StateTextCase{"Locked", 7, "Locked"},
                      StateTextCase{"Eight", 8, "String table ID undefined"},
                      StateTextCase{"Negative", -1, "String table ID undefined"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateTextExtra, RightAfterConstructionTheBaseHasNoText)
{
    // Adds nothing to the base class. CCountingServer would not do here, because its constructor
    // already moves on to DS_NOT_AVAILABLE.
    struct CBare : CDeviceServer
    {
    } bare;
    std::string text;
    bare.GetStateText(text);
    EXPECT_EQ(text, "String table ID undefined");
    EXPECT_EQ(bare.GetState(), DS_UNDEFINED);
}

// ---- the data-only back-end -----------------------------------------------------------------

TEST(DataOnly, LifeCycleAndClearImageOnConnect)
{
    // AddClient and RemoveClient only request the change: they leave the server in DS_CONNECTING
    // or DS_DISCONNECTING, and the next Cycle completes it. Init and Exit move between
    // DS_NOT_AVAILABLE and DS_DISCONNECTED.
    CDataOnlyServer server;
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    server.Init();
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    // Written while disconnected, which SetValue allows, so that the connection has something to
    // clear. 255 is the last digital byte, which shows that the clearing reaches the end of the
    // image.
    ASSERT_EQ(server.SetValue(IOAREA_OUTPUT, 255, 9), OPCQ_GOOD);

    EXPECT_EQ(server.AddClient("x", 1), 1);
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    BYTE b = 0;
    // Waiting for Cycle is not enough to read: ReadDigital needs DS_CONNECTED, although SetValue
    // above worked without a connection.
    EXPECT_EQ(server.ReadDigital(IOAREA_OUTPUT, 255, &b), OPCQ_NOT_CONNECTED);
    EXPECT_EQ(server.Cycle(), 1);
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    // Set to 1 so that the 0 expected below must come from the image and not from the variable's
    // earlier value.
    b = 1;
    EXPECT_EQ(server.ReadDigital(IOAREA_OUTPUT, 255, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0); // cleared by the connection

    EXPECT_EQ(server.RemoveClient("", 1), 0);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTING);
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    server.Exit();
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
}

TEST(DataOnly, ByIndexAccessInsideTheWindowOnly)
{
    CDataOnlyServer server;
    server.Init();
    server.AddClient("x", 1);
    // Completes the connection. Without it the by-index reads below would answer
    // OPCQ_NOT_CONNECTED.
    server.Cycle();
    server.StoreWindows(IoTriple{4, 10, 20}, IoTriple{2, 2, 2});

    // The by-index calls count from the start of the window, while GetValue and SetValue take
    // addresses. Index 1 here is therefore address 4 + 1 = 5 in the GetValue call below.
    server.WriteDigital(IOAREA_INPUT, 1, 0x5A);
    server.WriteDigital(IOAREA_INPUT, 2, 0x11); // at the count: not stored
    BYTE b = 0;
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 1, &b), OPCQ_GOOD);
    EXPECT_EQ(b, 0x5A);
    DWORD v = 0;
    EXPECT_EQ(server.GetValue(IOAREA_INPUT, 5, &v), OPCQ_GOOD);
    EXPECT_EQ(v, 0x5Au);
    // A refused ReadDigital must leave the caller's byte alone, where a refused GetValue would set
    // it to 0.
    b = 0x77;
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, 2, &b), OPCQ_CONFIG_ERROR);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(server.ReadDigital(IOAREA_INPUT, -1, &b), OPCQ_CONFIG_ERROR);

    // Area 2 is the analog-input window, every other area the analog-output window.
    server.WriteAnalog(IOAREA_ANALOG_IN, 0, 111);
    // A digital area passed to an analog write is not refused. The value lands at index 1 of the
    // analog outputs, read back below as address 20 + 1 = 21.
    server.WriteAnalog(IOAREA_INPUT, 1, 222);
    EXPECT_EQ(server.GetValue(IOAREA_ANALOG_IN, 10, &v), OPCQ_GOOD);
    EXPECT_EQ(v, 111u);
    EXPECT_EQ(server.GetValue(IOAREA_ANALOG_OUT, 21, &v), OPCQ_GOOD);
    EXPECT_EQ(v, 222u);
    EXPECT_EQ(server.ReadAnalog(IOAREA_ANALOG_OUT, 1, &v), OPCQ_GOOD);
    EXPECT_EQ(v, 222u);
}

// ---- the back-ends' constructor values --------------------------------------------------------

struct ShellCase
{
    const char* name;
    // A plain function pointer, which the captureless lambdas of the table convert to. Each test
    // thus creates its own server, and the caller owns it.
    std::unique_ptr<CDeviceServer> (*make)();
    LONG deviceId;
    // This and the two triples below are ordered digital, analog inputs, analog outputs.
    IoTriple highest;
    IoTriple starts;
    IoTriple counts;
};

class BackEndShells : public ::testing::TestWithParam<ShellCase>
{
};

TEST_P(BackEndShells, StartNotAvailableWithTheirWindows)
{
    const ShellCase& c = GetParam();
    auto server = c.make();
    EXPECT_EQ(server->GetDeviceId(), c.deviceId);
    EXPECT_EQ(server->GetState(), DS_NOT_AVAILABLE);
    IoTriple lowest, highest, starts, counts;
    server->GetLimits(lowest, highest);
    server->GetRanges(starts, counts);
    // The same for all four back-ends, so the table has no column for it.
    EXPECT_EQ(lowest, (IoTriple{0, 0, 0}));
    EXPECT_EQ(highest, c.highest);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(server->GetClientCount(), 0);
    std::string text;
    server->GetStateText(text);
    EXPECT_EQ(text, "Not available");
}

// PLCSIM is the one back-end whose analog windows do not start at 0. Its analog addresses advance
// by two per word, so 16 words from 752 end with the word at 752 + 2 * 15 = 782.
INSTANTIATE_TEST_SUITE_P(
    Table, BackEndShells,
    ::testing::Values(
        ShellCase{"Duvalink", [] { return std::unique_ptr<CDeviceServer>(new CDuvalinkServer); }, DEVID_DUVALINK,
                  {7, 15, 7}, {0, 0, 0}, {8, 16, 8}},
        ShellCase{"PLCSIM", [] { return std::unique_ptr<CDeviceServer>(new CPLCSIMServer); }, DEVID_PLCSIM,
                  {255, 1023, 1023}, {0, 752, 752}, {16, 16, 16}},
        ShellCase{"CoDeSys", [] { return std::unique_ptr<CDeviceServer>(new CCoDeSysServer); }, DEVID_CODESYS,
                  {255, 1023, 1023}, {0, 0, 0}, {2, 2, 2}},
        ShellCase{"VirtualPLC", [] { return std::unique_ptr<CDeviceServer>(new CVirtualPLCServer); }, DEVID_VIRTUALPLC,
                  {255, 1023, 1023}, {0, 0, 0}, {16, 16, 16}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- windows brought within the image -----------------------------------------------------------

struct FitCase
{
    const char* name;
    bool wordAnalog; // S7-PLCSIM: analog addresses are byte addresses of words
    IoTriple starts;
    IoTriple counts;
    IoTriple fittedStarts;
    IoTriple fittedCounts;
};

class FitWindows : public ::testing::TestWithParam<FitCase>
{
};

TEST_P(FitWindows, KeepEveryIndexInsideTheImage)
{
    const FitCase& c = GetParam();
    std::unique_ptr<CDeviceServer> server;
    if (c.wordAnalog)
        server = std::make_unique<CPLCSIMServer>();
    else
        server = std::make_unique<CCoDeSysServer>(); // highest 255 / 1023 / 1023
    // StoreWindows takes the windows as given and FitWindows then corrects them, so the two calls
    // belong together and in this order.
    server->StoreWindows(c.starts, c.counts);
    server->FitWindows();
    IoTriple starts, counts;
    server->GetRanges(starts, counts);
    EXPECT_EQ(starts, c.fittedStarts);
    EXPECT_EQ(counts, c.fittedCounts);

    // Whatever the back-end's translation, every address it takes lands inside the image.
    for (int area = 0; area < 4; ++area) {
        // Inputs and outputs share the digital group 0, analog inputs (area 2) use group 1 and
        // analog outputs (area 3) group 2.
        const int group = area < 2 ? 0 : area - 1;
        const LONG size = group == 0 ? DIGITAL_IMAGE_SIZE : ANALOG_IMAGE_SIZE;
        // A word takes up two addresses, so 12 words starting at 1000 span the 24 addresses
        // 1000..1023.
        const LONG span = c.wordAnalog && group > 0 ? 2 * counts[group] : counts[group];
        // Runs from one address before the window to one past it, so both edges are tried. A start
        // of 0 also tries -1, and an empty window still gets two addresses.
        for (LONG address = starts[group] - 1; address <= starts[group] + span; ++address) {
            LONG index = address;
            const OpcQuality q = server->TranslateAddress(static_cast<IoArea>(area), index);
            if (q == OPCQ_GOOD) {
                EXPECT_GE(index, 0) << area << " " << address;
                EXPECT_LT(index, size) << area << " " << address;
            }
            // SetValue has to agree with the translation for each address. This equality relies on
            // these back-ends refusing with OPCQ_CONFIG_ERROR, the quality SetValue reports for
            // any refusal.
            EXPECT_EQ(server->SetValue(static_cast<IoArea>(area), address, 1), q) << area << " " << address;
        }
    }
}

// A start is first brought into the range 0 to highest, then the count is cut to what remains and
// to the image size. Start 250 leaves 255 - 250 + 1 = 6 bytes, and start 300 moves to 255 and
// leaves 1. For words the remaining addresses are halved: 1000 leaves 24 / 2 = 12, 1022 leaves 1,
// and 1023 leaves 0 because a single byte cannot hold a word.
INSTANTIATE_TEST_SUITE_P(
    Table, FitWindows,
    ::testing::Values(
        FitCase{"FittingWindowsStay", false, {0, 0, 0}, {8, 8, 4}, {0, 0, 0}, {8, 8, 4}},
        FitCase{"WholeImageStays", false, {0, 960, 0}, {256, 64, 64}, {0, 960, 0}, {256, 64, 64}},
        FitCase{"CountsCutToTheImage", false, {0, 0, 0}, {300, 100, 65}, {0, 0, 0}, {256, 64, 64}},
        FitCase{"NegativeCountsBecomeZero", false, {0, 0, 0}, {-1, -8, -100}, {0, 0, 0}, {0, 0, 0}},
        FitCase{"NegativeStartsMoveToTheLowest", false, {-5, -1, -1000}, {8, 8, 4}, {0, 0, 0}, {8, 8, 4}},
        FitCase{"WindowPastTheHighestIsCut", false, {250, 1000, 1020}, {16, 64, 8}, {250, 1000, 1020}, {6, 24, 4}},
        FitCase{"StartPastTheHighestMovesToIt", false, {300, 2000, 5000}, {8, 8, 8}, {255, 1023, 1023}, {1, 1, 1}},
        FitCase{"WordWindowsCountTwoAddresses", true, {0, 1000, 752}, {8, 64, 4}, {0, 1000, 752}, {8, 12, 4}},
        FitCase{"WordWindowAtTheLastWord", true, {0, 1022, 1023}, {8, 4, 4}, {0, 1022, 1023}, {8, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// SetRanges does the fitting itself, so its callers need no FitWindows call. The counts of 1000
// are cut to the image sizes, 256 digital bytes and 64 values for each analog area.
TEST(FitWindowsExtra, SetRangesKeepsTheWindowsInsideTheImage)
{
    CCountingServer server; // highest 255 / 1023 / 1023
    server.SetRanges(IoTriple{0, 0, 0}, IoTriple{1000, 1000, 1000});
    IoTriple starts, counts;
    server.GetRanges(starts, counts);
    EXPECT_EQ(counts, (IoTriple{256, 64, 64}));
}

}  // namespace
