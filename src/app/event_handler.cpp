/*
 * Turns the release of the last COM object into a signal for a waiting shutdown and, in an
 * out-of-process run started by COM, into a close request to the main window. The manager's event
 * pointer is shared between threads. Storing and signalling it take the same lock.
 */
#include "app/event_handler.h"

#include "app/server_manager.h"
#include "win/msgqueue.h"

#include <mutex>

namespace {
// Guards the use of CServerManager::m_pShutdownEvent (storing, clearing, setting).
std::mutex g_shutdownEventLock;
} // namespace

void SetShutdownEvent(CServerManager& manager, SOCmnSignal* event)
{
    std::lock_guard<std::mutex> guard(g_shutdownEventLock);
    manager.m_pShutdownEvent.store(event);
}

void SignalShutdownEvent(CServerManager& manager)
{
    std::lock_guard<std::mutex> guard(g_shutdownEventLock);
    // The signal is given inside the lock: once SetShutdownEvent with null has returned, no thread
    // is still using the old event here, and its owner may delete it.
    if (SOCmnSignal* event = manager.m_pShutdownEvent.load())
        (void)event->signal();
}

CEventHandler::CEventHandler() = default;
CEventHandler::~CEventHandler() = default;

void CEventHandler::lastComObjectGone()
{
    CServerManager* manager = GetServerManager();
    if (manager == nullptr)
        return;
    // Comes before the check of who started the program, because a shutdown may be waiting in
    // either case.
    SignalShutdownEvent(*manager);
    if (manager->m_startedByCom.load() == 0)
        return;
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    if (!entry || entry->comObjectsAlive() || manager->m_appType.load() != SOSRV_APPTYPE_OUTPROC)
        return;
    (void)entry->withdrawClassFactories();
    if (HWND mainWindow = manager->GetMainWindow())
        (void)::PostMessage(mainWindow, WM_CLOSE, 0, 0);
}
