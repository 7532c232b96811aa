/*
 * Reads or sets the agent's log level, the choice resting on whether the parse found level words.
 * getFormatXML and resultHandler both test the same count, so they agree on what mAnswer holds:
 * the level itself after a query, nothing of use after a change. A change therefore takes a second
 * request before printLevel can run.
 */
#include "cli/DbgCommand.h"

#include "cli/FormatXml.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

#include <QStringList>

DbgCommand::DbgCommand() : mLevels(own(arg_strn(nullptr, nullptr, "Levels", 0, 100, "Hexadecimal log representation or"))) {
    mCmdName = word("dbg", false, 1, 1, "Set the log level Or get the current log level (leave levels empty)");
    // The arg_rem entries take no arguments; they only carry further help lines, so their order
    // here is the order in which the help text reads.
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

int DbgCommand::resultHandler(BackupConn& conn) {
    if (mLevels->count == 0) return printLevel(mAnswer);
    // The agent answers a new level with nothing: ask for the level now in
    // effect, so the person sees what the words made of it.
    std::string answer;
    const std::string request = DataSet::toXML(FormatXml::formatMethodWithNoParams("getCurrentLogLevel"));
    // A failure here means that the level could not be read back; the agent had already accepted
    // the change.
    if (conn.SendToBackService(request, getPath(), eAAPIExec, &answer) != 0) return reportFailure(conn, answer);
    return printLevel(answer);
}

int DbgCommand::printLevel(const std::string& answer) {
    const long long level = DataSet::fromXML(answer).get("level").int64Value();
    // Printed in base 16 without padding: a level of 255 shows as 0xff.
    Utilities::printAsUTF8(QString("Current Log Level: 0x%1\n").arg(level, 0, 16));
    return 0;
}
