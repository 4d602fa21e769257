/*
 * Looks the back-end up once, at construction, and keeps the pointer, so the destructor takes the
 * client off the same back-end that counted it.
 */
#include "opc/s_item.h"

#include "app/server_manager.h"

namespace {

CDeviceServer* FindBackEnd(const char* itemId)
{
    CServerManager* manager = GetServerManager();
    return manager != nullptr ? manager->FindDeviceServer(itemId) : nullptr;
}

} // namespace

CSItem::CSItem(const char* itemId) : m_pServer(FindBackEnd(itemId))
{
    if (m_pServer != nullptr)
        (void)m_pServer->AddClient(itemId, 1);
}

CSItem::~CSItem()
{
    if (m_pServer != nullptr)
        (void)m_pServer->RemoveClient("", 1);
}
