#pragma once
// The small loading modal: a spinner and one line of text, centred over its
// parent window. The spinner runs from its show event to its close event.
// GUI thread.
#include "UNIX_GUI/windows/GifAnimation.h"
#include "UNIX_GUI/windows/Ui_WYXModalLoding.h"
#include "UNIX_GUI/windows/WyxModal.h"

#include <memory>

class WYXModalLoding : public WyxModal {
    Q_OBJECT
public:
    // The model and the parent window are borrowed.
    WYXModalLoding(QWidget* parent, serviceControler* model);
    ~WYXModalLoding() override;

    void setDefaultCssClasses();
    // Shows the text and centres the modal over its parent again.
    void setInfo(const QString& text);
    void retranslate();
    const GifAnimation& spinner() const { return *m_spinner; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui_WYXModalLoding> m_ui;
    std::unique_ptr<GifAnimation> m_spinner;
};
