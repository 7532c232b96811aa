"""scripts/check-layering on small trees: one include each, along and across the chains."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering")

ORDER = "portal -> logicalFS -> runProgress -> syncCache -> syncTransfer -> syncEngine -> backupSets -> backup"
TRANSFER_SEAMS = "DownloadFileTask.h, DownloadManager.h, DownloadTaskCallback.h, DownloadTaskException.h"

# (including file, included header, refusal in the report or None when allowed)
CASES = [
    ("backup/SyncModuleIdle.cpp", "syncEngine/CloudSync.h", "backup may not reach syncEngine"),
    ("backup/SyncModule.h", "syncEngine/FolderData.h", "backup may not reach syncEngine"),
    ("backup/SyncModule.cpp", "syncTransfer/RequestGenerator.h", "backup may not reach syncTransfer"),
    ("syncTransfer/FoldersRequest.cpp", "backup/ModuleSyncEngine.h", "syncTransfer may not reach backup"),
    ("syncEngine/CloudSyncIdle.cpp", "backup/SyncModule.h",
     "syncEngine may reach backup only through ModuleSyncEngine.h, SyncModuleServices.h"),
    ("backup/SyncModule.cpp", "backup/ModuleSyncEngine.h", None),
    ("syncEngine/CloudSync.h", "backup/ModuleSyncEngine.h", None),
    ("syncEngine/CloudSync.cpp", "backup/SyncModuleServices.h", None),
    ("backup/SyncModule.h", "backupSets/SyncHandle.h", None),
    ("syncTransfer/CloudSyncDownloadTask.cpp", "syncEngine/FolderData.h",
     f"syncEngine sits above syncTransfer ({ORDER})"),
    ("syncCache/SyncCacheWriterFiles.cpp", "syncTransfer/FileChangeListener.h",
     f"syncTransfer sits above syncCache ({ORDER})"),
    ("backupSets/BackupRules.cpp", "backup/SyncModule.h", f"backup sits above backupSets ({ORDER})"),
    ("syncEngine/FolderData.h", "syncTransfer/TransferFolder.h", None),
    # Between the two chains, in both directions: only the seams.
    ("syncTransfer/CloudSyncUploadTask.cpp", "backupSets/CloudBackupTask.h", "syncTransfer may not reach backupSets"),
    ("syncEngine/CloudSync.h", "backupSets/BackupRules.h", "syncEngine may not reach backupSets"),
    ("syncCache/SyncCacheReader.cpp", "backupSets/BackupUtils.h", "syncCache may not reach backupSets"),
    ("backupSets/SyncTaskProgCallback.cpp", "syncEngine/FolderIdentifier.h", "backupSets may not reach syncEngine"),
    ("backupSets/CloudTransaction.cpp", "syncCache/SyncCacheReader.h", "backupSets may not reach syncCache"),
    ("backupSets/RestoreDownloadHandler.cpp", "syncTransfer/CloudSyncDownloadTask.h",
     f"backupSets may reach syncTransfer only through {TRANSFER_SEAMS}"),
    ("backupSets/RestoreDownloadHandler.cpp", "syncTransfer/DownloadManager.h", None),
    ("backupSets/CloudTransactionRestore.cpp", "syncTransfer/DownloadFileTask.h", None),
    # What both chains share sits below them, on the portal.
    ("syncTransfer/CloudSyncUploadTask.cpp", "runProgress/SyncTaskProgCallback.h", None),
    ("backupSets/BackupSpeedHandler.h", "runProgress/SpeedHandler.h", None),
    ("syncEngine/CloudSyncAttach.cpp", "logicalFS/BackupFSHelper.h", None),
    ("runProgress/SyncTaskProgCallback.cpp", "backupSets/BackupModuleServices.h",
     f"backupSets sits above runProgress ({ORDER})"),
    ("logicalFS/BackupFSHelper.h", "backupSets/BackupStorageIface.h", f"backupSets sits above logicalFS ({ORDER})"),
    ("portal/KOLPConnector.cpp", "runProgress/SyncTaskData.h", f"runProgress sits above portal ({ORDER})"),
]


def check(including, included, brackets=False):
    line = f"#include <libcloudBackup/{included}>\n" if brackets else f'#include "libcloudBackup/{included}"\n'
    with tempfile.TemporaryDirectory() as root:
        for path, text in ((including, line), (included, "#pragma once\n")):
            full = os.path.join(root, "libcloudBackup", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class SubsystemRuleTest(unittest.TestCase):
    def assert_checked(self, including, included, refusal, brackets=False):
        result = check(including, included, brackets)
        if refusal is None:
            self.assertEqual(result.returncode, 0, result.stderr)
        else:
            self.assertEqual(result.returncode, 1)
            self.assertIn(f"libcloudBackup/{including}:1: libcloudBackup/{including.split('/')[0]} "
                          f"includes libcloudBackup/{included}, but {refusal}", result.stderr)

    def test_each_include_is_refused_or_allowed(self):
        for including, included, refusal in CASES:
            with self.subTest(including=including, included=included):
                self.assert_checked(including, included, refusal)

    def test_angle_bracket_includes_are_read_alike(self):
        for including, included, refusal in CASES:
            with self.subTest(including=including, included=included):
                self.assert_checked(including, included, refusal, brackets=True)

    def test_a_subsystem_left_out_of_the_order_is_reported(self):
        result = check("transferStats/Counter.cpp", "portal/KOLPConnector.h")
        self.assertEqual(result.returncode, 1)
        self.assertIn("libcloudBackup/transferStats/: a subsystem missing from the order in scripts/check-layering",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
