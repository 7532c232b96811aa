#pragma once
// The loading modal's form: a header, one status line and the spinner's
// label on a fixed 238 x 100 window. The widgets belong to the dialog.
#include <QLabel>

class QDialog;

class Ui_WYXModalLoding {
public:
    QLabel* labelHeader;
    QLabel* labelStatus;
    QLabel* labelLoading;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
