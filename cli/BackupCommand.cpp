#include "cli/BackupCommand.h"

int BackupCommand::resultHandler(BackupConn& conn) {
    if (isBackground()) {
        printf("%s file-level backup in background\n", typedWord().c_str());
        return 0;
    }
    return follow(conn);
}
