/*
 * Derives a session-bus service file's path and text from a ProgID and a program path, and writes
 * or removes that file. Writing and removing both take the path from DBusServiceFilePath, so a
 * removal finds what an earlier write made as long as the environment is unchanged. The string
 * helpers report unusable input as an empty string, which the two HRESULT functions turn into
 * E_INVALIDARG.
 */
#include "kit/dbus/dbus_service_file.h"

#include "kit/dbus/dbus_names.h"
#include "win/hresult.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString DBusServiceFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset; a relative HOME gives an empty result, not a
    // folder that depends on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            return {};
        base = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(base + QStringLiteral("/dbus-1/services"));
}

QString DBusServiceExecLine(const QString& programPath)
{
    if (programPath.isEmpty() || !QDir::isAbsolutePath(programPath))
        return {};
    bool plain = true;
    for (QChar c : programPath) {
        // Control characters would end or break the line; a single quote cannot be quoted
        // inside single quotes. Neither belongs in a program path we start.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'\'')
            return {};
        // One character outside this set gets the whole path quoted: /opt/my app/srv becomes
        // '/opt/my app/srv' -embedding.
        const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'/' || c == u'.' || c == u'_' || c == u'-' || c == u'+';
        plain = plain && safe;
    }
    const QString exe = plain ? programPath : QStringLiteral("'") + programPath + QStringLiteral("'");
    return exe + QStringLiteral(" -embedding");
}

QString DBusServiceFilePath(const QString& progId)
{
    const QString name = DBusBusNameFromProgId(progId);
    const QString folder = DBusServiceFolder();
    if (name.isEmpty() || folder.isEmpty())
        return {};
    return folder + u'/' + name + QStringLiteral(".service");
}

HRESULT WriteDBusServiceFile(const QString& progId, const QString& programPath)
{
    const QString name = DBusBusNameFromProgId(progId);
    const QString exec = DBusServiceExecLine(programPath);
    const QString path = DBusServiceFilePath(progId);
    if (name.isEmpty() || exec.isEmpty() || path.isEmpty())
        return E_INVALIDARG;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves an
    // earlier service file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    const QByteArray text = "[D-BUS Service]\nName=" + name.toUtf8() + "\nExec=" + exec.toUtf8() + "\n";
    if (file.write(text) != text.size() || !file.commit())
        return HRESULT_FROM_WIN32(ERROR_CANTWRITE);
    return S_OK;
}

HRESULT RemoveDBusServiceFile(const QString& progId)
{
    const QString path = DBusServiceFilePath(progId);
    if (path.isEmpty())
        return E_INVALIDARG;
    if (!QFile::exists(path) || QFile::remove(path))
        return S_OK;
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
}
