/*
 * Declares the holder through which a window reaches the widgets of its setup wizard. setupUi must
 * run first: it creates the widgets and sets the public pointers, and it calls retranslateUi
 * itself for the first texts. After that the window's code works on the members directly,
 * switching pages through stackedMain and filling or enabling single widgets.
 */
#pragma once
// The setup wizard's form: one fixed 650 x 500 window with a stack of
// seven pages (server, sign-in, welcome, backup set-up, replacement,
// restore offer, re-authentication) over an empty first page, the close
// button above it and the half-transparent mask. No layouts: every widget
// sits at a fixed place in its parent; pictures are empty frames that the
// style sheets draw. The widgets belong to the window.
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWidget>

// Plain class, not a QObject, with no constructor: the pointers hold no usable value before
// setupUi, not even null. Destroying this object deletes no widgets, and once the window is
// destroyed the pointers dangle.
class Ui_WYXWizard {
public:
    QPushButton* pushButtonWizardClose;
    // Indexes follow the order of creation: 0 empty, 1 server, 2 sign-in, 3 welcome, 4 backup
    // set-up, 5 replacement, 6 restore offer, 7 re-authentication. Switching by page pointer
    // avoids depending on these numbers.
    QStackedWidget* stackedMain;
    QWidget* page;

    QWidget* pageChooseServer;
    QFrame* lineChooseServerTop;
    QFrame* lineChooseServerBottom;
    // Empty after setupUi and emptied again by retranslateUi, as are the status labels of the
    // sign-in and re-authentication pages.
    QLabel* labelChooseServerStatus;
    QLabel* labelChooseServerHeader;
    QLabel* labelChooseServer;
    QLineEdit* lineEditChooseServer;
    QPushButton* pushButtonChooseServer;
    QPushButton* pushButtonChooseServerAdvanced;
    QFrame* framePoweredBy;

    QWidget* pageSignin;
    QFrame* lineSigninTop;
    QFrame* lineSiginBottom;
    QLabel* labelSigninStatus;
    QLabel* labelSigninHeader;
    QLabel* labelSigninPassword;
    QLineEdit* lineEditSigninPassword;
    QLabel* labelSigninUsername;
    QLineEdit* lineEditSigninUsername;
    QPushButton* pushButtonSignin;
    QPushButton* pushButtonSigninBack;

    QWidget* pageWelcome;
    QFrame* lineWelcomTop;
    QFrame* lineWelcomBottom;
    QLabel* labelWelcomHeader;
    QPushButton* pushButtonWelcomNext;
    QLabel* labelWelcomeBottomText;
    QFrame* frameWelcomInstructions;
    QFrame* frameSystemTrayHeader;
    QLabel* labelSystemTrayHeader;
    QFrame* frameSystemTrayShow;
    QFrame* frameSystemTrayShowVolume;
    QFrame* frameSystemTrayIcon;
    QLabel* labelSystemTrayShowClock;
    QFrame* frameSystemTrayShowDownPointer;
    QLabel* labelSystemTrayShow;
    QLabel* labelSystemTrayHide;
    QFrame* frameSystemTrayHide;
    QFrame* frameSystemTrayHideVolume;
    QFrame* frameSystemTrayHideArrowUp;
    QLabel* labelSystemTrayHideClock;
    QFrame* frameSystemTrayHideDownPointer;
    QWidget* widgetWelcomeBackup;
    QFrame* frameWelcomeBackup;
    QFrame* lineWelcomeBackup;
    QLabel* labelWelcomeBackup;
    QLabel* labelWelcomeBackupHeader;
    QWidget* widgetWelcomeCumulo;
    QFrame* frameWelcomeCumulo;
    QFrame* lineWelcomeCumulo;
    QLabel* labelWelcomeCumulo;
    QLabel* labelWelcomeCumuloHeader;
    QFrame* frameWelcomeDragToHere;
    QLabel* labelWelcomeDragText;
    QFrame* frameWelcomeDragArrow;

    QWidget* pageBackupSetup;
    QFrame* frameBackupSetupContent;
    QFrame* frameRightClick;
    QFrame* frameRightClickInfo;
    QLabel* labelRightClickHeader;
    QFrame* frameRightClickTree;
    QFrame* frameRightClickCloudIcon;
    QLabel* labelRightClickBrand;
    QLabel* labelRightClickRemoveBackup;
    QLabel* labelRightClickAddBackup;
    QLabel* labelRightClickText;
    QWidget* widgetSelectFiles;
    QFrame* frameSelectFiles;
    QFrame* lineSelectFiles;
    QLabel* labelSelectFilesText;
    QLabel* labelSelectFilesHeader;
    QPushButton* pushButtonSelectFolders;
    // Lies in the same spot as frameSelectFilesStatus and beneath it.
    QLabel* labelSelectFilesLoading;
    QFrame* frameSelectFilesStatus;
    QWidget* widgetSchedule;
    QFrame* frameSchedule;
    QFrame* lineSchedule;
    QLabel* labelScheduleText;
    QLabel* labelScheduleHeader;
    QPushButton* pushButtonSchedule;
    QWidget* widgetEncryption;
    QFrame* frameEncryption;
    QFrame* lineEncryption;
    QLabel* labelEncryptionText;
    QLabel* labelEncryptionHeader;
    QPushButton* pushButtonEncryption;
    QLabel* labelBackupSetupHeader;
    QFrame* lineBackupSetupTop;
    QPushButton* pushButtonSetupBackup;
    QFrame* lineBackupSetupBottom;

    QWidget* pageReplacementActivating;
    QLabel* labelActivatingHeader;
    QFrame* lineActivatingTop;
    QFrame* lineActivatingBottom;
    QLabel* labelAlreadyConnected;
    QFrame* frameNewComputer;
    QFrame* frameReplaceComputer;
    QRadioButton* radioNewComputer;
    QRadioButton* radioReplaceComputer;
    // Disabled and without entries after setupUi.
    QComboBox* cmbReplaceWithComputer;
    QPushButton* pushButtonActivatingContinue;
    QPushButton* pushButtonNotNow;

    QWidget* pageBeforeRestore;
    QLabel* labelHeaderRestore;
    QFrame* lineBeforeRestoreTop;
    QFrame* lineBeforeRestoreBottom;
    QPushButton* pushButtonSkipRestore;
    // Disabled after setupUi, unlike the skip button beside it.
    QPushButton* pushButtonContinueToRestore;
    QFrame* frameBigComputer;
    QLabel* labelThisComputerHas;
    QLabel* labelOfBackedupFiles;
    QLabel* labelRestoreSize;

    QWidget* pageReAuthenticationRequired;
    QFrame* lineReAuthenticationRequiredTop;
    QFrame* lineReAuthenticationRequiredBottom;
    QLabel* labelReAuthenticationRequiredStatus;
    QLabel* labelReAuthenticationRequiredHeader;
    QPushButton* pushButtonReAuthenticationRequiredRetry;
    QFrame* framePoweredBy1;
    // Separate from the status label above: this one keeps a translated text from the start, in a
    // 10 point font.
    QLabel* labelReAuthenticationRequiredErrorStatus;
    QFrame* frameReAuthIcon;

    // As large as the window but a sibling of the stack, not a page. It ends up below the stack
    // after setupUi and has to be raised to cover the pages.
    QWidget* widgetMask;

    void setupUi(QWidget* window);
    // Needs setupUi to have run. Call it again after the application's translators change, then
    // restore any text set at run time.
    void retranslateUi(QWidget* window);

private:
    // The page functions below start with this call, so reordering them in setupUi renumbers the
    // pages.
    QWidget* addPage(const char* name);
    void setupChooseServerPage();
    void setupSigninPage();
    void setupWelcomePage();
    void setupBackupSetupPage();
    void setupReplacementPage();
    void setupRestorePage();
    void setupReAuthenticationPage();
};
