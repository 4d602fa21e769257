// The simulated Duvalink devices: the settings file, the loop-back wiring, the moving analog
// inputs and the events they raise.
#include "duvalink_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace duvalink_sim;

namespace {

// Tests the simulated devices at two levels: a table runs settings texts through ParseSettings
// without touching the disk, and a fixture writes real settings files and drives CSimDevices from
// them. A device test writes its file, opens the devices, changes outputs or inputs and compares
// the events that come out. TakeEvents empties the queue, so a later comparison covers what
// happened since the previous call. Box positions count from 1 in the CSimDevices calls but from 0
// in Settings::devices.
struct ParseCase
{
    const char* name;
    const char* text;
    int port1, model1, port2, model2;
    bool loopBack;
};

class SettingsText : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(SettingsText, Parses)
{
    const ParseCase& c = GetParam();
    const Settings s = ParseSettings(c.text);
    EXPECT_EQ(s.devices[0].comPort, c.port1);
    EXPECT_EQ(s.devices[0].model, c.model1);
    EXPECT_EQ(s.devices[1].comPort, c.port2);
    EXPECT_EQ(s.devices[1].model, c.model2);
    EXPECT_EQ(s.loopBack, c.loopBack);
}

// The last row shows how lenient the parser is: "[Device1" lacks its closing bracket but still
// selects position 1, so Model=5 lands in devices[0], while "ComPort" without a value and "=3"
// without a key change nothing. A rejected number costs its own key alone: ComPort=-1 leaves 0,
// and the Model=2 after it still counts.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsText,
    ::testing::Values(
        ParseCase{"Empty", "", 0, 0, 0, 0, true},
        ParseCase{"Default", "[Device1]\nComPort=3\nModel=3\n", 3, 3, 0, 0, true},
        ParseCase{"CaseAndBlanksAndComments", " [device2] ; box\n comport = 7 # here\nMODEL=1\n[OPTIONS]\nloopback=0",
                  0, 0, 7, 1, false},
        ParseCase{"BadNumbersLeaveZero", "[Device1]\nComPort=300\nModel=x\n[Device2]\nComPort=-1\nModel=2", 0, 0, 0, 2,
                  true},
        ParseCase{"PositionOutsideOneToFourIgnored", "[Device5]\nComPort=3\nModel=3\n[Device0]\nModel=1", 0, 0, 0, 0,
                  true},
        ParseCase{"LinesWithoutKeyIgnored", "[Device1\nComPort\nModel=5\n=3", 0, 5, 0, 0, true}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

class SimDevices : public ::testing::Test
{
protected:
    void Write(const std::string& text)
    {
        // An ofstream does not create missing folders.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the devices open the file.
        std::ofstream(path, std::ios::trunc) << text;
    }
    void TearDown() override
    {
        // With an error code remove does not throw, so a failed removal cannot break the
        // tear-down.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string path = SettingsPath();
};

TEST_F(SimDevices, SettingsFileLiesBelowTheConfigFolderAndTheDefaultIsOneVexOnCom3)
{
    // Has to end the test on failure, because the next line builds a std::string from the result
    // and a null pointer there is undefined behaviour.
    ASSERT_NE(std::getenv("XDG_CONFIG_HOME"), nullptr);
    EXPECT_EQ(path, std::string(std::getenv("XDG_CONFIG_HOME")) + "/bexor/duvalink-sim.ini");
    CSimDevices devices(path);
    EXPECT_EQ(devices.OpenDevices(), 0) << "no file: no box answers";
    ASSERT_TRUE(WriteDefaultSettings(path));
    // The same object now succeeds, so OpenDevices reads the file when it is called, not once in
    // the constructor.
    EXPECT_EQ(devices.OpenDevices(), 1);
    EXPECT_EQ(devices.GetComPort(1), 3);
    EXPECT_EQ(devices.GetDeviceType(1), 3);
    EXPECT_EQ(devices.GetComPort(2), 0);
    EXPECT_EQ(devices.GetDeviceType(2), 0);
    // An existing file is kept.
    Write("[Device2]\nComPort=4\nModel=1\n");
    ASSERT_TRUE(WriteDefaultSettings(path));
    EXPECT_EQ(devices.OpenDevices(), 1);
    EXPECT_EQ(devices.GetDeviceType(1), 0);
    EXPECT_EQ(devices.GetDeviceType(2), 1);
    devices.CloseDevices();
    EXPECT_EQ(devices.GetDeviceType(2), 0) << "closed devices answer nothing";
}

TEST_F(SimDevices, FileWithoutDevicesAnswersNothing)
{
    Write("[Options]\nLoopBack=1\n[Device1]\nComPort=3\n");
    CSimDevices devices(path);
    EXPECT_EQ(devices.OpenDevices(), 0);
}

TEST_F(SimDevices, LoopBackShowsWrittenOutputsOnTheInputsOfTheExistingPorts)
{
    Write("[Device1]\nComPort=3\nModel=3\n[Device2]\nComPort=3\nModel=2\n");
    CSimDevices devices(path);
    // The result is 1 with two boxes configured as well: it signals success and is no count.
    ASSERT_EQ(devices.OpenDevices(), 1);
    devices.WriteOutput(1, 0, 0x8103);
    devices.WriteOutput(2, 0, 0x8103);
    devices.WriteOutput(1, 0, 0x8103); // unchanged: no event
    // The low byte of the word is port 1 (0x03) and the high byte is port 2 (0x81), so the box at
    // position 2 reports 0x03 alone.
    EXPECT_EQ(devices.TakeEvents(), (std::vector<InputEvent>{{1, 0, 0x8103}, {2, 0, 0x03}}))
        << "a Noxa has no port 2";
    EXPECT_EQ(devices.Calls().back(), (Call{"WriteOutput", 1, 0, 0x8103}));
}

TEST_F(SimDevices, WithoutLoopBackInputsChangeOnlyThroughTheTestInterface)
{
    Write("[Options]\nLoopBack=0\n[Device1]\nComPort=3\nModel=1\n");
    CSimDevices devices(path);
    ASSERT_EQ(devices.OpenDevices(), 1);
    devices.WriteOutput(1, 0, 0x55);
    EXPECT_TRUE(devices.TakeEvents().empty());
    EXPECT_EQ(devices.OutputWord(1), 0x55);
    EXPECT_TRUE(devices.SetInput(1, 0, 0x1234));
    EXPECT_FALSE(devices.SetInput(2, 0, 1)) << "no box at position 2";
    EXPECT_EQ(devices.TakeEvents(), (std::vector<InputEvent>{{1, 0, 0x1234}}));
}

TEST_F(SimDevices, ActivatedAnalogInputsMoveAndReportOnlyWhileSwitchedOn)
{
    Write("[Options]\nLoopBack=1\n[Device1]\nComPort=3\nModel=3\n[Device2]\nComPort=4\nModel=1\n");
    CSimDevices devices(path);
    ASSERT_EQ(devices.OpenDevices(), 1);
    devices.Advance(1000);
    EXPECT_TRUE(devices.TakeEvents().empty()) << "inputs switched off report nothing";
    devices.EnableAnalogInputs(2, 15);
    EXPECT_EQ(devices.AnalogMask(2), 0) << "a digital model has no analog inputs";
    // Analog channels start at port 1, after the digital word at port 0. The inputs are still off,
    // so this write raises no event, but its value is kept and reported on switching on.
    devices.WriteOutput(1, 1, 777);
    // 15 is binary 1111, one bit for each of the four inputs.
    devices.EnableAnalogInputs(1, 15);
    auto events = devices.TakeEvents();
    ASSERT_EQ(events.size(), 4u) << "each input reports when switched on";
    EXPECT_EQ(events[0], (InputEvent{1, 1, 777})) << "analog output 0 is wired back to input 0";
    // The third event is taken as port 3, the first input that moves by itself instead of
    // following an output.
    const std::int32_t input3 = events[2].value;
    devices.Advance(1000);
    events = devices.TakeEvents();
    bool moved = false;
    for (const auto& e : events) {
        EXPECT_GE(e.port, 3) << "inputs 0 and 1 follow the outputs";
        EXPECT_GE(e.value, 0);
        EXPECT_LE(e.value, 65535);
        if (e.port == 3 && e.value != input3)
            moved = true;
    }
    EXPECT_TRUE(moved);
    devices.WriteOutput(1, 2, 4464);
    EXPECT_EQ(devices.TakeEvents(), (std::vector<InputEvent>{{1, 2, 4464}}));
    devices.EnableAnalogInputs(1, 0);
    devices.Advance(1000);
    EXPECT_TRUE(devices.TakeEvents().empty());
    devices.SetAnalogRange(1, 1, 1);
    EXPECT_EQ(devices.Calls().back(), (Call{"SetAnalogRange", 1, 1, 1}));
}

}  // namespace
