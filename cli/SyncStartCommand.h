#pragma once
// "sync-start --name NAME [--merge] [--override] [--caching]
// [--local-folder PATH]": starts syncing a cloud folder this computer does
// not sync yet. The agent's list of such folders is fetched while the
// command line is checked; the start request follows on the same channel.
#include "cli/CLICommand.h"
#include "db/DataSet.h"

#include <QString>

class SyncStartCommand : public CLICommand {
public:
    // What the choice of a folder says; the list command names the agent's
    // list.
    struct ChoiceTexts {
        const char* listCommand;
        const char* notFound;
        const char* header;
        const char* emptyList;
    };

    SyncStartCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/cloudsync"; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;

    // The folderEntry of the item whose displayName, else name, else
    // cumuloUrl equals name exactly, each tried over the whole list; null
    // when none does.
    static DataSet findFolderEntry(DataSet list, const QString& name);
    // Fetches the list and takes the folder --name names into chosen: 0,
    // 3 when there is none or --name is missing (the names are listed), 4
    // or 5 when the list was not fetched. Messages go to standard error.
    static int chooseFolder(BackupConn& conn, const ChoiceTexts& texts, arg_str* name, DataSet& chosen);

private:
    arg_str* mName;
    arg_lit* mMerge;
    arg_lit* mOverride;
    arg_lit* mCaching;  // accepted; the agent's start reads no such field
    arg_file* mLocalFolderArg;
    DataSet mChosen;
    QString mLocalFolder;  // canonical, once accepted
};
