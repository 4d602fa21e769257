// The simulated CoDeSys runtime (`bexor-sim codesys`) as a real process for the tests: started with its arguments,
// its port read from its first line, its stderr kept in a file, killed or ended on request.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class CRuntimeProcess
{
public:
    CRuntimeProcess() = default;
    ~CRuntimeProcess();
    CRuntimeProcess(const CRuntimeProcess&) = delete;
    CRuntimeProcess& operator=(const CRuntimeProcess&) = delete;

    // Starts the runtime and waits (at most 10 s) for it to listen. False when it did not.
    bool Start(const std::vector<std::string>& args);
    // SIGKILL, as a crash would end it; waits for the process.
    void Kill();
    // SIGTERM; waits for the process. Its exit code, -1 when it did not end by itself.
    int Stop();
    // SIGSTOP and SIGCONT: a runtime that hangs and one that goes on.
    void Pause();
    void Resume();
    [[nodiscard]] bool Running() const { return m_pid > 0; }
    [[nodiscard]] int Port() const { return m_port; }
    // What the runtime wrote to stderr so far.
    [[nodiscard]] std::string Stderr() const;
    // Waits (at most ms) until stderr holds text.
    bool WaitForStderr(const std::string& text, int ms = 10000) const;

private:
    pid_t m_pid = -1;
    int m_port = -1;
    std::string m_stderrPath;
};

// Writes text to a fresh file below the test's HOME; returns its path.
std::string WriteTestFile(const std::string& name, const std::string& text);

// Polls pred every 5 ms for at most ms; true once it holds.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 10000);

#include <chrono>
#include <thread>
template <class Pred>
bool WaitUntil(Pred pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
