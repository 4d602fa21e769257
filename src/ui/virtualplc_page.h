// CVirtualPLCPage: the page "Virtual Controller", a device page on template 139 for the
// Virtual Controller's server. Its server is the only one that announces moved windows
// (WM_RANGES_CHANGED) when the version mode changes its start address.
#pragma once

#include "ui/device_page.h"

class CVirtualPLCPage : public CDevicePage
{
public:
    CVirtualPLCPage();

    // Reads the server's windows, then the device page's start.
    BOOL OnInitDialog() override;
};
