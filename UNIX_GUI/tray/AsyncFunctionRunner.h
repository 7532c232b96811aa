#pragma once
// Runs a task on a worker thread of its own, one run at a time: start()
// while a run goes on is ignored, and finished() tells the end (queued to
// an owner on the GUI thread). The task is borrowed and must outlive the
// runner; the runner waits for a run in progress when it is destroyed.
// After the first start the runner lives in its worker thread.
#include "UNIX_GUI/tray/WYXTask.h"

#include <QObject>
#include <QThread>

#include <memory>

class AsyncFunctionRunner : public QObject {
    Q_OBJECT
public:
    explicit AsyncFunctionRunner(WYXTask* task);
    ~AsyncFunctionRunner() override;

    // GUI thread.
    void start();

signals:
    void finished();

private slots:
    void onStart();
    void onFinished();

private:
    std::unique_ptr<QThread> m_thread;
    WYXTask* m_task;
};
