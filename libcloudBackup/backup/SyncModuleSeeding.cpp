// The module's seeding thread and what the seeding run asks of the module.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/SSLConf.h"
#include "common/uuidString.h"
#include "libcloudBackup/backup/SeedingTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"

// Runs one seeding pass on a thread of its own and gives that pass the shares and the portal key.
// The thread builds the selection trees, joins them with the share maps in a CloudTransaction and
// hands that to the SeedingTask. The maps are read under mShareMapLock, because a change of the
// logical file system replaces them.
void* SyncModule::threadSeeding(void* arg) {
    SyncModule* module = static_cast<SyncModule*>(arg);
    SeedingTask& task = *module->mSeedingTask;
    // Exceptions stop at this block, so the clean-up below runs after a failure too. The
    // transaction is also destroyed at its end, before the running flag falls.
    try {
        task.setRunning(true);
        FilterRulesVec rules;
        const SelectionTrees trees = module->selectionTrees(rules);
        uuidString uuid;
        uuid.generate();
        const std::string runId = uuid.lastPart(4);
        std::unique_ptr<CloudTransaction> transaction;
        {
            std::lock_guard<std::recursive_mutex> lock(module->mShareMapLock);
            transaction = std::make_unique<CloudTransaction>(
                module, TransactionShares{module->mShareMap, module->mVolumeMap, nullptr, module->mUseShareAsWorkDir},
                trees, module, nullptr, true, false, nullptr);
        }
        transaction->setSnapshotId(runId);
        task.startSeeding(transaction.get(), module->getEncryptHandlerFactory());
    } catch (...) {
        traceThreadFailure("threadSeeding");
    }
    DlogFunc(DLOG_DEBUG, "threadSeeding finished\n");
    SSLConf::instance().clearThreadStorage();
    // The last step: once it is false the module, and at exit the process,
    // may go while this thread ends.
    task.setRunning(false);
    return nullptr;
}

std::string SyncModule::getPortalPublicKeyDer() {
    // Without a management module or a connector the key is an empty string.
    KOLPConnector* connector = mManagementModule ? mManagementModule->getConnector() : nullptr;
    return connector ? connector->getPeerPublicKeyDer() : std::string();
}

ShareMap SyncModule::getSeedingShares() {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    // The copy is made under the lock, so the caller can walk it while the live map changes.
    return mShareMap;
}

void SyncModule::setSeedingShareMaps(CloudTransaction& transaction) {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    transaction.setShareMaps(TransactionShares{mShareMap, mVolumeMap, nullptr, mUseShareAsWorkDir});
}
