#pragma once
// Answers the next modal widget or popup menu from inside its own event
// loop: a timer looks for the active popup (a menu) or modal widget, hands
// it to an optional look, then triggers the menu action or clicks the
// button whose text (without "&") or object name is the one given. Gives up
// with a test failure when nothing shows within the bound, and closes a
// widget that has no such entry, so a test never hangs in a loop.
// GUI thread; header-only, for the Qt tests.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class ModalDriver {
public:
    using Look = std::function<void(QWidget*)>;

    static void answerNext(const QString& entry, Look look = {}, int boundMs = 30000) {
        auto* poll = new QTimer(qApp);
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        QObject::connect(poll, &QTimer::timeout, [poll, entry, look, since, boundMs] {
            QWidget* widget = QApplication::activePopupWidget();
            if (!widget) widget = QApplication::activeModalWidget();
            if (!widget) {
                if (since->elapsed() < boundMs) return;
                ADD_FAILURE() << "no modal widget or menu for \"" << entry.toStdString() << "\"";
            }
            poll->stop();
            poll->deleteLater();
            if (!widget) return;
            if (look) look(widget);
            if (!answer(widget, entry)) {
                ADD_FAILURE() << "no entry \"" << entry.toStdString() << "\" in "
                              << widget->metaObject()->className();
                widget->close();
            }
        });
        poll->start(20);
    }

    // The entries a menu offers, in order, without "&".
    static QStringList entries(const QMenu* menu) {
        QStringList texts;
        for (const QAction* action : menu->actions())
            if (!action->isSeparator()) texts << plain(action->text());
        return texts;
    }

private:
    static QString plain(QString text) { return text.remove('&'); }

    static bool answer(QWidget* widget, const QString& entry) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions())
                if (plain(action->text()) == entry || action->objectName() == entry) {
                    // As a click does: the menu closes, then the action fires.
                    menu->hide();
                    action->trigger();
                    return true;
                }
            return false;
        }
        for (QAbstractButton* button : widget->findChildren<QAbstractButton*>())
            if (plain(button->text()) == entry || button->objectName() == entry) {
                button->click();
                return true;
            }
        return false;
    }
};
