// Local version numbers, the per-folder state rows and the knowledge texts.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

// Raises the counter in memory and then stores it, both under one hold of the lock. Without that,
// two threads drawing 8 and 9 could store them in the reverse order and leave 8 in the database
// although 9 was given out.
long long SyncCacheWriter::getAndSetNextMaxVersionNumber() {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    const long long version = getSyncCacheInfo()->increaseAndGetMaxVersion();
    setMaxVersionNumber(version);
    return version;
}

// Replaces version by a fresh number when the counter is already past it. With the counter at 12,
// a version of 10 becomes 13, while a version of 12 stays and the counter does not move. Comparing
// and drawing share one hold of the lock, so no other thread can draw in between.
void SyncCacheWriter::updateAndSetNextMaxVersionNumber(long long& version) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    if (getSyncCacheInfo()->getMaxVersion() > version) version = getAndSetNextMaxVersionNumber();
}

// Stores the number as given, without comparing it to the counter in memory or changing that
// counter. Going through getAndSetNextMaxVersionNumber keeps the two in step.
void SyncCacheWriter::setMaxVersionNumber(long long version) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    SqliteStatement& update = getStmtFromMap(WriterStmt::InsertMaxLocalVSN);
    checked(update, "InsertMaxLocalVSN stmt error: bind vsn failed", [&] { update.bind(1, version); });
    checked(update, "InsertMaxLocalVSN stmt error: execute failed", [&] { update.run(); });
    // The prepared statement is shared through the map, so it is reset for its next user while the
    // lock is still held.
    resetStatement(update);
}

// Serves both knowledge statements, so each must take the folder, the versions and the exceptions
// as parameters 1 to 3 in this order. The name is used only in error messages.
void SyncCacheWriter::storeKnowledge(WriterStmt::Id id, const char* name, long long folderId,
                                     const std::string& versionsText, const std::string& exceptionsText) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    SqliteStatement& insert = getStmtFromMap(id);
    const std::string prefix = name;
    checked(insert, prefix + " error: bind folder_id failed", [&] { insert.bind(1, folderId); });
    // Bound as a blob with its size, so the length does not depend on a terminating zero. The size
    // is cast to int and must fit in one. The caller's strings stay alive until the statement has
    // run.
    checked(insert, prefix + " stmt error: bind blobVersions failed",
            [&] { insert.bindBlob(2, versionsText.data(), static_cast<int>(versionsText.size())); });
    checked(insert, prefix + " stmt error: bind blobExceptions failed",
            [&] { insert.bindBlob(3, exceptionsText.data(), static_cast<int>(exceptionsText.size())); });
    checked(insert, prefix + " stmt error: execute failed", [&] { insert.run(); });
    resetStatement(insert);
}

void SyncCacheWriter::setSyncKnowledge(long long folderId, const std::string& versionsText,
                                       const std::string& exceptionsText) {
    storeKnowledge(WriterStmt::InsertSyncKnowledge, "InsertSyncKnowledge", folderId, versionsText, exceptionsText);
}

void SyncCacheWriter::setPortalKnowledge(long long folderId, const std::string& versionsText,
                                         const std::string& exceptionsText) {
    storeKnowledge(WriterStmt::InsertPortalKnowledge, "InsertPortalKnowledge", folderId, versionsText,
                   exceptionsText);
}

// Runs a delete whose single parameter is the folder. The lock is taken inside the try block, so
// it is already released when the handler writes the log.
void SyncCacheWriter::deleteFolderRow(WriterStmt::Id id, const char* name, long long folderId) {
    try {
        std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
        SqliteStatement& remove = getStmtFromMap(id);
        const std::string prefix = name;
        checked(remove, prefix + " stmt error: bind folderID failed", [&] { remove.bind(1, folderId); });
        checked(remove, prefix + " stmt error: execute failed", [&] { remove.run(); });
        resetStatement(remove);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s: Failed to delete folder: %s", name, e.what());
        // A bare throw passes on the original exception with its own type.
        throw;
    }
}

void SyncCacheWriter::deleteFromPortalKnowledge(long long folderId) {
    deleteFolderRow(WriterStmt::DeleteFromPortalKnowledge, "DeleteFromPortalKnowledge", folderId);
}

void SyncCacheWriter::deleteFromScanStatus(long long folderId) {
    deleteFolderRow(WriterStmt::DeleteFromScanStatus, "DeleteFromScanStatus", folderId);
}

// Writes the position for one folder, whereas resetLastUsnJournal below binds no folder and so is
// not limited to one.
void SyncCacheWriter::setLastUsnJournal(long long folderId, long long usn) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    SqliteStatement& insert = getStmtFromMap(WriterStmt::SetLastUsnJournal);
    checked(insert, "SetLastUsnJournal error: bind folder_id failed", [&] { insert.bind(1, folderId); });
    checked(insert, "SetLastUsnJournal stmt error: bind usn failed", [&] { insert.bind(2, usn); });
    checked(insert, "SetLastUsnJournal stmt error: execute failed", [&] { insert.run(); });
    resetStatement(insert);
}

void SyncCacheWriter::resetLastUsnJournal() {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    SqliteStatement& update = getStmtFromMap(WriterStmt::ResetLastUsnJournal);
    checked(update, "ResetLastUsnJournal stmt error: execute failed", [&] { update.run(); });
    resetStatement(update);
}

void SyncCacheWriter::createVersionsBlob(const VersionsVector& versions, std::string& text) const {
    KnowledgeText::createVersionsBlob(versions, text);
}

// Needs the cache info as well as the ranges, unlike the versions text. The info is dereferenced,
// so it must exist by now.
void SyncCacheWriter::createExceptionsBlob(const ExceptionsRangeMap* exceptions, std::string& text) const {
    KnowledgeText::createExceptionsBlob(*getSyncCacheInfo(), exceptions, text);
}

// Makes both texts without taking the writer lock or running a statement, so a caller can prepare
// them while another thread writes. Nothing here guards the two inputs; SyncKnowledge::createTexts
// holds its own lock around this call.
void SyncCacheWriter::createKnowledgeForDB(const VersionsVector& versions, const ExceptionsRangeMap* exceptions,
                                           std::string& versionsText, std::string& exceptionsText) const {
    createVersionsBlob(versions, versionsText);
    createExceptionsBlob(exceptions, exceptionsText);
}
