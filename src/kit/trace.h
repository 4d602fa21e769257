// The kit's trace: four levels with a 32-bit group mask each, one formatted line per entry,
// written to the debugger output, the installed handler, further receivers and a pair of
// trace files used in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/object.h"
#include "win/hresult.h"
#include "win/types.h"

// Levels of a trace entry; each has its own group mask.
enum SOCmnTraceLevel : DWORD {
    SOCMNTRACE_L_ERR = 0,
    SOCMNTRACE_L_WRN = 1,
    SOCMNTRACE_L_INF = 2,
    SOCMNTRACE_L_DEB = 3,
};

// Trace groups, one bit each. The kit uses the low 28 bits; the four highest bits are the
// user groups, whose codes the installed handler names.
inline constexpr DWORD SOCMNTRACE_G_CALL = 0x00000001;     // "CAL" calls from clients
inline constexpr DWORD SOCMNTRACE_G_ADVISE = 0x00000002;   // "ADV" callbacks to clients
inline constexpr DWORD SOCMNTRACE_G_ENTRY = 0x00000004;    // "ENT" server entry life cycle
inline constexpr DWORD SOCMNTRACE_G_OBJECT = 0x00000008;   // "OBJ" objects made and released
inline constexpr DWORD SOCMNTRACE_G_REQUEST = 0x00000010;  // "REQ" device requests
inline constexpr DWORD SOCMNTRACE_G_TRANSACT = 0x00000020; // "TAC" transactions
inline constexpr DWORD SOCMNTRACE_G_CACHE = 0x00000040;    // "CAC" tag caches
inline constexpr DWORD SOCMNTRACE_G_THREAD = 0x00000080;   // "THR" kit threads
inline constexpr DWORD SOCMNTRACE_G_SPACE = 0x00000100;    // "SPC" address space
inline constexpr DWORD SOCMNTRACE_G_CHECK = 0x00000200;    // "CHK" client check
inline constexpr DWORD SOCMNTRACE_G_REGISTER = 0x00000400; // "REG" class registration
inline constexpr DWORD SOCMNTRACE_G_TRANSPORT = 0x00000800; // "BUS" client transport
inline constexpr DWORD SOCMNTRACE_G_KIT = 0x01000000;      // "KIT" kit start-up, shut-down
inline constexpr DWORD SOCMNTRACE_G_MEMORY = 0x02000000;   // "MEM" allocation failures
inline constexpr DWORD SOCMNTRACE_G_SECURITY = 0x04000000; // "SEC" access checks
inline constexpr DWORD SOCMNTRACE_G_EXCEPTION = 0x08000000; // "EXC" caught faults
inline constexpr DWORD SOCMNTRACE_G_USER1 = 0x10000000;
inline constexpr DWORD SOCMNTRACE_G_USER2 = 0x20000000;
inline constexpr DWORD SOCMNTRACE_G_USER3 = 0x40000000;
inline constexpr DWORD SOCMNTRACE_G_USER4 = 0x80000000;
inline constexpr DWORD SOCMNTRACE_G_USER_ALL = 0xF0000000;

// Creation dispositions of configureFiles, with the Windows values.
inline constexpr DWORD SOCMNTRACE_CREATE_ALWAYS = 2; // files emptied when configured
inline constexpr DWORD SOCMNTRACE_OPEN_ALWAYS = 4;   // files kept, lines appended

inline constexpr std::size_t SOCMNTRACE_MAX_TEXT = 400;

// Base of the program's trace handler, reference counted like every kit object. The trace
// keeps a reference on the installed handler and calls userGroupCode and onTrace on the
// tracing thread with the trace's lock held: they must not wait for another thread, and
// entries they trace themselves are dropped.
class SOCmnTraceHandler : public SOCmnObject {
public:
    SOCmnTraceHandler();

    // Names a user group (group is one of the four highest bits). code arrives filled with
    // the kit's two-character code; an override may replace it (three characters at most).
    virtual void userGroupCode(DWORD group, char code[4]);
    // Stores the trace's current settings. The kit cannot store them itself: E_NOTIMPL.
    virtual HRESULT persistSettings();
    // Sees every line written, after the debugger output and before the receivers.
    virtual void onTrace(DWORD level, DWORD group, const char* line);

protected:
    ~SOCmnTraceHandler() override;
};

// Further receivers of trace lines (after the handler, before the file). Not owned by the
// trace: a receiver stays alive until it is removed. Called with the trace's lock held, as
// the handler is.
class SOCmnTraceReceiver {
public:
    virtual ~SOCmnTraceReceiver() = default;
    virtual void receiveTrace(DWORD level, DWORD group, const char* line) = 0;
};

struct SOCmnTraceMasks {
    DWORD error = 0;
    DWORD warning = 0;
    DWORD info = 0;
    DWORD debug = 0;
};

class SOCmnTrace {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using ThreadIdSource = std::function<unsigned long()>;
    using DebugWriter = std::function<void(const char* line, std::size_t length)>;

    // The process's trace. It lives until the process ends (never destroyed, so threads
    // that trace during exit find it intact).
    static SOCmnTrace* singleton();

    // A trace of its own, for tests; the kit and the program use the singleton.
    SOCmnTrace();
    ~SOCmnTrace();
    SOCmnTrace(const SOCmnTrace&) = delete;
    SOCmnTrace& operator=(const SOCmnTrace&) = delete;

    // Level masks: an entry is written when its group's bit is set in its level's mask.
    void setLevelMasks(DWORD error, DWORD warning, DWORD info, DWORD debug);
    [[nodiscard]] SOCmnTraceMasks levelMasks() const;
    [[nodiscard]] bool isOn(DWORD level, DWORD group) const;

    // One entry: the line "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-35.35s %-1.400s\r\n"
    // (level letter, group code, thread id modulo 10000, local day and time, object id,
    // text cut at 400 characters). Entries whose level and group are off are dropped.
    void trace(DWORD level, DWORD group, const char* objectId, const char* text);
    void traceFormat(DWORD level, DWORD group, const char* objectId, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // Handler: the trace releases the installed one and keeps a reference on the new one
    // (null installs none). currentHandler hands out a new reference, which the caller
    // releases; null when none is installed.
    void installHandler(SOCmnTraceHandler* handler);
    [[nodiscard]] SOCmnTraceHandler* currentHandler() const;
    // Asks the installed handler to store the settings; E_FAIL when none is installed.
    [[nodiscard]] HRESULT persistSettings();

    void addReceiver(SOCmnTraceReceiver* receiver);
    void removeReceiver(SOCmnTraceReceiver* receiver);

    // Debugger output (standard error unless a writer is set), off at first.
    void switchDebugOutput(bool on);
    [[nodiscard]] bool debugOutputOn() const;
    void setDebugWriter(DebugWriter writer); // empty: standard error

    // Files: while file output is on and a first name is set, lines go to the current file.
    // With a second name the two files are used in turn: every 256 lines the current file's
    // size is compared with maxSize, and once it exceeds it the other file is emptied and
    // becomes current; with one file that file is emptied. configureFiles opens the files at
    // once when file output is on: SOCMNTRACE_CREATE_ALWAYS empties both.
    void configureFiles(const char* firstFile, const char* secondFile, DWORD maxSize,
                        DWORD disposition);
    void switchFileOutput(bool on);
    [[nodiscard]] bool fileOutputOn() const;
    [[nodiscard]] std::string firstFileName() const;
    [[nodiscard]] std::string secondFileName() const;
    [[nodiscard]] DWORD maxFileSize() const;
    // The file now written: 0 the first, 1 the second.
    [[nodiscard]] int currentFileIndex() const;

    // Time stamp and thread id sources; empty restores the system's.
    void setClock(Clock clock);
    void setThreadIdSource(ThreadIdSource source);

    // The code written for a group when no handler renames it.
    static void defaultGroupCode(DWORD group, char code[4]);

private:
    void writeLineNoLock(DWORD level, DWORD group, const char* objectId, const char* text);
    void openCurrentFileNoLock(bool empty);
    void closeFileNoLock();
    void writeFileNoLock(const char* line, std::size_t length);
    void checkFileSizeNoLock();

    std::atomic<DWORD> m_masks[4] = {0, 0, 0, 0};
    std::atomic<bool> m_debugOutput{false};

    // Guards everything below: the handler pointer, the receivers, the sources, the file
    // settings and descriptor and the line counter. Held while a line is formatted and
    // written, so lines never interleave and files switch between two whole lines.
    mutable std::mutex m_lock;
    SOCmnTraceHandler* m_handler = nullptr;
    std::vector<SOCmnTraceReceiver*> m_receivers;
    Clock m_clock;
    ThreadIdSource m_threadId;
    DebugWriter m_debugWriter;
    bool m_fileOutput = false;
    std::string m_fileName[2];
    DWORD m_maxFileSize = 1000000;
    DWORD m_disposition = SOCMNTRACE_CREATE_ALWAYS;
    int m_currentFile = 0;
    int m_fd = -1;
    unsigned m_linesSinceCheck = 0;
};

// Writes a formatted entry to the process's trace when its level and group are on, without
// formatting the text otherwise.
#define SOCMN_TRACE(level, group, objectId, ...)                                      \
    do {                                                                              \
        SOCmnTrace* trace_ = SOCmnTrace::singleton();                                 \
        if (trace_->isOn((level), (group)))                                           \
            trace_->traceFormat((level), (group), (objectId), __VA_ARGS__);           \
    } while (0)
