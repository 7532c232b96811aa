// The popup registry and the file-change aggregation with recording
// notifiers; the aggregation runs on real timers with short settings.
#include "UNIX_GUI/windows/NotificationManagerAggregating.h"
#include "UNIX_GUI/windows/WYXPopupManager.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QElapsedTimer>

#include <vector>

namespace {

using Id = NotificationDispatcher::NotificationId;

// Feeds a popup registry with file-change events, polled settings and notifier signals, and checks
// what reaches the notifiers. The aggregation tests set delay, timeout and status through sync
// before the event they are to govern, pass heap-allocated arguments from this helper to
// fileChange, and read the outcome from the recording notifiers that the seam collects. A popup
// due at once is asserted straight after the call, while one that depends on a timer is awaited
// with waitUntil. The keyed tests emit popupClosed themselves to end a manager's life.
NotificationArgument* event(const QString& path, const QString& name, int added, int updated, int deleted,
                            int shared, int seconds = 0) {
    auto* argument = new NotificationArgument;
    argument->set(path, name, added, updated, deleted, shared, seconds);
    return argument;
}

class PopupRegistryTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        QObject::connect(&registry, &WYXPopupManager::fileChangePopupClicked,
                         [this](QString url) { clicked << url; });
    }
    // The messages shown by every notifier made so far.
    std::vector<ShownMessage> shown() const {
        std::vector<ShownMessage> all;
        // The seam holds QPointers, which turn null when a notifier is destroyed, so the messages
        // of a destroyed notifier drop out of the result. The rest keep the order in which the
        // notifiers were made.
        for (const auto& notifier : seam.made)
            if (notifier) all.insert(all.end(), notifier->shown.begin(), notifier->shown.end());
        return all;
    }
    // One fixed key sends all events to the same manager, which is what lets them merge. The tests
    // hand the argument over and do not delete it.
    void fileChange(NotificationArgument* argument) {
        registry.showPopup("fileChangeEvent", NotificationDispatcher::notifyFileChange, argument, false);
    }
    void sync(const char* delay, const char* timeout, const char* status) {
        poll({{"delayNotifyOnSync", delay}, {"timeoutNotifyOnSync", timeout}, {"CloudSyncServiceStatusId", status}});
    }

    // Must stay declared before registry: the recording maker is then installed before the
    // registry exists and removed only after the registry is destroyed.
    NotifierSeam seam;
    WYXPopupManager registry{model.get()};
    QStringList clicked;
};

TEST_F(PopupRegistryTest, IdleSyncShowsEachSummaryAtOnceWithItsClickTarget) {
    sync("5", "60", "Synced");
    fileChange(event("/c/docs", "a.txt", 1, 0, 0, 0));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].title, "a.txt added");
    EXPECT_EQ(shown()[0].extra, "a.txt");
    RecordingOsNotifications* notifier = seam.last();
    EXPECT_EQ(notifier->trayIcon, nullptr);
    EXPECT_EQ(notifier->clickUrl, "/c/docs/a.txt");
    // The recording notifier emits popupClicked with its stored URL, and the registry passes it on
    // as fileChangePopupClicked, which SetUp's lambda appends to clicked.
    notifier->onPopupClicked();
    EXPECT_EQ(clicked, QStringList{"/c/docs/a.txt"});

    // No popupClosed was emitted in between, so this event reaches the same notifier and the
    // pointer taken above sees the new target.
    fileChange(event("/c/docs", "b.txt", 0, 0, 1, 0));
    EXPECT_EQ(notifier->clickUrl, "/c/docs") << "a deletion opens the folder";
    EXPECT_FALSE(registry.findPopup("fileChangeEvent")->hasPendingSummary());
}

TEST_F(PopupRegistryTest, EventsWhileSyncingMergeIntoOneSummary) {
    sync("1", "3", "Syncing");
    const int events = 4;
    int sent = 0;
    QElapsedTimer sinceLast;
    while (sent < events) {
        // Each event counts one added and one updated file, so a summary's title total is twice
        // its added count: four merged events give 4 added and 8 changes. Only the first event has
        // its own folder, which shows below that the merged popup keeps the first event's click
        // target.
        fileChange(event(sent == 0 ? "/c/first" : "/c/later", "x.txt", 1, 1, 0, 0));
        ++sent;
        sinceLast.start();
        // Spaces the events about half a second apart, so the four take about two seconds against
        // a timeout of 3.
        waitUntil([&] { return sinceLast.elapsed() >= 500; });
    }
    ASSERT_TRUE(waitUntil([&] { return !shown().empty(); }));
    const ShownMessage first = shown()[0];
    // Whatever a loaded machine did to the pace, every event is counted once.
    int added = 0;
    // A slow run may split the events over several summaries, so the sum is taken only once
    // nothing is pending. A manager that no longer exists counts as drained.
    waitUntil([&] { return !registry.findPopup("fileChangeEvent") ||
                           !registry.findPopup("fileChangeEvent")->hasPendingSummary(); });
    for (const ShownMessage& m : shown()) {
        const QStringList words = m.text.split(' ');
        added += words.value(0).toInt();
    }
    EXPECT_EQ(added, events);
    EXPECT_EQ(first.title, QString("%1 changes to synced files").arg(2 * first.text.split(' ')[0].toInt()));
    EXPECT_GE(first.text.split(' ')[0].toInt(), 2) << "merged";
    EXPECT_EQ(seam.made.front()->clickUrl, "/c/first/x.txt");
}

TEST_F(PopupRegistryTest, SyncStoppingShowsAtTheNextDelayTick) {
    // A timeout of 600 is far longer than the test waits, so the change to Synced is what releases
    // the summary, not the timeout.
    sync("1", "600", "Syncing");
    fileChange(event("/c", "a.txt", 1, 0, 0, 0));
    fileChange(event("/c", "b.txt", 1, 0, 0, 0));
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(registry.findPopup("fileChangeEvent")->hasPendingSummary());
    sync("1", "600", "Synced");
    ASSERT_TRUE(waitUntil([&] { return !shown().empty(); }));
    EXPECT_EQ(shown()[0].title, "2 files added");
}

TEST_F(PopupRegistryTest, NoTimeoutShowsAtOnceWhileSyncing) {
    sync("1", "0", "Syncing");
    fileChange(event("/c", "a.txt", 1, 0, 0, 0));
    ASSERT_EQ(shown().size(), 1u);
    sync("1", "10", "Syncing");
    // The last argument gives the event 10 seconds of its own, equal to the timeout of 10 set
    // above, so nothing is left to wait for although the status is still Syncing.
    fileChange(event("/c", "a.txt", 1, 0, 0, 0, 10));
    EXPECT_EQ(shown().size(), 2u) << "the events' own seconds use up the timeout";
}

TEST_F(PopupRegistryTest, AnEmptyFlushShowsNothingAndVdiConsumes) {
    sync("1", "60", "Synced");
    fileChange(new NotificationArgument);
    EXPECT_TRUE(shown().empty());
    poll({{"agentType", "VDI"}});
    fileChange(event("/c", "a.txt", 1, 0, 0, 0));
    EXPECT_TRUE(shown().empty());
    // Checking for a pending summary as well tells an event that was consumed from one merely held
    // back for later.
    EXPECT_FALSE(registry.findPopup("fileChangeEvent")->hasPendingSummary());
}

TEST_F(PopupRegistryTest, KeyedManagersLiveUntilTheirMessageCloses) {
    registry.showPopup("/c/a.txt", NotificationDispatcher::notifyOpeningFile, new QString("a.txt"), false);
    NotificationManager* manager = registry.findPopup("/c/a.txt");
    ASSERT_NE(manager, nullptr);
    RecordingOsNotifications* notifier = seam.last();
    EXPECT_TRUE(notifier->shown.back().firstShow);
    registry.showPopup("/c/a.txt", NotificationDispatcher::notifyEditingFile, new QString("a.txt"), false);
    EXPECT_EQ(registry.findPopup("/c/a.txt"), manager);
    EXPECT_FALSE(notifier->shown.back().firstShow) << "a keyed popup's later messages";
    EXPECT_EQ(notifier->shown.back().text,
              "a.txt is now being opened for editing. Saving the file will save changes back to the Cumulo");

    // Tracks the manager's lifetime, since the raw pointer cannot show whether the object has been
    // deleted.
    QPointer<NotificationManager> watched(manager);
    emit notifier->popupClosed();
    EXPECT_EQ(registry.findPopup("/c/a.txt"), nullptr);
    EXPECT_FALSE(watched.isNull()) << "freed by the event loop, not inside the notifier's signal";
    // Runs the deferred deletions by hand, as no event loop is running here. The notifier is
    // checked only after a second pass, which leaves room for a deletion posted while the manager
    // itself was being destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(seam.made.front().isNull()) << "its notifier goes with it";

    // Progress for an unknown key creates a manager and notifier, but the only call recorded is
    // the progress one, with no show before it.
    registry.updatePopupProgress("/c/b.txt", 30);
    EXPECT_EQ(seam.last()->calls, QStringList{"progress 30 '' 0 0 0"});
    EXPECT_NE(registry.findPopup("/c/b.txt"), nullptr);
}

TEST_F(PopupRegistryTest, PendingSummaryKeepsTheFileChangeManager) {
    sync("1", "600", "Syncing");
    fileChange(event("/c", "a.txt", 1, 0, 0, 0));
    NotificationManager* manager = registry.findPopup("fileChangeEvent");
    // Closing the popup while a summary is held back must not drop the manager, or the pending
    // event would be lost with it. Once the summary has been shown, the same signal does remove
    // it.
    emit seam.last()->popupClosed();
    EXPECT_EQ(registry.findPopup("fileChangeEvent"), manager);
    sync("0", "600", "Synced");
    ASSERT_TRUE(waitUntil([&] { return !shown().empty(); }));
    emit seam.last()->popupClosed();
    EXPECT_EQ(registry.findPopup("fileChangeEvent"), nullptr);
}

TEST_F(PopupRegistryTest, ResetOnceShowsTheNoticeAgain) {
    registry.showPopup("lastLoggedIn", NotificationDispatcher::notifyLoggedIn, new QString("Welcome"), true);
    // Same key and same notification as the line before, yet both messages must be shown. The
    // count runs over all live notifiers, so it does not matter whether one or two of them took
    // the messages.
    registry.showPopup("lastLoggedIn", NotificationDispatcher::notifyLoggedIn, new QString("Again"), true);
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(shown()[1].text, "Again");
}

}  // namespace
