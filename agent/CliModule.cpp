/*
 * Runs the template's command lines on an engine client of its own. A changed template arrives in
 * apply, which walks the list in order, logs each line's result and carries on after a failure.
 * Until SetCLIDef has attached the client, changes are ignored.
 */
#include "agent/CliModule.h"

#include "agent/WYXCLI.h"
#include "common/Dlog.h"
#include "db/DB.h"

CliModule::CliModule(DB* db) : mDB(db) { mDB->registerListener("/config/template", *this, false); }

CliModule::~CliModule() {
    mDB->unregisterListener("/config/template", *this, false);
    detachCapturingClient(mCLIDef);
}

void CliModule::SetCLIDef(cli_def* shared) {
    ZV_ASSERT(mCLIDef == NULL);
    if (mCLIDef) return;
    mCLIDef = attachCapturingClient(shared);
}

void CliModule::apply(DB*, DBTransaction*, const std::string&, DataSet data) {
    if (!mCLIDef || data == DataSet::NullDataSet) return;
    DataSet outer = data.getAttributeNoThrow("cliCommands");
    if (outer == DataSet::NullDataSet) return;
    // The list sits one level down, in an attribute with the same name as its parent.
    DataSet list = outer.getAttributeNoThrow("cliCommands");
    if (list == DataSet::NullDataSet) return;
    unsigned number = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        // Blank entries are counted before they are skipped, so the logged number is the position
        // in the list: of "a", "" and "b", the last is number 3.
        ++number;
        DataSet element = *it;
        const char* text = element == DataSet::NullDataSet ? "" : element.value("");
        if (!*text) continue;
        if (runCapturedLine(mCLIDef, text) != 0)
            DlogFunc(DLOG_ERROR, "Failed to run command the at line %u from the template\n", number);
        DlogFunc(DLOG_DEBUG, "template cmd number %u cmd_str: %s result: %s \n", number, text,
                 mCLIDef->client->capture.c_str());
        cli_clearOutBuf(mCLIDef);
    }
}
