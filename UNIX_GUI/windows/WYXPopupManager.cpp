/*
 * Finds or makes the notification manager for a key, hands it the message and forgets it once it
 * reports the message closed. The key ties these steps together: it is the map's key and is stored
 * in the manager as its user data. File changes take a path of their own through an aggregating
 * manager.
 */
#include "UNIX_GUI/windows/WYXPopupManager.h"

#include "UNIX_GUI/windows/NotificationManagerAggregating.h"

namespace {
const char kFileChangeKey[] = "fileChangeEvent";
}  // namespace

WYXPopupManager::WYXPopupManager(serviceControler* controller) : m_controller(controller) {}

WYXPopupManager::~WYXPopupManager() = default;

NotificationManager* WYXPopupManager::findPopup(const QString& key) const {
    const auto found = m_popups.find(key);
    return found == m_popups.end() ? nullptr : found->second.get();
}

NotificationManager* WYXPopupManager::getPopup(const QString& key) {
    if (NotificationManager* manager = findPopup(key)) return manager;
    LaterPtr<NotificationManager> manager;
    if (key == QLatin1String(kFileChangeKey)) {
        manager.reset(new NotificationManagerAggregating(m_controller, nullptr));
    } else {
        manager.reset(new NotificationManager(m_controller, nullptr));
        // Set on plain managers alone; the aggregating one keeps its default.
        manager->m_keyedPopup = true;
    }
    // onPopupClosed looks the manager up by the string popupClosed carries, so that must match
    // this key.
    manager->m_userData = key;
    connect(manager.get(), &NotificationManager::popupClosed, this, &WYXPopupManager::onPopupClosed);
    connect(manager.get(), &NotificationManager::fileChangePopupClicked, this,
            &WYXPopupManager::onFileChangePopupClicked);
    connect(manager.get(), &NotificationManager::downloadPopupDisplayed, this,
            &WYXPopupManager::onDownloadPopupDisplayed);
    // Taken before the move below, which leaves the local pointer empty.
    NotificationManager* made = manager.get();
    m_popups.emplace(key, std::move(manager));
    return made;
}

void WYXPopupManager::showPopup(const QString& key, NotificationDispatcher::NotificationId id, void* argument,
                                bool resetOnce) {
    NotificationManager* manager = getPopup(key);
    // The id alone decides which type the untyped argument is cast to, with no check, so a caller
    // must pass the type that goes with it.
    if (id != NotificationDispatcher::notifyFileChange) {
        manager->setArgument(std::unique_ptr<QString>(static_cast<QString*>(argument)));
        manager->processNotification(id, resetOnce);
        return;
    }
    manager->setArgument(std::unique_ptr<NotificationArgument>(static_cast<NotificationArgument*>(argument)));
    // Chosen by the manager's real type: a file change under another key gets a plain manager and
    // is processed directly.
    if (auto* aggregating = qobject_cast<NotificationManagerAggregating*>(manager))
        aggregating->triggerFileChangeEvent();
    else
        manager->processNotification(id, resetOnce);
}

// Makes a manager if the key has none yet.
void WYXPopupManager::updatePopupProgress(const QString& key, int percent) { getPopup(key)->updateProgress(percent); }

void WYXPopupManager::onPopupClosed(QString theUserData) {
    const auto found = m_popups.find(theUserData);
    if (found == m_popups.end()) return;
    // A manager already replaced under its key keeps the new one in place.
    if (sender() && sender() != found->second.get()) return;
    if (theUserData == QLatin1String(kFileChangeKey) && found->second->hasPendingSummary()) return;
    m_popups.erase(found);
}
