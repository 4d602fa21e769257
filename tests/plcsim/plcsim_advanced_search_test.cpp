// The PLCSIM Advanced runtime found by its bare name: this suite runs with the stand-in's
// folder on the loader's search path, while the registry names a folder whose library would
// fail to load; the library on the search path wins, so the registry is never needed.
#include "adv_test_util.h"

#include "plcsim/plcsim_advanced_api.h"
#include "win/paths.h"

#include <gtest/gtest.h>

TEST(AdvancedApiSearch, TheBareNameIsTriedBeforeTheRegistry)
{
    plcsim_test::SetRuntimePath(FAKE_NO_DESTROY_ROOT);
    CPLCSIMAdvancedApi api;
    ASSERT_EQ(api.Load(), 1);
    FARPROC f = GetProcAddress(CPLCSIMAdvancedApi::GetModule(), "RuntimeApiEntry_Initialize");
    ASSERT_NE(f, nullptr);
    char path[4096] = {};
    ASSERT_GT(GetModuleFileName(reinterpret_cast<HMODULE>(f), path, sizeof path), 0u);
    EXPECT_EQ(std::string(path), std::string(BEXOR_PLCSIM_ADV_DIR) + "/" + ADV_SIM_RUNTIME_FILE);
    plcsim_test::SetRuntimePath(nullptr);
}
