#pragma once
// The build's version texts as the tray's windows show them.
#include <QString>

QString getShortAgentVer();
QString getAgentVer();
QString getShellExtVer();
