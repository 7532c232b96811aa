/*
 * Builds the window around a web view whose address is made from the port and session the
 * controller holds, and keeps the script bridge, the title and the exit signal in step with it.
 * The constructor installs the page, the signal connections and the download handling before it
 * loads an address, because the load relies on them. From the first load on, the title is set
 * through showTitle(), which joins the product name with the suffix left by downloadProgress().
 */
#include "UNIX_GUI/windows/SettingsDialog.h"

#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/AgentPageAddress.h"
#include "UNIX_GUI/windows/WYXWebPage.h"
#include "common/StringUtils.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QWebFrame>

#include <algorithm>

namespace {

const char kRestoreFragment[] = "configTab:main:controlpanel&openRestoreWiz=true";
const char kDownloadSuffix[] = "  -  Download in progress ";

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, serviceControler* controller, E_DialogType type)
    : WYXMainDialog(parent, controller), ui(std::make_unique<Ui_SettingsDialog>()) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    // A widget does not own the style it is given.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        fusion->setParent(this);
        setStyle(fusion);
    }

    // Leaves 100 pixels free in each direction: on a 1280 x 720 screen the form's 1200 x 600
    // becomes 1180 x 600. The result also replaces the form's smaller minimum, so the user can
    // only enlarge the window.
    const QRect screen = QApplication::desktop()->screenGeometry(-1);
    const QSize size(std::min(width(), screen.width() - 100), std::min(height(), screen.height() - 100));
    resize(size);
    setMinimumSize(size);
    setWindowTitle(" ");

    reconnect();
    m_page = new WYXWebPage(ui->webView);
    ui->webView->setPage(m_page);
    ui->webView->setAcceptDrops(false);
    reconnect();

    // A new document starts with a cleared script object, so the bridge has to be added again each
    // time.
    connect(m_page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &SettingsDialog::reconnect);
    connect(this, &QDialog::finished, this, &SettingsDialog::onFinished);
    // The name can change, or arrive, after the window opened.
    connect(m_model, &serviceControler::updateWyxInfoResponseSignal, this, &SettingsDialog::followProductName);
    // Must follow setPage(), because it connects to the page the view holds at that moment.
    m_downloads.init(ui->webView, this);

    // Any other value loads nothing, and the title stays blank until a download reports progress.
    if (type == DialogTypeSettings) setSettings();
    if (type == DialogTypeRestore) setRestore();
}

// The view deletes the page, its child.
SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::setSettings() { load(QString()); }

void SettingsDialog::setRestore() { load(kRestoreFragment); }

QString SettingsDialog::plainTitle() {
    return tr("IDS_TITLE_SETTINGS_WINDOW").arg(m_model->getParam("productName", false));
}

void SettingsDialog::showTitle() {
    m_titled = true;
    setWindowTitle(plainTitle() + m_titleSuffix);
}

void SettingsDialog::followProductName(bool reported) {
    if (reported && m_titled) showTitle();
}

void SettingsDialog::load(QString fragment) {
    const QString port = m_model->getParam("httpSrvPort", false);
    const QUrl address = AgentPageAddress::make(port, "main-agent.html", m_model->guiSession, fragment);
    showTitle();
    ui->webView->setUrl(address);
}

void SettingsDialog::reconnect() {
    QWebFrame* frame = ui->webView->page()->mainFrame();
    if (!AgentPageAddress::isAgentPage(frame->url(), m_model->getParam("httpSrvPort", false))) return;
    // QtOwnership keeps the script engine from deleting the dialog.
    frame->addToJavaScriptWindowObject("qt_this", this, QWebFrame::QtOwnership);
}

void SettingsDialog::jsClose(QString, QString) {
    close();
    // close() leads to onFinished() only while the window is visible; this call covers a hidden
    // one.
    notifyExitOnce();
}

void SettingsDialog::notifyExitOnce() {
    if (m_exitNotified) return;
    // Set before the emit, so a receiver that closes the window again cannot cause a second
    // signal.
    m_exitNotified = true;
    emit notifyOnExit();
}

QString SettingsDialog::jsOpenOsFolderPicker(QString localPath) {
    // A page that names no folder, or one that is gone, gets the user's
    // home: the chooser would otherwise open in the tray's working folder.
    const QString start = !localPath.isEmpty() && QFileInfo(localPath).isDir() ? localPath : QDir::homePath();
    const QString chosen = QFileDialog::getExistingDirectory(
        this, QString(), start, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // A cancelled chooser gives the page a null string, not the start folder.
    if (chosen.isEmpty()) return QString();
    return QString::fromStdString(StringUtils::TranslateToCygpath(chosen.toStdString(), ""));
}

void SettingsDialog::jsExternalBrowserOpened(QString) { showMinimized(); }

void SettingsDialog::minimizeSettings() { showMinimized(); }

void SettingsDialog::onFinished(int) { notifyExitOnce(); }

// Rebuilds the suffix from each report. Percents are rounded down: 999 of 1000 bytes give 999
// permille and then 99%. With no known total the byte count is shown, and with neither value above
// zero the suffix goes away.
void SettingsDialog::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    m_titleSuffix.clear();
    if (bytesTotal >= 1) {
        const qint64 permille = bytesReceived * 1000 / bytesTotal;
        m_titleSuffix = kDownloadSuffix + QString::number(static_cast<qint64>(permille / 10.0)) + "%";
    } else if (bytesReceived >= 1) {
        m_titleSuffix = kDownloadSuffix +
                        QString::fromStdString(StringUtils::bytes2s(static_cast<unsigned long long>(bytesReceived)));
    }
    showTitle();
}

// The view is in no layout, so it follows the window's size only through this.
void SettingsDialog::resizeEvent(QResizeEvent* event) { ui->webView->resize(event->size()); }
