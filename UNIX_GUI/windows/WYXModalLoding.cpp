/*
 * Builds the form, styles it and ties a GIF animation to the window's show and close events. The
 * animation draws on a label of the form, and the text can be changed through setInfo at run time.
 */
#include "UNIX_GUI/windows/WYXModalLoding.h"

#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QVariant>

WYXModalLoding::WYXModalLoding(QWidget* parent, serviceControler* model)
    : WyxModal(parent, model), m_ui(std::make_unique<Ui_WYXModalLoding>()) {
    // Must come first: the style classes, the label list and the spinner all use widgets made
    // here.
    m_ui->setupUi(this);
    setDefaultCssClasses();
    m_labels << m_ui->labelHeader << m_ui->labelStatus;
    m_spinner = std::make_unique<GifAnimation>(m_ui->labelLoading,
                                               PlatformFactory::GetFsUtils()->getResPath() + "/images/loading_small.gif");
}

WYXModalLoding::~WYXModalLoding() = default;

void WYXModalLoding::setDefaultCssClasses() {
    m_ui->labelHeader->setProperty("class", QStringLiteral("header"));
    m_ui->labelStatus->setProperty("class", QStringLiteral("wizardServiceName"));
    repaint();
}

void WYXModalLoding::setInfo(const QString& text) {
    m_ui->labelStatus->setText(text);
    // Centred again after each new text.
    moveToCenter();
}

void WYXModalLoding::retranslate() {
    // Alignment is applied again after the form's own texts are set.
    m_ui->retranslateUi(this);
    alignText();
}

void WYXModalLoding::showEvent(QShowEvent* event) {
    m_spinner->show();
    WyxModal::showEvent(event);
}

void WYXModalLoding::closeEvent(QCloseEvent* event) {
    m_spinner->hide();
    WyxModal::closeEvent(event);
}
