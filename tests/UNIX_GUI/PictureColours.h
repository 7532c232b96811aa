#pragma once
// Whether a widget shows a picture: a plain patch of colour has one colour
// in its middle, a picture more.
#include <QImage>
#include <QRect>
#include <QSet>
#include <QWidget>

inline int coloursInTheMiddle(QWidget* widget) {
    const QImage picture = widget->grab().toImage();
    const QRect middle(picture.width() / 4, picture.height() / 4, picture.width() / 2, picture.height() / 2);
    QSet<QRgb> colours;
    for (int y = middle.top(); y <= middle.bottom(); ++y)
        for (int x = middle.left(); x <= middle.right(); ++x) colours.insert(picture.pixel(x, y));
    return colours.size();
}
