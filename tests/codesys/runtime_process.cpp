/*
 * Runs the simulator as a child process whose stdout goes to a pipe and whose stderr goes to a
 * file of its own. Start reads the pipe until the first line is complete and takes the port from
 * it. The methods share m_pid: above zero while a child is still to be waited for, -1 otherwise,
 * and a signal is sent only when it is above zero. Kill and Stop both collect the child and reset
 * m_pid, while the stderr file stays readable afterwards.
 */
#include "runtime_process.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string TestDir()
{
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "/tmp";
}

} // namespace

CRuntimeProcess::~CRuntimeProcess() { Kill(); }

bool CRuntimeProcess::Start(const std::vector<std::string>& args)
{
    // The process id keeps apart test programs that share a HOME, the counter keeps apart the
    // runtimes within one program.
    static std::atomic<int> counter{0};
    m_stderrPath = TestDir() + "/runtime-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".err";
    int out[2];
    // The child loses both pipe ends at exec, but the copy that dup2 makes on descriptor 1 does
    // not inherit the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{CODESYS_RUNTIME, "codesys"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, CODESYS_RUNTIME, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        m_pid = -1;
        ::close(out[0]);
        return false;
    }
    // The first line: "listening on <address>:<port> ...".
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero means the child has closed its stdout, which shows only because the parent closed
        // its own write end above.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // With "listening on host:1200 ready" the colon is at 17 and atoi stops at the space, giving
    // 1200.
    const size_t colon = line.find(':', line.find("listening on"));
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
        Kill();
        return false;
    }
    m_port = std::atoi(line.c_str() + colon + 1);
    return m_port > 0;
}

void CRuntimeProcess::Kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void CRuntimeProcess::Pause()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void CRuntimeProcess::Resume()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

int CRuntimeProcess::Stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CRuntimeProcess::Stderr() const
{
    std::ifstream in(m_stderrPath);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool CRuntimeProcess::WaitForStderr(const std::string& text, int ms) const
{
    return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, ms);
}

std::string WriteTestFile(const std::string& name, const std::string& text)
{
    const std::string path = TestDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}
