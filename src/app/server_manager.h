// CServerManager: the one object that holds the running server together. It owns the four
// back-ends, keeps the COM identity and version that the kit reports, counts the client
// connections of each server instance, routes items to their back-end by the prefix of the
// item ID, runs the 10 ms cycle and carries back-end events to the overview page.
//
// Threads: created, cycled and destroyed on the GUI thread; ChangeServerCounter and
// FindDeviceServer run on client and kit threads, ShowDeviceState on any thread. The
// overview and message-box work those threads cause is carried to the GUI thread
// (CGuiCarrier); a caller that must wait for a box waits while the GUI thread shows it.
#pragma once

#include "app/gui_carrier.h"
#include "codesys/codesys_server.h"
#include "duvalink/duvalink_server.h"
#include "kit/object.h"
#include "plcsim/plcsim_server.h"
#include "virtualplc/virtualplc_server.h"
#include "win/guid.h"
#include "win/msgqueue.h"
#include "win/types.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

// The fixed classes of the two server instances.
inline constexpr CLSID CLSID_BexorInstance0 = GuidLiteral("{599F7049-0FB1-4F91-A575-0C60FD81682D}");
inline constexpr CLSID CLSID_BexorInstance1 = GuidLiteral("{D86E4EBA-9019-4343-99B6-6FB8A95FBFB7}");

// Identity texts of server instance 1 (the version-4 class).
inline constexpr const char* INSTANCE1_PROGID = "MarloSorvanic.Bexor.1";
inline constexpr const char* INSTANCE1_DESCRIPTION = "Marlo Sorvanic Bexor V4.x";

// Number of kit server instances, each with its own client counter.
inline constexpr int SERVER_INSTANCE_COUNT = 10;

// The text of the box for a server instance other than 0 and 1.
inline constexpr const char* UNKNOWN_INSTANCE_TEXT = "ChangeServerCounter: Unknown ServerInstance!";

class CServerManager
{
public:
    CServerManager();
    ~CServerManager();
    CServerManager(const CServerManager&) = delete;
    CServerManager& operator=(const CServerManager&) = delete;

    // Counts a client connection of the server instance in (add) or out. A new connection of
    // instance 0 switches the Virtual Controller to the mode of version 5, of instance 1 to
    // that of version 4. Returns the instance's new count.
    LONG ChangeServerCounter(BOOL add, LONG serverInstance);
    // The counter of an instance; a negative instance gives the total of all ten.
    [[nodiscard]] LONG GetServerCounter(LONG serverInstance) const;
    [[nodiscard]] BOOL IsServerInstanceUsed(LONG serverInstance) const;
    // The back-end whose prefix the upper-cased item ID begins with, tested in the order
    // "CODESYS", "DUVALINK", "PLCSIM", "VIRTUALPLC"; null when none does.
    [[nodiscard]] CDeviceServer* FindDeviceServer(const char* itemId);
    // Every back-end builds its OPC branches, in the order Duvalink, S7-PLCSIM, CoDeSys,
    // Virtual Controller. Returns 1.
    LONG BuildAddressSpaces();
    // One row of the overview page, when the page is shown. Any thread; never waits.
    void ShowDeviceState(LONG deviceId, const char* driverText, const char* stateText);
    // Gives every group of every server object the update rate. Returns 0.
    LONG SetUpdateRateOfAllGroups(DWORD updateRate);

    // The 10 ms cycle of the back-ends, for the cycle timer with the manager's id.
    void OnCycleTimer(UINT_PTR timerId);

    // Start-up and shut-down, GUI thread. InitOPCServer sets the kit's server entry up
    // (factory, instance 1, instance 0 as a local server, security, identity, version,
    // client check, minimum update rate, event handler) and attaches the D-Bus transport;
    // returns 1.
    LONG InitOPCServer();
    // Init of every back-end (Duvalink, S7-PLCSIM, CoDeSys, Virtual Controller), then their
    // address spaces. TRUE.
    BOOL InitDevices();
    // The 10 ms cycle timer, then the kit's entry; the kit's start result.
    BOOL StartServer();
    // The close is decided: refuses new clients and ends the GUI thread's service to waiting
    // client threads (EndGuiService). Then stops the cycle, asks clients still holding a
    // server object to let go ("Server shutdown", up to 5000 ms), halts the entry (up to
    // 10000 ms) and disconnects the back-ends (Virtual Controller, Duvalink, S7-PLCSIM,
    // CoDeSys).
    void Shutdown();
    // Exit of the back-ends in the same order; empties instance 0's address space and the
    // public groups.
    void ExitDevices();
    // The command line, lower-cased: registration ("-regserver"), unregistration
    // ("-unregserver") or started by COM ("-embedding"). 1 when this run only registered or
    // unregistered and the program is to end, else 0.
    LONG ProcessCommandLine(const char* commandLine);
    // Every settings-file key into the back-ends, and back (theIni).
    void LoadSettings();
    void SaveSettings();

    [[nodiscard]] HWND GetMainWindow() const { return m_hMainWnd.load(); }
    void SetMainWindow(HWND wnd) { m_hMainWnd.store(wnd); }
    [[nodiscard]] HINSTANCE GetInstanceHandle() const { return m_hInstance.load(); }
    void SetInstanceHandle(HINSTANCE instance) { m_hInstance.store(instance); }
    [[nodiscard]] UINT_PTR GetCycleTimerId() const { return m_cycleTimerId.load(); }
    void SetCycleTimerId(UINT_PTR id) { m_cycleTimerId.store(id); }

    // The carrier of this manager's user-interface work to the GUI thread.
    [[nodiscard]] CGuiCarrier& GetGuiCarrier() { return m_guiCarrier; }

    // The four back-ends, for the whole run.
    CDuvalinkServer m_duvalink;     // device id 3
    CPLCSIMServer m_plcsim;         // device id 4
    CVirtualPLCServer m_virtualPLC; // device id 6
    CCoDeSysServer m_codesys;       // device id 5

    // COM identity of server instance 0, handed to the kit at start-up.
    CLSID m_clsid = CLSID_BexorInstance0;
    SOCmnText m_progId;
    SOCmnText m_versionIndependentProgId;
    SOCmnText m_description;
    SOCmnText m_serviceName; // empty: nothing sets it
    SOCmnText m_vendor;
    // The program's own file version.
    WORD m_versionMajor = 0;
    WORD m_versionMinor = 0;
    WORD m_versionBuild = 0;
    // 1: a local server whose class objects the kit registers; stored by start-up.
    std::atomic<LONG> m_appType{0};
    // Set by the command line when COM started the program.
    std::atomic<LONG> m_startedByCom{0};
    // The kit event that the event handler sets when the last COM object is gone; only while
    // the shutdown runs.
    std::atomic<SOCmnSignal*> m_pShutdownEvent{nullptr};

private:
    // The driver and state texts of one overview row, waiting to be shown.
    struct PendingRow
    {
        std::string driverText;
        std::string stateText;
    };

    void ShowUnknownInstanceBox();
    // Marks the client line for an update and sees that one comes: from the next cycle tick
    // while the cycle timer runs, else carried to the GUI thread (at most one waiting).
    void UpdateClientLine();
    // Shows the total client count when a change is waiting to be shown; GUI thread.
    void ShowClientLineIfChanged();
    // Shows every waiting row, when the overview page is shown; GUI thread.
    void ShowPendingRows();

    std::atomic<HINSTANCE> m_hInstance{nullptr};
    std::atomic<HWND> m_hMainWnd{nullptr};
    std::atomic<LONG> m_serverCounter[SERVER_INSTANCE_COUNT]{};
    std::atomic<UINT_PTR> m_cycleTimerId{0};

    CGuiCarrier m_guiCarrier;
    // Guards m_pendingRows.
    std::mutex m_rowLock;
    // Latest texts per device id not yet shown: a row always ends with the newest texts,
    // whatever order the threads' updates reach the GUI thread in.
    std::map<LONG, PendingRow> m_pendingRows;
    // A change of a counter not yet shown on the client line.
    std::atomic<bool> m_clientLineChanged{false};
    // A carried client line update is waiting for the GUI thread.
    std::atomic<bool> m_clientLinePending{false};
    // The cycle ticks show the client line (from StartServer to Shutdown).
    std::atomic<bool> m_clientLineOnTick{false};
};

// Creates the manager unless it exists. Throws SOCmnException (1, "Out of memory") when the
// allocation fails, leaving no manager. GUI thread.
void CreateServerManager();
// Destroys the manager when it exists. GUI thread.
void DestroyServerManager();
// The manager, or null before CreateServerManager and after DestroyServerManager.
[[nodiscard]] CServerManager* GetServerManager();

// The thread timer's procedure: the 10 ms cycle of every back-end.
void OnCycleTimer(HWND hWnd, UINT message, UINT_PTR timerId, DWORD time);

// The module instance handle kept in the manager; null without a manager.
[[nodiscard]] HINSTANCE GetAppInstanceHandle();

// Retires the kit's server entry when start-up set it up (the D-Bus transport stops first),
// then writes the profile value "Installed" = 1 in section "Bexor". GUI thread.
void TerminateOPCServer();
