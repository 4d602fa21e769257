// CWaitDialog: the modeless "Please wait..." box (template 169) that keeps the user away from
// the main window while the GUI thread is busy reconnecting a device.
#pragma once

#include "afx/dialog.h"

class CWaitDialog : public CDialog
{
    DECLARE_DYNAMIC(CWaitDialog)

public:
    // Caption and text are copied, cut to their fields; a null pointer counts as "".
    CWaitDialog(CWnd* pParent, const char* caption, const char* text);

    // Creates the box modelessly from its template, shown at once.
    BOOL Create(CWnd* pParentWnd = nullptr);
    using CDialog::Create;
    // Enables the main window again and destroys the box's window; nothing without a window.
    void Close();

    BOOL OnInitDialog() override;

    [[nodiscard]] const char* GetCaption() const { return m_caption; }
    [[nodiscard]] const char* GetText() const { return m_text; }

protected:
    char m_caption[255]{};
    char m_text[256]{};
};
