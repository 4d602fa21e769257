// CDLSetup: the modal dialog "Define IO range" (template 147): start address and count of the
// digital bytes, analog inputs and analog outputs of a device server, within its limits.
#pragma once

#include "afx/dialog.h"
#include "device/device_server.h"

class CDLSetup : public CDialog
{
public:
    explicit CDLSetup(CWnd* pParent = nullptr);

    // Each indexed by IoGroup; the page fills all five before DoModal.
    IoTriple m_count;
    IoTriple m_start;
    IoTriple m_lowest;
    IoTriple m_highest;
    IoTriple m_step;

    BOOL OnInitDialog() override;
    // The fields change only when the whole validation passes.
    void OnOK() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
};
