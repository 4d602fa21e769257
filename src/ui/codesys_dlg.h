// CCoDeSysDlg: the dialog "Settings CoDeSys" (template 158), where the user picks CoDeSys V2.3
// or V3. A click on the version that is not checked ends it at once with ID_VERSION_CHANGED
// and the new flag; OK and Cancel end it as usual. GUI thread only.
#pragma once

#include "afx/dialog.h"
#include "win/types.h"

class CCoDeSysDlg : public CDialog
{
public:
    explicit CCoDeSysDlg(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;
    void OnVersion2();
    void OnVersion3();

    // 0: V2.3, 1: V3; the page sets it before showing the dialog.
    LONG m_version = 0;

protected:
    DECLARE_MESSAGE_MAP()
};
