/*
 * Carries a folder's portal knowledge between memory and the cache: loading goes through the
 * reader, while saving turns the current state into two texts for the writer. A save that closing
 * interrupts returns false.
 */
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

PortalSyncKnowledge::PortalSyncKnowledge(SyncCacheReader* reader) : mReader(reader) {}

PortalSyncKnowledge::PortalSyncKnowledge(long long folderId, SyncCacheReader* reader)
    : SyncKnowledge(folderId), mReader(reader) {}

void PortalSyncKnowledge::readPortalKnowledgeFromDB(long long folderId) {
    VersionsVector portalVersions;
    ExceptionsRangeMap portalExceptions;
    mReader->getPortalVersionsVector(folderId, portalVersions);
    mReader->getPortalExceptionsVector(folderId, portalExceptions);
    // Both parts are read into locals first, so a read that throws leaves the knowledge held
    // before as it was.
    replaceWith(std::move(portalVersions), std::move(portalExceptions));
}

bool PortalSyncKnowledge::savePortalKnowledgeToDB(long long folderId, SyncCacheWriter* writer) {
    try {
        std::string versionsText;
        std::string exceptionsText;
        createTexts(writer, versionsText, exceptionsText);
        // Asked again once the texts are built, so that a cache that began closing meanwhile is
        // not written to.
        if (writer->getSyncCacheInfo()->getShouldClose()) throw TermSyncEx("savePortalKnowledgeToDB");
        writer->setPortalKnowledge(folderId, versionsText, exceptionsText);
        return true;
    } catch (const TermSyncEx&) {
        // Exceptions of other kinds, such as a failed write, pass on to the caller.
        DlogFunc(DLOG_ERROR, "Stopped while savePortalKnowledgeToDB of folder %lld", folderId);
        return false;
    }
}
