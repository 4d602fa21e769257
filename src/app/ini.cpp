/*
 * Reads and writes typed values in the settings file and moves the back-ends' settings between
 * that file and the back-end objects. Typed reads go through GetString and typed writes through
 * WriteString, so the missing-file rule and the failure report hold for them too. A batch runs
 * from BeginWrites to EndWrites, with m_cache alive in between; saving uses one batch for the
 * whole table. LoadDeviceSettings and SaveDeviceSettings mirror each other, so a key added or
 * renamed in one must change in the other.
 */
#include "app/ini.h"

#include "codesys/codesys_server.h"
#include "duvalink/duvalink_server.h"
#include "plcsim/plcsim_server.h"
#include "virtualplc/virtualplc_server.h"
#include "kit/trace.h"
#include "win/profile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <limits>

// Starts without a file: until SetFileName is called, writes do nothing and give NO_FILE.
CIni theIni;

namespace {

// Written while no file is set.
constexpr LONG NO_FILE = 2;
// The object of the trace entries about the settings file.
constexpr const char* SETTINGS_TRACE_OBJECT_ID = "[Settings]";

// Leading blanks, an optional sign, then decimal digits up to the first other character; no
// digits give 0. A number beyond the 32-bit range stops at the range's end.
LONG ParseDecimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One more than the largest LONG, which is the magnitude of the smallest. So "-2147483648" is
    // kept exactly, while "2147483648" without a sign is cut to 2147483647 below.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<LONG>::max()} + 1;
    std::int64_t magnitude = 0;
    // Clamping after each digit keeps the product within 64 bits however many digits follow.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min(limit, magnitude * 10 + (text[i] - '0'));
    const std::int64_t value = negative ? -magnitude : std::min(magnitude, limit - 1);
    return static_cast<LONG>(value);
}

}  // namespace

CIni::CIni() = default;

CIni::CIni(const char* fileName) { SetFileName(fileName); }

CIni::~CIni()
{
    m_cache.reset(); // writes out what it holds
    if (!m_fileName.empty())
        WritePrivateProfileString(nullptr, nullptr, nullptr, m_fileName.c_str());
}

// A pending batch is ended before the name changes, so a failure is reported with the name of the
// file it belongs to.
BOOL CIni::SetFileName(const char* fileName)
{
    (void)EndWrites();
    m_fileName = fileName ? fileName : "";
    return m_fileName.empty() ? TRUE : FALSE;
}

std::string CIni::GetString(const char* section, const char* key, const char* defaultValue) const
{
    if (m_fileName.empty())
        return {};
    char buffer[MAX_VALUE + 1] = {};
    const DWORD n = GetPrivateProfileString(section, key, defaultValue, buffer, sizeof buffer, m_fileName.c_str());
    // No characters means a missing key or an empty value, so "NumBytes=" gives the default just
    // as an absent line does. A null default becomes empty text.
    if (n == 0)
        return defaultValue ? defaultValue : "";
    return std::string(buffer, n);
}

LONG CIni::GetInt(const char* section, const char* key, LONG defaultValue) const
{
    // Without a file the result is 0 and not the default: LoadDeviceSettings would then read
    // NumBytes as 0 instead of 8.
    if (m_fileName.empty())
        return 0;
    // The default travels as text and is parsed back like a stored value. The longest one,
    // "-2147483648", needs 12 characters with its terminating zero.
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(defaultValue));
    return ParseDecimal(GetString(section, key, text));
}

BOOL CIni::GetBool(const char* section, const char* key, BOOL defaultValue) const
{
    // With a null default, a missing key, an empty value and a missing file all come back as empty
    // text, and the caller's default answers for all three.
    const std::string value = GetString(section, key, nullptr);
    if (value.empty())
        return defaultValue;
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    // Only the first character counts: "Yes", "y" and "1" give TRUE, "N" and "0" give FALSE.
    return first == '1' || first == 'O' || first == 'Y' ? TRUE : FALSE;
}

LONG CIni::WriteString(const char* section, const char* key, const char* text)
{
    // NO_FILE is nonzero, so a caller that tests only for zero does not take a missing file for a
    // failed write.
    if (m_fileName.empty())
        return NO_FILE;
    return Checked(WritePrivateProfileString(section, key, text, m_fileName.c_str()));
}

LONG CIni::WriteInt(const char* section, const char* key, LONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return WriteString(section, key, text);
}

LONG CIni::WriteBool(const char* section, const char* key, BOOL value)
{
    return WriteString(section, key, value ? "Y" : "N");
}

LONG CIni::DeleteKey(const char* section, const char* key)
{
    if (m_fileName.empty())
        return NO_FILE;
    // Null text makes the profile function remove the key instead of storing an empty value.
    return Checked(WritePrivateProfileString(section, key, nullptr, m_fileName.c_str()));
}

LONG CIni::DeleteSection(const char* section)
{
    if (m_fileName.empty())
        return NO_FILE;
    // A null key removes the section with all its keys.
    return Checked(WritePrivateProfileString(section, nullptr, nullptr, m_fileName.c_str()));
}

LONG CIni::Checked(BOOL written) const
{
    // errno is read straight after the write, before another library call can change it.
    if (!written)
        ReportWriteFailure(errno);
    return written;
}

void CIni::BeginWrites()
{
    // Batches do not nest: a second call keeps the running cache, and the first EndWrites ends the
    // batch for both.
    if (!m_fileName.empty() && !m_cache)
        m_cache = std::make_unique<CProfileCache>(m_fileName.c_str());
}

BOOL CIni::EndWrites()
{
    if (!m_cache)
        return TRUE;
    const BOOL written = m_cache->Flush();
    // Saved before the cache is destroyed, since its clean-up may change errno and the report
    // would then give the wrong reason.
    const int error = errno;
    m_cache.reset();
    if (!written)
        ReportWriteFailure(error);
    return written;
}

void CIni::ReportWriteFailure(int error) const
{
    const char* reason = error == EISDIR ? "it is a folder, not a file" : std::strerror(error);
    std::fprintf(stderr, "Bexor: the settings file %s cannot be written (%s); the settings are not saved\n",
                 m_fileName.c_str(), reason);
    SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_USER1, SETTINGS_TRACE_OBJECT_ID,
                "the settings file %s cannot be written (%s); the settings are not saved", m_fileName.c_str(), reason);
}

// ---------------------------------------------------------------------------------------------
// The key table

namespace {

// The window keys every section with a range dialog has, in file order.
struct WindowKeys
{
    IoTriple starts;
    IoTriple counts;
};

// Each missing key falls back on its own entry in the default triples: a file holding only
// StartByte still gets the other five values from the defaults.
WindowKeys ReadWindows(const CIni& ini, const char* section, const IoTriple& defaultStarts,
                       const IoTriple& defaultCounts)
{
    WindowKeys w;
    w.starts[IOGROUP_DIGITAL] = ini.GetInt(section, "StartByte", defaultStarts[IOGROUP_DIGITAL]);
    w.counts[IOGROUP_DIGITAL] = ini.GetInt(section, "NumBytes", defaultCounts[IOGROUP_DIGITAL]);
    w.starts[IOGROUP_ANALOG_IN] = ini.GetInt(section, "StartByteAI", defaultStarts[IOGROUP_ANALOG_IN]);
    w.counts[IOGROUP_ANALOG_IN] = ini.GetInt(section, "NumBytesAI", defaultCounts[IOGROUP_ANALOG_IN]);
    w.starts[IOGROUP_ANALOG_OUT] = ini.GetInt(section, "StartByteAO", defaultStarts[IOGROUP_ANALOG_OUT]);
    w.counts[IOGROUP_ANALOG_OUT] = ini.GetInt(section, "NumBytesAO", defaultCounts[IOGROUP_ANALOG_OUT]);
    return w;
}

// Uses the same six key names as ReadWindows; the two must stay in step, or saved windows would
// not be found at the next start.
void WriteWindows(CIni& ini, const char* section, CDeviceServer& server)
{
    IoTriple starts, counts;
    server.GetRanges(starts, counts);
    ini.WriteInt(section, "StartByte", starts[IOGROUP_DIGITAL]);
    ini.WriteInt(section, "NumBytes", counts[IOGROUP_DIGITAL]);
    ini.WriteInt(section, "StartByteAI", starts[IOGROUP_ANALOG_IN]);
    ini.WriteInt(section, "NumBytesAI", counts[IOGROUP_ANALOG_IN]);
    ini.WriteInt(section, "StartByteAO", starts[IOGROUP_ANALOG_OUT]);
    ini.WriteInt(section, "NumBytesAO", counts[IOGROUP_ANALOG_OUT]);
}

// Stored windows come unchecked from the file; they are brought within the image at once.
void TakeWindows(CDeviceServer& server, const WindowKeys& w)
{
    server.StoreWindows(w.starts, w.counts);
    server.FitWindows();
}

// Devices count from 0 in the arrays and from 1 in the file: index 0 of "UseAnalog" is the key
// "UseAnalog1".
std::string NumberedKey(const char* key, int number) { return key + std::to_string(number); }

constexpr const char* VIRTUALPLC = "VirtualPLC";
constexpr const char* DUVALINK = "Duvalink";
constexpr const char* PLCSIM = "PLCSIM";
constexpr const char* CODESYS = "CoDeSys";

}  // namespace

void LoadDeviceSettings(CIni& ini, CVirtualPLCServer& virtualPlc, CDuvalinkServer& duvalink,
                        CPLCSIMServer& plcsim, CCoDeSysServer& codesys)
{
    const LONG process = ini.GetInt(VIRTUALPLC, "Process", 1);
    const LONG controller = ini.GetInt(VIRTUALPLC, "Controller", 4);
    virtualPlc.LoadDataFlow(process, controller);
    TakeWindows(virtualPlc, ReadWindows(ini, VIRTUALPLC, IoTriple{0, 0, 0}, IoTriple{8, 8, 4}));
    // The version mode may move the digital start address, so it follows the window keys
    // and comes before the other back-ends.
    virtualPlc.SetActMode(ini.GetInt(VIRTUALPLC, "ActMode", 0));
    // Fitted a second time because SetActMode may have moved the digital start after TakeWindows
    // had already brought it within the image.
    virtualPlc.FitWindows();

    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        duvalink.m_useAnalog[d] = ini.GetBool(DUVALINK, NumberedKey("UseAnalog", d + 1).c_str(), FALSE);
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        duvalink.m_inRange[d] = static_cast<SHORT>(ini.GetInt(DUVALINK, NumberedKey("INRange", d + 1).c_str(), 0));
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        duvalink.m_outRange[d] = static_cast<SHORT>(ini.GetInt(DUVALINK, NumberedKey("OUTRange", d + 1).c_str(), 0));

    TakeWindows(plcsim, ReadWindows(ini, PLCSIM, IoTriple{0, 752, 752}, IoTriple{8, 8, 4}));
    // Every nonzero number counts as 1, so a stored 7 is written back as 1 at the next save.
    plcsim.SetAdvancedFlag(ini.GetInt(PLCSIM, "Version", 0) != 0 ? 1 : 0);

    TakeWindows(codesys, ReadWindows(ini, CODESYS, IoTriple{0, 0, 0}, IoTriple{8, 8, 4}));
    // Only 3 sets the flag. Any other number clears it and is saved as 2, so the file then holds 2
    // or 3.
    codesys.SetVersionFlag(ini.GetInt(CODESYS, "Version", 2) == 3 ? 1 : 0);
    // Read only: the host the PLC library connects to stays what the file says, and a file
    // without the key keeps its 35 keys.
    codesys.SetHostName(ini.GetString(CODESYS, "Host", "localhost"));
}

// The 35 keys add up as 9 for VirtualPLC, 12 for Duvalink and 7 each for PLCSIM and CoDeSys. The
// results of the single writes are not looked at, as a failure is reported where it occurs.
void SaveDeviceSettings(CIni& ini, CVirtualPLCServer& virtualPlc, CDuvalinkServer& duvalink,
                        CPLCSIMServer& plcsim, CCoDeSysServer& codesys)
{
    // One write of the file for all keys: a file rewritten and synced per key made a large
    // settings file slow the exit by seconds.
    ini.BeginWrites();
    LONG process = 0, controller = 0;
    virtualPlc.GetDataFlow(process, controller);
    ini.WriteInt(VIRTUALPLC, "Process", process);
    ini.WriteInt(VIRTUALPLC, "Controller", controller);
    WriteWindows(ini, VIRTUALPLC, virtualPlc);
    ini.WriteInt(VIRTUALPLC, "ActMode", virtualPlc.GetActMode());

    // One loop per key kind, not per device, keeps the file order: all UseAnalog keys, then
    // INRange, then OUTRange.
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        ini.WriteBool(DUVALINK, NumberedKey("UseAnalog", d + 1).c_str(), duvalink.m_useAnalog[d]);
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        ini.WriteInt(DUVALINK, NumberedKey("INRange", d + 1).c_str(), duvalink.m_inRange[d]);
    for (int d = 0; d < CDuvalinkServer::DEVICE_COUNT; ++d)
        ini.WriteInt(DUVALINK, NumberedKey("OUTRange", d + 1).c_str(), duvalink.m_outRange[d]);

    WriteWindows(ini, PLCSIM, plcsim);
    ini.WriteInt(PLCSIM, "Version", plcsim.GetAdvancedFlag() != 0 ? 1 : 0);

    WriteWindows(ini, CODESYS, codesys);
    // The reverse of the mapping in LoadDeviceSettings: flag 1 is stored as 3, any other as 2.
    ini.WriteInt(CODESYS, "Version", codesys.GetVersionFlag() == 1 ? 3 : 2);
    (void)ini.EndWrites();
}
