/*
 * Simulates up to four input/output boxes read from a small settings file. OpenDevices loads the
 * file and resets the boxes, and until it has found a device the other device calls have no box to
 * work on. Writes and clock steps change a box's state, and the resulting input changes queue in
 * m_events until TakeEvents hands them over. With loop-back on, outputs feed inputs; the other
 * analog inputs follow a sine driven by the simulated clock. The control's two open and close
 * calls and its three write and setup calls are also logged in m_calls, even when no box answers.
 */
#include "duvalink_sim.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace duvalink_sim {

namespace {

// Checked against the file's size before any of it is read into memory.
constexpr std::uintmax_t MAX_FILE_SIZE = 64 * 1024;
// The waveform of an activated analog input: a slow sine around the middle of the range.
constexpr double WAVE_PERIOD_MS = 8000.0;
// Together with the amplitude this keeps the wave between 4384 and 28384, so it stays positive and
// below 32768.
constexpr double WAVE_MIDDLE = 16384.0;
constexpr double WAVE_AMPLITUDE = 12000.0;
constexpr double PI = 3.14159265358979323846;

// The casts to unsigned char matter: std::isspace is undefined for a negative char, which bytes
// above 127 can be. A string of blanks only gives an empty result.
std::string Trim(const std::string& s)
{
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A decimal number within [low, high]; false for anything else.
bool Number(const std::string& text, long low, long high, long& out)
{
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "3x". Leading blanks and a sign get past strtol,
    // so "[Device 2]" names the same section as "[Device2]". On failure out keeps its value.
    if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high)
        return false;
    out = v;
    return true;
}

}  // namespace

// A variable that is set but empty counts as unset, so the search moves on to the next one.
std::string SettingsPath()
{
    if (const char* file = std::getenv("BEXOR_DUVALINK_SIM"); file != nullptr && *file != '\0')
        return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
        return std::string(config) + "/bexor/duvalink-sim.ini";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.config/bexor/duvalink-sim.ini";
    return {};
}

Settings DefaultSettings()
{
    Settings s;
    s.devices[0] = DeviceSpec{3, 3};
    s.loopBack = true;
    return s;
}

std::string FormatSettings(const Settings& settings)
{
    std::ostringstream out;
    out << "; Simulated Duvalink devices of the stand-in control.\n"
        << "; Model codes: 1 Digital Nox, 2 Analog Noxa, 3 Analog/Digital Vex, 5 Digital Pim.\n"
        << "; Devices on the same COM port as device 1 that directly follow it form a chain.\n"
        << "[Options]\n"
        << "; 1: written outputs show on the inputs (a loop-back cable); 0: inputs stay as set\n"
        << "LoopBack=" << (settings.loopBack ? 1 : 0) << "\n";
    for (int d = 0; d < DEVICE_COUNT; ++d) {
        const DeviceSpec& setup = settings.devices[d];
        // Only a position with neither value is left out; one with just a port or just a model is
        // still written, although Open will not treat it as a device.
        if (setup.comPort == 0 && setup.model == 0)
            continue;
        out << "[Device" << (d + 1) << "]\n"
            << "ComPort=" << setup.comPort << "\n"
            << "Model=" << setup.model << "\n";
    }
    return out.str();
}

// Works line by line with the current section as its state: options and device say where a key
// belongs, and keys outside a known section are dropped. Positions the text does not mention stay
// at 0.
Settings ParseSettings(const std::string& text)
{
    Settings s;
    s.loopBack = true;
    std::istringstream in(text);
    std::string line;
    int device = -1;  // index of the [DeviceN] section, -1 elsewhere
    bool options = false;
    while (std::getline(in, line)) {
        // Comments are cut before anything else is looked at, so neither a section name nor a
        // value can contain ';' or '#'.
        if (const std::size_t c = line.find_first_of(";#"); c != std::string::npos)
            line.erase(c);
        line = Trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // For "[Device1]" the bracket is at 8, so 7 characters from index 1 give "Device1".
            // Without a closing bracket the rest of the line is the name.
            const std::string name = Lower(Trim(line.substr(1, line.find(']') == std::string::npos
                                                                  ? std::string::npos
                                                                  : line.find(']') - 1)));
            options = name == "options";
            // Cleared before the number is tried, so the keys below "[Device5]" are ignored and do
            // not land in the section before it.
            device = -1;
            long n = 0;
            if (name.rfind("device", 0) == 0 && Number(name.substr(6), 1, DEVICE_COUNT, n))
                device = static_cast<int>(n - 1);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        const std::string value = Trim(line.substr(eq + 1));
        long n = 0;
        // A value that is refused leaves the entry as it was, be it the default or one set by an
        // earlier line; when a key repeats, the last accepted value wins.
        if (options && key == "loopback" && Number(value, 0, 1, n))
            s.loopBack = n != 0;
        else if (device >= 0 && key == "comport" && Number(value, 1, 255, n))
            s.devices[device].comPort = static_cast<int>(n);
        else if (device >= 0 && key == "model" && Number(value, 0, 32767, n))
            s.devices[device].model = static_cast<int>(n);
    }
    return s;
}

// On every false return out is left untouched, so the caller must supply its own fallback. The
// error_code overloads report file system errors without throwing.
bool LoadSettings(const std::string& path, Settings& out)
{
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return false;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_FILE_SIZE)
        return false;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    out = ParseSettings(text.str());
    return true;
}

bool WriteDefaultSettings(const std::string& path)
{
    std::error_code ec;
    if (path.empty())
        return false;
    // An existing file is never overwritten, whatever it holds.
    if (std::filesystem::exists(path, ec))
        return true;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A failure here is not checked directly; it shows when the file below cannot be opened.
    if (!folder.empty())
        std::filesystem::create_directories(folder, ec);
    std::ofstream file(path, std::ios::binary);
    file << FormatSettings(DefaultSettings());
    // Closing flushes the buffer, so a late write error is already in the stream state that the
    // return value reports.
    file.close();
    return static_cast<bool>(file);
}

bool HasPort2(int model) { return model % 2 == 1; }
bool HasAnalog(int model) { return model == 2 || model == 3; }

// ---------------------------------------------------------------------------------------------

CSimDevices::CSimDevices(std::string settingsPath) : m_path(std::move(settingsPath)) {}

// The gate for all access to a box: positions count from 1, and null comes back while closed, out
// of range, or when the port or the model is 0.
CSimDevices::Box* CSimDevices::Open(short device)
{
    if (!m_open || device < 1 || device > DEVICE_COUNT)
        return nullptr;
    Box& box = m_boxes[device - 1];
    return box.setup.model != 0 && box.setup.comPort != 0 ? &box : nullptr;
}

const CSimDevices::Box* CSimDevices::Open(short device) const
{
    return const_cast<CSimDevices*>(this)->Open(device);
}

// Reads the file anew each time and resets all boxes, so outputs, inputs and masks from an earlier
// session are lost. The clock and events not yet taken carry on. Returns 1 when at least one box
// has both port and model.
short CSimDevices::OpenDevices()
{
    m_calls.push_back({"OpenDevices"});
    Settings settings;
    if (!LoadSettings(m_path, settings))
        settings = Settings{};
    m_settings = settings;
    bool any = false;
    for (int d = 0; d < DEVICE_COUNT; ++d) {
        m_boxes[d] = Box{};
        m_boxes[d].setup = settings.devices[d];
        if (m_boxes[d].setup.model != 0 && m_boxes[d].setup.comPort != 0)
            any = true;
    }
    m_open = any;
    return any ? 1 : 0;
}

// The boxes keep their contents, but Open now returns null, so the getters report 0 until the next
// OpenDevices.
void CSimDevices::CloseDevices()
{
    m_calls.push_back({"CloseDevices"});
    m_open = false;
}

short CSimDevices::GetComPort(short device) const
{
    const Box* box = Open(device);
    return box != nullptr ? static_cast<short>(box->setup.comPort) : 0;
}

short CSimDevices::GetDeviceType(short device) const
{
    const Box* box = Open(device);
    // The parser admits models up to 32767, so the cast to short loses nothing.
    return box != nullptr ? static_cast<short>(box->setup.model) : 0;
}

void CSimDevices::WriteOutput(short device, short channel, std::int32_t value)
{
    m_calls.push_back({"WriteOutput", device, channel, value});
    Box* box = Open(device);
    if (box == nullptr)
        return;
    if (channel == 0) {
        // Without port 2 only the low byte survives: 33027 (0x8103) stays whole on model 3 but
        // becomes 3 on model 2.
        const std::int32_t ports = HasPort2(box->setup.model) ? 0xFFFF : 0x00FF;
        box->outputWord = value & ports;
        if (m_settings.loopBack)
            SetInputWord(device, *box, box->outputWord);
    } else if ((channel == 1 || channel == 2) && HasAnalog(box->setup.model)) {
        box->analogOut[channel - 1] = value & 0xFFFF;
        // Channels 1 and 2 use mask bits 0 and 1. When the input is switched off only the output
        // is stored, and EnableAnalogInputs picks it up later.
        if (m_settings.loopBack && (box->mask & (1 << (channel - 1))) != 0)
            SetAnalogInput(device, *box, channel - 1, AnalogSource(*box, channel - 1), false);
    }
}

void CSimDevices::SetAnalogRange(short device, short group, short flag)
{
    m_calls.push_back({"SetAnalogRange", device, group, flag});
    Box* box = Open(device);
    if (box != nullptr && HasAnalog(box->setup.model) && (group == 0 || group == 1))
        box->rangeFlags[group] = flag != 0 ? 1 : 0;
}

void CSimDevices::EnableAnalogInputs(short device, short mask)
{
    m_calls.push_back({"EnableAnalogInputs", device, mask, 0});
    Box* box = Open(device);
    if (box == nullptr || !HasAnalog(box->setup.model))
        return;
    // Replaces the whole mask, so channels missing from it are switched off; they keep their last
    // value.
    box->mask = mask & 0x0F;
    // A channel switched on reports its value at once.
    for (int n = 0; n < 4; ++n) {
        // The final true forces an event even for an unchanged value, also on channels that were
        // already on.
        if ((box->mask & (1 << n)) != 0)
            SetAnalogInput(device, *box, n, AnalogSource(*box, n), true);
    }
}

std::int32_t CSimDevices::AnalogSource(const Box& box, int n) const
{
    // With the loop-back cable analog outputs 0 and 1 feed analog inputs 0 and 1.
    if (m_settings.loopBack && n < 2)
        return box.analogOut[n];
    // Each input runs a quarter period ahead of the one before. At clock 2000, input 2 has phase
    // pi/2 + pi, where the sine is -1, giving 4384. The modulo keeps the precision of the double
    // however long the clock runs.
    const double phase = 2.0 * PI * static_cast<double>(m_clock % static_cast<std::uint64_t>(WAVE_PERIOD_MS)) /
                             WAVE_PERIOD_MS +
                         n * PI / 2.0;
    return static_cast<std::int32_t>(std::lround(WAVE_MIDDLE + WAVE_AMPLITUDE * std::sin(phase)));
}

// The clock moves even while closed. A step takes one sample per active channel, however long it
// is, and posts an event only where the value differs from the last.
void CSimDevices::Advance(unsigned milliseconds)
{
    m_clock += milliseconds;
    for (short d = 1; d <= DEVICE_COUNT; ++d) {
        Box* box = Open(d);
        if (box == nullptr)
            continue;
        for (int n = 0; n < 4; ++n) {
            if ((box->mask & (1 << n)) != 0)
                SetAnalogInput(d, *box, n, AnalogSource(*box, n), false);
        }
    }
}

void CSimDevices::SetInputWord(short device, Box& box, std::int32_t word)
{
    if (word == box.inputWord)
        return;
    box.inputWord = word;
    m_events.push_back({device, 0, word});
}

void CSimDevices::SetAnalogInput(short device, Box& box, int n, std::int32_t value, bool always)
{
    if (!always && box.analogIn[n] == value)
        return;
    box.analogIn[n] = value;
    m_events.push_back({device, static_cast<short>(n + 1), value});
}

// Unlike the internal setters this posts an event even when nothing changes, and it ignores model
// and mask. On an active analog channel the next Advance replaces the value with the channel's
// source.
bool CSimDevices::SetInput(short device, short port, std::int32_t value)
{
    Box* box = Open(device);
    if (box == nullptr || port < 0 || port > 4)
        return false;
    if (port == 0) {
        box->inputWord = value;
        m_events.push_back({device, 0, value});
    } else {
        box->analogIn[port - 1] = value;
        m_events.push_back({device, port, value});
    }
    return true;
}

std::int32_t CSimDevices::OutputWord(short device) const
{
    const Box* box = Open(device);
    return box != nullptr ? box->outputWord : 0;
}

std::int32_t CSimDevices::AnalogOutput(short device, int n) const
{
    const Box* box = Open(device);
    return box != nullptr && (n == 0 || n == 1) ? box->analogOut[n] : 0;
}

int CSimDevices::AnalogMask(short device) const
{
    const Box* box = Open(device);
    return box != nullptr ? box->mask : 0;
}

// The swap empties the queue, so each event is delivered once.
std::vector<InputEvent> CSimDevices::TakeEvents()
{
    std::vector<InputEvent> out;
    out.swap(m_events);
    return out;
}

}  // namespace duvalink_sim
