/*
 * Runs the download popup around one timer, whose activity also records whether a popup is in
 * progress. Each tick sends a progress request through the controller, whose response signal comes
 * back here and is turned into an update of the notifier. Closing and cancelling both end in
 * stopPolling; a cancel first tells the agent to stop the current download.
 */
#include "UNIX_GUI/windows/WyxPopupDisplayManager.h"

#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "cli/FormatXml.h"

#include <QCoreApplication>

namespace {
const int kPollMs = 1000;
// Answers already on their way still reach the notifier.
const int kDrainMs = 500;
}  // namespace

WyxPopupDisplayManager::WyxPopupDisplayManager(OsNotifications* osNotifications, serviceControler* controller)
    : m_osNotifications(osNotifications), m_controller(controller), m_pollTimer(new QTimer) {
    connect(m_pollTimer.get(), &QTimer::timeout, this, &WyxPopupDisplayManager::onTimeOutPolling);
    connect(m_osNotifications, &OsNotifications::popupClosed, this, &WyxPopupDisplayManager::onPopupClosed);
    connect(m_osNotifications, &OsNotifications::cancelRequired, this, &WyxPopupDisplayManager::onCancelRequired);
}

void WyxPopupDisplayManager::show(const QString& title, const QString& text, OsNotifications::Status status,
                                  OsNotifications::RunningMode mode, bool firstShow, OsNotifications::popupType type,
                                  QString extra) {
    if (type == OsNotifications::popupTypeMessage) {
        m_osNotifications->show(title, text, status, mode, firstShow, type, 0, extra);
        return;
    }
    if (type != OsNotifications::popupTypeDownload) return;
    // The connection is made on the first download popup and kept. UniqueConnection stops later
    // calls from adding another, which would deliver each answer several times.
    connect(m_controller, &serviceControler::updateDownloadProgressResponseSignal, this,
            &WyxPopupDisplayManager::updateDownloadProgressResponse, Qt::UniqueConnection);
    // A running timer means the popup exists already: it is shown again, and the new title and
    // text are not used.
    if (m_pollTimer->isActive()) {
        m_osNotifications->reshow(true);
        return;
    }
    // A missing or non-numeric setting gives 0, so no delay.
    const int delay = m_controller->getParam("delayDownloadProgressNotification", false).toInt();
    m_pollTimer->start(kPollMs);
    m_osNotifications->show(title, text, status, mode, firstShow, type, delay, QString());
}

void WyxPopupDisplayManager::onTimeOutPolling() { m_controller->updateDownloadProgressRequest(); }

void WyxPopupDisplayManager::updateDownloadProgressResponse(bool success, QString fileName, int numberOfFiles,
                                                            int64_t totalFilesSize, int64_t totalTransferredSize) {
    // A failed answer is passed on as -1 files with an empty name and zero sizes.
    if (success)
        m_osNotifications->updateProgress(numberOfFiles, fileName, totalFilesSize, totalTransferredSize, true);
    else
        m_osNotifications->updateProgress(-1, QString(), 0, 0, true);
}

void WyxPopupDisplayManager::onPopupClosed() { stopPolling(); }

void WyxPopupDisplayManager::onCancelRequired() {
    m_controller->dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::PostOperation,
                                               "/config/cloudsync",
                                               FormatXml::formatMethodWithNoParams("cancelCurrDownloading"), this,
                                               QString()));
    stopPolling();
}

void WyxPopupDisplayManager::stopPolling() {
    // Stopped before the events are processed, or a tick among them could send another request.
    m_pollTimer->stop();
    // Returns early once nothing is pending. Other slots can run inside this call, so callers must
    // not rely on unchanged state after it.
    QCoreApplication::processEvents(QEventLoop::AllEvents, kDrainMs);
}
