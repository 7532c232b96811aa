#pragma once
// "getDefaultApp": answers "defaultApp" with the application the platform
// opens the file's type with.
#include "UNIX_GUI/tray/ExtensionRequest.h"

#include <QString>

class ExtReqFileAssociation : public ExtensionRequest {
    Q_OBJECT
public:
    explicit ExtReqFileAssociation(QString fileHref) : m_fileHref(std::move(fileHref)) {}
    void handleRequest() override;

private:
    QString m_fileHref;
};
