// Waiting on the GUI thread without stopping it, and the top-most message box.
//
// WaitPumping and PumpOneMessage dispatch the GUI thread's queue, so the 10 ms cycle, posted
// notifications and carried user-interface work go on while a back-end waits.
#pragma once

#include "win/types.h"


// Removes and dispatches one waiting message of the GUI thread (window or thread message).
// 0 when there was none or it was dispatched; 2 when it was WM_QUIT, which is consumed.
int PumpOneMessage();

// Dispatches messages until the given milliseconds have passed on the tick counter (wrap
// included) or WM_QUIT is taken. Never sleeps; 0 returns at once. GUI thread only.
void WaitPumping(DWORD milliseconds);

// Up to count times PumpOneMessage; stops at WM_QUIT.
void PumpMessages(UINT count);

// Shows string id with the exclamation icon over the main window, which is restored
// (SW_RESTORE) and made top-most while the box is open, then not top-most again; without a
// main window an ordinary box. Any thread: the box is shown on the GUI thread and the caller
// waits for it to be closed.
void ShowTopmostMessage(UINT stringId);

