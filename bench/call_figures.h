// The call figures of a server, measured from outside by a lean libdbus client on the session
// bus, each as a ratio to a bare org.freedesktop.DBus.Peer.Ping round trip of the same run.
// Used by dbus_bench (the kit in-process behind the D-Bus transport) and bexor_load --calls
// (the real program). Only the client contract (docs/dbus-api.md) is used.
//
// Every call's message is built once before the timed loop; each call sends a copy of it (the
// same bytes; libdbus gives a message its serial when it is sent). Every reply is checked
// (type, signature; number of items and per-item errors on the first call of each block and
// whenever a reply's size differs from the last one checked item by item), and a call that
// fails is counted as a failure, never as a time: a figure with a failed call is reported as
// failed.
//
// Each value call is measured in both forms of the contract: the standard one (a variant per
// item) and its packed twin (the values as columns; keys packed_*).
//
// Floors, only when the filter names them (keys floor_*): the requests of SyncRead(Packed) of
// 1,000 items from cache and WriteVQT(Packed), sent to a bare libdbus server in a child process
// that answers with the very reply the server under test gave: floor_bus_KEY copies a message
// it checked once (the client, the bus daemon and receipt in the server: what the wire form
// costs with no work of a server), floor_KEY loads the reply's bytes per call as a server that
// writes its reply bytes per call must (libdbus checks them again). KEY minus its floor is what
// the server under test adds.
//
// The figures are measured in interleaved rounds (each figure one block of calls per round,
// the Ping among them), so that a change of the machine's load hits the call and its baseline
// alike; a figure's ratio is the median over the rounds of its block mean / the Ping's.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace benchbus {

// ---- Set-up helpers (a failure here ends the program with a message)

[[noreturn]] void die(const char* what, const DBusError* e = nullptr);
// A private connection to the session bus.
DBusConnection* connectBus();
// Sends m (and unrefs it), waits for the reply; ends the program on an error reply.
DBusMessage* callOrDie(DBusConnection* c, DBusMessage* m, const char* what);
DBusMessage* method(const std::string& dest, const std::string& path, const char* iface, const char* name);
// The object path argument at index of a reply.
std::string objectPathReply(DBusMessage* r, int index);
// ClassObject.CreateInstance: the path of the new server object.
std::string createInstance(DBusConnection* c, const std::string& service, const std::string& classPath);
std::string addGroup(DBusConnection* c, const std::string& service, const std::string& server, const char* name,
                     bool active, std::uint32_t rateMs);
// Adds the items (client handle = index); returns the server handles. Ends the program when
// an item is refused.
std::vector<std::uint32_t> addItems(DBusConnection* c, const std::string& service, const std::string& group,
                                    const std::vector<std::string>& ids);
// opc.da.Server.SetCallbackForm: 0 standard, 1 packed.
void setCallbackForm(DBusConnection* c, const std::string& service, const std::string& server, std::uint32_t form);
// Browses below itemId, depth first, and appends every item ID found.
void browse(DBusConnection* c, const std::string& service, const std::string& server, const std::string& itemId,
            std::vector<std::string>& items);
// Appends the arguments of a WriteVQT (au handles, a((qv)bqbt) values): each value a VT_I4.
void appendWriteVQT(DBusMessage* m, const std::vector<std::uint32_t>& handles, const std::vector<std::int32_t>& values);
// The same as WriteVQTPacked's arguments (au handles, then the columns; no texts).
void appendWriteVQTPacked(DBusMessage* m, const std::vector<std::uint32_t>& handles,
                          const std::vector<std::int32_t>& values);

// ---- The call figures

struct CallTarget
{
    std::string service;   // the bus name the calls go to
    std::string classPath; // its class object
    std::string label;     // what the items are, for the printout ("plain tags", "VirtualPLC")
    // Read items: the first one for the 1-item reads, the first readCount for the big read.
    std::vector<std::string> readItems;
    std::size_t readCount = 1000;
    // Written with one WriteVQT (the same values every call).
    std::vector<std::string> writeItems;
    // Subscribed in a group of their own and refreshed from the cache: one Refresh brings one
    // DataChange of all of them (standard and packed form). A group of the first of them is
    // refreshed as well; the difference of the two is what the items of one DataChange cost
    // from the server's cache to the client (datachange_standard, datachange_packed).
    // Empty: no refresh figures.
    std::vector<std::string> refreshItems;
    // Only the figures whose key begins with one of these (and always the Ping); empty: all.
    std::vector<std::string> only;
};

// "a,b,c" -> {"a", "b", "c"} (for the figure filter).
std::vector<std::string> splitList(const std::string& text);

struct CallFigure
{
    std::string key;  // stable name for scripts: ping, syncread1_cache, ...
    std::string text; // what it measures
    int items = 0;    // items per call
    double usPerCall = 0;
    double ratio = 0; // to Ping
    long long calls = 0;
    long long failures = 0;
    std::string firstError;
    [[nodiscard]] bool failed() const { return failures > 0 || calls == 0; }
    [[nodiscard]] double usPerItem() const { return items > 0 ? usPerCall / items : 0; }
};

struct CallRun
{
    std::vector<CallFigure> figures;
    int rounds = 0;
    double seconds = 0;
};

// Sets the target up on c (a server object of its own, its groups), measures for about
// seconds, releases the server objects. The set-up ends the program on failure; the
// measured calls do not.
CallRun measureCallFigures(DBusConnection* c, const CallTarget& target, double seconds);
// The table: one line per figure, "  key  text  us/call  ratio" (or FAILED ...).
void printCallFigures(const CallRun& run, const CallTarget& target, FILE* out);

} // namespace benchbus
