/*
 * Turns counts of seconds, given as text, into words, clock notation or a date. FormatAge builds
 * on FormatTime, which picks the largest fitting unit from a table and adds the next smaller one.
 * The words are translation keys resolved at run time.
 */
#include "UNIX_GUI/tray/TimeFormat.h"

#include <QCoreApplication>
#include <QDateTime>

namespace {

QString tr(const char* key) { return QCoreApplication::translate("TimeFormat", key); }

struct TimeUnit {
    qint64 seconds;
    const char* singular;
    const char* plural;
};

// Must stay in descending order: FormatTime takes the first unit that fits and the entry after it.
const TimeUnit units[] = {
    {604800, "IDS_WEEK", "IDS_WEEKS"},     {86400, "IDS_DAY", "IDS_DAYS"},          {3600, "IDS_HOUR", "IDS_HOURS"},
    {60, "IDS_MINUTE", "IDS_MINUTES"}, {1, "IDS_SECOND", "IDS_SECONDS"},
};
// Index of the minute entry, where the search for the largest unit stops, so that an entry always
// follows.
const int minuteUnit = 3;

void appendUnit(QString& text, qint64 count, const TimeUnit& unit) {
    // Zero counts are left out, so exactly one hour reads without "0 minutes".
    if (count < 1) return;
    if (!text.isEmpty()) text += ", ";
    text += QString::number(count) + " " + tr(count == 1 ? unit.singular : unit.plural);
}

}  // namespace

// Hours are not wrapped into days: 3725 gives 01:02:05 and 360000 gives 100:00:00.
QString TimeFormat::FormatElapsedTime(const QString& seconds) {
    const qint64 s = seconds.toLongLong();
    return tr("IDS_ELAPSED_TIME") + QString(":%1:%2:%3")
                                        .arg(s / 3600, 2, 10, QChar('0'))
                                        .arg((s / 60) % 60, 2, 10, QChar('0'))
                                        .arg(s % 60, 2, 10, QChar('0'));
}

// With seconds, 90 gives 1 minute, 30 seconds. Without them, 90 becomes 150 and gives 2 minutes,
// and 90000 becomes 90060 and gives 1 day, 1 hour.
QString TimeFormat::FormatTime(const QString& seconds, bool showSeconds) {
    qint64 t = seconds.toLongLong();
    if (t < 0) return QString();
    if (!showSeconds) t += 60;
    int first = 0;
    while (first < minuteUnit && t < units[first].seconds) ++first;
    QString text;
    appendUnit(text, t / units[first].seconds, units[first]);
    if (first < minuteUnit || showSeconds)
        appendUnit(text, (t % units[first].seconds) / units[first + 1].seconds, units[first + 1]);
    return text;
}

// The minute taken off here cancels the one FormatTime adds: 125 is passed as 65, becomes 125
// again and reads 2 minutes.
QString TimeFormat::FormatAge(const QString& seconds) {
    bool ok = false;
    const qint64 t = seconds.toLongLong(&ok);
    if (!ok || t <= 0) return QString();
    if (t < 60) return LessThanAMinute();
    // FormatTime counts a started minute as whole; an age counts only those passed.
    return FormatTime(QString::number(t - 60), false);
}

QString TimeFormat::LessThanAMinute() {
    return tr("IDS_LESS_THAN_A_MINUTE");
}

QString TimeFormat::FormatDate(const QString& seconds) {
    if (seconds.isEmpty() || seconds == "0") return QString();
    const quint32 when = static_cast<quint32>(seconds.toLongLong());
    return QDateTime::fromSecsSinceEpoch(when).toString(Qt::SystemLocaleShortDate);
}
