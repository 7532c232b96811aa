/*
 * Gathers file changes into a burst and raises one event for all of it. updateEvent counts under
 * the mutex; the first change also notes its place and time and registers the idle handler. Each
 * idle tick compares the total with the one before, and onTimeout sends the counts and zeroes
 * them, which lets the next change open a new burst.
 */
#include "libcloudBackup/syncTransfer/FileChangeEventSender.h"

#include "common/Uptime.h"
#include "db/DB.h"
#include "libagent/ServerEvent.h"
#include "libagent/ServiceDispatcher.h"

FileChangeEventSender::FileChangeEventSender(DB* database) : db(database) {
    db->registerListener(TIMEOUT_PATH, *this, false);
}

FileChangeEventSender::~FileChangeEventSender() {
    onTimeout();
    db->unregisterListener(TIMEOUT_PATH, *this, false);
}

void FileChangeEventSender::updateEvent(const std::string& path, const std::string& fileName,
                                        E_BackupFileStatus kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (added == 0 && updated == 0 && deleted == 0) {
        firstName = fileName;
        firstPath = path;
        burstStart = rs_init_uptime();
        ServiceDispatcher::instance()->registerIdleHandler(this);
    }
    if (kind == 2) ++added;
    else if (kind == 1) ++updated;
    else if (kind == 0) ++deleted;
}

void FileChangeEventSender::apply(DB*, DBTransaction*, const std::string&, DataSet data) {
    quietLimitSeconds = data == DataSet::NullDataSet ? 600 : data.intValue(600);
}

void FileChangeEventSender::IdleHandler() {
    int total = 0;
    unsigned start = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        total = added + updated + deleted;
        start = burstStart;
    }
    // The first tick only notes the total, so a tick sends at the second one at the earliest:
    // totals of 3, 5 and 5 send on the third.
    if (notedTotal < 0) {
        notedTotal = total;
        return;
    }
    if (total == notedTotal || static_cast<long long>(rs_init_uptime() - start) >= quietLimitSeconds) {
        notedTotal = -1;
        onTimeout();
        return;
    }
    notedTotal = total;
}

void FileChangeEventSender::onTimeout() {
    DataSet event;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Done under the lock that updateEvent registers under; otherwise a change arriving in
        // between could start a burst whose handler is then removed.
        ServiceDispatcher::instance()->unregisterIdleHandler(this);
        if (added == 0 && updated == 0 && deleted == 0) return;
        event = DataSet(DataSet::OBJ);
        event.setAttribute("added", DataSet(added));
        event.setAttribute("updated", DataSet(updated));
        event.setAttribute("deleted", DataSet(deleted));
        event.setAttribute("filePath", DataSet(firstPath.c_str()));
        event.setAttribute("fileName", DataSet(firstName.c_str()));
        event.setAttribute("secondsElapsed", DataSet(static_cast<long long>(rs_init_uptime() - burstStart)));
        added = updated = deleted = 0;
    }
    // Raised after the lock is released, so that download threads in updateEvent do not wait for
    // the sending.
    ServerEvent("fileChangeEvent").raiseEvent(event);
}
