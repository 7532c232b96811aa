#pragma once
// Which texts of a window's visible labels are drawn over one another, and
// which choices' texts are cut off, for the tests that look at a page as a
// person reads it.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

// Where a label's text is drawn, in the coordinates of page.
inline QRect drawnText(QLabel* label, QWidget* page) {
    const int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect inside = label->fontMetrics().boundingRect(label->contentsRect(), flags, label->text());
    return inside.translated(label->mapTo(page, QPoint(0, 0)));
}

// "name (left,top right,bottom)" of a label's drawn text.
inline QString where(QLabel* label, QWidget* page) {
    const QRect r = drawnText(label, page);
    return QString("%1 (%2,%3 %4,%5)").arg(label->objectName()).arg(r.left()).arg(r.top()).arg(r.right()).arg(r.bottom());
}

// "first and second" for each pair of visible, non-empty labels below page
// whose texts meet; empty when every text stands clear.
inline QStringList overlappingTexts(QWidget* page) {
    std::vector<QLabel*> shown;
    for (QLabel* label : page->findChildren<QLabel*>()) {
        label->ensurePolished();
        if (label->isVisibleTo(page) && !label->text().isEmpty()) shown.push_back(label);
    }
    QStringList pairs;
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j)
            if (drawnText(shown[i], page).intersects(drawnText(shown[j], page)))
                pairs << where(shown[i], page) + " and " + where(shown[j], page);
    return pairs;
}

// "name (needs W, has w)" for each visible radio button or check box below
// page whose text is wider than the room the form gives it.
inline QStringList clippedChoices(QWidget* page) {
    QStringList clipped;
    for (QAbstractButton* choice : page->findChildren<QAbstractButton*>()) {
        if (!qobject_cast<QRadioButton*>(choice) && !qobject_cast<QCheckBox*>(choice)) continue;
        choice->ensurePolished();
        if (!choice->isVisibleTo(page) || choice->text().isEmpty()) continue;
        if (choice->sizeHint().width() > choice->width())
            clipped << QString("%1 (needs %2, has %3)")
                           .arg(choice->objectName())
                           .arg(choice->sizeHint().width())
                           .arg(choice->width());
    }
    return clipped;
}
