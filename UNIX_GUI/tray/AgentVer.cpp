/*
 * Hands the build's C-string version texts to Qt as UTF-8 strings; a null text becomes a null
 * QString.
 */
#include "UNIX_GUI/tray/AgentVer.h"

#include "common/AgentVersion.h"

namespace {

QString text(const char* version) { return version ? QString::fromUtf8(version) : QString(); }

}  // namespace

QString getShortAgentVer() { return text(getShortVersionStr()); }

QString getAgentVer() { return text(getVersionStr()); }

QString getShellExtVer() { return text(getShellExtVersionStr()); }
