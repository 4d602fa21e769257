// Message boxes that nobody can answer (no display) also go to the program's trace.
#pragma once

// Object id of the trace lines of such boxes.
inline constexpr const char* BOX_TRACE_OBJECT_ID = "[MessageBox]";

// Installs the observer: each box answered at once because no display can show it becomes one
// warning line of user group 1, "<caption>: <text>", line breaks of the text made spaces.
void InstallMessageBoxTrace();

// The observer itself.
void TraceOffscreenMessageBox(const char* caption, const char* text);
