#pragma once
// The value types that travel through the tray's queued signal connections
// besides Qt's own. registerTrayMetaTypes must run once before the first
// queued connection carries one (the state model calls it).
#include "cli/FormatXml.h"
#include "db/DataSet.h"

#include <QMetaType>

Q_DECLARE_METATYPE(DataSet)
Q_DECLARE_METATYPE(E_FolderType)

void registerTrayMetaTypes();
