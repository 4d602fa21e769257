// The COM substitute for out-of-process clients: the kit's server instances on the D-Bus
// session bus (the opc.da.ClassObject, opc.da.Server and opc.da.Group interfaces).
//
// CDBusTransport listens on the server entry: launch claims one bus name per ProgID of each
// defined instance (and the version-independent one) and offers its class object; halt and
// withdrawClassFactories give the names up; the registration runs write and remove one
// D-Bus service file per bus name beside the registry keys.
//
// Threads: a private libdbus connection; two D-Bus threads take turns reading and
// dispatching it. A call of a client with nothing under way runs on the thread that read it
// once the other has the lead; other calls queue per client on a small pool (the COM calling
// threads). Each client's calls run in order, and a slow call of one client never holds up
// another client, the bus or the GUI thread. Replies and callbacks leave from the thread that
// has them; callbacks are signals sent to the owner only, and while a call of that owner
// runs, its signals wait and follow the call's reply.
#pragma once

#include "win/types.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class SOSrvEntry;

// One class object on the bus: a ProgID and the server instance it leads to.
struct DBusClassObject
{
    QString progId;
    BYTE serverInstance = 0;
};

class CDBusTransport
{
public:
    // The transport has a private libdbus connection of its own; the name is kept for callers
    // that name their transports.
    explicit CDBusTransport(const QString& connectionName = QStringLiteral("bexor-opc-da"));
    ~CDBusTransport(); // stop()
    CDBusTransport(const CDBusTransport&) = delete;
    CDBusTransport& operator=(const CDBusTransport&) = delete;

    // Adds the transport to the entry's listeners: launch offers the class objects, halt
    // revokes them, the registration runs write and remove the service files.
    void attach(SOSrvEntry* entry);
    // Removes it again (also done by stop()).
    void detach();

    // Connects to the session bus (once) and offers these class objects: their paths answer
    // and their bus names are claimed. False when the bus cannot be reached; names that
    // another process owns are left out (see claimedNames()).
    bool offerClassObjects(const std::vector<DBusClassObject>& classes);
    // Gives every bus name up and lets the class object paths go; server objects stay.
    void revokeClassObjects();
    // Revokes, releases every server object that a client still holds (through the kit),
    // and disconnects from the bus. Waits for running calls.
    void stop();

    // Called once, on the D-Bus thread, when the bus connection is lost (the bus daemon went
    // away): by then the loss is traced, no name is owned any more and every server object a
    // client held is released (no client can reach them now). The program ends from there,
    // so that the bus can start a fresh one. Set before the first offer.
    void setBusLostHandler(std::function<void()> handler);
    // True once the bus connection was lost.
    [[nodiscard]] bool busLost() const;

    // The bus names claimed now.
    [[nodiscard]] QStringList claimedNames() const;
    // The unique name of the transport's connection (empty before it connects).
    [[nodiscard]] QString uniqueName() const;
    // Server objects that clients hold now.
    [[nodiscard]] int serverObjectCount() const;

    // The class objects the entry defines: for each instance with a CLSID, its ProgID (as
    // prepared in this run or as registered for the CLSID) and the version-independent
    // ProgID (leading to the instance its CurVer names).
    [[nodiscard]] static std::vector<DBusClassObject> classObjectsOf(SOSrvEntry* entry);

private:
    std::shared_ptr<struct CDBusTransportImpl> m_impl;
};
