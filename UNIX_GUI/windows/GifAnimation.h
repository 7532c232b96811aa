#pragma once
// A spinner: an animated picture played on a label while shown. The label
// is borrowed; the movie is owned. GUI thread.
#include <QString>

#include <memory>

class QLabel;
class QMovie;

class GifAnimation {
public:
    // Nothing is shown or started yet.
    GifAnimation(QLabel* label, QString fileName);
    ~GifAnimation();
    GifAnimation(const GifAnimation&) = delete;
    GifAnimation& operator=(const GifAnimation&) = delete;

    void show();
    void hide();
    void setVisible(bool visible);
    QMovie* movie() const { return m_movie.get(); }

private:
    QLabel* m_label;
    std::unique_ptr<QMovie> m_movie;
};
