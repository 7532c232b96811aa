#pragma once
// A run mode whose windows are not part of this build: it says so and
// ends without an event loop.
#include "UNIX_GUI/tray/AppGeneral.h"

class AppStandIn : public AppGeneral {
    Q_OBJECT
public:
    AppStandIn(int& argc, char** argv, QString mode);
    // Prints "<mode> is not available in this build"; false.
    bool doBeforeExec() override;

private:
    QString m_mode;
};
