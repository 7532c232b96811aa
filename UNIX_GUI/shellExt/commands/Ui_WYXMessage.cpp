/*
 * Builds a fixed-size message window in code: four small helpers each make one named widget,
 * setupUi places them on three stacked pages, and retranslateUi fills in the texts. No page is
 * chosen here, so the first one added stays current until the caller switches. The object names
 * carry weight, since the last step of setupUi ties the widgets' signals to the dialog's slots by
 * them.
 */
#include "UNIX_GUI/shellExt/commands/Ui_WYXMessage.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QMetaObject>

namespace {

// The pages share two columns: the picture spans x 20 to 168 and the text x 185 to 510, which
// leaves a right margin of 20 in the 530 wide window. The rightmost button of each page ends at
// 510 too: 370 + 140, 410 + 100 and 400 + 110.
const int kPicX = 20, kPicY = 40, kPicW = 148, kPicH = 131;
const int kTextX = 185, kTextW = 325;

QLabel* label(QWidget* parent, const char* name, const QRect& at, int points, bool arial) {
    auto* widget = new QLabel(parent);
    widget->setObjectName(name);
    widget->setGeometry(at);
    widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Wrapped text must fit the rectangle given, as no layout enlarges the label for a longer
    // translation.
    widget->setWordWrap(true);
    QFont font;
    if (arial) font.setFamily("Arial");
    font.setPointSize(points);
    widget->setFont(font);
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, const QRect& at, bool arial) {
    auto* widget = new QPushButton(parent);
    widget->setObjectName(name);
    widget->setGeometry(at);
    widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Neither Tab nor a click gives a button the keyboard focus.
    widget->setFocusPolicy(Qt::NoFocus);
    if (arial) {
        QFont font;
        font.setFamily("Arial");
        widget->setFont(font);
    }
    return widget;
}

QFrame* picture(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setGeometry(kPicX, kPicY, kPicW, kPicH);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

// The page starts without a parent; addWidget hands it to the stack, which then owns it. The order
// of these calls fixes the page indexes, and the first page added becomes the current one.
QWidget* page(QStackedWidget* stack, const char* name) {
    auto* widget = new QWidget();
    widget->setObjectName(name);
    stack->addWidget(widget);
    return widget;
}

}  // namespace

void Ui_WYXMessage::setupUi(QDialog* dialog) {
    // A name the caller has already set is kept.
    if (dialog->objectName().isEmpty()) dialog->setObjectName("WYXMessage");
    dialog->resize(530, 225);
    // Minimum and maximum size both become 530 x 225, so the absolute positions below stay right.
    dialog->setFixedSize(530, 225);
    dialog->setStyleSheet(QString());

    stackedWidget = new QStackedWidget(dialog);
    stackedWidget->setObjectName("stackedWidget");
    stackedWidget->setGeometry(0, 0, 530, 225);
    stackedWidget->setFrameShape(QFrame::StyledPanel);

    pageCloudFolderEnableAccess = page(stackedWidget, "pageCloudFolderEnableAccess");
    labelNotYetSynced = label(pageCloudFolderEnableAccess, "labelNotYetSynced", {kTextX, 60, kTextW, 60}, 16, false);
    pushButtonSyncOk = button(pageCloudFolderEnableAccess, "pushButtonSyncOk", {370, 175, 140, 32}, false);
    frameCloudFolderEnableAccessPic = picture(pageCloudFolderEnableAccess, "frameCloudFolderEnableAccessPic");

    pageStopSyncingQuestion = page(stackedWidget, "pageStopSyncingQuestion");
    labelTitleQuestion = label(pageStopSyncingQuestion, "labelTitleQuestion", {kTextX, 30, kTextW, 36}, 22, true);
    // The two answer buttons stand side by side with a gap of 10: this one ends at 250 + 150 = 400
    // and the No button starts at 410.
    pushButtonYesStopSyncingQuestion =
        button(pageStopSyncingQuestion, "pushButtonYesStopSyncingQuestion", {250, 175, 150, 32}, true);
    frameQuestionPic = picture(pageStopSyncingQuestion, "frameQuestionPic");
    labelQuestionMSG1 = label(pageStopSyncingQuestion, "labelQuestionMSG1", {kTextX, 72, kTextW, 40}, 14, true);
    labelQuestionMSG2 = label(pageStopSyncingQuestion, "labelQuestionMSG2", {kTextX, 112, kTextW, 50}, 14, true);
    pushButtonNoQuestion = button(pageStopSyncingQuestion, "pushButtonNoQuestion", {410, 175, 100, 32}, true);

    pageStopSyncingAlert = page(stackedWidget, "pageStopSyncingAlert");
    labelTitle1Alert = label(pageStopSyncingAlert, "labelTitle1Alert", {kTextX, 24, kTextW, 34}, 22, false);
    pushButtonCancelAlert = button(pageStopSyncingAlert, "pushButtonCancelAlert", {280, 175, 110, 32}, false);
    frameAlertPic = picture(pageStopSyncingAlert, "frameAlertPic");
    labelTitle2Alert = label(pageStopSyncingAlert, "labelTitle2Alert", {kTextX, 58, kTextW, 34}, 22, false);
    labelAlertMSG1 = label(pageStopSyncingAlert, "labelAlertMSG1", {kTextX, 100, kTextW, 36}, 14, false);
    pushButtonTryAgainAlert = button(pageStopSyncingAlert, "pushButtonTryAgainAlert", {400, 175, 110, 32}, false);
    labelAlertMSG2 = label(pageStopSyncingAlert, "labelAlertMSG2", {kTextX, 136, kTextW, 30}, 14, false);

    // A child of the dialog rather than of a page, so it stays visible whichever page is current;
    // created after the stack, it lies above it. Its right edge is at 505 + 21 = 526, 4 pixels
    // from the border.
    pushButtonMessageClose = new QPushButton(dialog);
    pushButtonMessageClose->setObjectName("pushButtonMessageClose");
    pushButtonMessageClose->setGeometry(505, 4, 21, 21);
    pushButtonMessageClose->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pushButtonMessageClose->setFocusPolicy(Qt::NoFocus);

    retranslateUi(dialog);
    // Matches the children's object names against slots of the form on_name_signal, such as
    // on_pushButtonSyncOk_clicked. It has to run after the children are created and named;
    // renaming only the widget or only the slot drops the connection without a compile error.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_WYXMessage::retranslateUi(QDialog* dialog) {
    // Keys are looked up at run time in the "WYXMessage" context; a key without a translation is
    // shown as it stands.
    auto tr = [](const char* key) { return QCoreApplication::translate("WYXMessage", key); };
    dialog->setWindowTitle(tr("IDS_ACCESS_TO_CLOUD_FOLDER"));
    labelNotYetSynced->setText(tr("IDS_NOT_YET_SYNCED"));
    pushButtonSyncOk->setText(tr("IDS_SYNC_THIS_FOLDER"));
    labelTitleQuestion->setText(tr("IDS_LABEL_TITLE_QUESTION"));
    pushButtonYesStopSyncingQuestion->setText(tr("IDS_YES_STOP_SYNCING_BUTTON"));
    labelQuestionMSG1->setText(tr("IDS_LABEL_MSG1_QUESTION"));
    labelQuestionMSG2->setText(tr("IDS_LABEL_MSG2_QUESTION"));
    pushButtonNoQuestion->setText(tr("IDS_NO_BUTTON"));
    labelTitle1Alert->setText(tr("IDS_LABEL_TITLE1_ALERT"));
    pushButtonCancelAlert->setText(tr("IDS_CANCEL_ALERT_BUTTON"));
    labelTitle2Alert->setText(tr("IDS_LABEL_TITLE2_ALERT"));
    labelAlertMSG1->setText(tr("IDS_LABEL_MSG1_ALERT"));
    pushButtonTryAgainAlert->setText(tr("IDS_TRY_AGAIN_ALERT_BUTTON"));
    labelAlertMSG2->setText(tr("IDS_LABEL_MSG2_ALERT"));
    pushButtonMessageClose->setText(QString());
}
