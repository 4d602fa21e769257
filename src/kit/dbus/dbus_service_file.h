// D-Bus service files: how the session bus starts the program for a registered bus name
// that nobody owns, in place of COM's LocalServer32 with -Embedding.
//
// One file "<bus name>.service" per bus name in $XDG_DATA_HOME/dbus-1/services
// (~/.local/share/dbus-1/services when XDG_DATA_HOME is unset or not absolute), with
// Exec = the program's absolute path followed by " -embedding".
#pragma once

#include "win/types.h"

#include <QString>

// The folder of the user's service files; empty when neither XDG_DATA_HOME nor HOME gives one.
[[nodiscard]] QString DBusServiceFolder();
// The Exec line for a program: the path, quoted when it holds characters the bus would split
// on, then " -embedding". Empty when the path is not absolute or cannot be quoted safely.
[[nodiscard]] QString DBusServiceExecLine(const QString& programPath);

// Writes (atomically) the service file of the bus name of a ProgID. E_INVALIDARG for a ProgID
// that makes no valid bus name or a program path that is not usable; a failed write gives
// the Windows error as an HRESULT.
[[nodiscard]] HRESULT WriteDBusServiceFile(const QString& progId, const QString& programPath);
// Removes the service file of a ProgID's bus name. S_OK also when there was none.
[[nodiscard]] HRESULT RemoveDBusServiceFile(const QString& progId);
// The full path of a ProgID's service file; empty when the ProgID gives no bus name.
[[nodiscard]] QString DBusServiceFilePath(const QString& progId);
