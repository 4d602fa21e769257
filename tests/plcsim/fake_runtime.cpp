// A broken PLCSIM Advanced runtime with the runtime's file name: built once without the
// destroy export and once with an initialisation that fails.
#include <cstdint>

namespace {
int g_manager = 0;
}

extern "C" __attribute__((visibility("default"))) std::int32_t RuntimeApiEntry_Initialize(void** manager,
                                                                                            std::uint32_t)
{
#ifdef FAKE_INIT_FAILS
    (void)manager;
    return 5;
#else
    *manager = &g_manager;
    return 0;
#endif
}

#ifndef FAKE_NO_DESTROY
extern "C" __attribute__((visibility("default"))) std::int32_t RuntimeApiEntry_DestroyInterface(void*) { return 0; }
#endif
