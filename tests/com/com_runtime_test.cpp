// The component runtime: apartments, ProgIDs, creation through the registry and every way it
// can fail, reference counting down to the plugin being closed.
#include "com/com.h"
#include "com/com_test_util.h"
#include "com/test_component.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

using namespace comtest;

namespace {

// Puts the test's thread into a single-threaded apartment exactly once and registers the class.
// TearDown leaves it once, so a test that changes the count has to restore it.
class ComRuntimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        RegisterInproc(CLSID_TestObject, BEXOR_TEST_PLUGIN);
    }
    void TearDown() override { CoUninitialize(); }
};

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A copy of the test plugin with some bytes changed.
std::string PatchedPlugin(const std::string& name, std::function<void(std::string&)> patch)
{
    std::string bytes = ReadFile(BEXOR_TEST_PLUGIN);
    patch(bytes);
    const std::string path = HomeFile(name);
    // The temporary stream is closed at the end of this statement, so the copy is complete on disk
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace

TEST_F(ComRuntimeTest, ApartmentsCountPerThreadAndRefuseTheOtherModel)
{
    // SetUp entered the apartment once.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A refused call does not count. The thread has entered twice, so the single CoUninitialize
    // below brings it back to one and it stays initialised.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_TRUE(CoIsThreadInitialized());

    // A new thread starts outside any apartment whatever the first one did, and can pick the other
    // model. Its own count goes 0, 1, 0, and the extra call must not push it below zero or touch
    // the first thread's count.
    std::thread other([] {
        EXPECT_FALSE(CoIsThreadInitialized());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_TRUE(CoIsThreadInitialized());
        CoUninitialize();
        EXPECT_FALSE(CoIsThreadInitialized());
        CoUninitialize(); // one too many does nothing
    });
    other.join();
    EXPECT_TRUE(CoIsThreadInitialized());
}

TEST_F(ComRuntimeTest, ProgIdLeadsToItsClassDirectlyAndThroughCurVer)
{
    // The versioned name holds the CLSID itself; the plain name holds only a CurVer entry, so
    // finding its class takes one more step. The lower-case spelling shows that case does not
    // matter.
    RegisterProgId("Bexor.TestObject.1", FormatGuid(CLSID_TestObject));
    RegisterCurVer("Bexor.TestObject", "Bexor.TestObject.1");
    for (const char* progId : {"Bexor.TestObject.1", "Bexor.TestObject", "bexor.testobject"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
        EXPECT_EQ(clsid, CLSID_TestObject) << progId;
        // Declared inside the loop, so each object is released before the next name is tried.
        CComPtr<ITestSim> sim;
        EXPECT_EQ(CoCreateInstance(clsid, CLSCTX_INPROC_SERVER, &sim), S_OK) << progId;
        EXPECT_TRUE(sim);
    }
}

// One ProgID that must not resolve. The field setup runs inside the test body, after the fixture's
// SetUp, and not when the table is built.
struct ProgIdRow
{
    const char* name;
    std::function<void()> setup;
    const char* progId;
};

class ProgIdFailureTest : public ComRuntimeTest, public ::testing::WithParamInterface<ProgIdRow>
{
};

TEST_P(ProgIdFailureTest, GivesClassStringAndTheNullClsid)
{
    GetParam().setup();
    // Starts as a valid class so that the null id must have been written by the failing call.
    CLSID clsid = CLSID_TestObject;
    EXPECT_EQ(CLSIDFromProgID(GetParam().progId, &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, GUID_NULL);
}

// KeyPathInside registers its base name first, so a lookup that took the backslashes as a key path
// could still reach a class. CurVerLoop has two names pointing at each other, so following them
// must come to an end.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgIdFailureTest,
    ::testing::Values(
        ProgIdRow{"NotRegistered", [] {}, "Bexor.NoSuchThing"},
        ProgIdRow{"Empty", [] {}, ""},
        ProgIdRow{"KeyPathInside", [] { RegisterProgId("Bexor.A", FormatGuid(CLSID_TestObject)); }, "Bexor.A\\CLSID\\.."},
        ProgIdRow{"ClsidTextIsNoGuid", [] { RegisterProgId("Bexor.Bad", "not a guid"); }, "Bexor.Bad"},
        ProgIdRow{"CurVerToNothing", [] { RegisterCurVer("Bexor.Dangling", "Bexor.Dangling.9"); }, "Bexor.Dangling"},
        ProgIdRow{"CurVerLoop",
                  [] {
                      RegisterCurVer("Bexor.Loop1", "Bexor.Loop2");
                      RegisterCurVer("Bexor.Loop2", "Bexor.Loop1");
                  },
                  "Bexor.Loop1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- creation failures ------------------------------------------------------------------------

inline constexpr CLSID CLSID_Row = GuidLiteral("{5E0C1D01-7A3B-4C11-9E2A-0B1E50C0A0F0}");

// One failing creation. The last two fields have defaults, so a row names an interface or context
// only when that is what makes it fail.
struct CreateRow
{
    const char* name;
    // Registers CLSID_Row (or not) and names the class to create.
    std::function<CLSID()> setup;
    HRESULT expected;
    const char* traced; // part of a warning line, or null
    IID iid = IID_IUnknown;
    DWORD context = CLSCTX_INPROC_SERVER;
};

class CreateFailureTest : public ComRuntimeTest, public ::testing::WithParamInterface<CreateRow>
{
};

TEST_P(CreateFailureTest, GivesItsCodeAndNoObject)
{
    // Starts capturing before the creation, so that the warnings it writes are seen.
    TraceCapture trace;
    const CLSID clsid = GetParam().setup();
    // A non-null start shows that failure sets the result to null, so a caller never finds an old
    // pointer there.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, GetParam().context, GetParam().iid, &object), GetParam().expected);
    EXPECT_EQ(object, nullptr);
    if (GetParam().traced) {
        EXPECT_TRUE(trace.Contains(COM_TRACE_WRN, GetParam().traced)) << trace.All();
    }
    // The rows share CLSID_Row, and MissingKey needs it absent whatever ran before. The checks
    // above are EXPECTs, so a failing one still gets here.
    Unregister(CLSID_Row);
}

// Registers and returns the id in one step, which lets a row's setup be a single expression.
CLSID RowWithPath(const std::string& path)
{
    RegisterInproc(CLSID_Row, path);
    return CLSID_Row;
}

// Writes a 16-bit field of the ELF header, low byte first: 183 becomes 0xB7, 0x00. Both offset and
// offset + 1 must lie within bytes.
void SetElfHalf(std::string& bytes, std::size_t offset, unsigned value)
{
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// The rows run from the registry through the file and its ELF header to the factory. The code
// tells the stages apart: a missing file or a refusal by the loader gives CO_E_DLLNOTFOUND, while
// a file whose content is rejected up front gives CO_E_ERRORINDLL. That is why TruncatedPlugin,
// with its 64-byte header intact, differs from GarbageFile.
INSTANTIATE_TEST_SUITE_P(
    Rows, CreateFailureTest,
    ::testing::Values(
        CreateRow{"MissingKey", [] { return CLSID_Row; }, REGDB_E_CLASSNOTREG, nullptr},
        CreateRow{"EmptyPath", [] { return RowWithPath(""); }, REGDB_E_CLASSNOTREG, nullptr},
        CreateRow{"MissingFile", [] { return RowWithPath(HomeFile("no-such-plugin.so")); }, CO_E_DLLNOTFOUND,
                  "no-such-plugin.so"},
        CreateRow{"Folder", [] { return RowWithPath(HomeFile("")); }, CO_E_DLLNOTFOUND, "not a regular file"},
        CreateRow{"GarbageFile",
                  [] {
                      std::ofstream(HomeFile("garbage.so")) << "this is no shared object at all, only text\n";
                      return RowWithPath(HomeFile("garbage.so"));
                  },
                  CO_E_ERRORINDLL, "not an ELF file"},
        CreateRow{"EmptyFile",
                  [] {
                      // Opening the stream already creates the file; nothing is written, so its
                      // length stays zero.
                      std::ofstream(HomeFile("empty.so")).flush();
                      return RowWithPath(HomeFile("empty.so"));
                  },
                  CO_E_ERRORINDLL, "not an ELF file"},
        CreateRow{"WrongArchitecture",
                  [] {
                      // e_machine: an ARM build where we run x86-64, and the other way round.
                      return RowWithPath(PatchedPlugin("wrong-arch.so", [](std::string& b) {
                          // The casts matter where char is signed: the byte 0xB7 would become -73
                          // and spoil the combined value. Whichever of the two machines the plugin
                          // was built for, the copy claims the other, so the row works on both.
                          const unsigned own = static_cast<unsigned char>(b[18]) | (static_cast<unsigned char>(b[19]) << 8);
                          SetElfHalf(b, 18, own == 62 ? 183 : 62);
                      }));
                  },
                  CO_E_ERRORINDLL, "another architecture"},
        CreateRow{"WrongElfClass",
                  [] {
                      // Byte 4 of an ELF file gives its class, and 1 means 32-bit.
                      return RowWithPath(PatchedPlugin("elf32.so", [](std::string& b) { b[4] = 1; }));
                  },
                  CO_E_ERRORINDLL, "another architecture"},
        CreateRow{"NotASharedObject",
                  [] {
                      // The file type is at offset 16, and 1 marks a relocatable object, as the
                      // compiler makes before linking.
                      return RowWithPath(PatchedPlugin("relocatable.so", [](std::string& b) { SetElfHalf(b, 16, 1); }));
                  },
                  CO_E_ERRORINDLL, "not a shared object"},
        CreateRow{"TruncatedPlugin",
                  [] {
                      // The header is sound, the rest is gone: the loader refuses and says why.
                      return RowWithPath(PatchedPlugin("truncated.so", [](std::string& b) { b.resize(64); }));
                  },
                  CO_E_DLLNOTFOUND, "cannot load"},
        CreateRow{"MissingExport", [] { return RowWithPath(BEXOR_TEST_NO_EXPORT_PLUGIN); }, CO_E_ERRORINDLL,
                  "exports no DllGetClassObject"},
        CreateRow{"ClassUnknownToPlugin",
                  [] {
                      // The plugin itself is good and loads, but it is registered under a class it
                      // does not supply, so the refusal comes from its DllGetClassObject.
                      RegisterInproc(CLSID_TestUnknownToPlugin, BEXOR_TEST_PLUGIN);
                      return CLSID_TestUnknownToPlugin;
                  },
                  CLASS_E_CLASSNOTAVAILABLE, "DllGetClassObject"},
        CreateRow{"FactoryRefuses",
                  [] {
                      // The factory's own error code has to reach the caller unchanged.
                      RegisterInproc(CLSID_TestRefusing, BEXOR_TEST_PLUGIN);
                      return CLSID_TestRefusing;
                  },
                  TEST_E_REFUSED, nullptr},
        CreateRow{"FactoryThrows",
                  [] {
                      // An exception from the factory must not leave CoCreateInstance; the caller
                      // sees an error code instead.
                      RegisterInproc(CLSID_TestThrowing, BEXOR_TEST_PLUGIN);
                      return CLSID_TestThrowing;
                  },
                  RPC_E_SERVERFAULT, nullptr},
        CreateRow{"WrongInterface", [] { return CLSID_TestObject; }, E_NOINTERFACE, nullptr, IID_ITestMissing},
        CreateRow{"LocalServerOnly", [] { return CLSID_TestObject; }, REGDB_E_CLASSNOTREG, nullptr, IID_IUnknown,
                  CLSCTX_LOCAL_SERVER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComRuntimeTest, CreationNeedsAnApartmentAndRefusesAggregation)
{
    // This thread never enters an apartment. That the test's own thread has done so does not help
    // it.
    std::thread outside([] {
        IUnknown* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &object), CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
    });
    outside.join();

    CComPtr<IUnknown> outer;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &outer), S_OK);
    IUnknown* inner = reinterpret_cast<IUnknown*>(1);
    // A non-null outer object asks for aggregation, which is refused although the class itself can
    // be created.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    // With no place to put the result the call returns a code and does not write through the null
    // pointer.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
}

// ---- reference counting and unloading -------------------------------------------------------

TEST_F(ComRuntimeTest, LastReleaseLetsThePluginBeClosed)
{
    // Closes what earlier tests left loaded but unused. If the plugin is still loaded after this,
    // some object was never released and the counts below would prove nothing.
    CoFreeUnusedLibraries();
    ASSERT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN)) << "another test left an object alive";

    // A raw pointer keeps every reference visible; a smart pointer would add and drop some by
    // itself.
    ITestSim* sim = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &sim), S_OK);
    EXPECT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN));
    EXPECT_EQ(sim->AddRef(), 2u);
    ITestControl* control = nullptr;
    ASSERT_EQ(sim->QueryInterface(&control), S_OK);
    // The count went 1, 2, then 3 with the query, and is now 2. The pointer control no longer owns
    // a reference but may still be used below, because sim holds both remaining ones.
    EXPECT_EQ(control->Release(), 2u);

    // Identity: IUnknown is the same pointer whichever interface it is asked from.
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(sim->QueryInterface(&a), S_OK);
    ASSERT_EQ(control->QueryInterface(&b), S_OK);
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();

    // One reference is left, so the following clean-up must not close the plugin although it is
    // asked to.
    EXPECT_EQ(sim->Release(), 1u);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN)) << "closed under a live object";

    EXPECT_EQ(sim->Release(), 0u);
    // The last Release alone does not close the plugin; this call does, now that the count is
    // zero.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));

    // And it loads again.
    CComPtr<ITestSim> again;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &again), S_OK);
}

TEST_F(ComRuntimeTest, ServerLockKeepsThePluginUntilUnlocked)
{
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The lock belongs to the plugin and not to this factory pointer: it holds after the factory
    // is released and no object exists.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN));

    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // Undone through a factory fetched anew, which shows again that the lock is kept for the whole
    // plugin. Each LockServer(TRUE) needs one such call, or the plugin stays loaded for later
    // tests.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));
}

TEST_F(ComRuntimeTest, LastUninitializeClosesUnusedPlugins)
{
    {
        // The inner block releases the object before the apartment is left; the plugin is then
        // unused but still loaded.
        CComPtr<ITestSim> sim;
        ASSERT_EQ(CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &sim), S_OK);
    }
    EXPECT_TRUE(IsLoaded(BEXOR_TEST_PLUGIN));
    CoUninitialize();
    EXPECT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));
    // TearDown leaves the apartment once more, so the test enters it again. S_OK instead of
    // S_FALSE shows that it had really been left.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
}

// Many threads load the plugin at once, create and drop objects; one module serves them all
// and it goes when the last object has gone. (Closing plugins while another thread drops
// their last object is not allowed, as on Windows: the program frees plugins on the GUI
// thread, where its controls live.)
TEST_F(ComRuntimeTest, ManyThreadsCreateAndReleaseAtOnce)
{
    // Starts without the plugin, so that the threads compete for the first load as well.
    CoFreeUnusedLibraries();
    ASSERT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The workers join the multithreaded apartment while the test's thread stays in its
            // single-threaded one. They make up to 6 x 40 = 240 objects between them.
            EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
            for (int i = 0; i < kRounds; ++i) {
                // Lives for one round only, so the last object of a thread is gone before its
                // CoUninitialize.
                CComPtr<ITestSim> sim;
                if (CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, &sim) != S_OK) {
                    ++failures;
                    continue;
                }
                CComPtr<ITestSim> copy(sim.Get()); // counts from two places
                LONG v = 0;
                // Written through one pointer and read through the other. Each object belongs to
                // one thread, so a value other than i would mean that objects share state.
                sim->put_Counter(i);
                copy->get_Counter(&v);
                if (v != i)
                    ++failures;
            }
            CoUninitialize();
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Called only after the joins, when no worker can still be releasing an object.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(BEXOR_TEST_PLUGIN));
}
