/*
 * Formats log lines and appends them to a file that is rolled over by size. One mutex guards the
 * file pointer and the running size; openLogFile takes no lock itself, so setWriteToFile and write
 * call it with the mutex held. Without an open file, write drops the line.
 */
#include "UNIX_GUI/tray/GuiLogger.h"

#include <QDateTime>
#include <QDir>
#include <QMetaEnum>
#include <QStandardPaths>
#include <QTextStream>

GuiLogger& GuiLogger::GetInstance() {
    static GuiLogger logger;
    return logger;
}

GuiLogger::~GuiLogger() { closeLogFile(); }

void GuiLogger::setWriteToFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    openLogFile();
}

void GuiLogger::closeLogFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logFile.reset();
}

// Failures to create, copy or open leave a logger that writes nothing.
void GuiLogger::openLogFile() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    QDir().mkpath(folder);
    const QString path = folder + "/trayicon.txt";
    m_logFile.reset();
    auto file = std::make_unique<QFile>(path);
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_fileSize = static_cast<int>(file->size());
    // A file of exactly 10485760 bytes is still appended to; one byte more and it is copied aside
    // and emptied.
    if (m_fileSize > m_maxFileSize) {
        const QString old = path + ".old";
        // QFile::copy refuses to overwrite, so the previous copy has to go first.
        if (QFile::exists(old)) QFile::remove(old);
        QFile::copy(path, old);
        file->open(QIODevice::ReadWrite | QIODevice::Truncate);
        m_fileSize = 0;
    } else {
        file->open(QIODevice::ReadWrite | QIODevice::Append);
    }
    // A file made by this open gets the owner-only mode too.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_logFile = std::move(file);
}

void GuiLogger::write(LogPriority priority, QString file, QString line, QString function, QString message) {
    // Lower numbers are more urgent: level 1 passes errors only. Tested before locking, so dropped
    // messages never wait.
    if (static_cast<int>(priority) > m_logLevel.load()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_logFile) return;
    const QDateTime now = QDateTime::currentDateTime();
    const char* name = QMetaEnum::fromType<LogPriority>().valueToKey(priority);
    const QString text = now.toString("dd-MM") + " " + now.toString("HH:mm:ss") + " " + file + "(L" + line + ") " +
                         function + "() [" + QString::fromLatin1(name ? name : "") + "]: " + message;
    if (!m_logFile->isOpen()) return;
    QTextStream stream(m_logFile.get());
    stream.setCodec("UTF-8");
    stream << text << '\n';
    stream.flush();
    // An estimate in UTF-16 units without the newline; openLogFile measures the real size again.
    m_fileSize += text.length();
    if (static_cast<unsigned>(m_fileSize) > static_cast<unsigned>(m_maxFileSize)) openLogFile();
}
