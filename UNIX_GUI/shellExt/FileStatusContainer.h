#pragma once
// Stand-in for the cache of file-manager overlay states until it is built:
// it holds no states, and clearAll(true) still tells the extension to ask
// for its icons again.
#include <QObject>

class serviceControler;

class FileStatusContainer : public QObject {
    Q_OBJECT
public:
    explicit FileStatusContainer(serviceControler* controller) : m_controller(controller) {}
    void clearAll(bool needToReprintAll) {
        if (needToReprintAll) emit fileStatusClearSignal();
    }

signals:
    void fileStatusClearSignal();

private:
    serviceControler* m_controller;
};
