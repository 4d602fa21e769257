// CPLCSIMPage: the page "S7-PLCSIM", a device page on template 139. Its analog rows show
// word addresses (step 2) labelled "PEW %d" and "PAW %d"; the check box "PLCSIM Advanced"
// comes with the S7-PLCSIM page proper.
#pragma once

#include "ui/device_page.h"

class CPLCSIMPage : public CDevicePage
{
public:
    CPLCSIMPage();
};
