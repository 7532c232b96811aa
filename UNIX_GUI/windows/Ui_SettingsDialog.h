#pragma once
// The settings window's form: one web view filling a 1200 x 600 window. The
// view belongs to the dialog.
#include <QWebView>

class QDialog;

class Ui_SettingsDialog {
public:
    QWebView* webView;

    void setupUi(QDialog* dialog);
};
