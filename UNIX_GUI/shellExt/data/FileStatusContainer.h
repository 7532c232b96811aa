#pragma once
// The one cache of overlay states, between the file-manager handlers and
// the agent. getRequest always ends in getResponseSignal for the path: at
// once from a record at most 4 s old (or "FileIconNone" without a session
// on a portal), else when the agent has answered "getFileStatus" and, on a
// portal for an unselected path, "getFileSynced". More than 1000 records
// are all dropped at the next ask. Ages come from the monotonic clock.
//
// GUI thread. Borrows the state model; owns its records. A record from
// getDirect is borrowed until the next answer or clear: copy it to keep it.
#include "UNIX_GUI/shellExt/data/FileStatus.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>

class serviceControler;

class FileStatusContainer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRecords = 1000;
    static constexpr unsigned kReuseSeconds = 4;
    static constexpr unsigned kDirectSeconds = 5;

    explicit FileStatusContainer(serviceControler* controller);
    ~FileStatusContainer() override;

    // While the tray holds a session with the agent.
    bool isReady() const;
    size_t size() const { return cache.size(); }

public slots:
    void getRequest(QString path);
    FileStatus* getDirect(QString path);
    void clearAll(bool needToReprintAll);
    void init(bool success = true);
    void updateWyxInfoResponse(bool);
    void getFileStatusResponse(ResponseContainer response, RequestContainer request);
    void getFileSyncedResponse(ResponseContainer response, RequestContainer request);

signals:
    void getResponseSignal(QString path, QString status);
    void fileStatusClearSignal();
    void fileStatusContainerInitiated();

private:
    void sendGetFileSynced(const QString& path);
    void insert(std::unique_ptr<FileStatus> record);
    const FileStatus* fresh(const QString& path, unsigned maxAge) const;

    serviceControler* m_controller;
    QMetaObject::Connection m_firstInfo;
    std::map<QString, std::unique_ptr<FileStatus>> cache;
};
