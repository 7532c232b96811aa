/*
 * Starts syncing a cloud folder picked by name from a list the agent supplies. validateArgs
 * fetches that list, keeps the matching entry in mChosen and resolves the optional local path;
 * getFormatXML then builds the request from both, and resultHandler turns the agent's code into
 * text and status. The order matters, since there is no chosen entry to send until validateArgs
 * has returned 0. chooseFolder takes its list command and texts as a parameter, so sync-stop runs
 * the same choice over its own list.
 */
#include "cli/SyncStartCommand.h"

#include "cli/CloudSyncUnavailable.h"
#include "cli/FormatXml.h"
#include "cli/SignInState.h"
#include "cli/LocalFolderCheck.h"
#include "cli/Utilities.h"

namespace {

const SyncStartCommand::ChoiceTexts kUnsynced = {
    "getNotSyncedFoldersList", "Can't find un-synced cloud folder with name ",
    "Missing --name option with an un-synced cloud folder. Select one of:",
    "Missing --name option. There are no un-synced folders on cloud"};

// The text at path inside item, when it is one.
bool textAt(const DataSet& item, const char* path, std::string& text) {
    // A missing value and one of another type are both refused, and text is then left as it was,
    // so callers can try one path after another.
    const DataSet value = item.getPathNoThrow(path);
    if (value == DataSet::NullDataSet || !value.isType(DataSet::VAL)) return false;
    text = value.value();
    return true;
}

}  // namespace

SyncStartCommand::SyncStartCommand()
    : mName(own(arg_str0(nullptr, "name", nullptr, "Name of the cloud folder to start syncing"))),
      mMerge(own(arg_lit0(nullptr, "merge", "Merge cloud folder with the existing local folder"))),
      mOverride(own(arg_lit0(nullptr, "override", "Override existing local folder with the cloud folder"))),
      mCaching(own(arg_lit0(nullptr, "caching", "Sync folder in caching mode"))),
      mLocalFolderArg(own(arg_file0(nullptr, "local-folder", "<path>", "Choose an alternate location on the disk"))) {
    mCmdName = word("sync-start", true, 1, 1, "Start syncing a cloud folder");
    setArgtable({mCmdName, mName, mMerge, mOverride, mCaching, mLocalFolderArg});
}

DataSet SyncStartCommand::findFolderEntry(DataSet list, const QString& name) {
    const std::string wanted = name.toUtf8().toStdString();
    // The key is the outer loop, so a better key wins over list position: for "Docs", a later item
    // with displayName "Docs" is taken before an earlier one that has it only as name.
    for (const char* key : {"folderEntry/displayName", "folderEntry/name", "folderEntry/cumuloUrl"}) {
        for (auto it = list.begin(); !it.atEnd(); ++it) {
            const DataSet item = *it;
            std::string text;
            if (textAt(item, key, text) && text == wanted) return item.getPathNoThrow("folderEntry");
        }
    }
    return DataSet::NullDataSet;
}

int SyncStartCommand::chooseFolder(BackupConn& conn, const ChoiceTexts& texts, arg_str* name, DataSet& chosen) {
    std::string answer;
    const std::string request = DataSet::toXML(FormatXml::formatMethodWithNoParams(texts.listCommand));
    if (conn.SendToBackService(request, "/config/cloudsync", eAAPIExec, &answer) != 0)
        return SignInState::reportRefusal(conn, answer);
    if (answer.empty()) return CloudSyncUnavailable::report(conn);
    const DataSet list = DataSet::fromXML(answer);
    if (name->count > 0) {
        const QString wanted = Utilities::findUnicode(name->sval[0]);
        // chosen is overwritten even when nothing matches, so callers may use it only after a
        // return of 0.
        chosen = findFolderEntry(list, wanted);
        if (chosen != DataSet::NullDataSet) return 0;
        Utilities::printAsUTF8(QString::fromUtf8(texts.notFound) + '"' + wanted + '"', stderr);
        return 3;
    }
    bool listed = false;
    for (auto it = list.begin(); !it.atEnd(); ++it) {
        const DataSet item = *it;
        if (item == DataSet::NullDataSet) continue;
        // The header waits for the first non-null item, so a list of nothing but null items gets
        // the empty-list text. An item without either name still counts as listed.
        if (!listed) fprintf(stderr, "%s\n", texts.header);
        listed = true;
        std::string text;
        if (textAt(item, "folderEntry/displayName", text) || textAt(item, "folderEntry/name", text))
            fprintf(stderr, "%s\n", text.c_str());
    }
    if (!listed) fputs(texts.emptyList, stderr);
    return 3;
}

int SyncStartCommand::validateArgs(int argc, char** argv) {
    int rc = CLICommand::validateArgs(argc, argv);
    // The agent is asked only once the base check has passed, and the local path is looked at only
    // once a folder is chosen.
    if (rc == 0) rc = chooseFolder(mConn, kUnsynced, mName, mChosen);
    if (rc != 0 || mLocalFolderArg->count == 0) return rc;
    mLocalFolder =
        LocalFolderCheck::canonicalFolder(mLocalFolderArg->filename[0], "Wrong path in --local-folder option\n");
    return mLocalFolder.isEmpty() ? 3 : 0;
}

// Without --local-folder, mLocalFolder is empty, and pathToCleanForm keeps it empty rather than
// making it "/".
std::string SyncStartCommand::getFormatXML() {
    return DataSet::toXML(FormatXml::formatStartSyncFolderCommand(mChosen.clone(), mMerge->count > 0,
                                                                  mOverride->count > 0,
                                                                  Utilities::pathToCleanForm(mLocalFolder)));
}

int SyncStartCommand::resultHandler(BackupConn& conn) {
    if (mAnswer.empty()) return CloudSyncUnavailable::report(conn);
    const DataSet answer = DataSet::fromXML(mAnswer);
    std::string code;
    if (!answer.getOptionalStringVal("startSyncingFolderRC", code)) {
        fprintf(stderr, "Failed: the agent's answer names no result\n");
        return 4;
    }
    if (code == "OK") {
        puts(Utilities::translateRC(code).c_str());
        return 0;
    }
    // The comparison is exact, so FolderAlreadyExistsAndSynced gets no merge hint. With
    // localFolder /srv/docs the line reads: "/srv/docs" Folder already exists on cloud. Use the
    // '--merge' flag.
    const bool exists = code == "FolderAlreadyExists";
    if (exists) {
        std::string place;
        answer.getOptionalStringVal("localFolder", place);
        fprintf(stderr, "\"%s\" ", place.c_str());
    }
    fprintf(stderr, "%s%s\n", Utilities::translateRC(code).c_str(), exists ? ". Use the '--merge' flag." : "");
    return 4;
}
