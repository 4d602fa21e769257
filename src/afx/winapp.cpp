/*
 * Carries the program from start to exit code around one application object. The CWinApp
 * constructor puts the object in g_pApp, where AfxWinMain and the command router find it;
 * SetCurrentHandles then fills in names and arguments before InitInstance and Run. Document
 * opening sets m_pMainWnd, and the end of that window's widget ends the loop. The public m_psz
 * pointers set here point into the matching m_str strings, so a string that is changed must have
 * its pointer set again. Profile reads and writes share GetProfileKeyPath, whose empty result
 * means that there is no profile.
 */
#include "afx/winapp.h"

#include "afx/ctrls.h"

#include "win/paths.h"
#include "win/registry.h"
#include "win/strings.h"

#include <QApplication>
#include <QObject>
#include <QWidget>

#include <cstring>
#include <strings.h>

namespace {

constexpr UINT kAppTitleId = 57344;

// Not owned. It is filled by the constructor, so the application object must exist before
// AfxWinMain is called.
CWinApp* g_pApp = nullptr;

// Looks the application up on each call, so the registered handler still answers FALSE after the
// object is gone.
BOOL RouteToApp(UINT nID, int nCode, void* pExtra)
{
    CWinApp* app = AfxGetApp();
    return app != nullptr ? app->OnCmdMsg(nID, nCode, pExtra) : FALSE;
}

// The path with its file extension (a dot in the last element) replaced by ext.
std::string ReplaceExtension(const std::string& path, const char* ext)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // The dot must lie beyond the first character of the last element: "/opt/tool.bin" gives
    // "/opt/tool.HLP", while "/opt/my.app/tool" and "/opt/.tool" just get ".HLP" appended.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return path.substr(0, dot) + ext;
    return path + ext;
}

} // namespace

CWinApp* AfxGetApp() { return g_pApp; }

// ---- CCommandLineInfo --------------------------------------------------------------------------

void CCommandLineInfo::ParseParam(const char* pszParam, BOOL bFlag, BOOL bLast)
{
    if (pszParam == nullptr)
        return;
    // Flags other than these two are ignored, and of the plain arguments the first one becomes the
    // file name.
    if (bFlag) {
        if (strcasecmp(pszParam, "embedding") == 0)
            m_bRunEmbedded = TRUE;
        else if (strcasecmp(pszParam, "automation") == 0)
            m_bRunAutomated = TRUE;
    } else if (m_strFileName.IsEmpty()) {
        m_strFileName = pszParam;
    }
    // Decided at the last argument, even if that is a flag, so "a.doc -x" still opens a.doc. A
    // command other than FileNew, set earlier by the program, is kept.
    if (bLast && m_nShellCommand == FileNew && !m_strFileName.IsEmpty())
        m_nShellCommand = FileOpen;
}

// ---- CWinApp ---------------------------------------------------------------------------------------

CWinApp::CWinApp(LPCTSTR lpszAppName)
{
    // A null name leaves m_pszAppName null, which tells SetCurrentHandles to load the title.
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName.c_str();
    }
    g_pApp = this;
}

CWinApp::~CWinApp()
{
    // An object constructed later may have taken the place; it must stay registered.
    if (g_pApp == this)
        g_pApp = nullptr;
}

void CWinApp::SetCurrentHandles(const std::vector<std::string>& arguments)
{
    AfxSetAppCommandHandler(&RouteToApp);
    m_hInstance = GetModuleHandle(nullptr);

    const std::string path = ModuleFileName();
    const std::size_t slash = path.rfind('/');
    m_strExeName = slash == std::string::npos ? path : path.substr(slash + 1);
    m_pszExeName = m_strExeName.c_str();

    // A title given to the constructor wins; then comes the string resource, then the program's
    // file name.
    if (m_pszAppName == nullptr) {
        m_strAppName = LoadStringText(kAppTitleId);
        if (m_strAppName.empty())
            m_strAppName = m_strExeName;
        m_pszAppName = m_strAppName.c_str();
    }
    // A help path that was set earlier is left alone.
    if (m_pszHelpFilePath == nullptr && !path.empty()) {
        m_strHelpFilePath = ReplaceExtension(path, ".HLP");
        m_pszHelpFilePath = m_strHelpFilePath.c_str();
    }

    m_arguments = arguments;
    m_strCmdLine.clear();
    for (const std::string& a : m_arguments) {
        // Blanks inside an argument are not quoted: {"a b", "c"} becomes "a b c". Code that needs
        // the separate arguments must use m_arguments.
        if (!m_strCmdLine.empty())
            m_strCmdLine += ' ';
        m_strCmdLine += a;
    }
    // Points into m_strCmdLine, so it holds good until that string changes.
    m_lpCmdLine = m_strCmdLine.data();
}

BOOL CWinApp::InitInstance() { return TRUE; }

void CWinApp::WatchMainWindow()
{
    QWidget* widget = m_pMainWnd != nullptr ? m_pMainWnd->GetWidget() : nullptr;
    // ProcessShellCommand and Run may both ask for the same window; the test keeps it from being
    // connected twice. The stored pointer serves for comparison alone.
    if (widget == nullptr || widget == m_pWatchedWidget)
        return;
    m_pWatchedWidget = widget;
    // The program ends when its main window is gone, as on Windows.
    QObject::connect(widget, &QObject::destroyed, [this] {
        // Both pointers are cleared before the quit is posted, so ExitInstance does not reach for
        // the vanished window. The lambda holds this, so the application object must outlive the
        // widget.
        m_pWatchedWidget = nullptr;
        m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    });
}

int CWinApp::Run()
{
    // Without a main window there is nothing whose end could stop the loop, so the quit is
    // requested beforehand.
    if (m_pMainWnd == nullptr || m_pMainWnd->GetWidget() == nullptr)
        ::PostQuitMessage(0);
    else
        WatchMainWindow();
    const int code = QApplication::exec();
    // A loop code of 0 leaves the value from SetExitCode: after SetExitCode(3) and a quit with 0
    // the program returns 3.
    if (code != 0)
        m_nExitCode = code;
    // The loop has ended: nothing serves other threads' waits any more.
    EndGuiService();
    return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const { return AfxLoadIcon(nIDResource); }

int CWinApp::ExitInstance()
{
    // The help window goes with the program.
    if (m_eHelpType == afxHTMLHelp)
        (void)::HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
    // If the loop ended because the main window went, the pointer is already null; this covers a
    // quit that came while the window still existed.
    if (m_pMainWnd != nullptr && m_pMainWnd->GetSafeHwnd() != nullptr)
        m_pMainWnd->DestroyWindow();
    m_pMainWnd = nullptr;
    // Deletes the templates, after the main window has been destroyed.
    m_templates.clear();
    return m_nExitCode;
}

BOOL CWinApp::OnCmdMsg(UINT, int, void*) { return FALSE; }

void CWinApp::SetRegistryKey(LPCTSTR lpszRegistryKey)
{
    m_strRegistryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : "";
    // A null or empty key switches the profile off, since GetProfileKeyPath tests this pointer.
    m_pszRegistryKey = m_strRegistryKey.empty() ? nullptr : m_strRegistryKey.c_str();
    // The title is copied now, so call this once the title is known (from InitInstance on); a
    // later change of title does not move the profile.
    m_strProfileName = m_pszAppName != nullptr ? m_pszAppName : "";
    m_pszProfileName = m_strProfileName.c_str();
}

std::string CWinApp::GetProfileKeyPath(LPCTSTR lpszSection) const
{
    if (m_pszRegistryKey == nullptr || m_pszProfileName == nullptr)
        return {};
    std::string path = std::string("Software\\") + m_pszRegistryKey + "\\" + m_pszProfileName;
    // With key "Key", title "Editor" and section "Window" the path is
    // "Software\Key\Editor\Window"; a null or empty section gives the application's own key.
    if (lpszSection != nullptr && *lpszSection != '\0')
        path += std::string("\\") + lpszSection;
    return path;
}

UINT CWinApp::GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault)
{
    const std::string path = GetProfileKeyPath(lpszSection);
    HKEY key = nullptr;
    // Opening instead of creating means that reading a missing section leaves no empty key behind.
    if (path.empty() || RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return static_cast<UINT>(nDefault);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LONG rc = RegQueryValueEx(key, lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of another type or size under this name counts as absent. A stored -1 comes back as
    // 0xFFFFFFFF, which the caller can cast to int.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value))
        return static_cast<UINT>(nDefault);
    return value;
}

BOOL CWinApp::WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue)
{
    const std::string path = GetProfileKeyPath(lpszSection);
    HKEY key = nullptr;
    // The null entry is refused before the create call, so a bad call makes no key.
    if (path.empty() || lpszEntry == nullptr ||
        RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return FALSE;
    const DWORD value = static_cast<DWORD>(nValue);
    const LONG rc = RegSetValueEx(key, lpszEntry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

CString CWinApp::GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault)
{
    const std::string path = GetProfileKeyPath(lpszSection);
    HKEY key = nullptr;
    if (path.empty() || RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return CString(lpszDefault);
    DWORD type = 0;
    DWORD size = 0;
    // The default stands unless both queries below succeed.
    CString result(lpszDefault);
    // The first query, without a buffer, yields type and size; the second fetches the text. The
    // extra zero byte ends the text even when the stored data has no terminator.
    if (RegQueryValueEx(key, lpszEntry, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        std::string buffer(size + 1, '\0');
        if (RegQueryValueEx(key, lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS)
            result = buffer.c_str();
    }
    RegCloseKey(key);
    return result;
}

BOOL CWinApp::WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue)
{
    const std::string path = GetProfileKeyPath(lpszSection);
    if (path.empty())
        return FALSE;
    HKEY key = nullptr;
    if (lpszEntry == nullptr) {
        // A null entry removes the whole section, as the framework does.
        const std::string parent = GetProfileKeyPath(nullptr);
        // The parent key is opened because a key is deleted by name from above it.
        if (RegOpenKeyEx(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
            return FALSE;
        const LONG rc = RegDeleteTree(key, lpszSection);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? TRUE : FALSE;
    }
    if (RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return FALSE;
    LONG rc = ERROR_SUCCESS;
    // A null value removes this one entry. Text is stored with its terminator, so "ab" takes 3
    // bytes.
    if (lpszValue == nullptr)
        rc = RegDeleteValue(key, lpszEntry);
    else
        rc = RegSetValueEx(key, lpszEntry, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpszValue),
                           static_cast<DWORD>(std::strlen(lpszValue) + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

// Add each pointer once: the list deletes what it holds, in ExitInstance or with the object.
void CWinApp::AddDocTemplate(CSingleDocTemplate* pTemplate)
{
    if (pTemplate != nullptr)
        m_templates.emplace_back(pTemplate);
}

CSingleDocTemplate* CWinApp::GetDocTemplate() const
{
    // The first template added is the one that opens documents.
    return m_templates.empty() ? nullptr : m_templates.front().get();
}

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo)
{
    for (std::size_t i = 0; i < m_arguments.size(); ++i) {
        const std::string& a = m_arguments[i];
        const BOOL flag = !a.empty() && (a[0] == '-' || a[0] == '/') ? TRUE : FALSE;
        const BOOL last = i + 1 == m_arguments.size() ? TRUE : FALSE;
        // One leading mark is cut off, so "-embedding" arrives as "embedding" with bFlag TRUE.
        // Without arguments ParseParam is not called and the command stays as it was.
        rCmdInfo.ParseParam(flag ? a.c_str() + 1 : a.c_str(), flag, last);
    }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& rCmdInfo)
{
    switch (rCmdInfo.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
    case CCommandLineInfo::FileOpen: {
        CSingleDocTemplate* docTemplate = GetDocTemplate();
        if (docTemplate == nullptr)
            return FALSE;
        // The program shows the main window itself once it is ready.
        if (docTemplate->OpenDocumentFile(rCmdInfo.m_nShellCommand == CCommandLineInfo::FileOpen
                                              ? rCmdInfo.m_strFileName.GetString()
                                              : nullptr,
                                          FALSE) == nullptr)
            return FALSE;
        // Can be read only after the document was opened, since that makes the main window.
        m_pMainWnd = AfxGetMainWnd();
        if (m_pMainWnd == nullptr)
            return FALSE;
        // Watching starts here, so m_pMainWnd is also cleared if the window goes before Run.
        WatchMainWindow();
        return TRUE;
    }
    default:
        // FileNothing succeeds without a window; the program must then set m_pMainWnd itself or
        // Run quits at once.
        return TRUE;
    }
}

void CWinApp::HtmlHelp(DWORD_PTR dwData, UINT nCmd)
{
    // The global function must be called with "::", or the call would find this member. Its
    // command comes before the data, the reverse of the order here.
    const HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
    (void)::HtmlHelp(owner, m_pszHelpFilePath != nullptr ? m_pszHelpFilePath : "", nCmd, dwData);
}

void CWinApp::WinHelp(DWORD_PTR dwData, UINT nCmd)
{
    // There is no WinHelp viewer: only HTML help shows anything.
    if (m_eHelpType != afxHTMLHelp)
        return;
    // Commands other than quit and finder are taken as a context id in dwData.
    switch (nCmd) {
    case HELP_QUIT:
        HtmlHelp(0, HH_CLOSE_ALL);
        break;
    case HELP_FINDER:
        HtmlHelp(0, HH_DISPLAY_TOC);
        break;
    default:
        HtmlHelp(dwData, HH_HELP_CONTEXT);
        break;
    }
}

int AfxWinMain(int argc, char** argv)
{
    CWinApp* app = AfxGetApp();
    // No application object was constructed: exit code 1.
    if (app == nullptr)
        return 1;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    app->SetCurrentHandles(arguments);
    if (!app->InitInstance()) {
        // No message loop will run.
        EndGuiService();
        if (app->m_pMainWnd != nullptr && app->m_pMainWnd->GetSafeHwnd() != nullptr)
            app->m_pMainWnd->DestroyWindow();
        // ExitInstance runs on both paths, so cleanup in an override also happens after a failed
        // start.
        return app->ExitInstance();
    }
    return app->Run();
}
