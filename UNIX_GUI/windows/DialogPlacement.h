#pragma once
// Where the windows go on a screen, as pure functions of the screen's
// rectangles and the window's size, so every rule can be checked without a
// display. Rectangles are QRect's inclusive ones.
#include <QPoint>
#include <QRect>
#include <QSize>

class DialogPlacement {
public:
    // The window's centre on the available area's centre.
    static QPoint centred(const QRect& available, const QSize& window);
    // At the right of the available area, next to the system bar: at the top
    // when a bar takes the top of the screen, else at the bottom.
    static QPoint corner(const QRect& full, const QRect& available, const QSize& window);
    // A modal's centre on its parent window's centre.
    static QPoint centredOver(const QRect& parent, const QSize& modal);
    // The point moved as little as it takes to put the whole window on the
    // available area (its top left corner first when the window is larger).
    static QPoint within(const QRect& available, const QPoint& at, const QSize& window);
};
