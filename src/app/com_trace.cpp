/*
 * Passes each component trace line to the kit's trace; a level other than error or warning counts
 * as info, and null becomes empty text.
 */
#include "app/com_trace.h"

#include "com/comtrace.h"
#include "kit/trace.h"

void TraceComLine(DWORD level, const char* line)
{
    const DWORD kitLevel = level == COM_TRACE_ERR   ? SOCMNTRACE_L_ERR
                           : level == COM_TRACE_WRN ? SOCMNTRACE_L_WRN
                                                    : SOCMNTRACE_L_INF;
    // The line goes in as an argument of "%s", so a percent sign in it is not read as a format.
    SOCMN_TRACE(kitLevel, SOCMNTRACE_G_USER1, COM_TRACE_OBJECT_ID, "%s", line != nullptr ? line : "");
}

void InstallComTrace() { SetComTraceSink(&TraceComLine); }
