// The module's quota thread: builds a run over the selection's shares and
// lets the quota task count it.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/SSLConf.h"
#include "libcloudBackup/backup/BackupQuotaTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"

void* SyncModule::threadCalcBackupQuota(void* arg) {
    SyncModule* module = static_cast<SyncModule*>(arg);
    BackupQuotaTask& task = *module->mQuotaTask;
    try {
        task.setRunning(true);
        FilterRulesVec rules;
        const SelectionTrees trees = module->selectionTrees(rules);
        std::unique_ptr<CloudTransaction> transaction;
        {
            std::lock_guard<std::recursive_mutex> lock(module->mShareMapLock);
            ShareMap shares;
            module->createSharesMapWithoutNestedShares(module->mShareMap, shares);
            transaction = std::make_unique<CloudTransaction>(
                module, TransactionShares{shares, module->mVolumeMap, nullptr, module->mUseShareAsWorkDir}, trees,
                module, nullptr, true, false, nullptr);
        }
        task.calcQuota(transaction.get(), module->getApplicationSelection(), module->getExternalDBBackup());
    } catch (...) {
        traceThreadFailure("threadCalcBackupQuota");
    }
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "threadCalcBackupQuota finished\n");
    SSLConf::instance().clearThreadStorage();
    // The last step: once it is false the module, and at exit the process,
    // may go while this thread ends.
    task.setRunning(false);
    return nullptr;
}
