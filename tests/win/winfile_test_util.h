// Small file helpers for the settings-file and registry suites.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace winfile_test {

inline std::string MakeTempDir(const std::string& parent, const std::string& prefix)
{
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

// A folder below the test's private HOME (or /tmp when there is none).
inline std::string TestDir(const std::string& prefix)
{
    const char* home = std::getenv("HOME");
    return MakeTempDir(home && *home ? home : "/tmp", prefix);
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

inline void RemoveTree(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        for (const std::string& n : ListDir(path))
            RemoveTree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Runs fn in a child process as an unprivileged user when the tests run as root (so that file
// permissions apply), else in a child as the current user. Returns fn's result, or -1.
template <typename Fn>
int RunUnprivileged(Fn fn)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}


// Counts the times a file in a folder is replaced atomically, by the temporary files
// (".<name>.XXXXXX") made beside it, from the folder's inotify events. (The renames over the
// file would be merged by inotify while unread; each temporary file has a name of its own.)
class ReplacementCounter {
public:
    ReplacementCounter(const std::string& dir, std::string name) : m_name(std::move(name))
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE);
    }
    ~ReplacementCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReplacementCounter(const ReplacementCounter&) = delete;
    ReplacementCounter& operator=(const ReplacementCounter&) = delete;

    [[nodiscard]] bool Ok() const { return m_fd >= 0; }
    // Replacements seen so far (the events are queued by the kernel before the rename returns).
    int Count()
    {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && std::string(e->name).rfind("." + m_name + ".", 0) == 0)
                    ++m_count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return m_count;
    }

private:
    int m_fd = -1;
    std::string m_name;
    int m_count = 0;
};

}  // namespace winfile_test
