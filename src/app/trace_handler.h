// The program's trace handler and its trace settings: read from the local machine's registry
// at start-up into the kit's trace, written back from it at exit.
#pragma once

#include "kit/trace.h"
#include "win/types.h"

// Registry key of the trace settings, below HKEY_LOCAL_MACHINE.
inline constexpr const char* TRACE_SETTINGS_KEY = "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor";

// Defaults when the key or a value is missing.
inline constexpr DWORD TRACE_DEFAULT_ERROR_MASK = 0xFF00000F;
inline constexpr DWORD TRACE_DEFAULT_WARNING_MASK = 0xFF00000F;
inline constexpr DWORD TRACE_DEFAULT_INFO_MASK = 0;
inline constexpr DWORD TRACE_DEFAULT_DEBUG_MASK = 0;
inline constexpr DWORD TRACE_DEFAULT_MAX_FILE_SIZE = 1000000;

// Names the four user groups for the kit's trace and stores the trace settings.
class CTraceHandler : public SOCmnTraceHandler {
public:
    CTraceHandler();

    // "U1 " to "U4 " for the four highest group bits; other groups keep the kit's code.
    void userGroupCode(DWORD group, char code[4]) override;
    // Writes the kit trace's current settings to the registry key, which must exist. The
    // Windows error as an HRESULT when the key cannot be opened for writing or a value
    // cannot be written.
    HRESULT persistSettings() override;

protected:
    ~CTraceHandler() override;
};

// Makes the handler, installs it in the kit's trace and applies the registry settings.
// Returns 1. A failed allocation throws SOCmnException(1, "Out of memory").
int InstallTraceHandler();

// Reads the trace settings from the registry (defaults for what is missing) and applies them
// to the kit's trace: file output switch, then the files, created anew, then the level masks.
void LoadTraceOptions();

// Stores the trace settings through the installed handler and removes it; nothing when no
// handler is installed.
void RemoveTraceHandler();
