/*
 * Prepares the application in three steps: its names, the settings of conf.xml, then the style
 * sheet. Files that do not open are tolerated: without conf.xml the log simply goes to a file, and
 * an absent sheet is left out of the style. A subclass with its own doBeforeExec gets these steps
 * only by calling this one.
 */
#include "UNIX_GUI/tray/AppGeneral.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "common/Paths.h"
#include "db/DataSet.h"

#include <QFile>
#include <QNetworkProxy>

#include <exception>

namespace {

const int kDefaultLogLevel = GuiLogger::LogPriorityInfo;
// Joined in this order, so between equally specific rules the later sheet wins, as a brand sheet
// does over its main one.
const char* const kStyleSheets[] = {"/css/main.css", "/css/main_brand.css", "/css/mac.css", "/css/mac_brand.css"};

// A whole file as Latin-1 text up to its first NUL byte; false when it does
// not open.
bool readLatin1(const QString& path, QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    text = QString::fromLatin1(bytes);
    return true;
}

}  // namespace

AppGeneral::AppGeneral(int& argc, char** argv) : QApplication(argc, argv) {}

AppGeneral::~AppGeneral() = default;

QString AppGeneral::appPath() { return QString::fromStdString(Paths::get(PathId::InstallDir)); }

QString AppGeneral::resPath() { return appPath() + "/res"; }

void AppGeneral::setHighDpiAttributes() {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
}

bool AppGeneral::doBeforeExec() {
    setAppParams();
    loadConf();
    loadCss();
    return true;
}

void AppGeneral::setAppParams() {
    setApplicationName("zovra-agent");
    setOrganizationName("Zovra Networks Ltd");
    setOrganizationDomain("zovra.net");
}

void AppGeneral::loadConf() {
    GuiLogger& logger = GuiLogger::GetInstance();
    QString text;
    if (!readLatin1(appPath() + "/conf.xml", text)) {
        logger.setWriteToFile();
        return;
    }
    bool logToFile = true;
    try {
        const DataSet conf = DataSet::fromXML(text.toUtf8().toStdString());
        // A null configuration is passed on as a null section, and the lambda below does the same
        // for its members.
        const DataSet tray = conf == DataSet::NullDataSet ? conf : conf.getAttributeNoThrow("trayIcon");
        const auto member = [&tray](const char* name) {
            return tray == DataSet::NullDataSet ? tray : tray.getAttributeNoThrow(name);
        };
        const DataSet level = member("debugLevel");
        // Starts true so that an absent level applies the default. "3" sets level 3, while "high"
        // clears the flag and leaves the logger's level untouched.
        bool ok = true;
        int value = kDefaultLogLevel;
        if (level != DataSet::NullDataSet) value = QString::fromUtf8(level.value("")).toInt(&ok);
        if (ok) logger.m_logLevel = value;

        const QString toFile = QString::fromUtf8(member("logToFile").value(""));
        // Only these two exact texts turn the file off; other values, "no" among them, keep it on.
        if (toFile == QLatin1String("false") || toFile == QLatin1String("0")) logToFile = false;

        const QString proxyPort = QString::fromUtf8(member("proxyPort").value(""));
        // A port of "3128" sends Qt's default network traffic through an HTTP proxy on this
        // computer at 3128; empty or non-numeric text sets no proxy.
        const int port = proxyPort.toInt(&ok);
        if (!proxyPort.isEmpty() && ok)
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", static_cast<quint16>(port)));
    } catch (const std::exception&) {
        // Overrides a switch already read as off, so settings that fail to read always leave a log
        // file.
        logToFile = true;
    }
    if (logToFile) logger.setWriteToFile();
}

void AppGeneral::loadCss() {
    QString sheet;
    for (const char* name : kStyleSheets) {
        QString text;
        if (readLatin1(resPath() + name, text)) sheet += text;
    }
    sheet.replace("%RESOURCES%", resPath());
    // Set once with the joined text, because each call replaces the sheet set before it.
    setStyleSheet(sheet);
}
