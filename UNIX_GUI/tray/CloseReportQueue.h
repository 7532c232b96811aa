#pragma once
// Calls back once per entry when its display time is over, in the order
// the entries were added. Times are read from the process clock
// (rs_uptime_ms), so tests move them with their clock; a short timer looks
// at the clock only while entries are pending. GUI thread only.
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

class CloseReportQueue : public QObject {
    Q_OBJECT
public:
    explicit CloseReportQueue(std::function<void()> report, QObject* parent = nullptr);
    void add(int displayMs);
    bool pending() const { return !m_deadlines.empty(); }

private slots:
    void check();

private:
    std::function<void()> m_report;
    // Clock readings at which each report is due.
    std::deque<unsigned> m_deadlines;
    QTimer m_timer;
};
