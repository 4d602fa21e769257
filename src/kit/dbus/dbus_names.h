// Bus names and object paths of the class objects: one of each per ProgID.
//
// "A.B.2" becomes the bus name "A.B._2" and the path "/A/B/_2": every element that does not
// begin with a letter gets a leading "_". A ProgID that would give no valid bus name, no
// valid object path or no safe service file name is refused (empty result).
#pragma once

#include <QString>

// The well-known bus name of a ProgID, or an empty string when the ProgID cannot be one.
[[nodiscard]] QString DBusBusNameFromProgId(const QString& progId);
// The path of the class object of a ProgID, or an empty string when it cannot be one.
[[nodiscard]] QString DBusObjectPathFromProgId(const QString& progId);
// True when the ProgID gives both a bus name and a class object path.
[[nodiscard]] bool IsDBusProgId(const QString& progId);

// Path of a server object and of one of its groups.
[[nodiscard]] QString DBusServerPath(quint32 server);
[[nodiscard]] QString DBusGroupPath(quint32 server, quint32 group);

// The interfaces of the contract.
inline constexpr char DBUS_IFACE_CLASSOBJECT[] = "opc.da.ClassObject";
inline constexpr char DBUS_IFACE_SERVER[] = "opc.da.Server";
inline constexpr char DBUS_IFACE_GROUP[] = "opc.da.Group";
