/*
 * Builds the widgets of a setup wizard, places them by pixel and fills in their texts. The small
 * helpers create one kind of widget at a fixed place, and the page functions call them and store
 * the results in the public pointers of the class. setupUi drives the order: the stack first, then
 * the pages, whose order fixes their index, then the mask, the stacking, the tab order, the texts
 * and last the connection of slots by name. retranslateUi needs those pointers set and can run
 * again after a language change, which also puts the initial texts back.
 */
#include "UNIX_GUI/wizard/Ui_WYXWizard.h"

#include <QCoreApplication>
#include <QFont>
#include <QMetaObject>

namespace {

// Looks the key up in the WYXWizard context by its exact text, so the spelling here has to match
// the translation catalogue. Qt returns the key itself when it finds no translation, and the label
// then shows the raw key.
QString tr(const char* key) { return QCoreApplication::translate("WYXWizard", key); }

// Creates a widget as a child of parent, which then owns and deletes it. The position counts from
// the parent's top left corner, not the window's, so moving a container moves its contents too.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    T* widget = new T(parent);
    // The object name is what connectSlotsByName and name selectors in style sheets match.
    // Renaming a member without its string compiles, but the two then no longer agree.
    widget->setObjectName(name);
    widget->setGeometry(x, y, w, h);
    return widget;
}

// A horizontal rule, 2 pixels high. The upper rule of a full-width page runs from x 25 to 620,
// while the lower one spans the whole window at y 440 and sets off the button strip.
QFrame* line(QWidget* parent, const char* name, int x, int y, int w) {
    auto* frame = make<QFrame>(parent, name, x, y, w, 2);
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setLineWidth(0);
    return frame;
}

// A frame the style sheets draw; illustrations keep left-to-right under a
// right-to-left language.
QFrame* picture(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* frame = make<QFrame>(parent, name, x, y, w, h);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frame->setEnabled(true);
    // Children inherit this direction unless they set their own, so labels placed inside a picture
    // stay left-to-right as well.
    frame->setLayoutDirection(Qt::LeftToRight);
    return frame;
}

// The small logos and the re-authentication icon.
QFrame* plainPicture(QWidget* parent, const char* name, int x, int y, int w, int h) {
    // Unlike picture(), this leaves the layout direction to be inherited, so it follows the
    // window's language direction.
    auto* frame = make<QFrame>(parent, name, x, y, w, h);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

// Text is left for retranslateUi to set. Without wrap a text wider than w is cut off, as no layout
// widens the label.
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h, bool wrap = false,
              Qt::Alignment align = Qt::Alignment()) {
    auto* text = make<QLabel>(parent, name, x, y, w, h);
    text->setWordWrap(wrap);
    // An empty alignment means the caller gave none, and the label keeps Qt's default of left and
    // vertically centred.
    if (align) text->setAlignment(align);
    return text;
}

// Page title from y 90 to 118, just above the rule at y 120. The alignment is the leading edge, so
// Qt moves the text to the right under a right-to-left language. Pages with a pane on the right
// pass a smaller w.
QLabel* header(QWidget* parent, const char* name, int w = 551) {
    return label(parent, name, 25, 90, w, 28, false, Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
}

// Message area below the title rule, from y 130 to 210. It wraps and centres its text and starts
// out empty, so it shows nothing until a message is set.
QLabel* status(QWidget* parent, const char* name) {
    auto* text = label(parent, name, 15, 130, 615, 80, true, Qt::AlignCenter);
    text->setMinimumSize(615, 80);
    return text;
}

// Base of the wizard's push buttons. autoDefault is passed on explicitly because Qt otherwise
// turns it on for buttons inside a dialog.
QPushButton* button(QWidget* parent, const char* name, int x, int y, int w, int h, bool autoDefault = false) {
    auto* push = make<QPushButton>(parent, name, x, y, w, h);
    // Keeps the keyboard focus where it is when the button is clicked and leaves the button out of
    // the tab order, so tabbing moves between the input fields.
    push->setFocusPolicy(Qt::NoFocus);
    push->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    push->setAutoDefault(autoDefault);
    return push;
}

// Right-hand button of the bottom strip: x 460 plus 175 ends at 635, 15 pixels from the window
// edge, the same margin backward() keeps on the left.
QPushButton* forward(QWidget* parent, const char* name, bool autoDefault = false) {
    return button(parent, name, 460, 455, 175, 36, autoDefault);
}

// Left-hand counterpart of forward(), in the same row and size. It would cover the small logo at
// (20, 468), so a page has one or the other.
QPushButton* backward(QWidget* parent, const char* name, bool autoDefault = false) {
    return button(parent, name, 15, 455, 175, 36, autoDefault);
}

// One-line input, 22 pixels high like the labels beside it, that takes focus by click and by Tab.
QLineEdit* field(QWidget* parent, const char* name, int x, int y, int w) {
    auto* edit = make<QLineEdit>(parent, name, x, y, w, 22);
    edit->setFocusPolicy(Qt::StrongFocus);
    return edit;
}

// For wrapped texts that should start right under a heading, however few lines the translation
// needs.
const Qt::Alignment kTopLeft = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop;
// For captions above an illustration: a short text sinks to the bottom of its box and stays close
// to the picture. The tray captions end at y 106 and 226, 4 pixels above their pictures at 110 and
// 230.
const Qt::Alignment kBottomLeft = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignBottom;

}  // namespace

// Appends an empty page to stackedMain, which must already exist. The page's index is the number
// of pages added before it, so the order of calls in setupUi decides the numbering.
QWidget* Ui_WYXWizard::addPage(const char* name) {
    auto* added = new QWidget();
    added->setObjectName(name);
    // The page was made without a parent; addWidget gives it to the stack, which owns it from here
    // on.
    stackedMain->addWidget(added);
    return added;
}

// Call once per window, before any of the pointers is used. A second call would build another set
// of widgets in the window and leave the members pointing at the new one.
void Ui_WYXWizard::setupUi(QWidget* window) {
    // A window that already has a name keeps it, so style sheets that select it by that name go on
    // matching.
    if (window->objectName().isEmpty()) window->setObjectName("WYXWizard");
    window->resize(650, 500);
    // Equal minimum and maximum sizes stop the user from resizing the window, which the fixed
    // positions of the contents depend on.
    window->setMinimumSize(650, 500);
    window->setMaximumSize(650, 500);

    pushButtonWizardClose = button(window, "pushButtonWizardClose", 634, 5, 10, 10);
    stackedMain = make<QStackedWidget>(window, "stackedMain", 0, 0, 650, 500);
    stackedMain->setLineWidth(0);
    // Takes index 0 so that the real pages count from 1: server is 1, sign-in 2, and so on up to
    // re-authentication at 7.
    page = addPage("page");
    setupChooseServerPage();
    setupSigninPage();
    setupWelcomePage();
    setupBackupSetupPage();
    setupReplacementPage();
    setupRestorePage();
    setupReAuthenticationPage();
    widgetMask = make<QWidget>(window, "widgetMask", 0, 0, 650, 500);
    widgetMask->setStyleSheet("background-color:black;\nopacity:0.4;\n");

    // Each raise puts its widget on top, so the final order from the bottom is mask, stack, close
    // button. The mask was created last and would otherwise cover the other two, while the close
    // button was created first and would lie under the stack. To cover the pages, the mask has to
    // be raised again.
    widgetMask->raise();
    stackedMain->raise();
    pushButtonWizardClose->raise();
    // setupSigninPage creates the password field before the user name, and Qt tabs in order of
    // creation, so the order is set here. Both fields must already be in the same window.
    QWidget::setTabOrder(lineEditSigninUsername, lineEditSigninPassword);
    // Runs after the last page is built because it dereferences widgets from the whole form.
    retranslateUi(window);
    // Leaves the empty page showing, so no real page appears until another index is set.
    stackedMain->setCurrentIndex(0);
    // None of these starts as the button that Enter presses in a dialog. Code that wants Enter to
    // continue has to make the button of the current page the default itself.
    for (QPushButton* push : {pushButtonChooseServer, pushButtonChooseServerAdvanced, pushButtonSignin,
                              pushButtonSigninBack, pushButtonActivatingContinue, pushButtonNotNow,
                              pushButtonSkipRestore, pushButtonContinueToRestore,
                              pushButtonReAuthenticationRequiredRetry})
        push->setDefault(false);
    // Connects slots of the window named on_<object name>_<signal> to the children found by name.
    // It has to follow the creation of the widgets, and coming last it also keeps the changes made
    // during set-up from reaching those slots.
    QMetaObject::connectSlotsByName(window);
}

// Index 1. The address field ends at x 461 and the advanced button starts at 470 on the same row.
void Ui_WYXWizard::setupChooseServerPage() {
    QWidget* p = pageChooseServer = addPage("pageChooseServer");
    lineChooseServerTop = line(p, "lineChooseServerTop", 25, 120, 595);
    lineChooseServerBottom = line(p, "lineChooseServerBottom", 0, 440, 651);
    labelChooseServerStatus = status(p, "labelChooseServerStatus");
    labelChooseServerHeader = header(p, "labelChooseServerHeader");
    labelChooseServer = label(p, "labelChooseServer", 90, 228, 460, 22);
    lineEditChooseServer = field(p, "lineEditChooseServer", 90, 256, 371);
    // QLineEdit treats justify as left, so the visible effect is left-aligned, vertically centred
    // text.
    lineEditChooseServer->setAlignment(Qt::AlignJustify | Qt::AlignVCenter);
    pushButtonChooseServer = forward(p, "pushButtonChooseServer", true);
    pushButtonChooseServerAdvanced = button(p, "pushButtonChooseServerAdvanced", 470, 256, 161, 21);
    // Replaces the fixed policy set by button(). Size policies are read by layouts, so the button
    // keeps its 161 pixels here.
    pushButtonChooseServerAdvanced->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pushButtonChooseServerAdvanced->setCursor(Qt::PointingHandCursor);
    // Flat and with a hand cursor, the button looks like a link beside the field.
    pushButtonChooseServerAdvanced->setFlat(true);
    framePoweredBy = plainPicture(p, "framePoweredBy", 20, 468, 73, 16);
}

// Index 2. The labels end at x 293 and the fields start at 300. The password row, at y 268, is
// created before the user name row at y 228, which is why setupUi sets the tab order.
void Ui_WYXWizard::setupSigninPage() {
    QWidget* p = pageSignin = addPage("pageSignin");
    lineSigninTop = line(p, "lineSigninTop", 25, 120, 595);
    lineSiginBottom = line(p, "lineSiginBottom", 0, 440, 651);
    labelSigninStatus = status(p, "labelSigninStatus");
    labelSigninHeader = header(p, "labelSigninHeader");
    labelSigninPassword = label(p, "labelSigninPassword", 178, 268, 115, 22);
    lineEditSigninPassword = field(p, "lineEditSigninPassword", 300, 268, 160);
    // Shows mask characters instead of what is typed; text() still returns the real password.
    lineEditSigninPassword->setEchoMode(QLineEdit::Password);
    labelSigninUsername = label(p, "labelSigninUsername", 178, 228, 115, 22);
    lineEditSigninUsername = field(p, "lineEditSigninUsername", 300, 228, 160);
    pushButtonSignin = forward(p, "pushButtonSignin", true);
    pushButtonSigninBack = backward(p, "pushButtonSigninBack", true);
}

// Index 3. The left column holds two blocks of 130 pixels, Cumulo from y 130 and backup from y
// 260. The title rule ends at x 417 to leave room for the instruction pane at 443.
void Ui_WYXWizard::setupWelcomePage() {
    QWidget* p = pageWelcome = addPage("pageWelcome");
    lineWelcomTop = line(p, "lineWelcomTop", 25, 120, 392);
    lineWelcomBottom = line(p, "lineWelcomBottom", 0, 440, 651);
    labelWelcomHeader = header(p, "labelWelcomHeader", 311);
    pushButtonWelcomNext = forward(p, "pushButtonWelcomNext");
    labelWelcomeBottomText = label(p, "labelWelcomeBottomText", 25, 453, 411, 41, true);

    // Widgets made with pane as parent count from its corner, and those inside the tray pictures
    // from the picture's. The icon at (84, 20) thus lies at x 443 + 24 + 84 = 551 and y 90 + 110 +
    // 20 = 220 on the page.
    QFrame* pane = frameWelcomInstructions = picture(p, "frameWelcomInstructions", 443, 90, 202, 322);
    frameSystemTrayHeader = picture(pane, "frameSystemTrayHeader", 10, 10, 18, 18);
    labelSystemTrayHeader = label(pane, "labelSystemTrayHeader", 34, 10, 160, 36, true, kTopLeft);
    frameSystemTrayShow = picture(pane, "frameSystemTrayShow", 24, 110, 154, 41);
    frameSystemTrayShowVolume = picture(frameSystemTrayShow, "frameSystemTrayShowVolume", 60, 20, 16, 16);
    frameSystemTrayIcon = picture(frameSystemTrayShow, "frameSystemTrayIcon", 84, 20, 16, 16);
    labelSystemTrayShowClock = label(frameSystemTrayShow, "labelSystemTrayShowClock", 110, 22, 31, 12);
    // Centred over the icon below it: 86 + 6 and 84 + 8 both give x 92. Move the two together.
    frameSystemTrayShowDownPointer = picture(frameSystemTrayShow, "frameSystemTrayShowDownPointer", 86, 4, 12, 12);
    labelSystemTrayShow = label(pane, "labelSystemTrayShow", 10, 50, 182, 56, true, kBottomLeft);
    labelSystemTrayHide = label(pane, "labelSystemTrayHide", 10, 170, 182, 56, true, kBottomLeft);
    frameSystemTrayHide = picture(pane, "frameSystemTrayHide", 24, 230, 154, 41);
    frameSystemTrayHideVolume = picture(frameSystemTrayHide, "frameSystemTrayHideVolume", 60, 20, 16, 16);
    frameSystemTrayHideArrowUp = picture(frameSystemTrayHide, "frameSystemTrayHideArrowUp", 86, 22, 12, 12);
    labelSystemTrayHideClock = label(frameSystemTrayHide, "labelSystemTrayHideClock", 110, 22, 31, 12);
    frameSystemTrayHideDownPointer = picture(frameSystemTrayHide, "frameSystemTrayHideDownPointer", 86, 4, 12, 12);

    QWidget* backup = widgetWelcomeBackup = make<QWidget>(p, "widgetWelcomeBackup", 10, 260, 431, 130);
    frameWelcomeBackup = picture(backup, "frameWelcomeBackup", 15, 10, 36, 36);
    lineWelcomeBackup = line(backup, "lineWelcomeBackup", 66, 36, 345);
    labelWelcomeBackup = label(backup, "labelWelcomeBackup", 66, 44, 345, 80, true, kTopLeft);
    labelWelcomeBackupHeader = label(backup, "labelWelcomeBackupHeader", 66, 10, 345, 24, true);

    QWidget* cumulo = widgetWelcomeCumulo = make<QWidget>(p, "widgetWelcomeCumulo", 10, 130, 431, 130);
    frameWelcomeCumulo = picture(cumulo, "frameWelcomeCumulo", 15, 10, 36, 36);
    lineWelcomeCumulo = line(cumulo, "lineWelcomeCumulo", 66, 36, 345);
    labelWelcomeCumulo = label(cumulo, "labelWelcomeCumulo", 66, 44, 345, 36, true, kTopLeft);
    labelWelcomeCumuloHeader = label(cumulo, "labelWelcomeCumuloHeader", 66, 10, 345, 24, true);
    frameWelcomeDragToHere = picture(cumulo, "frameWelcomeDragToHere", 66, 84, 41, 41);
    labelWelcomeDragText = label(cumulo, "labelWelcomeDragText", 133, 84, 278, 41, true);
    frameWelcomeDragArrow = picture(cumulo, "frameWelcomeDragArrow", 113, 98, 12, 12);
}

// Index 4. Three blocks start 105 pixels apart, at y 40, 145 and 250 of the content frame, and
// share one pattern: icon on the left, heading, rule, text, button.
void Ui_WYXWizard::setupBackupSetupPage() {
    QWidget* p = pageBackupSetup = addPage("pageBackupSetup");
    // Covers the page from y 90 to the bottom, so y 40 inside it is y 130 on the page. The title,
    // the rules and the forward button lie over the same area as siblings and must be created
    // later, or this frame would be above them and take their clicks.
    QFrame* content = frameBackupSetupContent = make<QFrame>(p, "frameBackupSetupContent", 0, 90, 650, 410);
    content->setFrameShape(QFrame::NoFrame);
    content->setFrameShadow(QFrame::Raised);

    QFrame* pane = frameRightClick = picture(content, "frameRightClick", 443, 0, 202, 322);
    frameRightClickInfo = picture(pane, "frameRightClickInfo", 10, 10, 18, 18);
    labelRightClickHeader = label(pane, "labelRightClickHeader", 34, 10, 160, 36, true);
    QFrame* tree = frameRightClickTree = picture(pane, "frameRightClickTree", 16, 56, 169, 151);
    frameRightClickCloudIcon = picture(tree, "frameRightClickCloudIcon", 8, 60, 16, 16);
    labelRightClickBrand = label(tree, "labelRightClickBrand", 28, 60, 80, 16);
    labelRightClickRemoveBackup = label(tree, "labelRightClickRemoveBackup", 60, 100, 105, 16);
    labelRightClickAddBackup = label(tree, "labelRightClickAddBackup", 60, 80, 105, 16);
    labelRightClickText = label(pane, "labelRightClickText", 10, 215, 182, 90, true, kTopLeft);

    QWidget* files = widgetSelectFiles = make<QWidget>(content, "widgetSelectFiles", 10, 40, 431, 95);
    frameSelectFiles = picture(files, "frameSelectFiles", 15, 10, 36, 36);
    lineSelectFiles = line(files, "lineSelectFiles", 66, 36, 345);
    labelSelectFilesText = label(files, "labelSelectFilesText", 86, 42, 325, 20, true);
    labelSelectFilesHeader = label(files, "labelSelectFilesHeader", 66, 10, 345, 24);
    pushButtonSelectFolders = button(files, "pushButtonSelectFolders", 66, 66, 151, 24);
    // Shares its 16 by 16 place with frameSelectFilesStatus, which is created later and lies on
    // top. To show one alone, hide the other. The text beside them starts at x 86 to keep this
    // place free.
    labelSelectFilesLoading = label(files, "labelSelectFilesLoading", 66, 44, 16, 16);
    frameSelectFilesStatus = picture(files, "frameSelectFilesStatus", 66, 44, 16, 16);

    QWidget* schedule = widgetSchedule = make<QWidget>(content, "widgetSchedule", 10, 145, 431, 95);
    frameSchedule = picture(schedule, "frameSchedule", 15, 10, 36, 36);
    lineSchedule = line(schedule, "lineSchedule", 66, 36, 345);
    labelScheduleText = label(schedule, "labelScheduleText", 66, 42, 345, 20, true);
    labelScheduleHeader = label(schedule, "labelScheduleHeader", 66, 10, 345, 24);
    pushButtonSchedule = button(schedule, "pushButtonSchedule", 66, 66, 60, 24);

    QWidget* encryption = widgetEncryption = make<QWidget>(content, "widgetEncryption", 10, 250, 431, 101);
    frameEncryption = picture(encryption, "frameEncryption", 15, 10, 36, 36);
    lineEncryption = line(encryption, "lineEncryption", 66, 36, 345);
    labelEncryptionText = label(encryption, "labelEncryptionText", 66, 42, 345, 26, true);
    labelEncryptionHeader = label(encryption, "labelEncryptionHeader", 66, 10, 345, 24);
    pushButtonEncryption = button(encryption, "pushButtonEncryption", 66, 72, 60, 24);

    // Built with label() because it starts at x 30 and is 321 wide, whereas header() has a fixed x
    // of 25.
    labelBackupSetupHeader =
        label(p, "labelBackupSetupHeader", 30, 90, 321, 28, false, Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    lineBackupSetupTop = line(p, "lineBackupSetupTop", 25, 120, 392);
    pushButtonSetupBackup = forward(p, "pushButtonSetupBackup");
    lineBackupSetupBottom = line(p, "lineBackupSetupBottom", 0, 440, 651);
}

// Index 5. Both pictures end at y 344, although they differ in height, so that the radio buttons
// line up below them at 355.
void Ui_WYXWizard::setupReplacementPage() {
    QWidget* p = pageReplacementActivating = addPage("pageReplacementActivating");
    labelActivatingHeader = header(p, "labelActivatingHeader");
    lineActivatingTop = line(p, "lineActivatingTop", 25, 120, 595);
    lineActivatingBottom = line(p, "lineActivatingBottom", 0, 440, 651);
    labelAlreadyConnected = label(p, "labelAlreadyConnected", 25, 135, 600, 13);
    frameNewComputer = picture(p, "frameNewComputer", 80, 194, 200, 150);
    frameReplaceComputer = picture(p, "frameReplaceComputer", 350, 183, 230, 161);
    // The two radio buttons share a parent, so Qt lets one be checked at a time. Neither is
    // checked at first, which leaves the choice open.
    radioNewComputer = make<QRadioButton>(p, "radioNewComputer", 80, 355, 200, 20);
    radioReplaceComputer = make<QRadioButton>(p, "radioReplaceComputer", 350, 355, 230, 20);
    cmbReplaceWithComputer = make<QComboBox>(p, "cmbReplaceWithComputer", 370, 385, 211, 21);
    // The list and the continue button start disabled, and nothing in this class enables them; the
    // code that handles the choice has to.
    cmbReplaceWithComputer->setEnabled(false);
    pushButtonActivatingContinue = forward(p, "pushButtonActivatingContinue", true);
    pushButtonActivatingContinue->setEnabled(false);
    pushButtonNotNow = backward(p, "pushButtonNotNow", true);
}

// Index 6. The three labels are children of the computer picture and stack inside it: y 40 to 60,
// the size from 62 to 123, then 125 to 145.
void Ui_WYXWizard::setupRestorePage() {
    QWidget* p = pageBeforeRestore = addPage("pageBeforeRestore");
    labelHeaderRestore = header(p, "labelHeaderRestore");
    lineBeforeRestoreTop = line(p, "lineBeforeRestoreTop", 25, 120, 595);
    lineBeforeRestoreBottom = line(p, "lineBeforeRestoreBottom", 0, 440, 651);
    pushButtonSkipRestore = backward(p, "pushButtonSkipRestore", true);
    pushButtonContinueToRestore = forward(p, "pushButtonContinueToRestore", true);
    // Stays disabled until other code enables it; the size label meanwhile starts with the
    // calculating text.
    pushButtonContinueToRestore->setEnabled(false);
    QFrame* computer = frameBigComputer = picture(p, "frameBigComputer", 170, 162, 321, 233);
    labelThisComputerHas = label(computer, "labelThisComputerHas", 0, 40, 321, 20, false, Qt::AlignCenter);
    labelOfBackedupFiles = label(computer, "labelOfBackedupFiles", 0, 125, 321, 20, false, Qt::AlignCenter);
    labelRestoreSize = label(computer, "labelRestoreSize", 0, 62, 321, 61, false, Qt::AlignCenter);
}

// Index 7. It has two message labels: the shared status area at the top, which starts empty, and
// an error line at y 250 with an icon at its left, which starts with a translated text.
void Ui_WYXWizard::setupReAuthenticationPage() {
    QWidget* p = pageReAuthenticationRequired = addPage("pageReAuthenticationRequired");
    lineReAuthenticationRequiredTop = line(p, "lineReAuthenticationRequiredTop", 25, 120, 595);
    lineReAuthenticationRequiredBottom = line(p, "lineReAuthenticationRequiredBottom", 0, 440, 651);
    labelReAuthenticationRequiredStatus = status(p, "labelReAuthenticationRequiredStatus");
    labelReAuthenticationRequiredHeader = header(p, "labelReAuthenticationRequiredHeader");
    pushButtonReAuthenticationRequiredRetry = forward(p, "pushButtonReAuthenticationRequiredRetry", true);
    framePoweredBy1 = plainPicture(p, "framePoweredBy1", 20, 468, 73, 16);
    labelReAuthenticationRequiredErrorStatus = label(p, "labelReAuthenticationRequiredErrorStatus", 80, 250, 500, 22);
    QFont small;
    // Sets the point size alone; the family and other attributes still come from the parent or the
    // application.
    small.setPointSize(10);
    labelReAuthenticationRequiredErrorStatus->setFont(small);
    frameReAuthIcon = plainPicture(p, "frameReAuthIcon", 30, 245, 31, 31);
}

// Puts the initial text on the widgets, so a repeated call overwrites what was set at run time:
// status messages are cleared and the restore size goes back to the calculating text. The caller
// has to set such texts again. Typed input, list entries, checked buttons and enabled states are
// left alone.
void Ui_WYXWizard::retranslateUi(QWidget* window) {
    window->setWindowTitle(QString());
    pushButtonWizardClose->setText(QString());

    labelChooseServerStatus->setText(QString());
    labelChooseServerHeader->setText(tr("IDS_WELCOME"));
    labelChooseServer->setText(tr("IDS_SERVER"));
    lineEditChooseServer->setPlaceholderText(tr("IDS_SERVER_EDIT_LINE"));
    pushButtonChooseServer->setText(tr("IDS_CONTINUE"));
    pushButtonChooseServerAdvanced->setText(tr("IDS_ADVANCED"));

    labelSigninStatus->setText(QString());
    labelSigninHeader->setText(tr("IDS_SIGNIN_TITLE"));
    labelSigninPassword->setText(tr("IDS_PASSWORD"));
    labelSigninUsername->setText(tr("IDS_USERNAME"));
    pushButtonSignin->setText(tr("IDS_SIGN_IN "));
    pushButtonSigninBack->setText(tr("IDS_BACK"));

    labelWelcomHeader->setText(tr("IDS_YOUR_SUBSCRIPTION_INCLUDE"));
    pushButtonWelcomNext->setText(tr("IDS_CONTINUE"));
    labelWelcomeBottomText->setText(tr("IDS_WE_WILL_GUIDE_YOU"));
    labelSystemTrayHeader->setText(tr("IDS_IN_YOUR_SYSTEM_TRAY"));
    // The sample clock time is its own key, so it appears as written unless a translation gives
    // another format.
    labelSystemTrayShowClock->setText(tr("12:10"));
    labelSystemTrayShow->setText(tr("IDS_LOOK_FOR_CLOUD_ICON"));
    labelSystemTrayHide->setText(tr("IDS_ICON_HIDDEN"));
    labelSystemTrayHideClock->setText(tr("12:10"));
    labelWelcomeBackup->setText(tr("IDS_CLOUD_BACKUP_USAGE_INFO"));
    labelWelcomeBackupHeader->setText(tr("IDS_CLOUD_BACKUP"));
    labelWelcomeCumulo->setText(tr("IDS_CUMULO_USAGE_INFO"));
    labelWelcomeCumuloHeader->setText(tr("IDS_CUMULO"));
    labelWelcomeDragText->setText(tr("IDS_DRAG_FILES_INTO"));

    labelRightClickHeader->setText(tr("IDS_IN_YUOR_FILE_EXPLORER"));
    labelRightClickBrand->setText(tr("IDS_PRODUCT"));
    labelRightClickRemoveBackup->setText(tr("IDS_REMOVE_FROM_BACKUP"));
    labelRightClickAddBackup->setText(tr("IDS_ADD_TO_BACKUP"));
    labelRightClickText->setText(tr("IDS_YOU_CAN_ADD_OR_REMOVE"));
    labelSelectFilesText->setText(tr("IDS_NO_FOLDERS_FOR_BACKUP"));
    labelSelectFilesHeader->setText(tr("IDS_FILES_TO_BACKUP"));
    pushButtonSelectFolders->setText(tr("IDS_ADD_FILES_AND_FOLDERS"));
    // setText replaces whatever a QLabel shows, so an animation or pixmap set on this label is
    // dropped by a repeated call.
    labelSelectFilesLoading->setText(QString());
    labelScheduleText->setText(tr("IDS_SCHEDULED_INFO"));
    labelScheduleHeader->setText(tr("IDS_SCHEDULE"));
    pushButtonSchedule->setText(tr("IDS_CHANGE"));
    labelEncryptionText->setText(tr("IDS_ALLOW_GENERATE_PASSPHRASE"));
    labelEncryptionHeader->setText(tr("IDS_ECNRYPTION"));
    pushButtonEncryption->setText(tr("IDS_CHANGE"));
    labelBackupSetupHeader->setText(tr("IDS_SETUP_YOUR_BACKUP"));
    pushButtonSetupBackup->setText(tr("IDS_ALL_DONE"));

    labelActivatingHeader->setText(tr("IDS_ACTIVATING_HEADER"));
    labelAlreadyConnected->setText(tr("IDS_ALREADY_CONNECTED"));
    radioNewComputer->setText(tr("IDS_SET_NEW_COMPUTER"));
    radioReplaceComputer->setText(tr("IDS_REPLACE_EXISTING_COMPUTER"));
    pushButtonActivatingContinue->setText(tr("IDS_CONTINUE"));
    pushButtonNotNow->setText(tr("IDS_NOT_NOW"));

    labelHeaderRestore->setText(tr("IDS_RESTORE_HEADER"));
    pushButtonSkipRestore->setText(tr("IDS_SKIP_RESTORE"));
    pushButtonContinueToRestore->setText(tr("IDS_RESTORE_MY_FILES"));
    labelThisComputerHas->setText(tr("IDS_THIS_COMPUTER_HAS"));
    labelOfBackedupFiles->setText(tr("IDS_OF_BACKED_UP_FILES"));
    labelRestoreSize->setText(tr("IDS_CALCULATING"));

    labelReAuthenticationRequiredStatus->setText(QString());
    labelReAuthenticationRequiredHeader->setText(tr("IDS_RE_AUTHRNTICATION_REQUIRED"));
    pushButtonReAuthenticationRequiredRetry->setText(tr("IDS_RETRY"));
    labelReAuthenticationRequiredErrorStatus->setText(tr("IDS_ERROR_STATUS"));
}
