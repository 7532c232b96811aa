/*
 * Implements each step as an empty body and reports status 5 at 100 percent, so a controller's
 * first poll already finds the run finished; its file and volume lists are empty.
 */
#pragma once
// A run that has nothing to do: always completed.
#include "agent/localBackup/NonVSSApp.h"

class NonVSSDummyInstance : public NonVSSApp::NonVssAppInstance {
public:
    void preOp() override {}
    void queryStatus(int& status, std::string& text, int& percent) override {
        status = 5;
        text = "Idle";
        percent = 100;
    }
    void abort() override {}
    DataSet getFiles() override { return DataSet(DataSet::LIST); }
    void getAdditionalMountPoints(std::vector<BackupStorageIface::Volume>& volumes) override { volumes.clear(); }
    void postOp() override {}
};
