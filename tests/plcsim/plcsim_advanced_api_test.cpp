// CPLCSIMAdvancedApi against the PLCSIM Advanced runtime stand-in and a simulator's memory in
// this process: finding the library through the registry, broken libraries, one holder of the
// runtime at a time, the version text, byte order and area ends, attaching, naming, and the
// function-table positions of the runtime's interfaces.
#include "adv_test_util.h"

#include "plcsim/plcsim_advanced_api.h"
#include "plcsim/plcsim_memory.h"
#include "win/paths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <memory>
#include <string>

using plcsim::Memory;
using plcsim_test::SetRuntimePath;
using plcsim_test::StandInRuntime;

namespace {

// Compared as text with the path reported for the loaded module, so it has to match that path
// character for character.
const std::string kStandInFile = std::string(BEXOR_PLCSIM_ADV_DIR) + "/" + ADV_SIM_RUNTIME_FILE;

// The file of the library the wrapper holds, found from one of its exports.
std::string LoadedRuntimeFile()
{
    HMODULE module = CPLCSIMAdvancedApi::GetModule();
    if (module == nullptr)
        return {};
    FARPROC f = GetProcAddress(module, "RuntimeApiEntry_Initialize");
    char path[4096] = {};
    // The address of an export goes in where a module handle is expected, so the reported path is
    // that of the file the code really came from. A failed lookup gives an empty string, which
    // can't equal an expected path.
    if (f == nullptr || GetModuleFileName(reinterpret_cast<HMODULE>(f), path, sizeof path) == 0)
        return {};
    return path;
}

// The library is no longer in the process.
bool Unloaded(const std::string& file)
{
    // RTLD_NOLOAD only asks whether the library is already in the process and never brings it in.
    // A hit still adds a reference, which has to be given back or this check would itself keep the
    // library loaded.
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return true;
    ::dlclose(h);
    return false;
}

// Points the registry at the working runtime before each test and removes the key afterwards, so
// no test inherits a path from an earlier one.
class AdvancedApi : public ::testing::Test
{
protected:
    void SetUp() override { SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT); }
    void TearDown() override { SetRuntimePath(nullptr); }

    // The simulator lives as long as the returned pointer, so a test ends it by resetting the
    // pointer. A failed creation is reported and returns null; the fatal gtest assertions can't be
    // used here because they need a void function.
    std::unique_ptr<Memory> Simulator(const char* name, std::uint32_t size = 1024)
    {
        std::string error;
        auto memory = Memory::Create(name, size, &error);
        EXPECT_TRUE(memory) << error;
        return memory;
    }
};

// ---- finding and loading the library ----------------------------------------------------------

TEST_F(AdvancedApi, TheRegistryPathJoinedWithTheApiFolderFindsTheLibrary)
{
    {
        // The wrapper lives in an inner scope so that its destructor has run before the checks
        // after the brace.
        CPLCSIMAdvancedApi api;
        ASSERT_EQ(api.Load(), 1);
        EXPECT_EQ(LoadedRuntimeFile(), kStandInFile);
        EXPECT_STREQ(api.m_versionText, "V2.0");
        EXPECT_NE(CPLCSIMAdvancedApi::GetDestroyFunction(), nullptr);
    }
    // The destructor unloads: both process-wide values are clear and the library is gone.
    EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), nullptr);
    EXPECT_EQ(CPLCSIMAdvancedApi::GetDestroyFunction(), nullptr);
    EXPECT_TRUE(Unloaded(kStandInFile));
}

struct LoadFailure
{
    // Becomes the gtest row name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string path; // the registry value; empty: no key at all
};

// Not derived from AdvancedApi: that fixture writes a valid path first, while these rows need
// their own path or no key at all.
class AdvancedApiLoadFailure : public ::testing::TestWithParam<LoadFailure>
{
protected:
    void TearDown() override { SetRuntimePath(nullptr); }
};

TEST_P(AdvancedApiLoadFailure, LeavesNothingLoaded)
{
    if (!GetParam().path.empty())
        SetRuntimePath(GetParam().path.c_str());
    CPLCSIMAdvancedApi api;
    EXPECT_EQ(api.Load(), 0);
    EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), nullptr);
    EXPECT_EQ(CPLCSIMAdvancedApi::GetDestroyFunction(), nullptr);
    EXPECT_STREQ(api.m_versionText, "");
    // After a failed Load the other calls must report E_FAIL by themselves, as there is no runtime
    // to pass them to.
    EXPECT_EQ(api.AttachInstance(), E_FAIL);
    EXPECT_EQ(api.GetInstanceName(nullptr), E_FAIL);
    BYTE b = 7;
    EXPECT_EQ(api.ReadByte(0, b), E_FAIL);
    EXPECT_EQ(b, 7); // the wrapper leaves the caller's value alone
    // Matters most for the two libraries that exist on disk but are refused: the failed Load must
    // also have released them. With an empty path the name begins at /API, which isn't loaded
    // either.
    EXPECT_TRUE(Unloaded(GetParam().path + "/API/1.0/" + ADV_SIM_RUNTIME_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AdvancedApiLoadFailure,
    ::testing::Values(LoadFailure{"NoRegistryKey", ""}, LoadFailure{"FolderWithoutLibrary", "/nonexistent/plcsim"},
                      LoadFailure{"PathTooLongForTheBuffer", "/" + std::string(300, 'p')},
                      LoadFailure{"DestroyExportMissing", FAKE_NO_DESTROY_ROOT},
                      LoadFailure{"InitialisationFails", FAKE_INIT_FAILS_ROOT}),
    [](const auto& info) { return std::string(info.param.name); });

// Module and destroy function are shared by the whole process. The second wrapper's Load must fail
// without replacing them, and its destructor must not unload what the first still holds, hence the
// repeated check after the inner scope and the real read at the end.
TEST_F(AdvancedApi, ASecondWrapperDoesNotTakeTheRuntimeFromTheFirst)
{
    auto sim = Simulator("First");
    CPLCSIMAdvancedApi first;
    ASSERT_EQ(first.Load(), 1);
    HMODULE held = CPLCSIMAdvancedApi::GetModule();
    {
        CPLCSIMAdvancedApi second;
        EXPECT_EQ(second.Load(), 0);
        EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), held);
        EXPECT_EQ(second.AttachInstance(), E_FAIL);
    }
    EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), held);
    ASSERT_EQ(first.AttachInstance(), S_OK);
    // The wrapper's reads come from area 3, so the test puts the byte there through the
    // simulator's side.
    const std::uint8_t out = 0x42;
    ASSERT_TRUE(sim->Write(3, 1, &out, 1));
    BYTE b = 0;
    EXPECT_EQ(first.ReadByte(1, b), S_OK);
    EXPECT_EQ(b, 0x42);
}

struct VersionCase
{
    const char* name;
    std::uint32_t version;
    const char* text;
};

// WithParamInterface adds the rows to the existing fixture, which keeps its registry setup.
class AdvancedApiVersion : public AdvancedApi, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(AdvancedApiVersion, TheTextShowsMajorAndMinorUnsigned)
{
    // Declared before the wrapper, so destroyed after it. The version is set ahead of Load, which
    // fills the text, and the destructor puts 2.0 back for later tests.
    StandInRuntime runtime;
    ASSERT_TRUE(runtime.Loaded());
    runtime.SetApiVersion(GetParam().version);
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    EXPECT_STREQ(api.m_versionText, GetParam().text);
}

// The upper 16 bits are the major number and the lower 16 the minor: 0x0003000A gives 3 and 10, so
// V3.10. With signed halves the largest value would show -1 twice. Its text is the longest, 12
// characters plus the terminator.
INSTANTIATE_TEST_SUITE_P(Rows, AdvancedApiVersion,
                         ::testing::Values(VersionCase{"Two", 0x00020000, "V2.0"},
                                           VersionCase{"ThreeTen", 0x0003000A, "V3.10"},
                                           VersionCase{"Largest", 0xFFFFFFFF, "V65535.65535"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- attaching and naming ------------------------------------------------------------------------

TEST_F(AdvancedApi, AttachWithoutARegisteredInstanceFailsAndLeavesNone)
{
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    EXPECT_EQ(api.AttachInstance(), E_FAIL);
    EXPECT_EQ(api.GetInstanceName(nullptr), E_FAIL);
    BYTE b = 0;
    EXPECT_EQ(api.ReadByte(0, b), E_FAIL);
}

TEST_F(AdvancedApi, AttachTakesTheFirstStartedInstanceAndNamesIt)
{
    // Creation order matters: the wrapper must pick the simulator started first.
    auto first = Simulator("Mixer");
    auto second = Simulator("Conveyor");
    StandInRuntime runtime;
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    ASSERT_EQ(api.AttachInstance(), S_OK);
    CString name("unchanged");
    EXPECT_EQ(api.GetInstanceName(&name), S_OK);
    EXPECT_STREQ(name, "Mixer");
    EXPECT_EQ(runtime.LiveObjects(), 2u); // manager and instance

    // Detaching destroys the instance only, so the count drops from 2 to 1 with the manager still
    // alive.
    EXPECT_EQ(api.DetachInstance(), S_OK);
    EXPECT_EQ(runtime.LiveObjects(), 1u);
    EXPECT_EQ(api.GetInstanceName(&name), E_FAIL);
    EXPECT_EQ(api.DetachInstance(), S_OK); // again: nothing to do
    // Called explicitly so the counters can be read afterwards; the test's own reference keeps the
    // library loaded. The manager must be closed once and then destroyed, leaving no object.
    api.Unload();
    EXPECT_EQ(runtime.LiveObjects(), 0u);
    EXPECT_EQ(runtime.Calls("closeManager"), 1u);
}

TEST_F(AdvancedApi, TheAliveCheckFailsWhenTheSimulatorEndsOrTheRuntimeIsNotReady)
{
    auto sim = Simulator("Ending");
    StandInRuntime runtime;
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    ASSERT_EQ(api.AttachInstance(), S_OK);
    // With null no name is copied and the call serves purely as the alive check.
    EXPECT_EQ(api.GetInstanceName(nullptr), S_OK);
    runtime.SetReady(0);
    EXPECT_EQ(api.GetInstanceName(nullptr), E_FAIL);
    // Ready again, so the failures below can't come from the readiness flag, only from the ended
    // simulator.
    runtime.SetReady(1);
    sim.reset();
    EXPECT_EQ(api.GetInstanceName(nullptr), E_FAIL);
    BYTE b = 0;
    EXPECT_EQ(api.ReadByte(0, b), E_FAIL);
    EXPECT_EQ(api.WriteByte(0, 1), E_FAIL);
}

// ---- bytes, words and area ends ---------------------------------------------------------------------

TEST_F(AdvancedApi, WordsAreHighByteFirstAndSigned)
{
    auto sim = Simulator("Words");
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    ASSERT_EQ(api.AttachInstance(), S_OK);

    // The first pair reads as 0x1234. The second is 0xFFFE, which as a signed 16-bit value widens
    // to -2; without the sign it would be 65534.
    const std::uint8_t out[4] = {0x12, 0x34, 0xFF, 0xFE};
    ASSERT_TRUE(sim->Write(3, 752, out, 4));
    LONG word = 0;
    EXPECT_EQ(api.ReadWord(752, word), S_OK);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(api.ReadWord(754, word), S_OK);
    EXPECT_EQ(word, -2);

    EXPECT_EQ(api.WriteWord(760, 0x1234), S_OK);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(sim->Read(1, 760, in, 2));
    EXPECT_EQ(in[0], 0x12);
    EXPECT_EQ(in[1], 0x34);
    EXPECT_EQ(api.WriteByte(3, 0xA5), S_OK);
    ASSERT_TRUE(sim->Read(1, 3, in, 1));
    EXPECT_EQ(in[0], 0xA5);
    // Writes go to the inputs only.
    BYTE b = 0;
    // Offset 3 of area 3 still holds 0, because the write went to area 1 and nothing has carried
    // it over.
    EXPECT_EQ(api.ReadByte(3, b), S_OK);
    EXPECT_EQ(b, 0);
}

TEST_F(AdvancedApi, AnOffsetAtTheAreasEndFailsWithoutCallingTheRuntime)
{
    auto sim = Simulator("Small", 64);
    StandInRuntime runtime;
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    ASSERT_EQ(api.AttachInstance(), S_OK);
    // Clears the calls made while loading and attaching, so the counts below belong to the byte
    // and word calls alone.
    runtime.ResetCounts();

    BYTE b = 0;
    LONG w = 0;
    // With 64 bytes the valid offsets are 0 to 63, so 64 is the first one the wrapper must refuse
    // by itself.
    EXPECT_EQ(api.ReadByte(64, b), E_FAIL);
    EXPECT_EQ(api.WriteByte(64, 1), E_FAIL);
    EXPECT_EQ(api.ReadWord(64, w), E_FAIL);
    EXPECT_EQ(api.WriteWord(64, 1), E_FAIL);
    EXPECT_EQ(runtime.Calls("fetchByte"), 0u);
    EXPECT_EQ(runtime.Calls("storeByte"), 0u);
    EXPECT_EQ(runtime.Calls("fetchBytes"), 0u);
    EXPECT_EQ(runtime.Calls("storeBytes"), 0u);

    EXPECT_EQ(api.ReadByte(63, b), S_OK);
    // Only the first byte of a word is held against the area's size: the runtime refuses.
    EXPECT_EQ(api.ReadWord(63, w), E_FAIL);
    // A count of one shows that the word at 63, whose second byte would be at 64, got past the
    // wrapper's check and was turned down by the runtime.
    EXPECT_EQ(runtime.Calls("fetchBytes"), 1u);
    EXPECT_EQ(api.WriteWord(63, 1), E_FAIL);
    EXPECT_EQ(runtime.Calls("storeBytes"), 1u);
}

// ---- the runtime's function tables -----------------------------------------------------------------

// Calls the member at a position of an object's function table.
template <class R, class... A>
R CallSlot(void* object, int position, A... args)
{
    // The object's first field is the pointer to its function table. The member is then called as
    // a plain function with the object as first argument, so the position, counted from 0, and the
    // argument types must match the real member exactly.
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[position])(object, args...);
}

TEST_F(AdvancedApi, TheRuntimesMembersStandAtTheirPositions)
{
    auto sim = Simulator("Slots", 128);
    StandInRuntime runtime;
    auto initialize = runtime.Fn<RuntimeApiEntry_InitializeFn>("RuntimeApiEntry_Initialize");
    auto destroy = runtime.Fn<RuntimeApiEntry_DestroyInterfaceFn>("RuntimeApiEntry_DestroyInterface");
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(destroy, nullptr);
    IAdvSimManager* manager = nullptr;
    ASSERT_EQ(initialize(&manager, 1), 0);

    EXPECT_EQ((CallSlot<std::uint32_t>(manager, 6)), 1u);                 // countSimulations
    EXPECT_EQ((CallSlot<std::uint32_t>(manager, 9)), 0x00020000u);        // apiVersion
    EXPECT_EQ((CallSlot<std::uint8_t>(manager, 11)), 1);                  // isReady
    AdvSimInfo info{};
    // Fetches the entry at index 0; its id is what opens the instance below.
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, AdvSimInfo*>(manager, 5, 0u, &info)), 0);
    EXPECT_EQ(info.id, sim->InstanceId());
    EXPECT_EQ(std::u16string(info.name), u"Slots");
    void* instance = nullptr;
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, void**>(manager, 3, info.id, &instance)), 0); // openSimulation
    ASSERT_NE(instance, nullptr);

    EXPECT_EQ((CallSlot<std::uint32_t, std::uint32_t>(instance, 3, 3u)), 128u); // areaLength
    WCHAR name[64] = {};
    EXPECT_EQ((CallSlot<std::int32_t, WCHAR*, std::uint32_t>(instance, 15, name, 64u)), 0); // nameText
    EXPECT_EQ(std::u16string(name), u"Slots");
    // Position 109 stores the single byte 0x77 at offset 7 of area 1, and 110 stores a block of
    // two at offset 8, reporting in done how many were written.
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, std::uint32_t, std::uint8_t>(instance, 109, 1u, 7u, 0x77)), 0);
    std::uint8_t two[2] = {0xAB, 0xCD};
    std::uint32_t done = 0;
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint8_t*>(
                  instance, 110, 1u, 8u, 2u, &done, two)),
              0);
    EXPECT_EQ(done, 2u);
    // Carries area 1 over to area 3. Without this step the reads below, which use area 3, would
    // not find the bytes just stored.
    sim->ScanFollow();
    std::uint8_t b = 0;
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, std::uint32_t, std::uint8_t*>(instance, 35, 3u, 7u, &b)), 0);
    EXPECT_EQ(b, 0x77);
    std::uint8_t back[2] = {};
    EXPECT_EQ((CallSlot<std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint8_t*>(
                  instance, 36, 3u, 8u, 2u, &done, back)),
              0);
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_EQ(back[1], 0xCD);

    // Closing makes the manager report not ready but doesn't free it, so it can still be called.
    // Both objects are destroyed separately, the instance before its manager.
    EXPECT_EQ((CallSlot<std::int32_t>(manager, 27)), 0); // closeManager
    EXPECT_EQ((CallSlot<std::uint8_t>(manager, 11)), 0);
    EXPECT_EQ(destroy(instance), 0);
    EXPECT_EQ(destroy(manager), 0);
    EXPECT_EQ(runtime.LiveObjects(), 0u);
}

}  // namespace
