/*
 * Shows one of the form's three pages, chosen by the type given, and turns the button pressed into
 * a result code. The constructor builds the form, makes the window frameless and keeps it on top,
 * then sets the class property on the chosen page's widgets. The click slots are bound by object
 * name during setupUi and all go through closeWith.
 */
#include "UNIX_GUI/shellExt/commands/WYXMessage.h"

#include "UNIX_GUI/tray/AgentUtils.h"

WYXMessage::WYXMessage(WyxMessageType type, QWidget* parent)
    : WYXMainDialog(parent, nullptr), ui(std::make_unique<Ui_WYXMessage>()) {
    ui->setupUi(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // setParent resets the window flags, so it has to come before setWindowFlags. Without a parent
    // the box is a window of its own, and whoever creates it must also delete it.
    setParent(nullptr);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    AgentUtils::setWidgetProperty(ui->pushButtonMessageClose, "class", "PopupDownloadCloseButton");
    // One table per page pairs each widget with its class value; the switch applies just the table
    // of the page shown.
    const struct {
        QWidget* widget;
        const char* cls;
    } type0[] = {{ui->pushButtonSyncOk, "button"},
                 {ui->frameCloudFolderEnableAccessPic, "picCloudFolderEnableAccess"},
                 {ui->labelNotYetSynced, "labelNotYetSynced"}},
      type1[] = {{ui->frameQuestionPic, "picframeQuestionPic"},
                 {ui->pushButtonNoQuestion, "button"},
                 {ui->pushButtonYesStopSyncingQuestion, "white_button"},
                 {ui->labelTitleQuestion, "labelMSGQuestionTitle"},
                 {ui->labelQuestionMSG1, "labelMSGQuestionText"},
                 {ui->labelQuestionMSG2, "labelMSGQuestionText"}},
      type2[] = {{ui->frameAlertPic, "picframeAlertPic"},
                 {ui->pushButtonCancelAlert, "white_button"},
                 {ui->pushButtonTryAgainAlert, "button"},
                 {ui->labelTitle1Alert, "labelMSGAlertTitle"},
                 {ui->labelTitle2Alert, "labelMSGAlertTitle"},
                 {ui->labelAlertMSG1, "labelMSGAlertText"},
                 {ui->labelAlertMSG2, "labelMSGAlertText"}};
    switch (type) {
    case CloudFolderEnableAccess:
        ui->stackedWidget->setCurrentWidget(ui->pageCloudFolderEnableAccess);
        for (const auto& w : type0) AgentUtils::setWidgetProperty(w.widget, "class", w.cls);
        break;
    case StopSyncingQuestion:
        ui->stackedWidget->setCurrentWidget(ui->pageStopSyncingQuestion);
        for (const auto& w : type1) AgentUtils::setWidgetProperty(w.widget, "class", w.cls);
        break;
    case StopSyncingAlert:
        ui->stackedWidget->setCurrentWidget(ui->pageStopSyncingAlert);
        for (const auto& w : type2) AgentUtils::setWidgetProperty(w.widget, "class", w.cls);
        break;
    // A value outside the enum shows the first page, the one about syncing a folder, with no class
    // values set on its widgets.
    default:
        ui->stackedWidget->setCurrentIndex(0);
        break;
    }
}

WYXMessage::~WYXMessage() = default;

// QDialog's close rejects the dialog and sets the result to 0, so a code set earlier would be
// lost. For the try-again button, close leaves 0, setResult makes it 4, and the modal loop, which
// returns after the slot is done, gives 4.
void WYXMessage::closeWith(Result result) {
    // The code is set after the close, so the modal run returns it.
    close();
    setResult(result);
}

void WYXMessage::on_pushButtonSyncOk_clicked() { closeWith(ResultSyncThisFolder); }
void WYXMessage::on_pushButtonMessageClose_clicked() { closeWith(ResultClosed); }
// Cancel gives the same code as the close button and Escape, so the caller cannot tell them apart.
void WYXMessage::on_pushButtonCancelAlert_clicked() { closeWith(ResultClosed); }
void WYXMessage::on_pushButtonTryAgainAlert_clicked() { closeWith(ResultTryAgain); }
void WYXMessage::on_pushButtonYesStopSyncingQuestion_clicked() { closeWith(ResultYesStopSyncing); }
void WYXMessage::on_pushButtonNoQuestion_clicked() { closeWith(ResultNo); }
