#pragma once
// The agent's own text for the system, from the paths table's os-release
// file, read once at construction.
#include "UNIX_GUI/tray/OsInfo.h"

class OsInfoLinux : public OsInfo {
public:
    OsInfoLinux();
    QString getOsName() override { return m_osName; }

private:
    QString m_osName;
};
