#pragma once
// The tray program's own log: dated lines with the caller's source position,
// function and priority in "trayicon.txt" of the per-user data folder, moved
// aside to "trayicon.txt.old" when it grows over 10 MiB. Messages above the
// level are dropped; nothing is written until setWriteToFile is called.
//
// Any thread may call write, setWriteToFile and closeLogFile: a lock
// serialises them. The application frame sets m_logLevel at start-up.
#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class GuiLogger : public QObject {
    Q_OBJECT
public:
    enum LogPriority {
        LogPriorityError = 1,
        LogPriorityWarning = 2,
        LogPriorityInfo = 3,
        LogPriorityDebug = 4,
        LogPriorityTrace = 5,
    };
    Q_ENUM(LogPriority)

    // The one logger of the process, made on first call.
    static GuiLogger& GetInstance();

    void setWriteToFile();
    void write(LogPriority priority, QString file, QString line, QString function, QString message);
    void closeLogFile();
    ~GuiLogger() override;

    // The highest priority written.
    std::atomic<int> m_logLevel{1};

private:
    GuiLogger() = default;
    void openLogFile();

    std::mutex m_mutex;
    std::unique_ptr<QFile> m_logFile;
    int m_maxFileSize = 10485760;
    int m_fileSize = 0;
};

// A line in the tray log with the caller's position and function.
#define TRAY_LOG(priority, message)                                                                      \
    GuiLogger::GetInstance().write(GuiLogger::priority, QStringLiteral(__FILE__), QString::number(__LINE__), \
                                   QString::fromLatin1(__func__), (message))
