#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"

#include <algorithm>

void CloudSyncCounters::increaseFilesCheckedForDeleteCounter() {
    const long long checked = ++checkedForDelete;
    const long long total = checkedForDeleteTotal;
    checkedForDeletePercent = total > 0 ? static_cast<int>(std::min<long long>(100, checked * 100 / total)) : 0;
}

void CloudSyncCounters::resetCounters() {
    streaming = 0;
    onDemand = 0;
    scanning = 0;
    checkedForDelete = 0;
    checkedForDeletePercent = 0;
    removeDeleted = 0;
}
