#pragma once
// Starts the file-manager integration once the agent is connected, and on
// the first connected pass after start-up or a lost connection makes a
// connected extension ask again for every overlay icon. GUI thread; borrows
// all three objects.
#include "UNIX_GUI/tray/MainThreadTask.h"

class serviceControler;
class NativityController;
class FileStatusContainer;

class DoWhenConnected : public MainThreadTask {
public:
    DoWhenConnected(serviceControler* controller, NativityController* nativity, FileStatusContainer* fileStatus)
        : m_controller(controller), m_nativity(nativity), m_fileStatus(fileStatus) {}
    bool run() override;

private:
    serviceControler* m_controller;
    NativityController* m_nativity;
    FileStatusContainer* m_fileStatus;
    bool m_firstConnect = true;
};
