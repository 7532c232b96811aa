#pragma once
// The change of the cloud backup's selection: one to a hundred existing
// paths, sorted into files and folders, sent to "/config/backup/local" in
// one request; the run is then followed as a backup command does.
#include "cli/BackupCommand.h"

#include <QStringList>

class BackupSelectionCommand : public BackupCommand {
public:
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/backup/local"; }
    int validateArgs(int argc, char** argv) override;

protected:
    // add: the agent's "add", else its "exclude".
    BackupSelectionCommand(bool add, const char* commandWord, const char* glossary, const char* pathGlossary);

private:
    bool mAdd;
    arg_file* mPaths;
    QStringList mKeptPaths;  // canonical, one per -f
};
