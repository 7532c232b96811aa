#pragma once
// The change of the cloud backup's selection: one to a hundred existing
// paths, sorted into files and folders, sent to "/config/backup/local" in
// one request. The agent's answer tells whether it took the change: each
// path taken is named on standard output, the agent's remark (files its
// filters leave out) goes to standard error, and a refusal fails the
// command with code 4 (before a sign-in, saying so). Nothing runs after the change, so "--background"
// changes nothing.
#include "cli/CLICommand.h"

#include <QStringList>

class BackupSelectionCommand : public CLICommand {
public:
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/backup/local"; }
    int validateArgs(int argc, char** argv) override;
    int resultHandler(BackupConn& conn) override;

    // The selection form of each kept path ("root" and the path with "\"
    // for "/"), folders and files apart, in the order given.
    static void parseFilesFolders(const QStringList& keptPaths, QStringList& files, QStringList& folders);

protected:
    // add: the agent's "add", else its "exclude".
    BackupSelectionCommand(bool add, const char* commandWord, const char* glossary, const char* pathGlossary);

private:
    bool mAdd;
    arg_file* mPaths;
    QStringList mKeptPaths;  // canonical, one per -f
};
