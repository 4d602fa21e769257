// CCoDeSysPage: the page "CoDeSys", a device page on template 139. Its row labels follow the
// CoDeSys version (EB/AB, ANIN, ANOUT for V2.3; %IB/%QB, %IW, %QW for V3), and the button
// "Settings CoDeSys..." opens the version dialog; a change of version reconnects the back-end
// at once behind the wait box and shows the dialog again. GUI thread only.
#pragma once

#include "ui/device_page.h"

class CCoDeSysServer;

class CCoDeSysPage : public CDevicePage
{
public:
    CCoDeSysPage();

    BOOL OnInitDialog() override;
    // Sets the three label formats from the version flag, then the base's display.
    void UpdateDisplay(int group) override;
    // The version dialog's loop.
    void OnSpecialFunction() override;

private:
    [[nodiscard]] CCoDeSysServer* CoDeSysServer() const;
};
