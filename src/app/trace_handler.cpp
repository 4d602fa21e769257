#include "app/trace_handler.h"

#include <cstring>
#include <string>

#include "kit/object.h"
#include "win/hresult.h"
#include "win/registry.h"

namespace {

// A file name of at most 259 characters and its terminating null.
constexpr DWORD kFileNameBuffer = 260;

// Reads a 4-byte value. Only a DWORD (or 4 bytes of binary data) is taken: a text or a shorter
// value would otherwise leave a mask made of characters and parts of the default.
void readDword(HKEY key, const char* name, DWORD& value)
{
    DWORD data = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof data;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        return;
    if (size != sizeof data || (type != REG_DWORD && type != REG_BINARY))
        return;
    value = data;
}

// Reads a file name into the full buffer; a text that does not fit with its terminating null,
// or a value that is no text, counts as missing (empty).
std::string readFileName(HKEY key, const char* name)
{
    char buffer[kFileNameBuffer] = {};
    DWORD type = REG_NONE;
    DWORD size = kFileNameBuffer;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return {};
    return std::string(buffer, strnlen(buffer, size));
}

LONG writeDword(HKEY key, const char* name, DWORD value)
{
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG writeString(HKEY key, const char* name, const std::string& value)
{
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1));
}

} // namespace

CTraceHandler::CTraceHandler() = default;
CTraceHandler::~CTraceHandler() = default;

void CTraceHandler::userGroupCode(DWORD group, char code[4])
{
    switch (group) {
    case 0x10000000: std::memcpy(code, "U1 ", 4); break;
    case 0x20000000: std::memcpy(code, "U2 ", 4); break;
    case 0x40000000: std::memcpy(code, "U3 ", 4); break;
    case 0x80000000: std::memcpy(code, "U4 ", 4); break;
    default: break;
    }
}

HRESULT CTraceHandler::persistSettings()
{
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, KEY_WRITE, &key);
    if (opened != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(opened);

    const SOCmnTrace* trace = SOCmnTrace::singleton();
    const SOCmnTraceMasks masks = trace->levelMasks();
    // Every value is written even after one fails; the first failure is reported, so a
    // caller never takes settings that were not stored for stored ones.
    LONG failed = ERROR_SUCCESS;
    auto note = [&failed](LONG result) {
        if (failed == ERROR_SUCCESS && result != ERROR_SUCCESS)
            failed = result;
    };
    note(writeDword(key, "TraceError", masks.error));
    note(writeDword(key, "TraceWarning", masks.warning));
    note(writeDword(key, "TraceInfo", masks.info));
    note(writeDword(key, "TraceDebug", masks.debug));
    note(writeDword(key, "TraceFileMaxSize", trace->maxFileSize()));
    note(writeDword(key, "TraceFileEnable", trace->fileOutputOn() ? 1 : 0));
    note(writeString(key, "TraceFile", trace->firstFileName()));
    note(writeString(key, "TraceFile2nd", trace->secondFileName()));
    RegCloseKey(key);
    return failed == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(failed);
}

int InstallTraceHandler()
{
    CTraceHandler* handler = SOCmnNew<CTraceHandler>();
    SOCmnTrace::singleton()->installHandler(handler);
    LoadTraceOptions();
    handler->release(); // the trace keeps its own reference
    return 1;
}

void LoadTraceOptions()
{
    DWORD errorMask = TRACE_DEFAULT_ERROR_MASK;
    DWORD warningMask = TRACE_DEFAULT_WARNING_MASK;
    DWORD infoMask = TRACE_DEFAULT_INFO_MASK;
    DWORD debugMask = TRACE_DEFAULT_DEBUG_MASK;
    DWORD maxFileSize = TRACE_DEFAULT_MAX_FILE_SIZE;
    std::string firstFile;
    std::string secondFile;
    DWORD fileEnable = 0;

    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        readDword(key, "TraceError", errorMask);
        readDword(key, "TraceWarning", warningMask);
        readDword(key, "TraceInfo", infoMask);
        readDword(key, "TraceDebug", debugMask);
        readDword(key, "TraceFileMaxSize", maxFileSize);
        firstFile = readFileName(key, "TraceFile");
        if (!firstFile.empty())
            fileEnable = 1;
        secondFile = readFileName(key, "TraceFile2nd");
        readDword(key, "TraceFileEnable", fileEnable);
        RegCloseKey(key);
    }

    SOCmnTrace* trace = SOCmnTrace::singleton();
    trace->switchFileOutput(fileEnable != 0);
    if (!firstFile.empty())
        trace->configureFiles(firstFile.c_str(), secondFile.c_str(), maxFileSize, SOCMNTRACE_CREATE_ALWAYS);
    trace->setLevelMasks(errorMask, warningMask, infoMask, debugMask);
}

void RemoveTraceHandler()
{
    SOCmnTrace* trace = SOCmnTrace::singleton();
    SOCmnPointer<SOCmnTraceHandler> handler(trace->currentHandler());
    if (!handler)
        return;
    (void)handler->persistSettings(); // at exit an unwritable key changes nothing
    trace->installHandler(nullptr);
}
