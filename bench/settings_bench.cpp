// The exit's save of the settings file, as a ratio to one atomic write of the same bytes
// measured in the same run, for a file of the program's 35 keys alone and for one that also
// holds 20,000 lines of other sections:
//
//   BM_AtomicWrite/<lines>        baseline: the saved file's bytes, written once atomically
//   BM_SaveAll35Keys/<lines>      SaveDeviceSettings: all 35 keys, one write of the file
//   BM_KeyByKeyWrites/<lines>     the same 35 keys written one write each (as saves were)
//
// Each iteration starts from the file without the program's keys (restored untimed), so every
// save writes all 35, as the first exit after an update does.
//
//   build/bench/settings_bench
#include "app/ini.h"
#include "codesys/codesys_server.h"
#include "duvalink/duvalink_server.h"
#include "plcsim/plcsim_server.h"
#include "virtualplc/virtualplc_server.h"
#include "win/profile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir;

struct BackEnds
{
    CVirtualPLCServer virtualPlc;
    CDuvalinkServer duvalink;
    CPLCSIMServer plcsim;
    CCoDeSysServer codesys;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A settings file with `lines` lines of another section and none of the program's keys.
std::string OtherLines(int lines)
{
    std::ostringstream out;
    out << "[Other]\n";
    for (int i = 0; i < lines; ++i)
        out << "Entry" << i << "=some value of another program " << i << "\n";
    return out.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string Prepare(const std::string& name, int lines)
{
    const std::string path = g_dir + "/" + name;
    WriteText(path, OtherLines(lines));
    return path;
}

// The 35 key lines of a saved file, as (section, key, value).
struct KeyLine
{
    std::string section, key, value;
};
std::vector<KeyLine> KeyLines(const std::string& text)
{
    std::vector<KeyLine> out;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.size() > 1 && line.front() == '[')
            section = line.substr(1, line.size() - 2);
        else if (auto eq = line.find('='); eq != std::string::npos && section != "Other")
            out.push_back({section, line.substr(0, eq), line.substr(eq + 1)});
    }
    return out;
}

void BM_AtomicWrite(benchmark::State& state)
{
    const std::string path = Prepare("baseline.ini", static_cast<int>(state.range(0)));
    BackEnds b;
    {
        CIni ini(path.c_str());
        SaveDeviceSettings(ini, b.virtualPlc, b.duvalink, b.plcsim, b.codesys);
    }
    const std::string bytes = ReadAll(path);
    const mode_t mode = winfile::DefaultFileMode();
    for (auto _ : state) {
        if (winfile::ReplaceAtomically(path, bytes, mode, false, 0, 0) != 0)
            state.SkipWithError("the atomic write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_SaveAll35Keys(benchmark::State& state)
{
    const std::string other = OtherLines(static_cast<int>(state.range(0)));
    const std::string path = g_dir + "/save.ini";
    CIni ini(path.c_str());
    BackEnds b;
    for (auto _ : state) {
        state.PauseTiming();
        WriteText(path, other);
        state.ResumeTiming();
        SaveDeviceSettings(ini, b.virtualPlc, b.duvalink, b.plcsim, b.codesys);
    }
}

void BM_KeyByKeyWrites(benchmark::State& state)
{
    const std::string path = Prepare("keys.ini", static_cast<int>(state.range(0)));
    BackEnds b;
    {
        CIni ini(path.c_str());
        SaveDeviceSettings(ini, b.virtualPlc, b.duvalink, b.plcsim, b.codesys);
    }
    const std::vector<KeyLine> keys = KeyLines(ReadAll(path));
    if (keys.size() != 35)
        state.SkipWithError("the saved file does not hold 35 keys");
    const std::string other = OtherLines(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        WriteText(path, other);
        state.ResumeTiming();
        // One file write per key.
        for (const KeyLine& k : keys)
            (void)WritePrivateProfileString(k.section.c_str(), k.key.c_str(), k.value.c_str(), path.c_str());
    }
}

BENCHMARK(BM_AtomicWrite)->Arg(0)->Arg(20000)->UseRealTime();
BENCHMARK(BM_SaveAll35Keys)->Arg(0)->Arg(20000)->UseRealTime();
BENCHMARK(BM_KeyByKeyWrites)->Arg(0)->Arg(20000)->UseRealTime();

// Prints each result as a ratio to the atomic write of the same file size.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations > 0 && !r.error_occurred)
                m_times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::map<std::string, double> base; // by "/<lines>"
        for (const auto& [name, t] : m_times) {
            if (name.rfind("BM_AtomicWrite", 0) == 0)
                base[name.substr(name.find('/'))] = t;
        }
        std::printf("\nRatio to one atomic write of the same bytes:\n");
        for (const auto& [name, t] : m_times) {
            const auto b = base.find(name.substr(name.find('/')));
            if (b != base.end() && b->second > 0)
                std::printf("  %-36s %8.2f\n", name.c_str(), t / b->second);
        }
    }

private:
    std::vector<std::pair<std::string, double>> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bexor-settings-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("settings_bench: no scratch folder");
        return 1;
    }
    g_dir = pattern;
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* name : {"baseline.ini", "save.ini", "keys.ini"})
        (void)std::remove((g_dir + "/" + name).c_str());
    (void)::rmdir(g_dir.c_str());
    return 0;
}
