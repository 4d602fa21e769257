/*
 * Links the server to a controller through the PLCHandler library, keeps maps from I/O address to
 * controller variable name, and subscribes to the mapped variables as one cyclic list. When the
 * library reports the running state, DefineCyclicList rebuilds the maps through the server's
 * MapSymbol, collects the names inside the server's address windows and defines the list. Changed
 * values arrive through OnDataUpdate, are parsed back from name to address, and go to the server's
 * image, its notification and the mirror target. Writes go the other way, by name, through
 * WriteSymbol. Where both locks are needed, m_rebuildLock is taken before m_mapLock.
 */
#include "codesys/codesys_handler.h"

#include "app/server_manager.h"
#include "codesys/codesys_server.h"
#include "codesys/symbol_name.h"

#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// CPLCCallback

CPLCCallback::CPLCCallback() : CPLCHandlerCallback(nullptr, 0) {}

CPLCCallback::~CPLCCallback() = default;

long CPLCCallback::OnHandlerEvent(CPLCHandler* pPlcHandler, long lKind, void* pInfo)
{
    if (pPlcHandler == nullptr)
        return -1;
    // CCoDeSysHandler installs this callback on itself, so the library's handler pointer refers to
    // one and the downcast holds. Installing the callback on another handler class would break it.
    auto* handler = static_cast<CCoDeSysHandler*>(pPlcHandler);
    switch (lKind) {
    // The state number travels in the pointer argument itself; nothing is dereferenced. For a data
    // change the same argument is the handle of the list.
    case HANDLER_EVENT_STATE_CHANGED: handler->OnStateChanged(static_cast<long>(reinterpret_cast<intptr_t>(pInfo))); break;
    case HANDLER_EVENT_DATA_CHANGED: handler->OnDataUpdate(pInfo); break;
    default: break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CCoDeSysHandler

namespace {

constexpr const char* CONFIG_NAME = "Bexor";
constexpr const char* DEVICE_V2 = "Tcp/Ip (Level 2 Route)";
constexpr const char* DEVICE_V3 = "Tcp/Ip";
constexpr uint32_t PORT_V2 = 1200;
constexpr uint32_t PORT_V3 = 11739;

// The host text handed to the library: SetConfig copies it, so it only has to outlive the
// call. One per thread, as connects of different handlers may run at once.
thread_local std::string t_configHost;

// The library's structures want char*, hence the cast. Texts passed this way are literals, so they
// must be neither written to nor deleted.
char* Text(const char* literal) { return const_cast<char*>(literal); }

} // namespace

CCoDeSysHandler::CCoDeSysHandler(CCoDeSysServer* server, int libraryArgument)
    : CEasyPLCHandler(reinterpret_cast<void*>(static_cast<intptr_t>(libraryArgument))), m_server(server),
      m_callback(new CPLCCallback)
{
    (void)SetStateChangedCallback(m_callback);
}

CCoDeSysHandler::~CCoDeSysHandler()
{
    // No state callback runs once this returns; then the list and its callbacks go.
    (void)SetStateChangedCallback(nullptr);
    {
        std::lock_guard<std::mutex> rebuild(m_rebuildLock);
        if (m_cyclicList != nullptr) {
            (void)CycDeleteVarList(m_cyclicList, 1);
            m_cyclicList = nullptr;
        }
    }
    // Deleted after the cyclic list, because the list was defined with this object as its
    // callback.
    delete m_callback;
    m_callback = nullptr;
    // Takes m_rebuildLock itself, which is not recursive, so the block above has to end first. It
    // also sets the server's project name, so the server must still exist when its handler is
    // destroyed.
    ClearSymbolMap();
}

// Fills both structures for one connection attempt. The configuration name, the parameter array
// and its PlcParameter objects are allocated here and belong to FreeConfig; the other texts point
// to literals or to t_configHost and are not freed.
bool CCoDeSysHandler::BuildConfig(int versionFlag, PlcConfig* config, PlcDeviceDesc* device)
{
    const bool v3 = versionFlag == 1;
    config->ulId = 0;
    // Five letters of CONFIG_NAME plus the terminator. A name of another length needs both sizes
    // changed.
    config->pszName = new char[6];
    std::memcpy(config->pszName, CONFIG_NAME, 6);
    config->ulRtsGeneration = v3 ? 7 : 2;
    config->ulConfigVersion = 0x10001;
    config->bLogEnable = 0;
    config->ulTimeout = 1000;
    config->ulLoginTries = 3;
    config->ulCycleTime = 10;
    config->ulReconnectTime = 30;
    for (uint32_t& r : config->ulReserved)
        r = 0;
    config->pGateway = nullptr;
    config->ulMaxLists = 255;

    // Must be assigned before its data() is taken below. A later assignment on this thread could
    // move the text and leave the host parameter pointing to freed memory.
    t_configHost = m_server != nullptr ? m_server->GetHostName() : std::string("localhost");
    device->pszDeviceName = Text(v3 ? DEVICE_V3 : DEVICE_V2);
    device->ulReserved1 = 0;
    device->ulReserved2 = 0;
    device->ulNumParams = 4;
    device->ppd = new PlcParameterDesc[4];
    // The position in this array ties a name to the value set below under the same index, so both
    // must be changed together. Between the versions only the address name and the port differ.
    const char* names[4] = {v3 ? "IpAddress" : "Address", "Port", "Motorola byteorder", "TargetId"};
    for (int i = 0; i < 4; ++i) {
        device->ppd[i].ulReserved = 0;
        device->ppd[i].pszName = Text(names[i]);
        device->ppd[i].pParameter = new PlcParameter;
    }
    device->ppd[0].pParameter->ulType = PARAM_TYPE_TEXT;
    device->ppd[0].pParameter->pszValue = t_configHost.data();
    device->ppd[1].pParameter->ulType = PARAM_TYPE_NUMBER;
    device->ppd[1].pParameter->ulValue = v3 ? PORT_V3 : PORT_V2;
    device->ppd[2].pParameter->ulType = PARAM_TYPE_NUMBER;
    device->ppd[2].pParameter->ulValue = 0;
    device->ppd[3].pParameter->ulType = PARAM_TYPE_TEXT;
    device->ppd[3].pParameter->pszValue = Text("0");
    return true;
}

// Releases what BuildConfig allocated. ulNumParams drives the loop and must still match the
// allocated array. Pointers are set to null on the way, so a second call on the same structures
// does nothing.
void CCoDeSysHandler::FreeConfig(PlcConfig* config, PlcDeviceDesc* device)
{
    delete[] config->pszName;
    config->pszName = nullptr;
    if (GatewayConnection* gateway = config->pGateway) {
        delete[] gateway->pszGatewayName;
        delete[] gateway->pszGatewayAddress;
        delete gateway;
        config->pGateway = nullptr;
    }
    if (device->ppd != nullptr) {
        for (uint32_t i = 0; i < device->ulNumParams; ++i)
            delete device->ppd[i].pParameter;
        delete[] device->ppd;
    }
    device->ppd = nullptr;
    device->ulNumParams = 0;
}

long CCoDeSysHandler::ConnectToTarget(int versionFlag)
{
    PlcConfig config;
    PlcDeviceDesc device;
    (void)BuildConfig(versionFlag, &config, &device);
    // Connect is tried only when the configuration was accepted, and the structures are freed on
    // either outcome. A result of 0 does not yet mean a running connection: that shows later in
    // GetState and OnStateChanged.
    long result = SetConfig(&config, &device);
    if (result == 0)
        result = Connect(0, m_callback, 1);
    FreeConfig(&config, &device);
    return result;
}

void CCoDeSysHandler::DisconnectTarget() { (void)Disconnect(); }

bool CCoDeSysHandler::IsNotRunning() { return GetState() != STATE_RUNNING; }

void CCoDeSysHandler::RefreshCyclicList()
{
    if (GetState() == STATE_RUNNING)
        DefineCyclicList();
    else
        ClearSymbolMap();
}

// ---- maps

std::shared_ptr<const std::string>* CCoDeSysHandler::MapOf(IoArea area, LONG& size)
{
    switch (area) {
    case IOAREA_INPUT: size = DIGITAL_MAP_SIZE; return m_inputNames;
    case IOAREA_OUTPUT: size = DIGITAL_MAP_SIZE; return m_outputNames;
    case IOAREA_ANALOG_IN: size = ANALOG_MAP_SIZE; return m_analogInNames;
    case IOAREA_ANALOG_OUT: size = ANALOG_MAP_SIZE; return m_analogOutNames;
    }
    // An area outside the four gets no map and size 0, which the callers' checks turn into "not
    // found".
    size = 0;
    return nullptr;
}

void CCoDeSysHandler::StoreSymbol(IoArea area, LONG index, const char* name)
{
    LONG size = 0;
    std::shared_ptr<const std::string>* map = MapOf(area, size);
    if (map == nullptr || index < 0 || index >= size || name == nullptr)
        return;
    // Made before the lock is taken, so that outside a rebuild the allocation does not hold up
    // readers.
    auto copy = std::make_shared<const std::string>(name);
    // A rebuild holds the lock already on this thread.
    if (m_mapWriter.load() == std::this_thread::get_id()) {
        map[index] = std::move(copy);
        return;
    }
    std::unique_lock<std::shared_mutex> maps(m_mapLock);
    map[index] = std::move(copy);
}

std::shared_ptr<const std::string> CCoDeSysHandler::SymbolAt(IoArea area, LONG index) const
{
    LONG size = 0;
    const std::shared_ptr<const std::string>* map = const_cast<CCoDeSysHandler*>(this)->MapOf(area, size);
    if (map == nullptr || index < 0 || index >= size)
        return nullptr;
    // std::shared_mutex is not recursive, so the thread that holds it alone must not lock it again
    // and reads directly. Another thread cannot take this branch, since it compares with its own
    // id.
    if (m_mapWriter.load() == std::this_thread::get_id())
        return map[index];
    std::shared_lock<std::shared_mutex> maps(m_mapLock);
    return map[index];
}

// Needs m_mapLock held alone by the caller. It also sets the project name to "No symbols", so a
// rebuild has to set the real name after this call.
void CCoDeSysHandler::ClearSymbolMapNoLock()
{
    for (auto& n : m_inputNames)
        n.reset();
    for (auto& n : m_outputNames)
        n.reset();
    for (auto& n : m_analogInNames)
        n.reset();
    for (auto& n : m_analogOutNames)
        n.reset();
    if (m_server != nullptr)
        m_server->SetProjectName("No symbols");
}

void CCoDeSysHandler::ClearSymbolMap()
{
    // Same lock order as in DefineCyclicList; the reverse order could deadlock. The cyclic list is
    // left defined and is replaced by the next rebuild or deleted by the destructor.
    std::lock_guard<std::mutex> rebuild(m_rebuildLock);
    std::unique_lock<std::shared_mutex> maps(m_mapLock);
    ClearSymbolMapNoLock();
}

void* CCoDeSysHandler::GetCyclicList()
{
    std::lock_guard<std::mutex> rebuild(m_rebuildLock);
    return m_cyclicList;
}

char* CCoDeSysHandler::GetProjectName(char* buffer)
{
    buffer[0] = '\0';
    ProjectInfoTag* info = nullptr;
    if (GetProjectInfo(&info) == 0 && info != nullptr && info->pszProject != nullptr) {
        // strncpy adds no terminator when the text fills the limit, so the next line sets one. The
        // buffer therefore needs PROJECT_NAME_MAX + 1 characters.
        std::strncpy(buffer, info->pszProject, CCoDeSysServer::PROJECT_NAME_MAX);
        buffer[CCoDeSysServer::PROJECT_NAME_MAX] = '\0';
    }
    return buffer;
}

// ---- the symbol map and the cyclic list (m_rebuildLock held by the caller)

void CCoDeSysHandler::LoadSymbolMap()
{
    // The controller's table is fetched before the maps are locked: readers wait only for
    // the mapping itself, never for the controller.
    const long loaded = LoadSymbolsFromPlc();
    std::unique_lock<std::shared_mutex> maps(m_mapLock);
    // MapSymbol, called below, comes back through the server into StoreSymbol on this same thread.
    // The id set here tells StoreSymbol that the lock is already held; without it the thread would
    // block itself.
    m_mapWriter.store(std::this_thread::get_id());
    ClearSymbolMapNoLock();
    // The maps are already empty at this point, so a failed load or refused access leaves them
    // empty, with "No symbols" as the project name. LeaveItemAccess is called only after a
    // successful EnterItemAccess.
    if (loaded == 0 && EnterItemAccess() == 0) {
        PlcSymbolDesc* symbols = nullptr;
        unsigned long count = 0;
        if (GetAllItems(&symbols, &count) == 0) {
            if (count == 0) {
                m_server->SetProjectName("No symbols");
            } else {
                // Replaces the "No symbols" left by the clearing, in case the controller has
                // symbols but reports no project name.
                m_server->SetProjectName("");
                ProjectInfoTag* info = nullptr;
                if (GetProjectInfo(&info) == 0 && info != nullptr && info->pszProject != nullptr)
                    m_server->SetProjectName(info->pszProject);
            }
            if (m_server->GetVersionFlag() != 1) {
                // For V2.3 the controller's own table decides: names that match a known form are
                // mapped to the address they contain, and the others are passed over.
                for (unsigned long i = 0; i < count && symbols != nullptr; ++i) {
                    const PlcSymbolDesc& s = symbols[i];
                    IoArea area;
                    LONG address = 0;
                    if (s.pszName != nullptr && MatchV2SymbolName(s.pszName, s.ulTypeId, area, address))
                        (void)m_server->MapSymbol(area, address, s.pszName);
                }
            } else {
                // With flag 1 the names are not taken from the table but built for the addresses
                // inside the windows. A digital start of 0 and count of 2 map __MIO.MIO_IB[0],
                // __MIO.MIO_IB[1] and the two matching MIO_QB names.
                IoTriple start, counts;
                (void)m_server->GetRanges(start, counts);
                for (LONG a = start[IOGROUP_DIGITAL]; a < start[IOGROUP_DIGITAL] + counts[IOGROUP_DIGITAL]; ++a) {
                    (void)m_server->MapSymbol(IOAREA_INPUT, a, ("__MIO.MIO_IB[" + std::to_string(a) + "]").c_str());
                    (void)m_server->MapSymbol(IOAREA_OUTPUT, a, ("__MIO.MIO_QB[" + std::to_string(a) + "]").c_str());
                }
                for (LONG a = start[IOGROUP_ANALOG_IN]; a < start[IOGROUP_ANALOG_IN] + counts[IOGROUP_ANALOG_IN]; ++a)
                    (void)m_server->MapSymbol(IOAREA_ANALOG_IN, a, ("__MIO.MIO_IW[" + std::to_string(a) + "]").c_str());
                for (LONG a = start[IOGROUP_ANALOG_OUT]; a < start[IOGROUP_ANALOG_OUT] + counts[IOGROUP_ANALOG_OUT];
                     ++a)
                    (void)m_server->MapSymbol(IOAREA_ANALOG_OUT, a,
                                              ("__MIO.MIO_QW[" + std::to_string(a) + "]").c_str());
            }
        }
        (void)LeaveItemAccess();
    }
    // Reset while the lock is still held. If the id stayed set, this thread would later use the
    // maps without locking.
    m_mapWriter.store(std::thread::id());
}

void CCoDeSysHandler::DefineCyclicList()
{
    std::lock_guard<std::mutex> rebuild(m_rebuildLock);
    // Tested under the lock, because the connection may have gone away while this thread waited
    // for another rebuild to finish.
    if (GetState() != STATE_RUNNING)
        return;
    LoadSymbolMap();
    if (m_cyclicList != nullptr) {
        (void)CycDeleteVarList(m_cyclicList, 1);
        m_cyclicList = nullptr;
    }

    IoTriple start, counts;
    (void)m_server->GetRanges(start, counts);
    std::vector<std::shared_ptr<const std::string>> kept; // the names stay alive for the call
    std::vector<char*> names;
    // Digital addresses count twice, once as input and once as output: counts of 2, 2 and 2
    // reserve 8 entries.
    kept.reserve(static_cast<size_t>(2 * counts[0] + counts[1] + counts[2]));
    auto add = [&](IoArea area, LONG address) {
        // TranslateAddress turns its argument into a map index, so it works on a copy; the address
        // itself is still needed for SetImageValue.
        LONG index = address;
        std::shared_ptr<const std::string> name;
        if (m_server->TranslateAddress(area, index) == OPCQ_GOOD)
            name = SymbolAt(area, index);
        // An address without a name is not in the list and gets no updates, so its image value is
        // set to 0 instead of keeping one from an earlier map.
        if (name) {
            // The pointer stays valid after the move below, since moving a shared_ptr leaves the
            // string object where it is.
            names.push_back(const_cast<char*>(name->c_str()));
            kept.push_back(std::move(name));
        } else {
            (void)m_server->SetImageValue(area, address, 0);
        }
    };
    for (LONG a = start[IOGROUP_DIGITAL]; a < start[IOGROUP_DIGITAL] + counts[IOGROUP_DIGITAL]; ++a) {
        add(IOAREA_INPUT, a);
        add(IOAREA_OUTPUT, a);
    }
    for (LONG a = start[IOGROUP_ANALOG_IN]; a < start[IOGROUP_ANALOG_IN] + counts[IOGROUP_ANALOG_IN]; ++a)
        add(IOAREA_ANALOG_IN, a);
    for (LONG a = start[IOGROUP_ANALOG_OUT]; a < start[IOGROUP_ANALOG_OUT] + counts[IOGROUP_ANALOG_OUT]; ++a)
        add(IOAREA_ANALOG_OUT, a);
    m_cyclicList = CycDefineVarList(names.data(), names.size(), 1, nullptr, m_callback, nullptr, 0, nullptr);
}

// ---- callbacks

void CCoDeSysHandler::OnStateChanged(long state)
{
    // Empty maps make the server answer reads with a configuration error, so values from a lost
    // connection are not passed off as current. States not listed here leave the maps as they are.
    switch (state) {
    case STATE_TERMINATED:
    case STATE_CONNECTION_LOST:
    case STATE_TERMINATING: ClearSymbolMap(); break;
    case STATE_RUNNING: DefineCyclicList(); break;
    default: break;
    }
}

void CCoDeSysHandler::OnDataUpdate(void* list)
{
    if (list == nullptr)
        return;
    PlcVarValue** values = nullptr;
    unsigned long* indices = nullptr;
    unsigned long count = 0;
    (void)CycReadChangedVars(list, &values, &indices, &count);
    // The outcome of the read is judged by these outputs, which start as null and 0, and not by
    // its return value.
    if (values == nullptr || indices == nullptr || count == 0)
        return;
    char** names = nullptr;
    if (CycGetSymbolList(list, &names) != 0 || names == nullptr)
        return;
    // indices[i] is the position of the changed variable in the list's symbol names, while values
    // runs in step with indices: with indices {3}, values[0] belongs to names[3]. The value bytes
    // are read from offset 5 of the PlcVarValue record, so that number must match the record's
    // layout.
    for (unsigned long i = 0; i < count; ++i)
        OnValueChanged(names[indices[i]], reinterpret_cast<const unsigned char*>(values[i]) + 5);
}

bool CCoDeSysHandler::ParseName(const char* name, IoArea& area, LONG& address) const
{
    return m_server->GetVersionFlag() == 1 ? ParseV3VariableName(name, area, address)
                                           : ParseV2VariableName(name, area, address);
}

void CCoDeSysHandler::OnValueChanged(const char* name, const unsigned char* bytes)
{
    IoArea area;
    LONG address = 0;
    if (name == nullptr || bytes == nullptr || !ParseName(name, area, address))
        return;
    DWORD value = 0;
    // A digital area has one byte. An analog value has two, low byte first, and is sign-extended:
    // bytes FE FF make 0xFFFE, which is -2 and is stored as 0xFFFFFFFE. WriteAnalogItem widens its
    // values the same way, so equal values compare equal.
    if (area == IOAREA_INPUT || area == IOAREA_OUTPUT)
        value = bytes[0];
    else
        value = static_cast<DWORD>(static_cast<LONG>(static_cast<SHORT>(static_cast<WORD>(bytes[0] | (bytes[1] << 8)))));
    // A value the image refuses is neither notified nor mirrored.
    if (m_server->SetImageValue(area, address, value) != OPCQ_GOOD)
        return;
    const DWORD a = static_cast<DWORD>(address);
    // Relies on the notification codes following NOTIFY_INPUT_BYTE in the order of IoArea. Address
    // 300 goes out as high byte 1 and low byte 44, and the value is cut to its low 16 bits.
    m_server->Notify(static_cast<NotifyCode>(static_cast<int>(NOTIFY_INPUT_BYTE) + static_cast<int>(area)), static_cast<BYTE>((a >> 8) & 0xFF),
                     static_cast<BYTE>(a & 0xFF), static_cast<WORD>(value & 0xFFFF));
    if (CVirtualPLCServer* mirror = m_server->GetMirrorTarget())
        mirror->MirrorValue(area, address, value);
}

bool CCoDeSysHandler::WriteSymbol(const char* name, DWORD value)
{
    if (name == nullptr)
        return false;
    // The size depends on the name prefix alone, and the V2.3 and V3 forms differ, so the version
    // flag selects which prefix is compared.
    unsigned long size = 1;
    if (m_server->GetVersionFlag() == 1) {
        if (std::strncmp(name, "__MIO.MIO_IW", 12) == 0)
            size = 2;
    } else if (std::strncmp(name, ".ANIN", 5) == 0) {
        size = 2;
    }
    // Low byte first, matching OnValueChanged. The size limits what is written: 0x1234 goes to an
    // analog input as 34 12 and to a digital byte as 34.
    unsigned char bytes[4] = {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>((value >> 8) & 0xFF),
                              static_cast<unsigned char>((value >> 16) & 0xFF),
                              static_cast<unsigned char>((value >> 24) & 0xFF)};
    char* names[1] = {const_cast<char*>(name)};
    unsigned char* values[1] = {bytes};
    unsigned long sizes[1] = {size};
    return SyncWriteVarsToPlc(names, 1, values, sizes) == 0;
}
