#pragma once
// "command <show|set|exec|add|del> <path> [arguments…] [--file FILE]
// [--secret NAME]": one request of the caller's choice to any path of the
// agent, its answer printed. Left out of the general help. An exec's
// --secret parameter is asked for on a terminal as signin asks for a
// password, else read as a line of standard input without a prompt, so that
// it never shows in the process list. An exec answered with a background
// task follows the task to its end; one answered with a refused passphrase
// says why; "restorestart" at /status/sync follows the restore it started
// to its end; "listSnapshots" there prints one backup a line. Answers
// printed as they are end with a line break. All exit 4 on a failure.
#include "cli/BackupRunWatch.h"
#include "cli/CLICommand.h"
#include "db/DataSet.h"

#include <QString>

class RestCommand : public CLICommand {
public:
    RestCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return mPath->filename[0]; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;
    int exec() override;

private:
    bool isAction(const char* action) const;
    std::string setBody() const;
    // What an exec answer means: a task to follow, a refused passphrase, or
    // else text printed as it is.
    int execResult(const QString& answer);
    int taskResult(const std::string& taskPath);
    // Whether the request is an exec of that command to the cloud backup.
    bool execsOnBackup(const char* name);
    // The backups listSnapshots names, one a line: its date and time, then
    // the id a restore takes as "snapshotID".
    int snapshotsResult(const DataSet& list);
    // A refused restore, or the end of the one the agent started.
    int restoreResult(const DataSet& answer);

    arg_rex* mAction;
    arg_file* mPath;
    arg_str* mArguments;
    arg_file* mFile;
    arg_lit* mNoPrettyXml;
    arg_str* mSecret;
    std::string mTypedSecret;
    QString mActionTyped;
    bool mRestore = false;
    bool mListsSnapshots = false;
    BackupRunWatch::Snapshot mBefore;
};

// Sets a member of object for each name-value pair of texts: a list for a
// value with commas (empty pieces dropped), the null data set for "NULL",
// else the text. A slash in a name makes nested members; a last name
// without a value is ignored.
void args_to_dataset(DataSet object, const char** texts, int count);
