#include "cli/SyncAddCommand.h"

#include "cli/FormatXml.h"
#include "cli/LocalFolderCheck.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

SyncAddCommand::SyncAddCommand()
    : mFolderArg(own(arg_file1("f", nullptr, "PATH", "Folder path to add to sync"))),
      mRename(own(arg_str0(nullptr, "rename", nullptr,
                           "New name for folder in the cloud. Default is the last folder in the path name"))),
      mMerge(own(arg_lit0(nullptr, "merge", "Merge this folder with an existing folder in the cloud"))),
      mCaching(own(arg_lit0(nullptr, "caching", "Cache this folder (not marked as available offline)"))) {
    mCmdName = word("sync-add", false, 1, 1, "Add local folders to cloud sync");
    setArgtable({mCmdName, mFolderArg, mRename, mMerge, mCaching});
}

int SyncAddCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    mFolder = LocalFolderCheck::canonicalFolder(mFolderArg->filename[0], "Wrong path in -f option\n");
    return mFolder.isEmpty() ? 3 : 0;
}

std::string SyncAddCommand::getFormatXML() {
    const QString name = mRename->count > 0 ? Utilities::findUnicode(mRename->sval[0]) : QString();
    return FormatXml::formatCloudSyncCommand("addToCloudSync", mFolder, mMerge->count > 0, name, mCaching->count > 0);
}

int SyncAddCommand::resultHandler(BackupConn&) {
    if (mAnswer.empty()) {
        puts("Operation finished");
        return 0;
    }
    const DataSet answer = DataSet::fromXML(mAnswer);
    std::string value;
    if (answer.getOptionalStringVal("createFolderRC", value)) puts(Utilities::translateRC(value).c_str());
    if (answer.getOptionalStringVal("suggestedNewName", value)) {
        // Merge with the existing cloud folder or take the agent's free name.
        Utilities::printAsUTF8(QString("Use --%1 option or --%2 option (suggestion \"%3\") \n")
                                   .arg(mMerge->hdr.longopts, mRename->hdr.longopts, QString::fromUtf8(value.c_str())));
    }
    return 0;
}
