// CEventHandler: the kit tells the program through it that its last COM object (client
// connection) is gone. That ends a shutdown's wait and, when COM started the program, closes
// the main window the way the user does.
#pragma once

#include "kit/entry.h"

class CServerManager;
class SOCmnSignal;

class CEventHandler : public SOSrvEventHandler
{
public:
    CEventHandler();
    // On the thread that released the last COM object: sets the shutdown event when one
    // exists; when started by COM and no COM object is alive, withdraws the class objects and
    // posts WM_CLOSE to the main window. Touches no window directly.
    void lastComObjectGone() override;

protected:
    ~CEventHandler() override;
};

// The manager's shutdown event is stored and set under one lock, so the event handler never
// sets an event that the shutdown is deleting. Null clears it.
void SetShutdownEvent(CServerManager& manager, SOCmnSignal* event);
// Sets the manager's shutdown event when one exists.
void SignalShutdownEvent(CServerManager& manager);
