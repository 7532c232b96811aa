/*
 * Creates the web view as a direct child of the dialog with no layout, so the window has to resize
 * it itself. The sizes set here are starting values, which SettingsDialog fits to the screen once
 * setupUi() has returned.
 */
#include "UNIX_GUI/windows/Ui_SettingsDialog.h"

#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QDialog>
#include <QIcon>
#include <QMetaObject>
#include <QUrl>

void Ui_SettingsDialog::setupUi(QDialog* dialog) {
    if (dialog->objectName().isEmpty()) dialog->setObjectName("SettingsDialog");
    dialog->setModal(false);
    dialog->resize(1200, 600);
    dialog->setMinimumSize(600, 400);
    dialog->setWindowTitle(QString());
    QIcon icon;
    icon.addFile(PlatformFactory::GetFsUtils()->getResPath() + "/images/idle2.ico", QSize(), QIcon::Normal, QIcon::Off);
    dialog->setWindowIcon(icon);
    dialog->setWindowOpacity(1.0);
    dialog->setStyleSheet(QString());
    webView = new QWebView(dialog);
    webView->setObjectName("webView");
    webView->setGeometry(QRect(0, 0, 1200, 600));
    webView->setUrl(QUrl("about:blank"));
    QMetaObject::connectSlotsByName(dialog);
}
