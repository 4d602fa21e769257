// CProSimWrapper: owns one counted reference to the S7-PLCSIM COM object's IS7SimObject,
// asked for through the ProgID "S7wspsmx.S7ProSim" and made in-process; released when the
// owner goes. GUI thread only (the COM object lives in its apartment).
#pragma once

#include "com/unknown.h"
#include "plcsim/s7prosim_api.h"

class CProSimWrapper
{
public:
    CProSimWrapper();
    virtual ~CProSimWrapper();
    CProSimWrapper(const CProSimWrapper&) = delete;
    CProSimWrapper& operator=(const CProSimWrapper&) = delete;

    // Makes the object: S_OK with the interface held, or the failure of the ProgID look-up,
    // the creation or the interface query.
    HRESULT Create();
    [[nodiscard]] IS7SimObject* GetInterface() const { return m_pSimObject.Get(); }

private:
    CComPtr<IS7SimObject> m_pSimObject;
};
