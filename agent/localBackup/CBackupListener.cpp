#include "agent/localBackup/CBackupListener.h"

#include <memory>

namespace {

std::unique_ptr<CBackupListener> gListener;

}  // namespace

CBackupListener::CBackupListener(DB* db, SLAManager* slaManager) : mLocalSettings(db, slaManager) {}

void BCKLIS_init(DB* db, SLAManager* slaManager) { gListener = std::make_unique<CBackupListener>(db, slaManager); }

void BCKLIS_term() { gListener.reset(); }
