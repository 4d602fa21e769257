/*
 * Reaches the simulator runtime through entry points looked up in its library at run time. Load
 * comes first, since it alone yields the manager; AttachInstance then asks that manager for an
 * instance, and the byte and word calls work on it and return E_FAIL while there is none. The
 * static module handle and destroy function are set by the wrapper whose Load returned 1, and a
 * second wrapper gets no manager. Teardown must go in the order instance, manager, library.
 */
#include "plcsim/plcsim_advanced_api.h"

#include "win/registry.h"

#include <cstring>

namespace {

// Where an installed runtime names its folder.
constexpr char kRuntimeKey[] = "SOFTWARE\\Wow6432Node\\Siemens\\Shared Tools\\PLCSIMADV_SimRT\\";
constexpr char kPathValue[] = "Path";
// The API's folder below that folder.
constexpr WCHAR kApiFolder[] = u"API/1.0";

// The folder in the registry value, in a buffer of MAX_PATH wide characters; false when the
// key or the value cannot be read or the value does not fit with its terminating zero.
bool ReadRuntimeFolder(WCHAR (&folder)[MAX_PATH])
{
    std::memset(folder, 0, sizeof folder);
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // The registry keeps text as UTF-8: room for every wide character in up to 3 bytes.
    BYTE data[MAX_PATH * 3 + 1] = {};
    // The last byte is held back and stays zero, so the text ends inside the buffer even when the
    // value fills it. A longer value fails the query.
    DWORD size = sizeof data - 1;
    const LONG e = RegQueryValueEx(key, kPathValue, nullptr, nullptr, data, &size);
    (void)RegCloseKey(key);
    if (e != ERROR_SUCCESS)
        return false;
    // The text ends at the first zero or at size, whichever comes first, so a value stored without
    // a terminating zero is read correctly too.
    const std::u16string wide =
        Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)));
    if (wide.size() + 1 > MAX_PATH)
        return false;
    // No zero is copied: the memset above supplied it, and the length test keeps at least one
    // element free for it.
    std::memcpy(folder, wide.data(), wide.size() * sizeof(WCHAR));
    return true;
}

HMODULE LoadFromRegistry()
{
    WCHAR folder[MAX_PATH];
    if (!ReadRuntimeFolder(folder))
        return nullptr;
    WCHAR api[MAX_PATH];
    WCHAR file[MAX_PATH];
    if (PathCombineW(api, folder, kApiFolder) == nullptr || PathCombineW(file, api, ADV_SIM_RUNTIME_FILE_W) == nullptr)
        return nullptr;
    return LoadLibraryW(file);
}

}  // namespace

HMODULE CPLCSIMAdvancedApi::s_module = nullptr;
RuntimeApiEntry_DestroyInterfaceFn CPLCSIMAdvancedApi::s_destroy = nullptr;

CPLCSIMAdvancedApi::CPLCSIMAdvancedApi() = default;

CPLCSIMAdvancedApi::~CPLCSIMAdvancedApi()
{
    (void)DetachInstance();
    Unload();
}

int CPLCSIMAdvancedApi::Load()
{
    // Another wrapper holds the runtime: leave it alone.
    if (s_module != nullptr) {
        // Without a manager, this wrapper's Unload skips the release and leaves the library to its
        // holder.
        m_pManager = nullptr;
        return 0;
    }
    // The plain file name goes through the loader's own search first; the registry is asked only
    // when that finds nothing.
    s_module = LoadLibraryW(ADV_SIM_RUNTIME_FILE_W);
    if (s_module == nullptr)
        s_module = LoadFromRegistry();
    if (s_module != nullptr) {
        auto initialize =
            reinterpret_cast<RuntimeApiEntry_InitializeFn>(GetProcAddress(s_module, "RuntimeApiEntry_Initialize"));
        auto destroy = reinterpret_cast<RuntimeApiEntry_DestroyInterfaceFn>(
            GetProcAddress(s_module, "RuntimeApiEntry_DestroyInterface"));
        // Both entry points must exist before the first is called. The destroy function is
        // published only after full success; on any failure the library is freed and the handle
        // cleared, so a later Load can try again.
        if (initialize != nullptr && destroy != nullptr && initialize(&m_pManager, 1) == 0 && m_pManager != nullptr) {
            s_destroy = destroy;
            const std::uint32_t version = m_pManager->apiVersion();
            // The major number sits in the high 16 bits and the minor in the low 16: 0x00030001
            // gives V3.1.
            m_versionText.Format("V%u.%u", static_cast<unsigned>(version >> 16), static_cast<unsigned>(version & 0xFFFF));
            return 1;
        }
        (void)FreeLibrary(s_module);
        s_module = nullptr;
    }
    m_pManager = nullptr;
    return 0;
}

void CPLCSIMAdvancedApi::Unload()
{
    // Manager calls run code inside the library, so FreeLibrary comes last. The instance has to be
    // detached before this, because DetachInstance needs s_destroy to release it. A second call
    // finds no manager and does nothing.
    if (m_pManager != nullptr && s_module != nullptr && s_destroy != nullptr) {
        (void)m_pManager->closeManager();
        (void)s_destroy(m_pManager);
        (void)FreeLibrary(s_module);
        s_module = nullptr;
        s_destroy = nullptr;
    }
    m_pManager = nullptr;
}

HRESULT CPLCSIMAdvancedApi::AttachInstance()
{
    m_pInstance = nullptr;
    if (m_pManager == nullptr || m_pManager->isReady() == 0 || m_pManager->countSimulations() == 0)
        return E_FAIL;
    AdvSimInfo info{};
    // The runtime's answer is not needed: a failed look-up leaves id 0, which opens nothing.
    (void)m_pManager->simulationInfoByIndex(0, &info);
    if (m_pManager->openSimulation(info.id, &m_pInstance) != 0) {
        // Whatever the failed call left in the pointer is dropped, since the other methods take
        // non-null as attached.
        m_pInstance = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPLCSIMAdvancedApi::DetachInstance()
{
    if (m_pInstance != nullptr) {
        if (s_destroy != nullptr)
            (void)s_destroy(m_pInstance);
        m_pInstance = nullptr;
    }
    return S_OK;
}

HRESULT CPLCSIMAdvancedApi::GetInstanceName(CString* name)
{
    if (m_pManager == nullptr || m_pManager->isReady() == 0 || m_pInstance == nullptr)
        return E_FAIL;
    WCHAR buffer[64] = {};
    if (m_pInstance->nameText(buffer, 64) != 0)
        return E_FAIL;
    // Guarantees an end for WideLength even if the name fills the buffer; at most 63 characters
    // are kept.
    buffer[63] = 0;
    if (name != nullptr)
        *name = CString(WideToUtf8(std::u16string_view(buffer, WideLength(buffer))));
    return S_OK;
}

HRESULT CPLCSIMAdvancedApi::ReadByte(DWORD offset, BYTE& value)
{
    if (m_pInstance == nullptr || offset >= m_pInstance->areaLength(ADV_SIM_AREA_OUTPUT))
        return E_FAIL;
    return m_pInstance->fetchByte(ADV_SIM_AREA_OUTPUT, offset, &value) == 0 ? S_OK : E_FAIL;
}

HRESULT CPLCSIMAdvancedApi::ReadWord(WORD offset, LONG& value)
{
    if (m_pInstance == nullptr || offset >= m_pInstance->areaLength(ADV_SIM_AREA_OUTPUT))
        return E_FAIL;
    BYTE buffer[2] = {};
    std::uint32_t done = 0;
    if (m_pInstance->fetchBytes(ADV_SIM_AREA_OUTPUT, offset, 2, &done, buffer) != 0)
        return E_FAIL;
    // The cast to SHORT brings in the sign before widening to LONG: bytes 0xFF and 0x38 make
    // 65336, which becomes -200.
    value = static_cast<SHORT>(static_cast<WORD>(buffer[0] * 256 + buffer[1]));
    return S_OK;
}

HRESULT CPLCSIMAdvancedApi::WriteByte(DWORD offset, BYTE value)
{
    if (m_pInstance == nullptr || offset >= m_pInstance->areaLength(ADV_SIM_AREA_INPUT))
        return E_FAIL;
    return m_pInstance->storeByte(ADV_SIM_AREA_INPUT, offset, value) == 0 ? S_OK : E_FAIL;
}

HRESULT CPLCSIMAdvancedApi::WriteWord(WORD offset, WORD value)
{
    if (m_pInstance == nullptr || offset >= m_pInstance->areaLength(ADV_SIM_AREA_INPUT))
        return E_FAIL;
    // High byte first, as ReadWord expects: 0x1234 puts 0x12 at the offset and 0x34 at the next
    // byte.
    BYTE buffer[2] = {HIBYTE(value), LOBYTE(value)};
    std::uint32_t done = 0;
    return m_pInstance->storeBytes(ADV_SIM_AREA_INPUT, offset, 2, &done, buffer) == 0 ? S_OK : E_FAIL;
}
