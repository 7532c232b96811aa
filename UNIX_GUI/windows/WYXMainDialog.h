#pragma once
// Stand-in for the base of the two main windows until the window bases are
// built: a frameless dialog that the GUI controller switches between, with
// the real show and hide behaviour and the current flag. GUI thread.
#include <QDialog>
#include <QString>

class serviceControler;

class WYXMainDialog : public QDialog {
    Q_OBJECT
public:
    // The model is borrowed.
    WYXMainDialog(QWidget* parent, serviceControler* model);

    // Shows, activates and raises the window.
    virtual void showDialog();
    // Redraws the window for the overall state (-1: the model's).
    virtual void refresh(int state);
    virtual void moveToDefaultPos() {}
    virtual void setCurrent(bool current) { m_current = current; }
    // Hides the window.
    virtual void finish();
    virtual void setDialogTitle(QString title) { setWindowTitle(title); }

    bool isCurrent() const { return m_current; }
    // How many refreshes the window had, for the controller's tests.
    int refreshCount() const { return m_refreshCount; }

protected:
    serviceControler* m_model;

private:
    bool m_current = false;
    int m_refreshCount = 0;
};
