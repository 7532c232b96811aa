/*
 * Announces the end, then leaves freeing to the event loop, so the calling member can still
 * return.
 */
#include "UNIX_GUI/tray/ExtensionRequest.h"

void ExtensionRequest::finishRequestHandling() {
    emit requestEnd();
    deleteLater();
}
