// CDeviceTag: a leaf of the program's address space. It belongs to one back-end and answers
// every device read and write of its item through that back-end, synchronously, on the
// thread the kit hands the request to.
#pragma once

#include "device/device_server.h"
#include "kit/tag.h"

#include <mutex>

class CDeviceTag : public SODaSTag, public SOCmnElementListAdditional
{
public:
    // A tag of the back-end; every device read and write goes to serveRequest.
    explicit CDeviceTag(CDeviceServer* server);
    // A tag without a back-end (the factory's tag operation): answers every request with a
    // bad quality.
    CDeviceTag();

    // One read or write. A read finishes with success and the back-end's quality; a write
    // with the result WriteResultOfQuality gives for the back-end's quality (the cache takes
    // the value and that quality either way).
    BOOL serveRequest(SODaSRequest* request) override;
    // A property request the kit does not answer itself: finished at once, without a value.
    BOOL servePropertyRequest(SODaSProperty* property, SODaSRequest* request) override;

    [[nodiscard]] CDeviceServer* GetDeviceServer() const { return m_pServer; }

    // The back-end's change generation of this tag's reads (0: not known).
    [[nodiscard]] ULONGLONG changeGeneration() override;
    // The back-end's copy for the pass is taken now (CDeviceServer::BeginPass).
    void passBegins(ULONGLONG pass) override;
    // The back-end's change generation of this tag's reads as of the pass's copy.
    [[nodiscard]] ULONGLONG passGeneration(ULONGLONG pass) override;

protected:
    ~CDeviceTag() override;

private:
    void ServeRead(SODaSRequest* request);
    void ServeWrite(SODaSRequest* request);
    // The tag's own name and item ID, worked out at its first request: the address space is
    // built once at start-up and never changes while requests are served.
    void KnowNames();

    CDeviceServer* m_pServer; // not owned: the back-ends live for the whole run
    std::once_flag m_namesOnce;
    SOCmnText m_tagName; // written once under m_namesOnce, then only read
    SOCmnText m_itemId;  // the same
    DeviceItemRef m_ref; // the back-end's parse of the name, the same
};

// The outcome of a write for its writer, from the quality the back-end answered: S_OK for a
// good or uncertain quality and for "not connected" (the value waits in the back-end's image
// for the device); OPC_E_RANGE for bad without a reason or a configuration error (the
// back-end does not take the item or value as it is set up: an address outside its window,
// an item form it does not write, a locked device, no back-end); E_FAIL for any other bad
// quality (device, sensor or communication failure, out of service).
[[nodiscard]] HRESULT WriteResultOfQuality(OpcQuality quality);

// Finishes a property request that the kit left to the program: success, quality uncertain
// without the quality flag, not forced, cache updated.
void FinishPropertyRequest(SODaSRequest* request);
