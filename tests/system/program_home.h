// A private home for the real program under test: its settings file, data folders and registry
// hive under one folder that the test starts empty.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

// Makes root afresh with Bexor.ini holding ini; false when the settings file cannot be written.
// env gets the program's environment for that home (offscreen).
inline bool MakeProgramHome(const QString& root, const QByteArray& ini, QProcessEnvironment& env)
{
    QDir(root).removeRecursively();
    for (const char* sub : {".config/Bexor", ".local/share", "registry"})
        QDir().mkpath(root + u'/' + QLatin1String(sub));
    QFile file(root + QStringLiteral("/.config/Bexor/Bexor.ini"));
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
        return false;
    file.close();
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("BEXOR_REGISTRY"), root + QStringLiteral("/registry"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return true;
}
