// Trace lines of the component layers (com and the control hosting in afx).
//
// These layers sit below the program's trace, so they report to a sink that the program
// installs (it writes the lines into its trace); with no sink, warnings and errors go to
// stderr. A plugin has its own copy of these layers, so its lines go to stderr.
#pragma once

#include "win/types.h"

// Levels, in the order of the program's trace levels.
inline constexpr DWORD COM_TRACE_ERR = 0;
inline constexpr DWORD COM_TRACE_WRN = 1;
inline constexpr DWORD COM_TRACE_INF = 2;

// Receives one line (no line break) at a level. Called on the thread that traces; it must
// not call back into the component layers. Null removes the sink. Thread-safe.
using ComTraceSink = void (*)(DWORD level, const char* line);
void SetComTraceSink(ComTraceSink sink);

void ComTrace(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
