/*
 * Turns the standard string from OsRelease into the QString that getOsName() hands out.
 */
#include "UNIX_GUI/platforms/linux/OsInfoLinux.h"

#include "common/OsRelease.h"
#include "common/Paths.h"

OsInfoLinux::OsInfoLinux() : m_osName(QString::fromStdString(OsRelease::osName(Paths::get(PathId::OsRelease)))) {}
