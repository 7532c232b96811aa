#include "cli/DbgCommand.h"

#include "cli/FormatXml.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

#include <QStringList>

DbgCommand::DbgCommand() : mLevels(own(arg_strn(nullptr, nullptr, "Levels", 0, 100, "Hexadecimal log representation or"))) {
    mCmdName = word("dbg", false, 1, 1, "Set the log level Or get the current log level (leave levels empty)");
    setArgtable({mCmdName, mLevels, own(arg_rem(nullptr, "Decimal log representation or")),
                 own(arg_rem(nullptr, "Level(s) from {error, warning, info, debug,")),
                 own(arg_rem(nullptr, "process, samba, aapi, storage, upload,")),
                 own(arg_rem(nullptr, "http, dns, ntp, backup, db, files, kolp, kolp_data,")),
                 own(arg_rem(nullptr, "rsync, alert, cbck, av, index, auth,")),
                 own(arg_rem(nullptr, "collaboration, error_abort, cloud_extender, apps,")),
                 own(arg_rem(nullptr, "evictor, evictor_verbose, caching}"))});
}

std::string DbgCommand::getFormatXML() {
    if (mLevels->count == 0) return DataSet::toXML(FormatXml::formatMethodWithNoParams("getCurrentLogLevel"));
    QStringList levels;
    for (int i = 0; i < mLevels->count; ++i) levels << QString::fromUtf8(mLevels->sval[i]);
    return DataSet::toXML(FormatXml::formatSetLogLevel(levels));
}

int DbgCommand::resultHandler(BackupConn&) {
    if (mLevels->count > 0) {
        Utilities::printAsUTF8(QString::fromUtf8(mAnswer.c_str()));
        return 0;
    }
    const long long level = DataSet::fromXML(mAnswer).get("level").int64Value();
    Utilities::printAsUTF8(QString("Current Log Level: 0x%1\n").arg(level, 0, 16));
    return 0;
}
