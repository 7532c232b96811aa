/*
 * A key is read from the store once and then answered from memory, while changed values and
 * removals go to both.
 */
#include "UNIX_GUI/tray/SettingsCache.h"

QVariant SettingsCache::value(const QString& key, const QVariant& defaultValue) {
    const auto cached = m_cache.constFind(key);
    if (cached != m_cache.constEnd()) return *cached;
    const QVariant stored = m_store.value(key, defaultValue);
    m_cache.insert(key, stored);
    return stored;
}

void SettingsCache::setValue(const QString& key, const QVariant& value) {
    const auto cached = m_cache.constFind(key);
    // Equality is judged against the cache, which may hold a default that was never stored; a key
    // not yet cached is written.
    if (cached != m_cache.constEnd() && *cached == value) return;
    m_store.setValue(key, value);
    m_cache.insert(key, value);
}

void SettingsCache::remove(const QString& key) {
    m_cache.remove(key);
    m_store.remove(key);
}
