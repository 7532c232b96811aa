// The phases the runs report are shown by their names in the shipped schema:
// each constant must name the phase it stands for.
#include "db/Schema.h"
#include "db/SchemaEnum.h"
#include "fileSync/SyncProgCallback.h"
#include "tests/support/SourceTree.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

// Looks up each constant's ordinal in the enum of the shipped schema, so renumbering on either
// side shows up here as a wrong name.
TEST(RunPhaseNamesTest, EachPhaseShowsItsOwnName) {
    TiXmlDocument doc(sourcePath("res/schema.xml").c_str());
    ASSERT_TRUE(doc.LoadFile()) << doc.ErrorDesc();
    Schema schema(doc.RootElement());
    SchemaEnum* phases = schema.getEnum("BgTaskInternalStatus");
    // A missing enum must end the test here, as the loop below calls through this pointer.
    ASSERT_NE(phases, nullptr);

    // Some names differ from their constants: RUN_PHASE_ANALYZING_CLOUD shows as analyzing,
    // RUN_PHASE_BACKING_UP as startingBackup and RUN_PHASE_FAILED as backupFailure.
    const struct {
        E_BgTaskInternalStatus phase;
        const char* name;
    } cases[] = {
        {RUN_PHASE_NONE, "na"},
        {RUN_PHASE_SYNCED, "synced"},
        {RUN_PHASE_PRE_SCRIPT, "runningPreScript"},
        {RUN_PHASE_POST_SCRIPT, "runningPostScript"},
        {RUN_PHASE_PREPARING, "preparing"},
        {RUN_PHASE_CREATING_SNAPSHOT, "creatingSnapshot"},
        {RUN_PHASE_ANALYZING_LOCAL, "analyzingLocalFiles"},
        {RUN_PHASE_ANALYZING_CLOUD, "analyzing"},
        {RUN_PHASE_BACKING_UP, "startingBackup"},
        {RUN_PHASE_RESTORING, "restoring"},
        {RUN_PHASE_CLEANING_UP, "cleaningUp"},
        {RUN_PHASE_COLLECTING, "collectingInfo"},
        {RUN_PHASE_FAILED, "backupFailure"},
        {RUN_PHASE_RETRYING, "retrying"},
        {RUN_PHASE_SYNC_IN_PROGRESS, "syncInProgress"},
        {RUN_PHASE_REBOOT_REQUIRED, "rebootRequired"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a failed lookup can't pass with the name of the row before.
        std::string name;
        EXPECT_TRUE(phases->stringVal(c.phase, name)) << c.phase;
        EXPECT_EQ(name, c.name) << "ordinal " << c.phase;
    }
}
