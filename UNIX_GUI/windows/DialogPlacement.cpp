/*
 * Computes top left corners in whole pixels from inclusive rectangles, in which right() is left()
 * + width() - 1.
 */
#include "UNIX_GUI/windows/DialogPlacement.h"

#include <algorithm>

// For x from 0 to 1919 and a width of 400: 1919 / 2 - 399 / 2 = 959 - 199 = 760.
QPoint DialogPlacement::centred(const QRect& available, const QSize& window) {
    const int x = (available.left() + available.right()) / 2 - (window.width() - 1) / 2;
    const int y = (available.top() + available.bottom()) / 2 - (window.height() - 1) / 2;
    return {x, y};
}

QPoint DialogPlacement::corner(const QRect& full, const QRect& available, const QSize& window) {
    const int x = available.right() - window.width();
    const int y = full.top() == available.top() ? available.bottom() - window.height() : available.top();
    return {x, y};
}

QPoint DialogPlacement::within(const QRect& available, const QPoint& at, const QSize& window) {
    // The + 1 makes up for the inclusive edge: with right() 1919 and width 400, x may reach 1520.
    const int x = std::max(available.left(), std::min(at.x(), available.right() + 1 - window.width()));
    const int y = std::max(available.top(), std::min(at.y(), available.bottom() + 1 - window.height()));
    return {x, y};
}

QPoint DialogPlacement::centredOver(const QRect& parent, const QSize& modal) {
    return {parent.x() + parent.width() / 2 - modal.width() / 2, parent.y() + parent.height() / 2 - modal.height() / 2};
}
