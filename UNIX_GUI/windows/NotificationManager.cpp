/*
 * Looks an id up in a fixed table of messages, fills the translated title and text from agent
 * status values or a text set beforehand, and passes the result to the display manager. What is to
 * be shown ends in the long showNotification, which tests the once flags, the settings and the
 * reminder pause. File changes have no row; their wording is worked out from the counts in the
 * pending record. An argument must therefore be set before its id is processed. Clicks come back
 * from the notifier through the slots.
 */
#include "UNIX_GUI/windows/NotificationManager.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Uptime.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

using Id = NotificationDispatcher::NotificationId;
using Status = OsNotifications::Status;
using Mode = OsNotifications::RunningMode;

// How a message's placeholder is filled.
enum class Fill {
    None,
    Param,            // %1 = the status value
    AppendParam,      // the status value after the text
    ProductAndParam,  // %1 = productName, %2 = the status value
    Arg,              // %1 = the manager's text
    WholeArg,         // the manager's text alone
    Three,            // %1 = 3
};

// One half of a message, title or text. The key may be null only with WholeArg, which never
// translates it; param is null for fills that read no status value.
struct Part {
    const char* key;
    Fill fill;
    const char* param;
};

// The mode decides whether the once flag applies to the message and which agent setting can
// silence it.
struct Row {
    int id;
    Part title;
    Part text;
    Status status;
    Mode mode;
};

constexpr Part plain(const char* key) { return {key, Fill::None, nullptr}; }
constexpr Part param(const char* key, const char* name) { return {key, Fill::Param, name}; }
constexpr Part product(const char* key) { return {key, Fill::Param, "productName"}; }
constexpr Part arg(const char* key) { return {key, Fill::Arg, nullptr}; }

const Status I = OsNotifications::StatusInformation;
const Status W = OsNotifications::StatusWarning;
const Status E = OsNotifications::StatusError;
const Status Q = OsNotifications::StatusQuestion;

// Rows are found by id, so their order is free and gaps are allowed: 0, 40, 42 and 45 have none.
// An id without a row or a branch of its own is logged and dropped. Row 7, for example, shows its
// error text followed by the value of taskResultMsg, and showNotifyOnFail can silence it.
const Row kRows[] = {
    {1, plain("IDS_NOTIFY_SUSPEND_TITLE"), plain("IDS_NOTIFY_SUSPEND_MSG"), W, OsNotifications::RunningModeAlways},
    {2, plain("IDS_NOTIFY_CLOUDSYNC_SUSPEND_TITLE"), plain("IDS_NOTIFY_CLOUDSYNC_SUSPEND_MSG"), W,
     OsNotifications::RunningModeAlways},
    {3, plain("IDS_FIRM_UPDATE_TITLE"), param("IDS_FIRM_UPDATE_MSG", "upgradeVersion"), I,
     OsNotifications::RunningModeOnce},
    {4, {"IDS_NOTIFY_NOBACKUP_TITLE", Fill::Three, nullptr}, {"IDS_NOTIFY_NOBACKUP_MSG", Fill::Three, nullptr}, E,
     OsNotifications::RunningModeOnce},
    {5, plain("IDS_NOTIFY_FILES_START_TITLE"), product("IDS_NOTIFY_FILES_START_MSG"), I,
     OsNotifications::RunningModeStart},
    {6, plain("IDS_NOTIFY_FILES_END_TITLE"), product("IDS_NOTIFY_FILES_END_MSG"), I, OsNotifications::RunningModeEnd},
    {7, plain("IDS_NOTIFY_FILES_ERROR_TITLE"), {"IDS_NOTIFY_FILES_ERROR_MSG", Fill::AppendParam, "taskResultMsg"}, E,
     OsNotifications::RunningModeFail},
    {8, plain("IDS_NOTIFY_FILES_STOPPED_TITLE"), plain("IDS_NOTIFY_FILES_STOPPED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {9, plain("IDS_NOTIFY_FILES_STOPPED_TITLE"), plain("IDS_NOT_CONNECTED_TO_SERVER"), E,
     OsNotifications::RunningModeAlways},
    {10, plain("IDS_NOTIFY_FILES_WARNING_TITLE"),
     {"IDS_NOTIFY_FILES_WARNING_MSG", Fill::ProductAndParam, "taskResultMsg"}, W, OsNotifications::RunningModeEnd},
    {11, plain("IDS_NOTIFY_DISK_START_TITLE"), product("IDS_NOTIFY_DISK_START_MSG"), I,
     OsNotifications::RunningModeStart},
    {12, plain("IDS_NOTIFY_DISK_END_TITLE"), product("IDS_NOTIFY_DISK_END_MSG"), I, OsNotifications::RunningModeEnd},
    {13, plain("IDS_NOTIFY_DISK_ERROR_TITLE"), {"IDS_NOTIFY_DISK_ERROR_MSG", Fill::AppendParam, "BMtaskDescription"},
     E, OsNotifications::RunningModeFail},
    {14, plain("IDS_NOTIFY_DISK_STOPPED_TITLE"), plain("IDS_NOTIFY_DISK_STOPPED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {15, plain("IDS_NOTIFY_DISK_STOPPED_TITLE"), plain("IDS_NOT_CONNECTED_TO_SERVER"), E,
     OsNotifications::RunningModeAlways},
    {16, plain("IDS_NOTIFY_DISK_WARNING_TITLE"),
     {"IDS_NOTIFY_DISK_WARNING_MSG", Fill::ProductAndParam, "BMtaskResultMsg"}, W, OsNotifications::RunningModeEnd},
    {17, plain("IDS_NOTIFY_RESTORE_START_TITLE"), product("IDS_NOTIFY_RESTORE_START_MSG"), I,
     OsNotifications::RunningModeStart},
    {18, plain("IDS_NOTIFY_RESTORE_END_TITLE"), product("IDS_NOTIFY_RESTORE_END_MSG"), I,
     OsNotifications::RunningModeEnd},
    {19, plain("IDS_NOTIFY_RESTORE_ERROR_TITLE"),
     {"IDS_NOTIFY_RESTORE_ERROR_MSG", Fill::AppendParam, "restoreHistoryMsg"}, E, OsNotifications::RunningModeFail},
    {20, plain("IDS_NOTIFY_RESTORE_STOPPED_TITLE"), plain("IDS_NOTIFY_RESTORE_STOPPED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {21, plain("IDS_NOTIFY_RESTORE_STOPPED_TITLE"), plain("IDS_NOT_CONNECTED_TO_SERVER"), E,
     OsNotifications::RunningModeAlways},
    {22, plain("IDS_NOTIFY_RESTORE_WARNING_TITLE"),
     {"IDS_NOTIFY_RESTORE_WARNING_MSG", Fill::ProductAndParam, "RestoreTaskResultMsg"}, W,
     OsNotifications::RunningModeEnd},
    {23, plain("IDS_NOTIFY_START_SYNC_FOLDER_TITLE"), arg("IDS_NOTIFY_START_SYNC_FOLDER_MSG"), I,
     OsNotifications::RunningModeAlways},
    {24, plain("IDS_NOTIFY_STOP_SYNC_FOLDER_TITLE"), arg("IDS_NOTIFY_STOP_SYNC_FOLDER_MSG"), I,
     OsNotifications::RunningModeAlways},
    {25, plain("IDS_IN_PROGRESS"), arg("IDS_NOTIFY_IN_PROGRESS_START_SYNC_MSG"), I,
     OsNotifications::RunningModeProgress},
    {26, plain("IDS_IN_PROGRESS"), arg("IDS_NOTIFY_IN_PROGRESS_STOP_SYNC_MSG"), I,
     OsNotifications::RunningModeProgress},
    {27, plain("IDS_NOTIFY_LINK_COPIED_TITLE"), arg("IDS_NOTIFY_LINK_COPIED_MSG"), I,
     OsNotifications::RunningModeAlways},
    {28, plain("IDS_NOTIFY_INCLUDE_IN_SYNC_TITLE"), arg("IDS_NOTIFY_INCLUDE_IN_SYN_MSG"), I,
     OsNotifications::RunningModeAlways},
    {29, plain("IDS_NOTIFY_EXCLUDE_FROM_SYNC_TITLE"), arg("IDS_NOTIFY_EXCLUDE_FROM_SYNC_MSG"), I,
     OsNotifications::RunningModeAlways},
    {30, plain("IDS_OPENING_FILE_FROM_CUMULO_TITLE"), arg("IDS_OPENING_FILE_FROM_CUMULO_MSG"), I,
     OsNotifications::RunningModeFileTransfer},
    {31, plain("IDS_EDITING_FILE_ON_CUMULO_TITLE"), arg("IDS_EDITING_FILE_ON_CUMULO_MSG"), I,
     OsNotifications::RunningModeAlways},
    {32, plain("IDS_VIEWING_FILE_ON_CUMULO_TITLE"), arg("IDS_VIEWING_FILE_ON_CUMULO_MSG"), I,
     OsNotifications::RunningModeAlways},
    {33, plain("IDS_OPENING_FILE_FAILED_TITLE"), arg("IDS_OPENING_FILE_FAILED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {34, plain("IDS_SAVING_FILE_TO_CUMULO_TITLE"), arg("IDS_SAVING_FILE_TO_CUMULO_MSG"), I,
     OsNotifications::RunningModeFileTransfer},
    {35, plain("IDS_FILE_SAVED_TO_CUMULO_TITLE"), arg("IDS_FILE_SAVED_TO_CUMULO_MSG"), I,
     OsNotifications::RunningModeAlways},
    {36, plain("IDS_SAVING_FILE_FAILED_TITLE"), arg("IDS_SAVING_FILE_FAILED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {37, plain("IDS_SAVING_FILE_FAILED_TITLE"), arg("IDS_SAVING_FILE_FAILED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {38, plain("IDS_SAVING_FILE_PERMISSION_DENIED_TITLE"), arg("IDS_SAVING_FILE_PERMISSION_DENIED_MSG"), E,
     OsNotifications::RunningModeAlways},
    {39, plain("IDS_COMPLETE_CONFIG_HEADER"), product("IDS_YOUR_CONFIG_IS_INCOMPLETE_MAC"), Q,
     OsNotifications::RunningModeCompleteConfiguration},
    {41, plain("IDS_DOWNLOAD_POPUP_HEADER"), plain("IDS_CALCULATING"), I, OsNotifications::RunningModeOnce},
    {43, plain("IDS_LAST_LOGIN_TITLE"), {nullptr, Fill::WholeArg, nullptr}, I, OsNotifications::RunningModeAlways},
    {44, plain("IDS_LOGGED_OUT_TITLE"), {nullptr, Fill::WholeArg, nullptr}, I, OsNotifications::RunningModeAlways},
};

const Row* rowOf(int id) {
    for (const Row& row : kRows)
        if (row.id == id) return &row;
    return nullptr;
}

// Qt returns the key itself when it finds no translation in this context, so an untranslated
// message shows up as its IDS name.
QString translated(const char* key) { return QCoreApplication::translate("NotificationManager", key); }

// The 4-hour pause of the set-up reminder.
const qint64 kIncompleteConfigPauseSeconds = 14400;

// The agent setting that may switch off a running mode's messages.
const char* showSetting(Mode mode) {
    switch (mode) {
        case OsNotifications::RunningModeStart:
            return "showNotifyOnStart";
        case OsNotifications::RunningModeEnd:
            return "showNotifyOnEnd";
        case OsNotifications::RunningModeFail:
            return "showNotifyOnFail";
        case OsNotifications::RunningModeCompleteConfiguration:
            return "showNotifyOnCompleteConfiguration";
        // Modes that end here, such as RunningModeAlways and RunningModeOnce, have no setting of
        // their own; id 42 gets a separate test in the long showNotification.
        default:
            return nullptr;
    }
}

}  // namespace

// The display manager is made last because it is given a raw pointer to the notifier. Its member
// is also declared after the notifier, so on destruction it is let go first.
NotificationManager::NotificationManager(serviceControler* controller, WYXTrayIcon* trayIcon)
    : m_controller(controller),
      m_osNotifications(PlatformFactory::GetOsNotifications(trayIcon).release()),
      m_trayIcon(trayIcon) {
    qRegisterMetaType<OsNotifications::RunningMode>("OsNotifications::RunningMode");
    OsNotifications* notifier = m_osNotifications.get();
    connect(notifier, &OsNotifications::closeClicked, this, &NotificationManager::onCloseClicked);
    connect(notifier, &OsNotifications::dontShowClicked, this, &NotificationManager::onDontShowClicked);
    connect(notifier, &OsNotifications::yesClicked, this, &NotificationManager::onYesClicked);
    connect(notifier, &OsNotifications::noClicked, this, &NotificationManager::onNoClicked);
    connect(notifier, &OsNotifications::popupClosed, this, &NotificationManager::onPopupClosed);
    connect(notifier, &OsNotifications::downloadPopupDisplayed, this, &NotificationManager::onDownloadPopupDisplayed);
    m_displayManager.reset(new WyxPopupDisplayManager(notifier, controller));
}

// Ids outside 0 to 44 are ignored, so notifyRestoreIdle (45) has no flag. A higher id that must
// show only once needs kOnceIds raised.
void NotificationManager::setShownOnce(int id, bool shown) {
    if (id >= 0 && id < kOnceIds) m_shownOnce[id] = shown;
}

// resetOnce clears the flag before showing, so a once-only message such as id 3 appears again.
// Without it, a second call with id 3 stops at the once test.
void NotificationManager::processNotification(NotificationDispatcher::NotificationId id, bool resetOnce) {
    if (resetOnce) setShownOnce(id, false);
    // Id 40 shows nothing: it clears the flag of the no-backup warning (4), so that the next one
    // is announced again. It must return here because it has no row.
    if (id == NotificationDispatcher::notifyNoBackupCleared) {
        setShownOnce(NotificationDispatcher::notifyNoBackup, false);
        return;
    }
    showNotification(id);
}

void NotificationManager::showNotification(NotificationDispatcher::NotificationId id) {
    if (m_controller->isVdiMode()) return;
    if (id == NotificationDispatcher::notifyFileChange) {
        if (!m_fileChange) return;
        QString title, text, fileName;
        fileChangeEventArgumentToText(m_fileChange.get(), title, text, fileName);
        // This runs for each summary; without UniqueConnection the connections would add up and
        // one click would be reported several times.
        connect(m_osNotifications.get(), &OsNotifications::popupClicked, this,
                &NotificationManager::onFileChangePopupClicked, Qt::UniqueConnection);
        showNotification(id, title, text, OsNotifications::StatusInformation, OsNotifications::RunningModeAlways,
                         fileName);
        return;
    }
    const Row* row = rowOf(id);
    if (!row) {
        TRAY_LOG(LogPriorityError, "Unrecognized popup id: " + QString::number(id));
        return;
    }
    // The text is read, not used up: a later id shown without a new setArgument gets the same one
    // again. With no text set, an empty string is filled in.
    const QString argument = m_text ? *m_text : QString();
    const auto fill = [&](const Part& part) {
        // Must come before the translation, since rows 43 and 44 carry a null key.
        if (part.fill == Fill::WholeArg) return argument;
        const QString value = part.param ? m_controller->getParam(part.param, false) : QString();
        const QString text = translated(part.key);
        switch (part.fill) {
            case Fill::Param:
                return text.arg(value);
            case Fill::AppendParam:
                return text + value;
            case Fill::ProductAndParam:
                // The two-value form of arg() replaces both markers in one pass. With two chained
                // calls, the second could substitute into a product name that contains a marker.
                return text.arg(m_controller->getParam("productName", false), value);
            case Fill::Arg:
                return text.arg(argument);
            case Fill::Three:
                return text.arg(3);
            default:
                return text;
        }
    };
    const QString extra = id == NotificationDispatcher::notifyIncludedInSync ? argument : QString();
    showNotification(id, fill(row->title), fill(row->text), row->status, row->mode, extra);
}

// A recent reminder or a recent "not now" press holds the message back. A reminder shown at second
// 1000 blocks up to 15399 and lets the next through at 15400. A time never set is invalid and does
// not block; a clock set back gives a negative distance, which does.
bool NotificationManager::incompleteConfigurationThrottled(const QDateTime& now) const {
    const auto recent = [&](const QDateTime& when) {
        return when.isValid() && when.secsTo(now) < kIncompleteConfigPauseSeconds;
    };
    return recent(m_lastIncompleteConfigShown) || recent(m_controller->getNotNowLastPressed());
}

void NotificationManager::showNotification(NotificationDispatcher::NotificationId id, const QString& title,
                                           const QString& text, OsNotifications::Status status,
                                           OsNotifications::RunningMode mode, QString extra) {
    // The flag is set for other modes too but is read only for this one, which in the table means
    // ids 3, 4 and 41.
    if (mode == OsNotifications::RunningModeOnce && shownOnce(id)) return;
    // Only the exact value "false" silences a message; an empty or different value lets it
    // through. The test comes before the reminder time is written, so a silenced reminder does not
    // start the four-hour pause.
    if (const char* setting = showSetting(mode))
        if (m_controller->getParam(setting, false) == QLatin1String("false")) return;
    if (id == NotificationDispatcher::notifyIncompleteConfiguration) {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(rs_calendar_time());
        if (incompleteConfigurationThrottled(now)) return;
        // Written only when the reminder passes, so blocked attempts do not push the pause further
        // out.
        m_lastIncompleteConfigShown = now;
        setShownOnce(id, true);
    } else {
        setShownOnce(id, true);
        if (id == NotificationDispatcher::notifyFileChange) {
            if (m_controller->getParam("showNotifyOnSync", false) == QLatin1String("false")) return;
            // Once the summary holds a deletion, the click URL is the folder alone. With path Docs
            // and name a.txt it is Docs/a.txt, or just Docs when m_deleted is 1. The record must
            // be set by now; the short overload checks that before calling.
            const QString url = m_fileChange->m_deleted != 0 ? m_fileChange->m_path
                                                             : m_fileChange->m_path + "/" + m_fileChange->m_fileName;
            m_osNotifications->setPopupClickURL(url);
        } else if (id == NotificationDispatcher::notifySavingFileRetry) {
            // A retry only takes down the popup on display. Row 37 is still needed, since without
            // it the short overload would log the id and never get here.
            m_osNotifications->close(false);
            return;
        }
    }
    const OsNotifications::popupType type = id == NotificationDispatcher::notifyDownloadProgress
                                                ? OsNotifications::popupTypeDownload
                                                : OsNotifications::popupTypeMessage;
    m_displayManager->show(title, text, status, mode, m_firstShow, type, extra);
    // Only keyed popups tell their first show from later ones; other managers go on passing true.
    if (m_keyedPopup) m_firstShow = false;
}

// Picks one of three wordings: a single change names the file, several of one kind give that
// kind's count, and a mixture puts the total in the title and the kinds in the text. Only the
// first sets fileName.
void NotificationManager::fileChangeEventArgumentToText(const NotificationArgument* argument, QString& title,
                                                        QString& text, QString& fileName) {
    // The order added, updated, deleted, new folder shared is also that of the four key tables
    // below. One index serves them all, so a new kind needs the same place in each.
    const int counts[] = {argument->m_added, argument->m_updated, argument->m_deleted, argument->m_newFolderShared};
    static const char* const kOneTitle[] = {
        "IDS_NOTIFY_FILE_CHANGE_ADDED_TITLE", "IDS_NOTIFY_FILE_CHANGE_UPDATED_TITLE",
        "IDS_NOTIFY_FILE_CHANGE_DELETED_TITLE", "IDS_NOTIFY_FILE_CHANGE_NEW_FOLDER_SHARED_TITLE"};
    static const char* const kOneText[] = {
        "IDS_NOTIFY_FILE_CHANGE_ADDED_MSG", "IDS_NOTIFY_FILE_CHANGE_UPDATED_MSG",
        "IDS_NOTIFY_FILE_CHANGE_DELETED_MSG", "IDS_NOTIFY_FILE_CHANGE_NEW_FOLDER_SHARED_MSG"};
    static const char* const kManyTitle[] = {
        "IDS_NOTIFY_FILE_CHANGE_MANY_ADDED_TITLE", "IDS_NOTIFY_FILE_CHANGE_MANY_UPDATED_TITLE",
        "IDS_NOTIFY_FILE_CHANGE_MANY_DELETED_TITLE", "IDS_NOTIFY_FILE_CHANGE_MANY_NEW_FOLDER_SHARED_TITLE"};
    static const char* const kManyText[] = {
        "IDS_NOTIFY_FILE_CHANGE_MANY_ADDED_MSG", "IDS_NOTIFY_FILE_CHANGE_MANY_UPDATED_MSG",
        "IDS_NOTIFY_FILE_CHANGE_MANY_DELETED_MSG", "IDS_NOTIFY_FILE_CHANGE_MANY_NEW_FOLDER_SHARED_MSG"};
    const QString cumulo = translated("IDS_CUMULO");
    const int n = argument->changes();

    // first is the index of the earliest nonzero count, which is the only one when kinds is 1.
    // Counts of 0, 5, 0, 0 give kinds 1 and first 1, hence the "many updated" wording with 5.
    int kinds = 0;
    int first = -1;
    for (int i = 0; i < 4; ++i) {
        if (counts[i] == 0) continue;
        ++kinds;
        if (first < 0) first = i;
    }
    if (n == 1) {
        for (int i = 0; i < 4; ++i) {
            if (counts[i] != 1) continue;
            fileName = argument->m_fileName;
            title = translated(kOneTitle[i]).arg(fileName);
            // Both values go in at one pass, so a file name containing %2 is not taken for a
            // marker.
            text = translated(kOneText[i]).arg(fileName, cumulo);
            return;
        }
    }
    if (kinds == 1) {
        title = translated(kManyTitle[first]).arg(counts[first]);
        text = translated(kManyText[first]).arg(counts[first]).arg(cumulo);
        return;
    }
    title = translated("IDS_NOTIFY_FILE_CHANGE_MANY_CHANGES_TITLE").arg(n);
    QStringList parts;
    // Counts of 2, 0, 1, 0 give the added phrase with 2 and the deleted phrase with 1, joined by a
    // comma.
    for (int i = 0; i < 3; ++i)
        if (counts[i] != 0) parts << translated(kOneTitle[i]).arg(counts[i]);
    text = parts.join(", ");
}

void NotificationManager::setArgument(std::unique_ptr<QString> text) { m_text = std::move(text); }

void NotificationManager::setArgument(std::unique_ptr<NotificationArgument> fileChange) {
    m_fileChange = std::move(fileChange);
}

void NotificationManager::setArgument(const QString& text) { m_text = std::make_unique<QString>(text); }

// Goes straight to the notifier, past the settings and once tests, which apply to showing a popup
// and not to its progress.
void NotificationManager::updateProgress(int percent) {
    m_osNotifications->updateProgress(percent, QString(), 0, 0, false);
}

void NotificationManager::closePopup() { m_osNotifications->close(false); }

void NotificationManager::retranslate() { m_osNotifications->retranslate(false); }

// The signal goes out before the close, so directly connected receivers have handled the answer by
// then. onNoClicked keeps the same order.
void NotificationManager::onYesClicked() {
    emit yesClicked();
    m_osNotifications->close(false);
}

void NotificationManager::onNoClicked() {
    emit noClicked();
    m_osNotifications->close(false);
}

// Takes the setting's name from showSetting, as showNotification does, so the click changes the
// very value tested there. For id 6 the path is /config/agent/showNotifyOnEnd, which also governs
// ids 10, 12, 16, 18 and 22. A mode without a setting just closes the popup.
void NotificationManager::onDontShowClicked(OsNotifications::RunningMode runningMode) {
    const char* setting = showSetting(runningMode);
    if (setting) {
        DataSet body(false);
        m_controller->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PutOperation,
                                                   QString("/config/agent/") + setting, body, this, QString()));
    }
    m_osNotifications->close(false);
}
