// Lines of the component layers (loading plugins, calls to controls) go to the program's trace.
#pragma once

#include "win/types.h"

// Object id of those lines.
inline constexpr const char* COM_TRACE_OBJECT_ID = "[COM]";

// Installs the sink: each line becomes one entry of user group 1 at its own level (error,
// warning, info).
void InstallComTrace();

// The sink itself.
void TraceComLine(DWORD level, const char* line);
