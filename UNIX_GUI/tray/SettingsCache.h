#pragma once
// The tray program's own per-user settings (QSettings in the native format
// under the application's organisation and name) behind an in-memory cache,
// so that the status passes read them without touching the store. The
// first default given for a key missing from the store stays its value
// until the key is written. GUI thread only; the GUI controller owns the
// one instance and lends it out.
#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

class SettingsCache {
public:
    SettingsCache() = default;
    SettingsCache(const SettingsCache&) = delete;
    SettingsCache& operator=(const SettingsCache&) = delete;

    QVariant value(const QString& key, const QVariant& defaultValue);
    // A value equal to the cached one is not written again.
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

private:
    QMap<QString, QVariant> m_cache;
    QSettings m_store;
};
