// CDuvalinkPage: the page "Duvalink". For now the device page of the base; the device boxes,
// the chain picture, the analog options and the device search come with the Duvalink page
// proper.
#pragma once

#include "ui/device_page.h"

class CDuvalinkPage : public CDevicePage
{
public:
    CDuvalinkPage();
};
