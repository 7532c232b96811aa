#pragma once
// The interactive modal's form: a stack of four pages (replacement
// question, encryption choice, passphrase of an existing backup, web view)
// over an empty first page, and the modal's own close button above it. No
// layouts: every widget sits at a fixed place in its parent. The widgets
// belong to the window.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWebView>
#include <QWidget>

class Ui_WYXModalInteractive {
public:
    QStackedWidget* stackedWidget;
    QWidget* page;
    QWidget* pageReplacementConfirm;
    QLabel* labelReplaceAreYouSure;
    QLabel* labelReplaceConfirmText;
    QPushButton* pushButtonReplaceCancel;
    QPushButton* pushButtonReplaceOk;
    QWidget* pageInirializationRequired;
    QLabel* labelInitHeader;
    QPushButton* pushButtonInitialize;
    QRadioButton* radioButtonUseAutoEnc;
    QLabel* labelInitStatus;
    QPushButton* pushButtonInitRevert;
    QWidget* widgetOwnPasshphrase;
    QLabel* labelInitPassphrase;
    QLineEdit* lineEditInitPassphrase;
    QLabel* labelInitRetypePassphrase;
    QLineEdit* lineEditInitRetypePassphrase;
    QLabel* labelUseOwnPassphrase;
    QRadioButton* radioButtonUseOwnSecret;
    QWidget* pageInitializationRequiredExists;
    QLabel* labelInitRequiredHeader;
    QLabel* labelPassphraseExists;
    QLabel* labelPassphrase;
    QLineEdit* lineEditPassphrase;
    QLabel* labelInitRequiredStatus;
    QPushButton* pushButtonInitRequired;
    QWidget* pageWebKit;
    QWebView* webView;
    QPushButton* pushButtonModalInteractiveClose;

    void setupUi(QWidget* window);
    void retranslateUi(QWidget* window);

private:
    void setupReplacementPage();
    void setupInitializationPage();
    void setupPassphrasePage();
    void setupWebPage();
};
