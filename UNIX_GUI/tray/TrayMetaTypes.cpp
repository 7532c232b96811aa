/*
 * Registers the types under the names used in signal signatures; Qt refuses to queue arguments of
 * an unregistered type.
 */
#include "UNIX_GUI/tray/TrayMetaTypes.h"

#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

void registerTrayMetaTypes() {
    qRegisterMetaType<DataSet>("DataSet");
    qRegisterMetaType<E_FolderType>("E_FolderType");
    qRegisterMetaType<RequestContainer>("RequestContainer");
    qRegisterMetaType<ResponseContainer>("ResponseContainer");
}
