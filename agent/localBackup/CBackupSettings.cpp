/*
 * Compares two settings records, with the schedule apart because it may be null.
 */
#include "agent/localBackup/CBackupSettings.h"

#include "db/DataSetCompare.h"

bool CBackupSettings::sameButSchedule(const CBackupSettings& other) const {
    return mEnabled == other.mEnabled && mShare == other.mShare && mSubdir == other.mSubdir && mUser == other.mUser &&
           mPassword == other.mPassword && mDeletedFileHandling == other.mDeletedFileHandling &&
           mSecureConnection == other.mSecureConnection && mInplaceThresholdMB == other.mInplaceThresholdMB;
}

bool CBackupSettings::sameSchedule(const CBackupSettings& other) const {
    const bool mine = mSchedule == DataSet::NullDataSet;
    const bool theirs = other.mSchedule == DataSet::NullDataSet;
    // Two null schedules are the same, one null and one given are not, and equal() gets to see
    // none that is null.
    if (mine || theirs) return mine == theirs;
    return equal(mSchedule, other.mSchedule, false, true);
}
