/*
 * Passes the caption and text of an unanswerable message box to the trace, if its warning level is
 * on for the group.
 */
#include "app/box_trace.h"

#include "kit/trace.h"
#include "win/msgbox.h"

#include <string>

void TraceOffscreenMessageBox(const char* caption, const char* text)
{
    if (!SOCmnTrace::singleton()->isOn(SOCMNTRACE_L_WRN, SOCMNTRACE_G_USER1))
        return;
    // A trace entry is one line in the file.
    std::string oneLine = text != nullptr ? text : "";
    // Each character is replaced singly, so "Full\r\nRetry" keeps its length and gets two spaces.
    for (char& c : oneLine)
        if (c == '\r' || c == '\n')
            c = ' ';
    SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_USER1, BOX_TRACE_OBJECT_ID, "%s: %s", caption != nullptr ? caption : "",
                oneLine.c_str());
}

void InstallMessageBoxTrace() { SetOffscreenMessageBoxObserver(&TraceOffscreenMessageBox); }
