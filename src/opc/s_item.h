// CSItem: an item of a group. It finds its back-end by the prefix of its item ID and counts as
// one of its clients for as long as it exists: the first item of a back-end connects it, the
// last one gone disconnects it.
#pragma once

#include "device/device_server.h"
#include "kit/server.h"

class CSItem : public SODaSItemDefault
{
public:
    explicit CSItem(const char* itemId);

    // The back-end the item counts on; null when the ID names none.
    [[nodiscard]] CDeviceServer* GetDeviceServer() const { return m_pServer; }

protected:
    ~CSItem() override;

private:
    CDeviceServer* m_pServer; // not owned: the back-ends live for the whole run
};
