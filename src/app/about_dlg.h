// CAboutDlg: the About box (template 100) with the program's icon (icon 128) as its big icon
// and in its icon control; the static text gets the program's version appended
// ("<template text>5.8, Build 0").
#pragma once

#include "afx/dialog.h"

class CAboutDlg : public CDialog
{
public:
    CAboutDlg();
    BOOL OnInitDialog() override;
};
