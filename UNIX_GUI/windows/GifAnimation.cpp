/*
 * Ties a movie's playback to its label's visibility, so a hidden spinner does not keep running.
 */
#include "UNIX_GUI/windows/GifAnimation.h"

#include <QLabel>
#include <QMovie>

GifAnimation::GifAnimation(QLabel* label, QString fileName)
    : m_label(label), m_movie(std::make_unique<QMovie>(fileName)) {
    // Decoded frames are kept, so later loops need not decode them again.
    m_movie->setCacheMode(QMovie::CacheAll);
    m_label->setMovie(m_movie.get());
}

GifAnimation::~GifAnimation() = default;

void GifAnimation::show() {
    m_label->show();
    m_movie->start();
}

void GifAnimation::hide() {
    m_label->hide();
    m_movie->stop();
}

void GifAnimation::setVisible(bool visible) {
    if (visible)
        show();
    else
        hide();
}
