// Writers on several threads of one process: every settings key and registry value arrives.
#include "win/profile.h"
#include "win/registry.h"

#include "win/winfile_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace winfile_test;

namespace {

// Stress tests for concurrent access inside one process. Eight threads write uniquely named
// entries into one settings file, into the same file held by a profile cache, or into the
// registry, and read them back as they go. Workers count failures in an atomic; after the joins
// the main thread checks that count, then rebuilds each name from the same thread and index
// arithmetic and looks it up. There are fewer sections and registry keys than threads, so threads
// meet inside a section or key as well as at the file.
constexpr int kThreads = 8;
// 8 threads times 25 writes give 200 entries per test. The registry test stores t * 1000 + i, so
// this must stay at or below 1000 for its values to remain distinct.
constexpr int kWrites = 25;

TEST(ProfileThreadsTest, ConcurrentWritersLoseNothing)
{
    std::string dir = TestDir("threads");
    std::string file = dir + "/Bexor.ini";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop variable moves on while the thread runs. The reference
        // captures hold because the threads are joined before these locals go away.
        threads.emplace_back([&, t] {
            // Threads 0, 3 and 6 share S0, threads 1, 4 and 7 share S1, and threads 2 and 5 share
            // S2.
            std::string section = "S" + std::to_string(t % 3);
            for (int i = 0; i < kWrites; ++i) {
                std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (!WritePrivateProfileString(section.c_str(), key.c_str(), std::to_string(i).c_str(), file.c_str()))
                    ++failures;
                // The result is dropped: this read is there to run between the other threads'
                // writes.
                char buf[16];
                (void)GetPrivateProfileString(section.c_str(), key.c_str(), "", buf, sizeof buf, file.c_str());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            std::string section = "S" + std::to_string(t % 3);
            std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            // Written values run from 0 to 24, so a lost key shows as the default -1.
            EXPECT_EQ(static_cast<int>(GetPrivateProfileInt(section.c_str(), key.c_str(), -1, file.c_str())), i) << key;
        }
    RemoveTree(dir);
}

// Writers on several threads while the file is held by a profile cache, and one thread that
// flushes now and then: every key arrives, in as few replacements as flushes.
TEST(ProfileThreadsTest, ConcurrentWritersThroughTheCacheLoseNothing)
{
    std::string dir = TestDir("cached-threads");
    std::string file = dir + "/Bexor.ini";
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    {
        CProfileCache cache(file.c_str());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::string section = "S" + std::to_string(t % 3);
                for (int i = 0; i < kWrites; ++i) {
                    std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                    if (!WritePrivateProfileString(section.c_str(), key.c_str(), std::to_string(i).c_str(), file.c_str()))
                        ++failures;
                    char buf[16];
                    // Each value has at least one digit, so a length of 0 means that the empty
                    // default came back.
                    if (GetPrivateProfileString(section.c_str(), key.c_str(), "", buf, sizeof buf, file.c_str()) == 0)
                        ++failures; // its own write is seen at once
                }
            });
        }
        // The result is ignored because the flush call returns FALSE even when it succeeds.
        std::thread flusher([&] {
            while (writing.load())
                (void)WritePrivateProfileString(nullptr, nullptr, nullptr, file.c_str());
        });
        for (auto& th : threads)
            th.join();
        // Cleared only after the writers are joined, so flushing overlaps the whole writing phase.
        // The flusher's loop ends on this flag, so it must be set before the join below.
        writing = false;
        flusher.join();
        // Writes out keys that arrived after the flusher's last pass. The cache ends with this
        // block, so the lookups below read the file.
        EXPECT_EQ(cache.Flush(), TRUE);
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            std::string section = "S" + std::to_string(t % 3);
            std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(static_cast<int>(GetPrivateProfileInt(section.c_str(), key.c_str(), -1, file.c_str())), i) << key;
        }
    RemoveTree(dir);
}

TEST(RegistryThreadsTest, ConcurrentWritersLoseNothing)
{
    std::string dir = TestDir("threads-registry");
    ::setenv("BEXOR_REGISTRY", dir.c_str(), 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use the machine root and even ones the user root. With t % 4 below,
            // threads 0 and 4 share T0 in one hive, and threads 1 and 5 share T1 in the other.
            HKEY root = t % 2 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            for (int i = 0; i < kWrites; ++i) {
                HKEY k = nullptr;
                std::string path = "Software\\T" + std::to_string(t % 4);
                if (RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
                    ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                // Thread 3, write 7 stores 3007, so a value that landed under another thread's
                // name is noticed.
                DWORD v = static_cast<DWORD>(t * 1000 + i);
                std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
                if (RegSetValueEx(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
                    ++failures;
                DWORD back = 0, size = 4;
                if (RegQueryValueEx(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size) !=
                        ERROR_SUCCESS ||
                    back != v)
                    ++failures;
                (void)RegCloseKey(k);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        HKEY root = t % 2 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        HKEY k = nullptr;
        std::string path = "Software\\T" + std::to_string(t % 4);
        ASSERT_EQ(RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
        for (int i = 0; i < kWrites; ++i) {
            std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
            // The size goes in as capacity and comes back as length, so it is set again for each
            // query.
            DWORD back = 0, size = 4;
            EXPECT_EQ(RegQueryValueEx(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(back, static_cast<DWORD>(t * 1000 + i));
        }
        (void)RegCloseKey(k);
    }
    RemoveTree(dir);
}

}  // namespace
