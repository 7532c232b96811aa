/*
 * Builds the status window by hand: small helpers create named and placed widgets, and setupUi()
 * uses them to fill a fixed dialog with a status bar, a close button and a stack of nine pages.
 * The order of the addWidget() calls fixes the page indices. Texts are left to retranslateUi(),
 * which setupUi() calls once the widgets exist. Connecting slots by name comes last, since it
 * searches the finished tree under the dialog.
 */
#include "UNIX_GUI/windows/Ui_WYXDialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QIcon>

namespace {

// Creates a widget, names it and places it in its parent's coordinates. The parent owns the
// result. The name is more than a label: style sheets and connectSlotsByName() can find the widget
// through it, so renaming one may silently undo a style or a connection.
template <class W>
W* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    W* widget = new W(parent);
    widget->setObjectName(name);
    widget->setGeometry(x, y, w, h);
    return widget;
}

// A page starts without a parent or a place. QStackedWidget::addWidget() later takes ownership and
// sizes it to the stack; until then nothing would delete it.
QWidget* makePage(const char* name) {
    auto* widget = new QWidget;
    widget->setObjectName(name);
    return widget;
}

// A 62 x 62 area for a picture. With NoFrame as its shape, the shadow and line width draw nothing.
QFrame* pictureFrame(QWidget* parent, const char* name, int x, int y) {
    QFrame* frame = make<QFrame>(parent, name, x, y, 62, 62);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return frame;
}

// A 16 x 16 area for the icon beside a line of text. The form sets no picture, so it stays blank
// until one is supplied.
QFrame* statusIcon(QWidget* parent, const char* name, int x, int y) {
    QFrame* frame = make<QFrame>(parent, name, x, y, 16, 16);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Raised);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return frame;
}

// A frame reduced to a horizontal line, where w is its length. The line comes from the frame shape
// and not from a filled background.
QFrame* separator(QWidget* parent, const char* name, int x, int y, int w, int h) {
    QFrame* line = make<QFrame>(parent, name, x, y, w, h);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setLineWidth(1);
    line->setMidLineWidth(0);
    line->setAutoFillBackground(false);
    line->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return line;
}

// NoFocus keeps the buttons out of the tab order and stops a click from moving the keyboard focus
// to them.
QPushButton* button(QWidget* parent, const char* name, int x, int y, int w, int h) {
    QPushButton* b = make<QPushButton>(parent, name, x, y, w, h);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// The fixed policy matters only to a layout; with absolute places the geometry decides. Text
// longer than w is cut off unless the caller turns on word wrap, and then h is the limit.
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h) {
    QLabel* l = make<QLabel>(parent, name, x, y, w, h);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
}

// Looks a key up in the form's translation context. A key without a translation comes back
// unchanged, so the window would then show the IDS_ name itself.
QString tr(const char* key) { return QCoreApplication::translate("WYXDialog", key); }

}  // namespace

// Places are relative to the parent. The stack starts at y 52, so a label at y 55 on a page
// appears at y 107 in the window.
void Ui_WYXDialog::setupUi(QDialog* dialog) {
    if (dialog->objectName().isEmpty()) dialog->setObjectName("WYXDialog");
    dialog->resize(600, 280);
    dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The equal minimum and maximum keep the user from resizing a window whose widgets would not
    // move along.
    dialog->setMinimumSize(600, 280);
    dialog->setMaximumSize(600, 280);
    dialog->setFocusPolicy(Qt::NoFocus);
    QIcon icon;
    icon.addFile("images/idle2.png", QSize(), QIcon::Normal, QIcon::Off);
    dialog->setWindowIcon(icon);
    dialog->setStyleSheet(QString());

    // Takes the bottom 30 pixels, y 250 to 279. The stack's area covers them too, which is why the
    // stacking order is set near the end of this method.
    widgetStatusBar = make<QWidget>(dialog, "widgetStatusBar", 0, 250, 600, 30);
    widgetStatusBar->setAutoFillBackground(false);
    labelStatusBarLeft = label(widgetStatusBar, "labelStatusBarLeft", 25, 8, 500, 14);
    labelStatusBarLeft->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    // AlignAbsolute keeps the text next to its icon on the left even in a right-to-left layout,
    // where AlignLeft alone would be mirrored.
    labelStatusBarLeft->setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter);
    frameStatusBarLeft = statusIcon(widgetStatusBar, "frameStatusBarLeft", 6, 7);
    pushButtonSettings = button(widgetStatusBar, "pushButtonSettings", 555, 7, 16, 16);
    pushButtonMenu = button(widgetStatusBar, "pushButtonMenu", 577, 7, 16, 16);
    // A child of the dialog and not of the bar: it sits in the top right corner, above the area of
    // the stack.
    pushButtonClose = button(dialog, "pushButtonClose", 580, 10, 10, 10);
    // Reaches from y 52 to the lower edge of the window: 52 + 228 = 280.
    stackedMain = make<QStackedWidget>(dialog, "stackedMain", 0, 52, 600, 228);
    stackedMain->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);

    // Index 0, the page the window starts on, with the initializing and connecting texts.
    page = makePage("page");
    labelDisabledStatus_2 = label(page, "labelDisabledStatus_2", 120, 55, 341, 20);
    lineDisabledSeparator_2 = separator(page, "lineDisabledSeparator_2", 119, 75, 420, 1);
    labelDisabledHeader_2 = label(page, "labelDisabledHeader_2", 120, 25, 281, 30);
    frameDisabledPic_2 = pictureFrame(page, "frameDisabledPic_2", 34, 56);
    // Gives the page its owner and its index. Moving or inserting a block like this one shifts the
    // index of the pages after it.
    stackedMain->addWidget(page);

    // Index 1.
    pageNotConfigured = makePage("pageNotConfigured");
    labelNotConfiguredStatus = label(pageNotConfigured, "labelNotConfiguredStatus", 120, 55, 381, 20);
    frameNotConfiguredPic = pictureFrame(pageNotConfigured, "frameNotConfiguredPic", 34, 56);
    lineDisabledSeparator = separator(pageNotConfigured, "lineDisabledSeparator", 119, 75, 420, 1);
    labelNotConfiguredHeader = label(pageNotConfigured, "labelNotConfiguredHeader", 120, 25, 371, 30);
    stackedMain->addWidget(pageNotConfigured);

    // Index 2, laid out like the two pages before it: the header ends at y 55, where the status
    // text starts, and that ends at 75, where the line is drawn.
    pageDisabled = makePage("pageDisabled");
    labelDisabledStatus = label(pageDisabled, "labelDisabledStatus", 120, 55, 341, 20);
    frameDisabledPic = pictureFrame(pageDisabled, "frameDisabledPic", 34, 56);
    lineDisabledSeparator1 = separator(pageDisabled, "lineDisabledSeparator1", 119, 75, 420, 1);
    labelDisabledHeader = label(pageDisabled, "labelDisabledHeader", 120, 25, 281, 30);
    stackedMain->addWidget(pageDisabled);

    // Index 3. Two panels of 98 pixels with a line of 2 between them make 198, and 52 + 198 = 250
    // is exactly where the status bar begins. A taller panel would run under the bar.
    pageBackup = makePage("pageBackup");
    linePageBackupSeparator = separator(pageBackup, "linePageBackupSeparator", 33, 98, 534, 2);
    widgetFileLevelBackup = make<QWidget>(pageBackup, "widgetFileLevelBackup", 0, 0, 600, 98);
    widgetFileLevelBackup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frameFLBPic = pictureFrame(widgetFileLevelBackup, "frameFLBPic", 32, 26);
    labelFLBHeader = label(widgetFileLevelBackup, "labelFLBHeader", 123, 16, 280, 19);
    // The columns leave little room: the status texts end at x 341, before this button at 350, and
    // the restore button ends at 539, before the unsuspend button at 543. A wider text or button
    // would overlap its neighbour.
    pushButtonFLBBackupNow = button(widgetFileLevelBackup, "pushButtonFLBBackupNow", 350, 39, 100, 26);
    pushButtonFLBRestore = button(widgetFileLevelBackup, "pushButtonFLBRestore", 455, 39, 84, 26);
    frameFLBStatusUpPic = statusIcon(widgetFileLevelBackup, "frameFLBStatusUpPic", 121, 40);
    labelFLBStatusUp = label(widgetFileLevelBackup, "labelFLBStatusUp", 141, 38, 200, 15);
    frameFLBStatusDownPic = statusIcon(widgetFileLevelBackup, "frameFLBStatusDownPic", 121, 58);
    // Twice the height of the line above, for text that wraps; 59 + 30 = 89 still fits into the
    // panel.
    labelFLBStatusDown = label(widgetFileLevelBackup, "labelFLBStatusDown", 141, 59, 200, 30);
    labelFLBStatusDown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelFLBStatusDown->setWordWrap(true);
    pushButtonFLBUnsuspend = button(widgetFileLevelBackup, "pushButtonFLBUnsuspend", 543, 39, 26, 26);

    // Starts 100 pixels down, just past the separator. It resembles the file-level panel, but its
    // rows differ: the status texts start at y 44 and 65 instead of 38 and 59.
    widgetDiskLevelBackup = make<QWidget>(pageBackup, "widgetDiskLevelBackup", 0, 100, 600, 98);
    widgetDiskLevelBackup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frameDLBPic = pictureFrame(widgetDiskLevelBackup, "frameDLBPic", 32, 19);
    labelDLBHeader = label(widgetDiskLevelBackup, "labelDLBHeader", 123, 21, 280, 19);
    pushButtonDLBBackupNow = button(widgetDiskLevelBackup, "pushButtonDLBBackupNow", 350, 39, 100, 26);
    pushButtonDLBRestore = button(widgetDiskLevelBackup, "pushButtonDLBRestore", 455, 39, 84, 26);
    frameDLBStatusUpPic = statusIcon(widgetDiskLevelBackup, "frameDLBStatusUpPic", 121, 44);
    labelDLBStatusUp = label(widgetDiskLevelBackup, "labelDLBStatusUp", 141, 44, 200, 15);
    // A default-constructed font sets no attribute, so the label keeps the font it inherits.
    labelDLBStatusUp->setFont(QFont());
    frameDLBStatusDownPic = statusIcon(widgetDiskLevelBackup, "frameDLBStatusDownPic", 121, 65);
    labelDLBStatusDown = make<QLabel>(widgetDiskLevelBackup, "labelDLBStatusDown", 141, 65, 200, 15);
    labelDLBStatusDown->setFont(QFont());
    labelDLBStatusDown->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelDLBStatusDown->setWordWrap(true);
    pushButtonDLBUnsuspend = button(widgetDiskLevelBackup, "pushButtonDLBUnsuspend", 543, 39, 26, 26);

    // Has the same rectangle as widgetFileLevelBackup. Being created later it lies in front, so
    // the window has to hide one of the two or their contents mix.
    widgetCumulo = make<QWidget>(pageBackup, "widgetCumulo", 0, 0, 600, 98);
    widgetCumulo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    frameCumuloPic = pictureFrame(widgetCumulo, "frameCumuloPic", 32, 22);
    labelCumuloHeader = label(widgetCumulo, "labelCumuloHeader", 123, 12, 280, 19);
    pushButtonCumuloViewOnline = button(widgetCumulo, "pushButtonCumuloViewOnline", 455, 30, 84, 26);
    frameCumuloUpPic = statusIcon(widgetCumulo, "frameCumuloUpPic", 121, 35);
    // Four lines for a state in words; the transfer lines below show only
    // while syncing, whose state takes one.
    labelCumuloStatusUp = label(widgetCumulo, "labelCumuloStatusUp", 141, 35, 200, 60);
    labelCumuloStatusUp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelCumuloStatusUp->setWordWrap(true);
    // The transfer labels are created after the status label and so lie in front of it where they
    // overlap.
    labelCumuloUploading = make<QLabel>(widgetCumulo, "labelCumuloUploading", 141, 55, 180, 15);
    labelCumuloUploading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    labelCumuloUploading->setWordWrap(true);
    pushButtonCloudShow = button(widgetCumulo, "pushButtonCloudShow", 350, 30, 100, 26);
    pushButtonCloudUnsuspend = button(widgetCumulo, "pushButtonCloudUnsuspend", 543, 30, 26, 26);
    labelCumuloDownloading = make<QLabel>(widgetCumulo, "labelCumuloDownloading", 141, 75, 180, 15);
    labelCumuloDownloading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    labelCumuloDownloading->setWordWrap(true);
    frameCumuloUploadingPic = statusIcon(widgetCumulo, "frameCumuloUploadingPic", 121, 55);
    frameCumuloDownloadingPic = statusIcon(widgetCumulo, "frameCumuloDownloadingPic", 121, 75);
    // Has the same place as pushButtonCloudShow and lies in front of it; with both visible, this
    // one gets the clicks.
    pushButtonMountDriveShow = button(widgetCumulo, "pushButtonMountDriveShow", 350, 30, 100, 26);
    stackedMain->addWidget(pageBackup);

    // Index 4. The rows below the line follow closely: elapsed time at y 80 to 95, the bar at 100
    // to 122, the copied files and speed from 123 and the cancel button from 150.
    pageBackupProgress = makePage("pageBackupProgress");
    frameBackupProgressPic = pictureFrame(pageBackupProgress, "frameBackupProgressPic", 34, 56);
    pushButtonBackupProgressCancel =
        button(pageBackupProgress, "pushButtonBackupProgressCancel", 273, 150, 100, 26);
    labelBackupProgressHeader = label(pageBackupProgress, "labelBackupProgressHeader", 120, 25, 381, 30);
    lineBackupProgressSeparator = separator(pageBackupProgress, "lineBackupProgressSeparator", 119, 72, 420, 1);
    progressBarBackupProgress = make<QProgressBar>(pageBackupProgress, "progressBarBackupProgress", 120, 100, 418, 23);
    // The default range is 0 to 100, so the bar reads 24% until another value is set.
    progressBarBackupProgress->setValue(24);
    progressBarBackupProgress->setAlignment(Qt::AlignCenter);
    progressBarBackupProgress->setTextVisible(true);
    labelBackupProgressElapsedTime = label(pageBackupProgress, "labelBackupProgressElapsedTime", 120, 80, 261, 16);
    labelBackupProgressStatus = label(pageBackupProgress, "labelBackupProgressStatus", 120, 52, 341, 20);
    labelBackupProgressFilesCopied = label(pageBackupProgress, "labelBackupProgressFilesCopied", 120, 123, 261, 25);
    labelBackupProgressFilesCopied->setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignTop);
    labelBackupProgressFilesCopied->setWordWrap(true);
    // Ends at x 538 like the bar above (120 + 418), so the right-aligned speed lines up with the
    // bar's edge.
    labelBackupProgressSpeed = label(pageBackupProgress, "labelBackupProgressSpeed", 438, 123, 100, 16);
    labelBackupProgressSpeed->setAlignment(Qt::AlignRight | Qt::AlignTop);
    stackedMain->addWidget(pageBackupProgress);

    // Index 5.
    pageSettingupSession = makePage("pageSettingupSession");
    labelConnectingHeader = label(pageSettingupSession, "labelConnectingHeader", 120, 25, 281, 30);
    frameSettingupSessionPic = pictureFrame(pageSettingupSession, "frameSettingupSessionPic", 34, 56);
    labelSettingupSessionStatus = label(pageSettingupSession, "labelSettingupSessionStatus", 120, 55, 341, 20);
    lineSettingupSessionSeparator =
        separator(pageSettingupSession, "lineSettingupSessionSeparator", 119, 75, 420, 1);
    stackedMain->addWidget(pageSettingupSession);

    // Index 6, with its widgets in the same places as on the page before.
    pageNoServicesRegistered = makePage("pageNoServicesRegistered");
    labelNoServicesRegisteredHeader =
        label(pageNoServicesRegistered, "labelNoServicesRegisteredHeader", 120, 25, 281, 30);
    frameNoServicesRegisteredPic = pictureFrame(pageNoServicesRegistered, "frameNoServicesRegisteredPic", 34, 56);
    labelNoServicesRegisteredStatus =
        label(pageNoServicesRegistered, "labelNoServicesRegisteredStatus", 120, 55, 341, 20);
    lineNoServicesRegisteredSeparator =
        separator(pageNoServicesRegistered, "lineNoServicesRegisteredSeparator", 119, 75, 420, 1);
    stackedMain->addWidget(pageNoServicesRegistered);

    // Index 7.
    pageDisconnected = makePage("pageDisconnected");
    frameDisconnectedPic = pictureFrame(pageDisconnected, "frameDisconnectedPic", 34, 56);
    labelDisconnectHeader = label(pageDisconnected, "labelDisconnectHeader", 120, 25, 281, 30);
    pushButtonReconnect = button(pageDisconnected, "pushButtonReconnect", 273, 150, 100, 26);
    labelNextConnectionRetryTime = label(pageDisconnected, "labelNextConnectionRetryTime", 120, 55, 341, 45);
    // The label ends at y 100 (55 + 45), where the line is drawn. Aligned to the bottom, its text
    // rests just above that line whether it takes one row or two.
    labelNextConnectionRetryTime->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    lineDisconnectedSeparator = separator(pageDisconnected, "lineDisconnectedSeparator", 119, 100, 420, 2);
    stackedMain->addWidget(pageDisconnected);

    // Index 8. Texts on the left start at x 38; the two right-aligned ones end at 566, so both
    // columns stay within the line from 33 to 567.
    pageAbout = makePage("pageAbout");
    labelCopyrights = make<QLabel>(pageAbout, "labelCopyrights", 38, 134, 350, 16);
    // The label opens a clicked link itself, and linkActivated() is then not emitted.
    labelCopyrights->setOpenExternalLinks(true);
    labelAgentVersion = make<QLabel>(pageAbout, "labelAgentVersion", 38, 41, 200, 16);
    labelAgentVersion->setMinimumWidth(140);
    labelOS = make<QLabel>(pageAbout, "labelOS", 38, 97, 266, 16);
    labelOS->setMinimumWidth(140);
    labelInstallationMode = make<QLabel>(pageAbout, "labelInstallationMode", 38, 69, 295, 16);
    labelInstallationMode->setMinimumWidth(140);
    labelLegalInfo = make<QLabel>(pageAbout, "labelLegalInfo", 416, 134, 150, 16);
    // Has the text read as HTML even where automatic detection would take it for plain text and
    // show the markup.
    labelLegalInfo->setTextFormat(Qt::RichText);
    labelLegalInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelLegalInfo->setOpenExternalLinks(true);
    lineAboutSeparator = separator(pageAbout, "lineAboutSeparator", 33, 120, 534, 2);
    labelConnectedTo = make<QLabel>(pageAbout, "labelConnectedTo", 300, 97, 266, 16);
    labelConnectedTo->setMinimumWidth(140);
    labelConnectedTo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stackedMain->addWidget(pageAbout);

    // Each call moves its widget to the front, so the order counts. The stack was created after
    // the status bar and would otherwise hide it and take its clicks. The close button ends up on
    // top.
    stackedMain->raise();
    widgetStatusBar->raise();
    pushButtonClose->raise();
    retranslateUi(dialog);
    stackedMain->setCurrentIndex(0);
    // Connects slots of the dialog named on_objectname_signalname to the widgets in its tree, so
    // the names must be set and the pages added before this.
    QMetaObject::connectSlotsByName(dialog);
}

// Running this again, say after a language change, also puts status lines, times and speeds back
// to their defaults, so live values must be set anew afterwards. Widgets not listed keep what they
// show: the settings, menu and unsuspend buttons, labelConnectedTo and the progress bar.
void Ui_WYXDialog::retranslateUi(QDialog*) {
    labelStatusBarLeft->setText(QString());
    pushButtonClose->setText(QString());
    labelDisabledStatus_2->setText(tr("IDS_CONNECTING_TO_SERVICE"));
    labelDisabledHeader_2->setText(tr("IDS_INITIALIZING"));
    labelNotConfiguredStatus->setText(tr("IDS_YOU_DONT_HAVE_PERM"));
    labelNotConfiguredHeader->setText(tr("IDS_ADMIN_PERM_REQUIRED"));
    labelDisabledStatus->setText(tr("IDS_SERVICE_ISR_RUNNING"));
    labelDisabledHeader->setText(tr("IDS_ERROR"));
    labelFLBHeader->setText(tr("IDS_FILE_LEVEL_BACKUP"));
    pushButtonFLBBackupNow->setText(tr("IDS_BACK_NOW"));
    pushButtonDLBBackupNow->setText(tr("IDS_BACK_NOW"));
    pushButtonFLBRestore->setText(tr("IDS_RESTORE_BTN_TXT"));
    pushButtonDLBRestore->setText(tr("IDS_RESTORE_BTN_TXT"));
    labelFLBStatusUp->setText(tr("IDS_BACKUP_NOT_RUN"));
    labelDLBStatusUp->setText(tr("IDS_BACKUP_NOT_RUN"));
    labelFLBStatusDown->setText(tr("IDS_COMPLETED_SUCCESSFULLY"));
    labelDLBStatusDown->setText(tr("IDS_COMPLETED_SUCCESSFULLY"));
    labelDLBHeader->setText(tr("IDS_DISK_LEVEL_BACKUP"));
    labelBackupProgressHeader->setText(tr("IDS_DISK_LEVEL_BACKUP"));
    labelCumuloHeader->setText(tr("IDS_CUMULO"));
    pushButtonCumuloViewOnline->setText(tr("IDS_VIEW_ONLINE"));
    labelCumuloStatusUp->setText(tr("IDS_NA"));
    labelCumuloUploading->setText(tr("IDS_CALCULATING"));
    labelCumuloDownloading->setText(tr("IDS_CALCULATING"));
    pushButtonCloudShow->setText(tr("IDS_SHOW"));
    pushButtonMountDriveShow->setText(tr("IDS_MOUNTDRIVE_SHOW"));
    pushButtonBackupProgressCancel->setText(tr("IDS_CANCEL"));
    labelBackupProgressElapsedTime->setText(tr("IDS_ELAPSED_TIME"));
    labelBackupProgressStatus->setText(tr("IDS_RETRIEVING_VOLUME_INFO"));
    labelSettingupSessionStatus->setText(tr("IDS_RETRIEVING_VOLUME_INFO"));
    // The file count and the speed share one key, so its translation has to suit both.
    labelBackupProgressFilesCopied->setText(tr("IDS_DEFAULT_BYTES_SENT"));
    labelBackupProgressSpeed->setText(tr("IDS_DEFAULT_BYTES_SENT"));
    labelConnectingHeader->setText(tr("IDS_SETTING_SESSION"));
    labelNoServicesRegisteredHeader->setText(tr("IDS_NO_SERVICES_REGISTERED_HEADER"));
    labelNoServicesRegisteredStatus->setText(tr("IDS_NO_SERVICES_REGISTERED_INFO"));
    labelDisconnectHeader->setText(tr("IDS_NOT_CONNECTED_TO_SERVER"));
    pushButtonReconnect->setText(tr("IDS_CONNECT_NOW"));
    labelNextConnectionRetryTime->setText(tr("IDS_RECONNECT_IN"));
    labelCopyrights->setText(tr("IDS_ABOUT_ZOVRA_NETWORK"));
    labelAgentVersion->setText(tr("IDS_AGENT_VER"));
    labelOS->setText(tr("IDS_OS"));
    labelInstallationMode->setText(tr("IDS_INSTALLATION_MODE"));
    labelLegalInfo->setText(tr("IDS_LEGAL_INFO_LINK"));
}
