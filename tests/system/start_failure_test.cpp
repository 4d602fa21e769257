// A start-up that ends on a failed allocation outside the kit's allocation helper: the D-Bus
// transport cannot be made. The application object in-process, with this program's allocation
// of that size made to fail once; start-up must end the way the kit's "Out of memory" ends it,
// and the exit steps must still write the profile value, the trace settings and the settings.
#include "app/bexor_app.h"
#include "app/server_manager.h"
#include "app/trace_handler.h"
#include "kit/dbus/dbus_transport.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"
#include "win/paths.h"
#include "win/registry.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocation of this size fails once (0: none).
std::atomic<std::size_t> g_failSize{0};
// While set, the largest allocation is recorded in g_largest.
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

void* Allocate(std::size_t size)
{
    std::size_t armed = size;
    if (size != 0 && g_failSize.compare_exchange_strong(armed, 0))
        throw std::bad_alloc();
    if (g_recording.load()) {
        std::size_t seen = g_largest.load();
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

std::string ReadFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(StartFailure, FailedAllocationOfTheTransportEndsStartUpAsOutOfMemoryAndTheExitStepsRun)
{
    // The size of the transport's own state, as its constructor allocates it (the second
    // transport, once the bus types are known).
    { CDBusTransport first; }
    g_largest = 0;
    g_recording = true;
    { CDBusTransport probe; }
    g_recording = false;
    ASSERT_GT(g_largest.load(), 0u);

    // The trace settings' key exists (a registration made it), so the exit writes them.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, TRACE_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    CBexorApp app;
    app.SetCurrentHandles({});
    CMessageBoxRecorder boxes;
    BOOL started = TRUE;
    g_failSize = g_largest.load();
    EXPECT_NO_THROW(started = app.InitInstance());
    EXPECT_EQ(g_failSize.load(), 0u) << "the allocation was never made";
    g_failSize = 0;
    EXPECT_FALSE(started);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Records()[0].text, "Out of memory");
    // The settings were read before: the manager exists for the exit steps.
    EXPECT_NE(GetServerManager(), nullptr);

    EndGuiService();
    const int exitCode = app.ExitInstance();
    BeginGuiService();
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(GetServerManager(), nullptr);
    const std::string settings = ReadFile(*AppDataFolder() + "/Bexor/Bexor.ini");
    EXPECT_NE(settings.find("[VirtualPLC]"), std::string::npos) << settings;
    EXPECT_NE(settings.find("ActMode="), std::string::npos) << settings;
    const std::string system = ReadFile(RegistryFolder() + "/system.reg");
    EXPECT_NE(system.find("\"TraceError\"="), std::string::npos) << system;
    const std::string user = ReadFile(RegistryFolder() + "/user.reg");
    EXPECT_NE(user.find("\"Installed\"=dword:00000001"), std::string::npos) << user;
}
