#pragma once
// One request of the browser extension, handled once: handleRequest starts
// it, finishRequestHandling reports its end (requestEnd) and lets the
// object go (deleteLater). Heap objects; GUI thread.
#include <QObject>

class ExtensionRequest : public QObject {
    Q_OBJECT
public:
    virtual void handleRequest() = 0;
    void finishRequestHandling();

signals:
    void requestEnd();
};
