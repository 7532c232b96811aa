/*
 * Answers within handleRequest itself: the reply is written before the request ends, with no
 * callback to wait for.
 */
#include "UNIX_GUI/tray/ExtReqFileAssociation.h"

#include "UNIX_GUI/tray/ExtensionMsg.h"
#include "UNIX_GUI/tray/PlatformFactory.h"

void ExtReqFileAssociation::handleRequest() {
    const int dot = m_fileHref.lastIndexOf('.');
    // "a.tar.gz" gives ".gz"; without a dot the whole href is passed on.
    const QString extension = dot < 0 ? m_fileHref : m_fileHref.mid(dot);
    ExtensionMsg("defaultApp", PlatformFactory::GetFsUtils()->getDefaultApp(extension)).sendMessage();
    finishRequestHandling();
}
