// The simulated Duvalink devices behind the stand-in control: up to four boxes described in a
// small settings file, with outputs wired back to inputs, analog inputs that move while they
// are switched on, and a record of what the control was asked to do.
//
// Plain C++ without threads of its own: the control calls it on the GUI thread and advances
// its clock with a timer; input changes are collected as events that the control raises.
//
// Settings file (INI form, keys without regard to case, ';' or '#' starts a comment):
//   [Options]
//   LoopBack=1          ; 1: a written output shows on the inputs, as a loop-back cable would
//   [Device1]           ; position 1 to 4
//   ComPort=3           ; the box is reached through COM3
//   Model=3             ; model code: 1 Digital Nox, 2 Analog Noxa, 3 Analog/Digital Vex,
//                       ; 5 Digital Pim
// No file, or no device with a port and a model, means no box answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace duvalink_sim {

inline constexpr int DEVICE_COUNT = 4;

struct DeviceSpec
{
    int comPort = 0; // 0: no device at this position
    int model = 0;   // 0: no device at this position
};

struct Settings
{
    DeviceSpec devices[DEVICE_COUNT];
    bool loopBack = true;
};

// The settings file: $BEXOR_DUVALINK_SIM when set, else "bexor/duvalink-sim.ini" below
// $XDG_CONFIG_HOME, else below $HOME/.config; empty when none of them is set.
[[nodiscard]] std::string SettingsPath();

// One "Analog/Digital Vex" on COM3, loop-back on.
[[nodiscard]] Settings DefaultSettings();
[[nodiscard]] std::string FormatSettings(const Settings& settings);
// Reads the file. False when it cannot be read (no file); bad lines are skipped, numbers out
// of range leave the entry at 0. Files above 64 KiB are not read.
bool LoadSettings(const std::string& path, Settings& out);
// Parses the text of a settings file.
[[nodiscard]] Settings ParseSettings(const std::string& text);
// Writes the default file when there is none (its folder made as needed). True when the file
// exists afterwards.
bool WriteDefaultSettings(const std::string& path);

// Digital ports of a model: port 1 for every model, port 2 for the odd codes.
[[nodiscard]] bool HasPort2(int model);
// Analog channels: models 2 and 3.
[[nodiscard]] bool HasAnalog(int model);

// One InputChanged event: device 1 to 4, port 0 (digital word) or 1 to 4 (analog input 0
// to 3), the value.
struct InputEvent
{
    short device;
    short port;
    std::int32_t value;
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// One call that the test interface reports: "WriteOutput", "SetAnalogRange",
// "EnableAnalogInputs", "OpenDevices", "CloseDevices", with its arguments.
struct Call
{
    std::string name;
    int a = 0;
    int b = 0;
    std::int32_t c = 0;
    friend bool operator==(const Call&, const Call&) = default;
};

class CSimDevices
{
public:
    // Reads its devices from the settings file at path on every OpenDevices.
    explicit CSimDevices(std::string settingsPath);

    // The control's methods.
    short OpenDevices();
    void CloseDevices();
    short GetComPort(short device) const;
    short GetDeviceType(short device) const;
    void WriteOutput(short device, short channel, std::int32_t value);
    void SetAnalogRange(short device, short group, short flag);
    void EnableAnalogInputs(short device, short mask);

    // Moves the simulated clock: activated analog inputs follow their waveform.
    void Advance(unsigned milliseconds);

    // Test interface: sets an input as the box's wiring would (port 0 the digital word, 1 to
    // 4 an analog input) and raises the event; false for no open device there.
    bool SetInput(short device, short port, std::int32_t value);
    // What the device holds: its output word, analog output n, analog range flags.
    [[nodiscard]] std::int32_t OutputWord(short device) const;
    [[nodiscard]] std::int32_t AnalogOutput(short device, int n) const;
    [[nodiscard]] int AnalogMask(short device) const;
    [[nodiscard]] bool IsOpen() const { return m_open; }

    // The events raised since the last call, oldest first.
    std::vector<InputEvent> TakeEvents();
    // Every call so far, oldest first; Clear empties the record.
    [[nodiscard]] const std::vector<Call>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }

private:
    struct Box
    {
        DeviceSpec setup;
        std::int32_t outputWord = 0;
        std::int32_t inputWord = 0;
        std::int32_t analogOut[2]{};
        std::int32_t analogIn[4]{};
        int rangeFlags[2]{};
        int mask = 0;
    };

    // The box at a position with a device, else null.
    Box* Open(short device);
    const Box* Open(short device) const;
    void SetInputWord(short device, Box& box, std::int32_t word);
    void SetAnalogInput(short device, Box& box, int n, std::int32_t value, bool always);
    // The value analog input n shows now.
    std::int32_t AnalogSource(const Box& box, int n) const;

    std::string m_path;
    Settings m_settings;
    bool m_open = false;
    Box m_boxes[DEVICE_COUNT];
    std::uint64_t m_clock = 0; // simulated milliseconds
    std::vector<InputEvent> m_events;
    std::vector<Call> m_calls;
};

}  // namespace duvalink_sim
