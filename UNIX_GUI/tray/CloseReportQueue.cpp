#include "UNIX_GUI/tray/CloseReportQueue.h"

#include "common/Uptime.h"

#include <utility>

namespace {
// How often the clock is read while a report is pending.
const int kCheckMs = 100;
}  // namespace

CloseReportQueue::CloseReportQueue(std::function<void()> report, QObject* parent)
    : QObject(parent), m_report(std::move(report)) {
    m_timer.setInterval(kCheckMs);
    connect(&m_timer, &QTimer::timeout, this, &CloseReportQueue::check);
}

void CloseReportQueue::add(int displayMs) {
    m_deadlines.push_back(rs_uptime_ms() + static_cast<unsigned>(displayMs));
    if (!m_timer.isActive()) m_timer.start();
}

void CloseReportQueue::check() {
    // The reading wraps; differences stay right.
    while (!m_deadlines.empty() && static_cast<int>(rs_uptime_ms() - m_deadlines.front()) >= 0) {
        m_deadlines.pop_front();
        if (m_deadlines.empty()) m_timer.stop();
        m_report();
    }
}
