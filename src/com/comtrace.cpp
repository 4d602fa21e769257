/*
 * Formats each trace line into a fixed buffer, cutting longer text to fit, and passes it to the
 * installed sink or, without one, sends warnings and errors to stderr.
 */
#include "com/comtrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<ComTraceSink> g_sink{nullptr};
}

void SetComTraceSink(ComTraceSink sink) { g_sink.store(sink); }

void ComTrace(DWORD level, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Loaded once, so a concurrent removal cannot null the pointer before the call.
    if (ComTraceSink sink = g_sink.load()) {
        sink(level, line);
        return;
    }
    if (level <= COM_TRACE_WRN)
        std::fprintf(stderr, "bexor com: %s\n", line);
}
