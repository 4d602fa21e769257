// CBexorApp: the application object. InitInstance brings the server up on the GUI thread
// (kit, data folder, settings, trace, the kit's server entry, command line, main window,
// back-ends, cycle, entry start); ExitInstance runs the exit steps, which tolerate a start
// that stopped at any step. Its commands open the About box and the help.
#pragma once

#include "afx/winapp.h"

#include <string>

class CBexorApp : public CWinApp
{
public:
    CBexorApp();

    BOOL InitInstance() override;
    int ExitInstance() override;
    BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra) override;

    // "/Bexor/" below the user's application-data folder, created when missing; else the
    // program's folder (GetModuleFolder). Always ends in '/'.
    void GetDataFolder(CString& out);
    // The program's folder, ending in '/'.
    void GetModuleFolder(CString& out);

    // Opens the help page of the topic ("<topic>.htm").
    void ShowHelpTopic(std::string topic);

    void OnAppAbout();
    void OnHelpContents();
    void OnHelpIndex();
    void OnHelpSearch();

private:
    BOOL InitInstanceSteps();

    bool m_kitStarted = false;
};
