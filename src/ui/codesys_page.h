// CCoDeSysPage: the page "CoDeSys", a device page on template 139. The version-dependent row
// labels and the button "Settings CoDeSys..." come with the CoDeSys page proper.
#pragma once

#include "ui/device_page.h"

class CCoDeSysPage : public CDevicePage
{
public:
    CCoDeSysPage();
};
