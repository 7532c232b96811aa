"""scripts/check-layering on small trees: one include each, along and across the chains."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering")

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
     "syncEngine sits above syncTransfer (portal -> syncCache -> syncTransfer -> syncEngine)"),
    ("syncCache/SyncCacheWriterFiles.cpp", "syncTransfer/FileChangeListener.h",
     "syncTransfer sits above syncCache (portal -> syncCache -> syncTransfer -> syncEngine)"),
    ("backupSets/BackupRules.cpp", "backup/SyncModule.h",
     "backup sits above backupSets (portal -> backupSets -> backup)"),
    ("syncEngine/FolderData.h", "syncTransfer/TransferFolder.h", None),
]


def check(including, included):
    with tempfile.TemporaryDirectory() as root:
        for path, text in ((including, f'#include "libcloudBackup/{included}"\n'), (included, "#pragma once\n")):
            full = os.path.join(root, "libcloudBackup", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class SubsystemRuleTest(unittest.TestCase):
    def test_each_include_is_refused_or_allowed(self):
        for including, included, refusal in CASES:
            with self.subTest(including=including, included=included):
                result = check(including, included)
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"libcloudBackup/{including}:1: libcloudBackup/{including.split('/')[0]} "
                                  f"includes libcloudBackup/{included}, but {refusal}", result.stderr)


if __name__ == "__main__":
    unittest.main()
