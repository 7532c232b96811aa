#pragma once
// The question and alert box's form: a 530 x 225 window with a stacked
// widget of three pages (not yet synced, stop-syncing question, stop-syncing
// alert) and a close button in the top right corner. The widgets belong to
// the dialog.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

class QDialog;

class Ui_WYXMessage {
public:
    QStackedWidget* stackedWidget;
    QWidget* pageCloudFolderEnableAccess;
    QLabel* labelNotYetSynced;
    QPushButton* pushButtonSyncOk;
    QFrame* frameCloudFolderEnableAccessPic;
    QWidget* pageStopSyncingQuestion;
    QLabel* labelTitleQuestion;
    QPushButton* pushButtonYesStopSyncingQuestion;
    QFrame* frameQuestionPic;
    QLabel* labelQuestionMSG1;
    QLabel* labelQuestionMSG2;
    QPushButton* pushButtonNoQuestion;
    QWidget* pageStopSyncingAlert;
    QLabel* labelTitle1Alert;
    QPushButton* pushButtonCancelAlert;
    QFrame* frameAlertPic;
    QLabel* labelTitle2Alert;
    QLabel* labelAlertMSG1;
    QPushButton* pushButtonTryAgainAlert;
    QLabel* labelAlertMSG2;
    QPushButton* pushButtonMessageClose;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
