#include "UNIX_GUI/windows/DialogPlacement.h"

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

QPoint DialogPlacement::centredOver(const QRect& parent, const QSize& modal) {
    return {parent.x() + parent.width() / 2 - modal.width() / 2, parent.y() + parent.height() / 2 - modal.height() / 2};
}
