/*
 * Creates three labels at absolute places in a window of fixed size, then has retranslateUi() fill
 * in the title and texts, which works only once the labels exist.
 */
#include "UNIX_GUI/windows/Ui_WYXModalLoding.h"

#include <QCoreApplication>
#include <QDialog>

void Ui_WYXModalLoding::setupUi(QDialog* dialog) {
    if (dialog->objectName().isEmpty()) dialog->setObjectName("WYXModalLoding");
    dialog->resize(238, 100);
    dialog->setMinimumSize(238, 100);
    dialog->setMaximumSize(238, 100);
    labelHeader = new QLabel(dialog);
    labelHeader->setObjectName("labelHeader");
    labelHeader->setGeometry(15, 0, 205, 41);
    labelStatus = new QLabel(dialog);
    labelStatus->setObjectName("labelStatus");
    labelStatus->setGeometry(40, 47, 350, 21);
    labelStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    labelLoading = new QLabel(dialog);
    labelLoading->setObjectName("labelLoading");
    labelLoading->setGeometry(15, 50, 16, 16);
    retranslateUi(dialog);
}

void Ui_WYXModalLoding::retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("WYXModalLoding", "IDS_LOADING_FORM"));
    // Header and status take the same key and so read alike until one of them is changed. The
    // small label beside the status gets no text.
    labelHeader->setText(QCoreApplication::translate("WYXModalLoding", "IDS_CONNECTING"));
    labelStatus->setText(QCoreApplication::translate("WYXModalLoding", "IDS_CONNECTING"));
    labelLoading->setText(QString());
}
