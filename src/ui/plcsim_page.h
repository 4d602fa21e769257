// CPLCSIMPage: the page "S7-PLCSIM", a device page on template 139. Its analog rows show
// word addresses (step 2) labelled "PEW %d" and "PAW %d", or "EW %d" and "AW %d" while the
// PLCSIM Advanced flag is set. The check box "PLCSIM Advanced" stands where the "Special
// function" button would be and chooses the access mode for the next start. GUI thread only.
#pragma once

#include "ui/device_page.h"

class CPLCSIMServer;

class CPLCSIMPage : public CDevicePage
{
public:
    CPLCSIMPage();

    BOOL OnInitDialog() override;
    // The check box: sets the server's PLCSIM Advanced flag and asks for a restart.
    void OnSpecialOption() override;

private:
    [[nodiscard]] CPLCSIMServer* GetPLCSIMServer() const;
};
