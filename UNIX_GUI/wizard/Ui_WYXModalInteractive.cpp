/*
 * Builds the widgets of a modal window at fixed pixel positions, without layouts. A stacked widget
 * fills the window and holds an empty page followed by the replacement, initialization, passphrase
 * and web pages; the close button lies above them all. setupUi creates everything first, then has
 * retranslateUi fill in the texts, and connects slots by object name last. Calling retranslateUi
 * before setupUi would use pointers not yet set.
 */
#include "UNIX_GUI/wizard/Ui_WYXModalInteractive.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUrl>

namespace {

// Looks the key up in the context WYXModalInteractive; a key without a translation comes back
// unchanged and would be shown as it is.
QString tr(const char* key) { return QCoreApplication::translate("WYXModalInteractive", key); }

// Creates a named child that its parent owns. The position is relative to that parent, and the
// name is what connectSlotsByName later searches for.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    T* widget = new T(parent);
    widget->setObjectName(name);
    widget->setGeometry(x, y, w, h);
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, int x, int y) {
    auto* push = make<QPushButton>(parent, name, x, y, 100, 26);
    // A click does not take the keyboard focus away from a passphrase field.
    push->setFocusPolicy(Qt::NoFocus);
    push->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return push;
}

QLineEdit* passphraseField(QWidget* parent, const char* name, int x, int y, int w) {
    auto* field = make<QLineEdit>(parent, name, x, y, w, 22);
    field->setEchoMode(QLineEdit::Password);
    field->setFocusPolicy(Qt::StrongFocus);
    return field;
}

QRadioButton* radio(QWidget* parent, const char* name, int x, int y) {
    auto* choice = make<QRadioButton>(parent, name, x, y, 341, 18);
    // Reached with the Tab key, while a click selects the choice without moving the focus.
    choice->setFocusPolicy(Qt::TabFocus);
    return choice;
}

}  // namespace

void Ui_WYXModalInteractive::setupUi(QWidget* window) {
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty()) window->setObjectName("WYXModalInteractive");
    window->resize(530, 225);
    window->setStyleSheet(QString());

    stackedWidget = make<QStackedWidget>(window, "stackedWidget", 0, 0, 530, 225);
    stackedWidget->setFrameShape(QFrame::StyledPanel);
    stackedWidget->setFrameShadow(QFrame::Plain);
    stackedWidget->setLineWidth(1);
    // The first page added becomes the current one, so the window starts empty until another page
    // is chosen.
    page = new QWidget();
    page->setObjectName("page");
    stackedWidget->addWidget(page);
    setupReplacementPage();
    setupInitializationPage();
    setupPassphrasePage();
    setupWebPage();

    // A child of the window and not of a page, created after the stack, so it stays visible on top
    // whichever page is current.
    pushButtonModalInteractiveClose = make<QPushButton>(window, "pushButtonModalInteractiveClose", 500, 5, 21, 21);
    pushButtonModalInteractiveClose->setFocusPolicy(Qt::NoFocus);
    pushButtonModalInteractiveClose->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pushButtonModalInteractiveClose->setStyleSheet(QString());

    retranslateUi(window);
    // In a QDialog, Enter presses the default button while it is visible. This has to wait until
    // the button's page is in the window, because setDefault finds the dialog through the button's
    // parents.
    pushButtonInitRequired->setAutoDefault(false);
    pushButtonInitRequired->setDefault(true);
    pushButtonInitRequired->setFlat(false);
    // Connects slots named on_<object name>_<signal> to the window's children, so it must follow
    // the creation and naming of all of them.
    QMetaObject::connectSlotsByName(window);
}

void Ui_WYXModalInteractive::setupReplacementPage() {
    // Created without a parent; addWidget at the end hands the page to the stacked widget, which
    // then owns it.
    pageReplacementConfirm = new QWidget();
    pageReplacementConfirm->setObjectName("pageReplacementConfirm");
    labelReplaceAreYouSure = make<QLabel>(pageReplacementConfirm, "labelReplaceAreYouSure", 20, 15, 491, 61);
    labelReplaceAreYouSure->setWordWrap(true);
    labelReplaceConfirmText = make<QLabel>(pageReplacementConfirm, "labelReplaceConfirmText", 15, 85, 501, 51);
    labelReplaceConfirmText->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    labelReplaceConfirmText->setWordWrap(true);
    pushButtonReplaceCancel = button(pageReplacementConfirm, "pushButtonReplaceCancel", 270, 185);
    pushButtonReplaceOk = button(pageReplacementConfirm, "pushButtonReplaceOk", 152, 185);
    stackedWidget->addWidget(pageReplacementConfirm);
}

void Ui_WYXModalInteractive::setupInitializationPage() {
    pageInirializationRequired = new QWidget();
    pageInirializationRequired->setObjectName("pageInirializationRequired");
    pageInirializationRequired->setStyleSheet(QString());
    QWidget* p = pageInirializationRequired;
    labelInitHeader = make<QLabel>(p, "labelInitHeader", 15, 15, 281, 30);
    pushButtonInitialize = button(p, "pushButtonInitialize", 99, 185);
    radioButtonUseAutoEnc = radio(p, "radioButtonUseAutoEnc", 15, 75);
    // The automatic key is the starting choice, which is why the passphrase labels and fields
    // below start disabled.
    radioButtonUseAutoEnc->setChecked(true);
    labelInitStatus = make<QLabel>(p, "labelInitStatus", 10, 50, 420, 16);
    labelInitStatus->setAlignment(Qt::AlignCenter);
    pushButtonInitRevert = button(p, "pushButtonInitRevert", 207, 185);

    // Positions inside this group count from its own corner at y 90: a field at y 55 appears at y
    // 145 of the page.
    widgetOwnPasshphrase = make<QWidget>(p, "widgetOwnPasshphrase", 0, 90, 441, 81);
    QWidget* g = widgetOwnPasshphrase;
    labelInitPassphrase = make<QLabel>(g, "labelInitPassphrase", 34, 35, 165, 16);
    labelInitPassphrase->setEnabled(false);
    lineEditInitPassphrase = passphraseField(g, "lineEditInitPassphrase", 34, 55, 151);
    lineEditInitPassphrase->setEnabled(false);
    labelInitRetypePassphrase = make<QLabel>(g, "labelInitRetypePassphrase", 205, 35, 165, 16);
    labelInitRetypePassphrase->setEnabled(false);
    lineEditInitRetypePassphrase = passphraseField(g, "lineEditInitRetypePassphrase", 205, 55, 151);
    lineEditInitRetypePassphrase->setEnabled(false);
    labelUseOwnPassphrase = make<QLabel>(g, "labelUseOwnPassphrase", 34, 6, 351, 16);

    // A child of the page and not of the group, since radio buttons exclude each other only among
    // siblings. Its caption is labelUseOwnPassphrase: y 6 in the group is y 96 of the page, next
    // to this button at y 95.
    radioButtonUseOwnSecret = radio(p, "radioButtonUseOwnSecret", 15, 95);

    labelInitHeader->raise();
    pushButtonInitialize->raise();
    radioButtonUseAutoEnc->raise();
    labelInitStatus->raise();
    pushButtonInitRevert->raise();
    widgetOwnPasshphrase->raise();
    // Raised after the group, whose area covers this button; beneath it the button would not
    // receive the mouse.
    radioButtonUseOwnSecret->raise();
    stackedWidget->addWidget(p);
}

void Ui_WYXModalInteractive::setupPassphrasePage() {
    pageInitializationRequiredExists = new QWidget();
    pageInitializationRequiredExists->setObjectName("pageInitializationRequiredExists");
    QWidget* p = pageInitializationRequiredExists;
    // The explanation's two lines need more than the 31 pixels that were
    // left under the header: the rows below it move down to make room.
    labelInitRequiredHeader = make<QLabel>(p, "labelInitRequiredHeader", 15, 15, 281, 30);
    // The header reaches down to y 45 and the explanation starts at y 38; top alignment keeps the
    // header's text in the upper part of its box.
    labelInitRequiredHeader->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelPassphraseExists = make<QLabel>(p, "labelPassphraseExists", 15, 38, 351, 42);
    labelPassphraseExists->setWordWrap(true);
    labelPassphraseExists->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelPassphrase = make<QLabel>(p, "labelPassphrase", 15, 98, 201, 16);
    lineEditPassphrase = passphraseField(p, "lineEditPassphrase", 15, 116, 391);
    // Capitals or word suggestions from an input method would alter the passphrase unnoticed, as
    // the field hides what is typed.
    lineEditPassphrase->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    // Fits between its neighbours: the explanation ends at y 80, this line runs from 82 to 97, and
    // the field's label starts at 98.
    labelInitRequiredStatus = make<QLabel>(p, "labelInitRequiredStatus", 10, 82, 420, 15);
    labelInitRequiredStatus->setAlignment(Qt::AlignCenter);
    pushButtonInitRequired = button(p, "pushButtonInitRequired", 15, 180);
    stackedWidget->addWidget(p);
}

void Ui_WYXModalInteractive::setupWebPage() {
    pageWebKit = new QWidget();
    pageWebKit->setObjectName("pageWebKit");
    pageWebKit->setStyleSheet(QString());
    // Narrower than the 530 pixel page, so the close button at x 500 stays clear of the web
    // content.
    webView = make<QWebView>(pageWebKit, "webView", 0, 0, 440, 225);
    webView->setUrl(QUrl("about:blank"));
    stackedWidget->addWidget(pageWebKit);
}

// Can be called again after a language change. It also empties both status labels, so a message
// shown there must be set again afterwards.
void Ui_WYXModalInteractive::retranslateUi(QWidget* window) {
    window->setWindowTitle(tr("IDS_CONFIGURE"));
    labelReplaceAreYouSure->setText(tr("IDS_ARE_YOU_SURE_REPLACE"));
    labelReplaceConfirmText->setText(tr("IDS_CONFIRM_REPLACEMENT_TEXT"));
    pushButtonReplaceCancel->setText(tr("IDS_CANCEL"));
    pushButtonReplaceOk->setText(tr("IDS_OK"));
    labelInitHeader->setText(tr("IDS_INITIALIZATION_REQUIRED"));
    pushButtonInitialize->setText(tr("IDS_SAVE"));
    radioButtonUseAutoEnc->setText(tr("IDS_AUTO_GEN_KEY_TXT"));
    labelInitStatus->setText(QString());
    pushButtonInitRevert->setText(tr("IDS_CANCEL"));
    labelInitPassphrase->setText(tr("IDS_SECRET_PASSPHRASE"));
    labelInitRetypePassphrase->setText(tr("IDS_RETYPE_PASSPHRASE"));
    labelUseOwnPassphrase->setText(tr("IDS_USE_OUN_KEY_TXT"));
    radioButtonUseOwnSecret->setText(QString());
    labelInitRequiredHeader->setText(tr("IDS_INIT_REQUIRED"));
    labelPassphraseExists->setText(tr("IDS_PROTECTED_BACKUP_EXIST"));
    labelPassphrase->setText(tr("IDS_PASSPHRASE"));
    labelInitRequiredStatus->setText(QString());
    pushButtonInitRequired->setText(tr("IDS_INIT"));
    pushButtonModalInteractiveClose->setText(QString());
}
