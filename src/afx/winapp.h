// CWinApp: the application object. One per process (AfxGetApp); AfxWinMain runs it:
// InitInstance, then the message loop (Run) until the main window is gone or WM_QUIT comes,
// then ExitInstance, whose result is the exit code. The profile lives in the current user's
// registry below "Software\<registry key>\<application title>"; help goes to the help
// viewer with the help file path. GUI thread only.
#pragma once

#include "afx/frame.h"
#include "afx/wnd.h"
#include "win/htmlhelp.h"

#include <memory>
#include <string>
#include <vector>

// How the help commands reach the help file.
enum AFX_HELP_TYPE
{
    afxWinHelp = 0,
    afxHTMLHelp = 1,
};

// WinHelp commands that the framework forwards to the help viewer.
inline constexpr UINT HELP_CONTEXT = 0x0001;
inline constexpr UINT HELP_QUIT = 0x0002;
inline constexpr UINT HELP_FINDER = 0x000B;
// HtmlHelp's default command of CWinApp::HtmlHelp (a context id): shown as the contents.
inline constexpr UINT HH_HELP_CONTEXT = 0x000F;

// What the command line asks of the framework.
class CCommandLineInfo
{
public:
    enum
    {
        FileNew,
        FileOpen,
        FileNothing = -1,
    };

    virtual ~CCommandLineInfo() = default;
    // One argument: bFlag when it began with '-' or '/' (which pszParam then lacks).
    virtual void ParseParam(const char* pszParam, BOOL bFlag, BOOL bLast);

    BOOL m_bRunEmbedded = FALSE;
    BOOL m_bRunAutomated = FALSE;
    int m_nShellCommand = FileNew;
    CString m_strFileName;
};

class CWinApp
{
public:
    // lpszAppName null: the title comes from string AFX_IDS_APP_TITLE (57344) when the
    // framework starts the application.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Names, help file path and command line; called by AfxWinMain before InitInstance.
    // The help file path is the program's path with its extension (if any) replaced by ".HLP".
    void SetCurrentHandles(const std::vector<std::string>& arguments);

    virtual BOOL InitInstance();
    // Runs the GUI thread's loop until WM_QUIT (posted when the main window is destroyed),
    // then ExitInstance; its result.
    virtual int Run();
    // The exit code: the WM_QUIT code of the loop, or what was set with SetExitCode.
    virtual int ExitInstance();

    // The application's own commands, reached when no window handles them (the app's
    // message map). TRUE when handled.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra);

    // Registry key of the profile ("Software\<key>\<application title>").
    void SetRegistryKey(LPCTSTR lpszRegistryKey);
    // ActiveX containment needs nothing to be switched on here.
    void EnableControlContainer() {}
    void SetHelpMode(AFX_HELP_TYPE eHelpType) { m_eHelpType = eHelpType; }
    [[nodiscard]] AFX_HELP_TYPE GetHelpMode() const { return m_eHelpType; }

    // Profile values in section keys below the application's key. Without a registry key
    // nothing is stored (the write fails, the read gives the default).
    [[nodiscard]] UINT GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault);
    BOOL WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue);
    [[nodiscard]] CString GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault = nullptr);
    BOOL WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue);
    // "Software\<registry key>\<profile name>[\<section>]"; empty without a registry key.
    [[nodiscard]] std::string GetProfileKeyPath(LPCTSTR lpszSection = nullptr) const;

    // The application takes over the template.
    void AddDocTemplate(CSingleDocTemplate* pTemplate);
    [[nodiscard]] CSingleDocTemplate* GetDocTemplate() const;
    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    // FileNew and FileOpen open the (single) document, which makes the main window; FALSE
    // when that fails or no main window exists afterwards.
    BOOL ProcessShellCommand(CCommandLineInfo& rCmdInfo);

    // The help viewer with the application's help file, owned by the main window.
    virtual void HtmlHelp(DWORD_PTR dwData, UINT nCmd = HH_HELP_CONTEXT);
    // WinHelp calls go to the help viewer when the help type is HTML help.
    virtual void WinHelp(DWORD_PTR dwData, UINT nCmd = HELP_CONTEXT);

    // The icon resource of the id (AfxLoadIcon); null when there is none.
    [[nodiscard]] HICON LoadIcon(UINT nIDResource) const;

    void SetExitCode(int nExitCode) { m_nExitCode = nExitCode; }
    [[nodiscard]] int GetExitCode() const { return m_nExitCode; }

    CWnd* m_pMainWnd = nullptr;
    HINSTANCE m_hInstance = nullptr;
    LPCTSTR m_pszAppName = nullptr;      // the application title
    LPCTSTR m_pszExeName = nullptr;      // the program's file name without folder
    LPCTSTR m_pszHelpFilePath = nullptr; // set by SetCurrentHandles; the program may replace it
    LPCTSTR m_pszRegistryKey = nullptr;
    LPCTSTR m_pszProfileName = nullptr;
    LPTSTR m_lpCmdLine = nullptr;        // the arguments after the program's name, joined by blanks
    AFX_HELP_TYPE m_eHelpType = afxWinHelp;

protected:
    // Quits the loop when the main window's widget goes.
    void WatchMainWindow();

    std::string m_strAppName;
    std::string m_strExeName;
    std::string m_strHelpFilePath;
    std::string m_strRegistryKey;
    std::string m_strProfileName;
    std::string m_strCmdLine;
    std::vector<std::string> m_arguments; // without the program's name
    std::vector<std::unique_ptr<CSingleDocTemplate>> m_templates;
    int m_nExitCode = 0;
    const void* m_pWatchedWidget = nullptr;
};

// The application object, null when there is none.
CWinApp* AfxGetApp();

// Runs the application object: SetCurrentHandles, InitInstance, then Run; after a failed
// InitInstance the main window (if any) is destroyed and ExitInstance runs. A QApplication
// must exist. The result is the exit code.
int AfxWinMain(int argc, char** argv);
