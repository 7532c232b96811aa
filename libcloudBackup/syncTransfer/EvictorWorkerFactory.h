#pragma once
// Runs one folder pass of the evictor; the seam that lets the manager's
// cycles be driven without touching files. Called on the worker thread.
#include "libcloudBackup/syncTransfer/EvictorStatistics.h"

class ICachingModule;
class IEvictorOwner;
class IFileIterator;

class IEvictorWorkerFactory {
public:
    virtual ~IEvictorWorkerFactory() = default;
    virtual EvictorStatistics runEvictorWorkerAndGetEvictedStatistics(IEvictorOwner& owner, IFileIterator& iterator,
                                                                      bool dryRun, int retentionHours, bool force,
                                                                      unsigned long long bytesToFree,
                                                                      ICachingModule* cachingModule) = 0;
};

// Builds one EvictorWorker per pass.
class EvictorWorkerFactory : public IEvictorWorkerFactory {
public:
    EvictorStatistics runEvictorWorkerAndGetEvictedStatistics(IEvictorOwner& owner, IFileIterator& iterator,
                                                              bool dryRun, int retentionHours, bool force,
                                                              unsigned long long bytesToFree,
                                                              ICachingModule* cachingModule) override;
};
