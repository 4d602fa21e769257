#include "kit/dbus/dbus_names.h"

#include <QStringList>

namespace {

// D-Bus caps a bus name at 255 characters.
constexpr qsizetype MaxBusNameLength = 255;

bool isAsciiLetter(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The elements of a ProgID, each already given its leading "_" where it needs one; empty
// when an element holds a character that neither a bus name nor a path may carry. Bus names
// would allow "-", object paths do not, so it is refused as well.
QStringList dbusElements(const QString& progId)
{
    const QStringList parts = progId.split(u'.');
    if (parts.size() < 2)
        return {};
    QStringList out;
    for (const QString& part : parts) {
        if (part.isEmpty())
            return {};
        for (QChar c : part) {
            if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != u'_')
                return {};
        }
        out.append(isAsciiLetter(part.front()) ? part : QStringLiteral("_") + part);
    }
    if (out.join(u'.').size() > MaxBusNameLength)
        return {};
    return out;
}

} // namespace

QString DBusBusNameFromProgId(const QString& progId)
{
    const QStringList e = dbusElements(progId);
    return e.isEmpty() ? QString() : e.join(u'.');
}

QString DBusObjectPathFromProgId(const QString& progId)
{
    const QStringList e = dbusElements(progId);
    return e.isEmpty() ? QString() : QStringLiteral("/") + e.join(u'/');
}

bool IsDBusProgId(const QString& progId) { return !dbusElements(progId).isEmpty(); }

QString DBusServerPath(quint32 server) { return QStringLiteral("/server/%1").arg(server); }

QString DBusGroupPath(quint32 server, quint32 group)
{
    return QStringLiteral("/server/%1/group/%2").arg(server).arg(group);
}
