/*
 * Starts and stops the server program and answers its About and help commands. InitInstance runs
 * InitInstanceSteps inside its exception handlers, so a start ends with TRUE and the server
 * started, with FALSE and a failure exit code, or with FALSE alone when the command line ends the
 * run. ExitInstance then takes down the manager and the kit.
 */
#include "app/bexor_app.h"

#include "afx/ctrls.h"
#include "app/about_dlg.h"
#include "app/box_trace.h"
#include "app/com_trace.h"
#include "app/ini.h"
#include "app/server_manager.h"
#include "app/trace_handler.h"
#include "kit/entry.h"
#include "resource.h"
#include "ui/bexor_doc.h"
#include "ui/bexor_frame.h"
#include "ui/bexor_view.h"
#include "win/htmlhelp.h"
#include "win/msgbox.h"
#include "win/paths.h"

#include <cctype>
#include <cstdio>
#include <new>

// Icon 128, the program's icon: the main window's and the About box's.
#include "bexor_icon.xpm"

namespace {

// Exit code of a start that failed (no main window, the kit's entry did not start, out of
// memory); a registration run ends with 0.
constexpr int EXIT_START_FAILED = 1;

} // namespace

CBexorApp::CBexorApp() { AfxRegisterIcon(IDR_MAINFRAME, bexor_icon_xpm); }

void CBexorApp::GetModuleFolder(CString& out) { out = ModuleFolder(); }

void CBexorApp::GetDataFolder(CString& out)
{
    out.Empty();
    char folder[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)) && folder[0] != '\0') {
        const std::string data = std::string(folder) + "/Bexor";
        (void)CreateDirectory(data.c_str(), nullptr);
        // The attributes decide, not CreateDirectory's result, because that call also fails when
        // the folder already exists. If a plain file has the name, out stays empty and the
        // program's folder is used.
        const DWORD attributes = GetFileAttributes(data.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            out = data + "/";
    }
    if (out.IsEmpty())
        GetModuleFolder(out);
}

BOOL CBexorApp::InitInstance()
{
    // Two nested tries are needed: an exception thrown inside a catch block passes by the other
    // handlers of the same try, so the out-of-memory error raised below reaches the SOCmnException
    // handler only from an enclosing one.
    try {
        try {
            return InitInstanceSteps();
        } catch (const std::bad_alloc&) {
            // An allocation outside the kit's helpers failed: the same as the kit's own.
            SOCmnThrowOutOfMemory();
        }
    } catch (const SOCmnException& e) {
        std::fprintf(stderr, "Bexor: start-up ended: %s\n", e.text().c_str());
        (void)AfxMessageBox(e.text().c_str(), MB_OK | MB_ICONEXCLAMATION);
        SetExitCode(EXIT_START_FAILED);
        return FALSE;
    }
}

BOOL CBexorApp::InitInstanceSteps()
{
    // Remembered so that ExitInstance shuts down only a kit that did start.
    m_kitStarted = SOCmnKitStartup() != FALSE;

    CString dataFolder;
    GetDataFolder(dataFolder);
    (void)theIni.SetFileName((dataFolder + "Bexor.ini").GetString());

    // Help is HTML help: the help file is the program's path with ".chm".
    if (m_pszHelpFilePath != nullptr) {
        std::string help = m_pszHelpFilePath;
        // Both extensions have four characters, so at + 4 resumes just behind the replacement.
        for (std::size_t at = help.find(".HLP"); at != std::string::npos; at = help.find(".HLP", at + 4))
            help.replace(at, 4, ".chm");
        m_strHelpFilePath = help;
        // The pointer borrows the member string's buffer, so that string must stay unchanged while
        // the pointer is in use; the local one ends with this block.
        m_pszHelpFilePath = m_strHelpFilePath.c_str();
    }
    SetHelpMode(afxHTMLHelp);

    EnableControlContainer();
    SetRegistryKey("Marlo Sorvanic");

    CreateServerManager();
    CServerManager* manager = GetServerManager();
    manager->SetInstanceHandle(m_hInstance);
    manager->m_appType.store(SOSRV_APPTYPE_OUTPROC);
    manager->m_serviceName.clear();

    manager->LoadSettings();
    (void)InstallTraceHandler();
    InstallMessageBoxTrace();
    InstallComTrace();
    (void)manager->InitOPCServer();

    std::string commandLine = m_lpCmdLine != nullptr ? m_lpCmdLine : "";
    // Lowers a copy, leaving m_lpCmdLine as typed. The cast to unsigned char matters because
    // tolower is undefined for negative values other than EOF.
    for (char& c : commandLine)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (manager->ProcessCommandLine(commandLine.c_str()) == 1)
        return FALSE;

    // The template must be added before ProcessShellCommand, which opens the document, frame and
    // view through it.
    AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CBexorDoc), RUNTIME_CLASS(CBexorFrame),
                                          RUNTIME_CLASS(CBexorView)));
    CCommandLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);
    if (!ProcessShellCommand(cmdInfo)) {
        SetExitCode(EXIT_START_FAILED);
        return FALSE;
    }
    manager->SetMainWindow(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr);

    (void)manager->InitDevices();
    if (!manager->StartServer()) {
        std::fprintf(stderr, "Bexor: the OPC server could not be started\n");
        SetExitCode(EXIT_START_FAILED);
        return FALSE;
    }

    m_pMainWnd->ShowWindow(manager->m_startedByCom.load() != 0 ? SW_SHOWMINIMIZED : SW_SHOW);
    m_pMainWnd->UpdateWindow();
    return TRUE;
}

// Settings are saved while the manager still exists, and the kit goes down after the manager. The
// null test and m_kitStarted let this run after a start that stopped early.
int CBexorApp::ExitInstance()
{
    TerminateOPCServer();
    RemoveTraceHandler();
    if (CServerManager* manager = GetServerManager())
        manager->SaveSettings();
    DestroyServerManager();
    if (m_kitStarted) {
        SOCmnKitShutdown();
        m_kitStarted = false;
    }
    return CWinApp::ExitInstance();
}

// An id in the table is taken whatever the code: CN_COMMAND runs its handler, an update request
// enables the item, and other codes just return TRUE. The base class sees only the remaining ids.
BOOL CBexorApp::OnCmdMsg(UINT nID, int nCode, void* pExtra)
{
    struct Command
    {
        UINT id;
        void (CBexorApp::*handler)();
    };
    static constexpr Command commands[] = {
        {ID_APP_ABOUT, &CBexorApp::OnAppAbout},
        {ID_HELP_CONTENTS, &CBexorApp::OnHelpContents},
        {ID_HELP_INDEX, &CBexorApp::OnHelpIndex},
        {ID_HELP_SEARCH, &CBexorApp::OnHelpSearch},
    };
    for (const Command& command : commands) {
        if (command.id != nID)
            continue;
        if (nCode == static_cast<int>(CN_COMMAND))
            (this->*command.handler)();
        else if (nCode == static_cast<int>(CN_UPDATE_COMMAND_UI) && pExtra != nullptr)
            static_cast<CCmdUI*>(pExtra)->Enable(TRUE);
        return TRUE;
    }
    return CWinApp::OnCmdMsg(nID, nCode, pExtra);
}

void CBexorApp::OnAppAbout()
{
    CAboutDlg aboutDlg;
    (void)aboutDlg.DoModal();
}

void CBexorApp::OnHelpContents() { HtmlHelp(0, HH_DISPLAY_TOC); }

void CBexorApp::OnHelpIndex() {}

void CBexorApp::OnHelpSearch()
{
    HH_FTS_QUERY query;
    query.cbStruct = 32;
    query.fUniCodeStrings = FALSE;
    query.pszSearchQuery = "";
    query.iProximity = HH_FTS_DEFAULT_PROXIMITY;
    query.fStemmedSearch = FALSE;
    query.fTitleOnly = FALSE;
    // FALSE opens the search pane without running a query.
    query.fExecute = FALSE;
    query.pszWindow = nullptr;
    HtmlHelp(reinterpret_cast<DWORD_PTR>(&query), HH_DISPLAY_SEARCH);
}

void CBexorApp::ShowHelpTopic(std::string topic)
{
    // The parameter is this function's own copy, so "pump" becomes "pump.htm" without touching the
    // caller's string.
    topic += ".htm";
    HtmlHelp(reinterpret_cast<DWORD_PTR>(topic.c_str()), HH_DISPLAY_TOPIC);
}
