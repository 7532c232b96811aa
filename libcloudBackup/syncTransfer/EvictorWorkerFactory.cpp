/*
 * Runs a pass by building an EvictorWorker, whose constructor does all the work, and returns a
 * copy of its counters because the worker ends with the call.
 */
#include "libcloudBackup/syncTransfer/EvictorWorkerFactory.h"

#include "libcloudBackup/syncTransfer/EvictorWorker.h"

EvictorStatistics EvictorWorkerFactory::runEvictorWorkerAndGetEvictedStatistics(
    IEvictorOwner& owner, IFileIterator& iterator, bool dryRun, int retentionHours, bool force,
    unsigned long long bytesToFree, ICachingModule* cachingModule) {
    EvictorWorker worker(owner, iterator, dryRun, retentionHours, force, bytesToFree, cachingModule);
    return worker.getStatistics();
}
