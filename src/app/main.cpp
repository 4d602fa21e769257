// The program bexor: the application object theApp, the window system it runs on, and the
// signals that close it.
//
// Without a display that can be opened (no DISPLAY or WAYLAND_DISPLAY, or one that refuses
// the connection) Qt's offscreen platform is used, so a server started by the bus or on a
// headless machine still runs; its message boxes then go to stderr and take their default
// answer. SIGINT and SIGTERM close the main window the way the user does, so the orderly
// shut-down and the exit steps run and the settings are saved.
#include "app/bexor_app.h"
#include "win/msgqueue.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

CBexorApp theApp;

namespace {

// Written by the signal handler, read on the GUI thread.
int g_signalPipe[2] = {-1, -1};
// The close asked for by a signal is running; another signal meanwhile is ignored.
bool g_closing = false;

extern "C" void OnTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

std::optional<std::string> Environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

bool NonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The platform list Qt tries in order; offscreen comes last so that start-up never fails for
// want of a display.
std::string PlatformList()
{
    const std::optional<std::string> chosen = Environment("QT_QPA_PLATFORM");
    if (NonEmpty(chosen))
        return chosen->find("offscreen") != std::string::npos ? *chosen : *chosen + ";offscreen";
    const bool wayland = NonEmpty(Environment("WAYLAND_DISPLAY"));
    const bool x11 = NonEmpty(Environment("DISPLAY"));
    if (!wayland && !x11)
        return "offscreen";
    std::string list;
    if (wayland)
        list += "wayland;";
    if (x11)
        list += "xcb;";
    return list + "offscreen";
}

// Closes the main window as its close box does. Before the main window exists the close
// waits for it.
void CloseOnSignal()
{
    if (g_closing)
        return;
    CWinApp* app = AfxGetApp();
    CWnd* mainWnd = app != nullptr ? app->m_pMainWnd : nullptr;
    if (mainWnd == nullptr || mainWnd->GetSafeHwnd() == nullptr) {
        QTimer::singleShot(100, [] { CloseOnSignal(); });
        return;
    }
    g_closing = true;
    (void)::SendMessage(mainWnd->GetSafeHwnd(), WM_CLOSE, 0, 0);
    g_closing = false;
}

void InstallSignalHandlers(QObject* parent)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[64];
        bool any = false;
        while (::read(g_signalPipe[0], buffer, sizeof(buffer)) > 0)
            any = true;
        if (any)
            CloseOnSignal();
    });
    struct sigaction action = {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGINT, &action, nullptr);
    (void)::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<std::string> platform = Environment("QT_QPA_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", PlatformList().c_str(), 1);
    QApplication application(argc, argv);
    // Programs the server starts see the platform as it was given.
    if (platform)
        ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    else
        ::unsetenv("QT_QPA_PLATFORM");
    QApplication::setQuitOnLastWindowClosed(false);
    InstallSignalHandlers(&application);
    return AfxWinMain(argc, argv);
}
