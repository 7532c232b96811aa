#pragma once
// The base of every window of the tray: it keeps the borrowed state model,
// removes the embossed shadow of disabled text, keeps registered labels'
// left and right for right-to-left languages, and offers the methods an
// embedded administration page calls through its "qt_this" bridge.
// GUI thread.
#include <QDialog>
#include <QList>

class QLabel;
class serviceControler;

class WYXGeneralDialog : public QDialog {
    Q_OBJECT
public:
    // The model is borrowed and may be null for windows that need none.
    WYXGeneralDialog(QWidget* parent, serviceControler* model, Qt::WindowType flags);
    ~WYXGeneralDialog() override;

    // Re-applies the style after the "class" properties were set, without a
    // light shadow under disabled text.
    void repaint();
    // Adds Qt::AlignAbsolute to every registered label's alignment.
    void alignText();

    Q_INVOKABLE void jsHide();
    Q_INVOKABLE void jsShow();
    Q_INVOKABLE void jsMove(int x, int y);
    Q_INVOKABLE void jsResize(int x, int y);
    Q_INVOKABLE int jsX();
    Q_INVOKABLE int jsY();
    Q_INVOKABLE int jsHeight();
    Q_INVOKABLE int jsWidth();

protected:
    serviceControler* m_model;
    // Labels of the subclass's form; not owned.
    QList<QLabel*> m_labels;
};
