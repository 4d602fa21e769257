/*
 * Filters trace calls by level and group, formats each one that passes into a single text line,
 * and hands that line to the debug output, the installed handler, the receivers and a log file, in
 * that order. The level masks and the debug switch are atomics, so a call that is switched off
 * returns without locking. The remaining shared state is guarded by m_lock, and methods ending in
 * NoLock expect the caller to hold it. The log is one file that restarts when too large, or a pair
 * used in turn.
 */
#include "kit/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Precisions cap the object id at 35 characters and the text at 400, so long arguments are cut
// instead of pushing later fields along.
constexpr const char* kLineFormat = "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-35.35s %-1.400s\r\n";
// Saves an fstat on most lines. A file just within its limit at one check can grow by 256 lines of
// at most 465 bytes, or 119,040 bytes, before the next.
constexpr unsigned kLinesPerSizeCheck = 256;

// Set while this thread writes a line: a handler or receiver that traces would take the
// trace's lock a second time, so such nested entries are dropped.
thread_local bool t_inTrace = false;

char levelLetter(DWORD level)
{
    switch (level) {
    case SOCMNTRACE_L_ERR: return 'E';
    case SOCMNTRACE_L_WRN: return 'W';
    case SOCMNTRACE_L_INF: return 'I';
    default: return ' ';
    }
}

// Two's complement isolates the lowest set bit: 0x6 gives 0x2. Zero stays zero, which
// defaultGroupCode tests for.
DWORD lowestBit(DWORD group) { return group & (~group + 1); }

// Expects a single set bit: 0x10 takes four shifts and gives 4. Both 0 and 1 give 0, so callers
// must rule out 0 first.
unsigned bitIndex(DWORD bit)
{
    unsigned i = 0;
    while (bit > 1) {
        bit >>= 1;
        ++i;
    }
    return i;
}

// Writes all of a buffer, across short writes and signals.
void writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops the rest of the line; tracing does not report it to the traced
            // code.
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

int openTraceFile(const std::string& name, bool empty)
{
    if (name.empty())
        return -1;
    // O_APPEND puts every write at the current end of file, which also lets checkFileSizeNoLock
    // truncate without seeking. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (empty)
        flags |= O_TRUNC;
    return ::open(name.c_str(), flags, 0666); // less the umask, as other files the program makes
}

} // namespace

// ---- SOCmnTraceHandler -------------------------------------------------------------------

SOCmnTraceHandler::SOCmnTraceHandler() = default;
SOCmnTraceHandler::~SOCmnTraceHandler() = default;

// Leaves the code as it was passed in, so the default from defaultGroupCode stands unless a
// subclass overrides this.
void SOCmnTraceHandler::userGroupCode(DWORD /*group*/, char /*code*/[4]) {}

HRESULT SOCmnTraceHandler::persistSettings() { return E_NOTIMPL; }

void SOCmnTraceHandler::onTrace(DWORD /*level*/, DWORD /*group*/, const char* /*line*/) {}

// ---- SOCmnTrace ----------------------------------------------------------------------------

SOCmnTrace* SOCmnTrace::singleton()
{
    // Allocated once and never deleted, so destructors of static objects can still trace while the
    // process exits.
    static SOCmnTrace* const trace = new SOCmnTrace;
    return trace;
}

SOCmnTrace::SOCmnTrace() = default;

SOCmnTrace::~SOCmnTrace()
{
    SOCmnTraceHandler* handler = nullptr;
    {
        std::lock_guard guard(m_lock);
        closeFileNoLock();
        handler = m_handler;
        m_handler = nullptr;
    }
    if (handler)
        handler->release();
}

// Each mask is stored on its own, so a thread tracing meanwhile may see some new masks and some
// old ones.
void SOCmnTrace::setLevelMasks(DWORD error, DWORD warning, DWORD info, DWORD debug)
{
    m_masks[SOCMNTRACE_L_ERR].store(error, std::memory_order_relaxed);
    m_masks[SOCMNTRACE_L_WRN].store(warning, std::memory_order_relaxed);
    m_masks[SOCMNTRACE_L_INF].store(info, std::memory_order_relaxed);
    m_masks[SOCMNTRACE_L_DEB].store(debug, std::memory_order_relaxed);
}

SOCmnTraceMasks SOCmnTrace::levelMasks() const
{
    SOCmnTraceMasks masks;
    masks.error = m_masks[SOCMNTRACE_L_ERR].load(std::memory_order_relaxed);
    masks.warning = m_masks[SOCMNTRACE_L_WRN].load(std::memory_order_relaxed);
    masks.info = m_masks[SOCMNTRACE_L_INF].load(std::memory_order_relaxed);
    masks.debug = m_masks[SOCMNTRACE_L_DEB].load(std::memory_order_relaxed);
    return masks;
}

bool SOCmnTrace::isOn(DWORD level, DWORD group) const
{
    // The range test must come first, since level indexes m_masks. One shared bit is enough to
    // pass; a group of 0 never does.
    return level <= SOCMNTRACE_L_DEB && (m_masks[level].load(std::memory_order_relaxed) & group) != 0;
}

// Writes a terminated code of two or three characters for the lowest set bit. Bits without a name
// get their index: bit 12 becomes "G12".
void SOCmnTrace::defaultGroupCode(DWORD group, char code[4])
{
    static const char* const kCodes[28] = {
        "CAL", "ADV", "ENT", "OBJ", "REQ", "TAC", "CAC", "THR", "SPC", "CHK", "REG", "BUS",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, "KIT", "MEM", "SEC", "EXC"};
    const DWORD bit = lowestBit(group);
    if (bit == 0) {
        std::memcpy(code, "---", 4);
        return;
    }
    const unsigned index = bitIndex(bit);
    if (index >= 28) {
        // User groups: the kit's own names are two characters.
        code[0] = 'U';
        // Bits 28 to 31 become U1 to U4.
        code[1] = static_cast<char>('1' + (index - 28));
        code[2] = '\0';
        code[3] = '\0';
    } else if (kCodes[index]) {
        std::memcpy(code, kCodes[index], 4);
    } else {
        code[0] = 'G';
        code[1] = static_cast<char>('0' + index / 10);
        code[2] = static_cast<char>('0' + index % 10);
        code[3] = '\0';
    }
}

void SOCmnTrace::trace(DWORD level, DWORD group, const char* objectId, const char* text)
{
    if (!isOn(level, group) || t_inTrace)
        return;
    t_inTrace = true;
    struct Reset {
        // Clears the flag on every way out, exceptions included. As reset is declared before
        // guard, the lock is released first.
        ~Reset() { t_inTrace = false; }
    } reset;
    std::lock_guard guard(m_lock);
    writeLineNoLock(level, group, objectId, text);
}

void SOCmnTrace::traceFormat(DWORD level, DWORD group, const char* objectId, const char* format, ...)
{
    // Tested here as well as in trace, so that a disabled call does not pay for the formatting.
    if (!isOn(level, group) || t_inTrace)
        return;
    // One more than the line takes, so a cut text still fills its 400 characters.
    char text[SOCMNTRACE_MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    trace(level, group, objectId, text);
}

void SOCmnTrace::writeLineNoLock(DWORD level, DWORD group, const char* objectId, const char* text)
{
    using namespace std::chrono;
    const system_clock::time_point now = m_clock ? m_clock() : system_clock::now();
    const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
    long long seconds = sinceEpoch / 1000;
    long long millis = sinceEpoch % 1000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
    // ms, corrected to -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t stamp = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&stamp, &local);

    const unsigned long threadId = m_threadId ? m_threadId() : static_cast<unsigned long>(::gettid());

    // A line carries one group even if several were passed. With mask 0x4, group 0x6 passes isOn,
    // yet is labelled and reported as 0x2.
    const DWORD bit = lowestBit(group);
    char code[4];
    defaultGroupCode(bit, code);
    if ((bit & SOCMNTRACE_G_USER_ALL) != 0 && m_handler)
        m_handler->userGroupCode(bit, code);
    // The handler may have filled all four characters; the %s in the format needs a terminator.
    code[3] = '\0';

    // Longest line: the fixed fields take 63 characters, the text 400, the ending 2.
    char line[512];
    int length = std::snprintf(line, sizeof line, kLineFormat, levelLetter(level), code,
                               static_cast<int>(threadId % 10000), local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec, static_cast<int>(millis),
                               objectId ? objectId : "", text ? text : "");
    if (length < 0)
        return;
    // snprintf returns the length it wanted, not what it stored, so it is clamped before being
    // used as a byte count.
    if (static_cast<std::size_t>(length) >= sizeof line)
        length = sizeof line - 1;

    if (m_debugOutput.load(std::memory_order_relaxed)) {
        if (m_debugWriter)
            m_debugWriter(line, static_cast<std::size_t>(length));
        else
            writeAll(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
    // Handler and receivers run with m_lock held, and only nested traces are dropped. They must
    // not call methods that take the lock, such as removeReceiver, which would also alter the list
    // being walked.
    if (m_handler)
        m_handler->onTrace(level, bit, line);
    for (SOCmnTraceReceiver* receiver : m_receivers)
        receiver->receiveTrace(level, bit, line);
    writeFileNoLock(line, static_cast<std::size_t>(length));
}

void SOCmnTrace::installHandler(SOCmnTraceHandler* handler)
{
    // The new reference is taken before the old one is released, so installing the current handler
    // again cannot destroy it. Null uninstalls.
    if (handler)
        handler->addRef();
    SOCmnTraceHandler* old = nullptr;
    {
        std::lock_guard guard(m_lock);
        old = m_handler;
        m_handler = handler;
    }
    // Released outside the lock: the last release destroys the handler.
    if (old)
        old->release();
}

// The reference is added under the lock, before another thread can swap the handler out and
// release it. The caller must release a non-null result.
SOCmnTraceHandler* SOCmnTrace::currentHandler() const
{
    std::lock_guard guard(m_lock);
    if (m_handler)
        m_handler->addRef();
    return m_handler;
}

HRESULT SOCmnTrace::persistSettings()
{
    SOCmnTraceHandler* handler = currentHandler();
    if (!handler)
        return E_FAIL;
    // Called without the lock, so the handler may use the trace's other methods while it saves.
    const HRESULT result = handler->persistSettings();
    handler->release();
    return result;
}

// Receivers are not reference counted, so each must stay alive until removed. Null and duplicates
// are ignored, hence one removal is enough.
void SOCmnTrace::addReceiver(SOCmnTraceReceiver* receiver)
{
    if (!receiver)
        return;
    std::lock_guard guard(m_lock);
    for (SOCmnTraceReceiver* r : m_receivers)
        if (r == receiver)
            return;
    m_receivers.push_back(receiver);
}

void SOCmnTrace::removeReceiver(SOCmnTraceReceiver* receiver)
{
    // Lines are delivered under this same lock, so once this returns no other thread is still
    // inside the receiver.
    std::lock_guard guard(m_lock);
    std::erase(m_receivers, receiver);
}

void SOCmnTrace::switchDebugOutput(bool on) { m_debugOutput.store(on, std::memory_order_relaxed); }

bool SOCmnTrace::debugOutputOn() const { return m_debugOutput.load(std::memory_order_relaxed); }

void SOCmnTrace::setDebugWriter(DebugWriter writer)
{
    std::lock_guard guard(m_lock);
    m_debugWriter = std::move(writer);
}

void SOCmnTrace::configureFiles(const char* firstFile, const char* secondFile, DWORD maxSize,
                                DWORD disposition)
{
    std::lock_guard guard(m_lock);
    // Closed before the names change, so that no line goes to the old file under the new settings.
    closeFileNoLock();
    m_fileName[0] = firstFile ? firstFile : "";
    m_fileName[1] = secondFile ? secondFile : "";
    m_maxFileSize = maxSize;
    m_disposition = disposition;
    m_currentFile = 0;
    m_linesSinceCheck = 0;
    if (!m_fileOutput || m_fileName[0].empty())
        return;
    const bool empty = disposition == SOCMNTRACE_CREATE_ALWAYS;
    // Both files of the pair start empty, so the second never holds lines of an earlier run
    // that would read as the continuation of the first.
    if (empty && !m_fileName[1].empty()) {
        const int fd = openTraceFile(m_fileName[1], true);
        if (fd >= 0)
            ::close(fd);
    }
    openCurrentFileNoLock(empty);
}

void SOCmnTrace::switchFileOutput(bool on)
{
    std::lock_guard guard(m_lock);
    // Without this, switching on twice would reopen the file needlessly. m_currentFile is kept
    // while off, so output resumes in the same file of the pair.
    if (on == m_fileOutput)
        return;
    m_fileOutput = on;
    if (on)
        openCurrentFileNoLock(false); // switched on again: keep what the file holds
    else
        closeFileNoLock();
}

bool SOCmnTrace::fileOutputOn() const
{
    std::lock_guard guard(m_lock);
    return m_fileOutput;
}

std::string SOCmnTrace::firstFileName() const
{
    std::lock_guard guard(m_lock);
    return m_fileName[0];
}

std::string SOCmnTrace::secondFileName() const
{
    std::lock_guard guard(m_lock);
    return m_fileName[1];
}

DWORD SOCmnTrace::maxFileSize() const
{
    std::lock_guard guard(m_lock);
    return m_maxFileSize;
}

int SOCmnTrace::currentFileIndex() const
{
    std::lock_guard guard(m_lock);
    return m_currentFile;
}

// The clock is called under m_lock for each line written. An empty one brings back the system
// clock.
void SOCmnTrace::setClock(Clock clock)
{
    std::lock_guard guard(m_lock);
    m_clock = std::move(clock);
}

void SOCmnTrace::setThreadIdSource(ThreadIdSource source)
{
    std::lock_guard guard(m_lock);
    m_threadId = std::move(source);
}

void SOCmnTrace::openCurrentFileNoLock(bool empty)
{
    closeFileNoLock();
    if (m_fileName[0].empty())
        return;
    // If the open fails, m_fd is -1 and writeFileNoLock skips its lines until a later open
    // succeeds.
    m_fd = openTraceFile(m_fileName[m_currentFile], empty);
}

void SOCmnTrace::closeFileNoLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset so that a second close cannot hit a descriptor number the system has since reused.
    m_fd = -1;
}

void SOCmnTrace::writeFileNoLock(const char* line, std::size_t length)
{
    if (!m_fileOutput || m_fd < 0)
        return;
    writeAll(m_fd, line, length);
    if (++m_linesSinceCheck >= kLinesPerSizeCheck) {
        m_linesSinceCheck = 0;
        checkFileSizeNoLock();
    }
}

void SOCmnTrace::checkFileSizeNoLock()
{
    struct stat info{};
    // The size must exceed the limit, not just reach it. A limit of 0 does not mean unlimited: any
    // file with content passes it.
    if (::fstat(m_fd, &info) != 0 || info.st_size <= static_cast<off_t>(m_maxFileSize))
        return;
    if (m_fileName[1].empty()) {
        // One file: start it again (appends follow the new end).
        [[maybe_unused]] const int result = ::ftruncate(m_fd, 0);
        return;
    }
    // Swaps 0 and 1. The file switched to is emptied, so the oldest lines go while the file just
    // filled remains whole.
    m_currentFile = 1 - m_currentFile;
    openCurrentFileNoLock(true);
}
