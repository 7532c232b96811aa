/*
 * Restyles and realigns a window's widgets on request, and passes the js calls on to the matching
 * QWidget methods.
 */
#include "UNIX_GUI/windows/WYXGeneralDialog.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>

WYXGeneralDialog::WYXGeneralDialog(QWidget* parent, serviceControler* model, Qt::WindowType flags)
    : QDialog(parent, flags), m_model(model) {}

WYXGeneralDialog::~WYXGeneralDialog() = default;

void WYXGeneralDialog::repaint() {
    // This is the application's palette, so the change reaches widgets outside this window too.
    QPalette palette = QApplication::palette();
    palette.setBrush(QPalette::Disabled, QPalette::Light, QBrush(Qt::transparent, Qt::SolidPattern));
    QApplication::setPalette(palette);
    // Setting the same sheet again makes Qt match its selectors afresh; a changed property alone
    // does not restyle a widget.
    setStyleSheet(styleSheet());
}

void WYXGeneralDialog::alignText() {
    for (QLabel* label : m_labels) label->setAlignment(label->alignment() | Qt::AlignAbsolute);
}

void WYXGeneralDialog::jsHide() { hide(); }

void WYXGeneralDialog::jsShow() {
    show();
    raise();
    activateWindow();
}

void WYXGeneralDialog::jsMove(int x, int y) { move(x, y); }

void WYXGeneralDialog::jsResize(int x, int y) { resize(x, y); }

int WYXGeneralDialog::jsX() { return x(); }

int WYXGeneralDialog::jsY() { return y(); }

int WYXGeneralDialog::jsHeight() { return height(); }

int WYXGeneralDialog::jsWidth() { return width(); }
