/*
 * Drives a borrowed task through a worker thread, whose started signal runs the task and whose
 * finished signal is passed on as the end of the run.
 */
#include "UNIX_GUI/tray/AsyncFunctionRunner.h"

AsyncFunctionRunner::AsyncFunctionRunner(WYXTask* task) : m_thread(std::make_unique<QThread>()), m_task(task) {
    // Direct: both run on the worker thread, where the runner lives by then.
    connect(m_thread.get(), &QThread::started, this, &AsyncFunctionRunner::onStart, Qt::DirectConnection);
    connect(m_thread.get(), &QThread::finished, this, &AsyncFunctionRunner::onFinished, Qt::DirectConnection);
}

AsyncFunctionRunner::~AsyncFunctionRunner() {
    m_thread->quit();
    m_thread->wait();
}

void AsyncFunctionRunner::start() {
    if (m_thread->isRunning()) return;
    moveToThread(m_thread.get());
    m_thread->start(QThread::InheritPriority);
}

void AsyncFunctionRunner::onStart() {
    m_task->executeFunction();
    // Without this the thread's event loop would go on, finished would not come and later starts
    // would be ignored.
    m_thread->quit();
}

void AsyncFunctionRunner::onFinished() { emit finished(); }
