// The backup set-up page's sentence on when backups run.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/wizard/WYXWizard.h"

#include <QSet>
#include <QStringList>
#include <QTime>

#include <exception>
#include <functional>
#include <string>

namespace {

// Reads the bytes as UTF-8. Callers stay inside the try block of getScheduleInfoResponse(), which
// handles a field that cannot be read.
QString textAt(const DataSet& ds, const std::string& path) { return QString::fromUtf8(ds.get(path).value()); }

// A time "hh:mm:ss" on the 12-hour clock ("08:00 PM"); empty when it is
// no such time.
QString clockTime(const QString& text) {
    // "20:00:00" becomes "08:00 PM" and "00:00:00" becomes "12:00 AM", while "25:00:00" is invalid
    // and gives an empty string.
    const QTime time = QTime::fromString(text, "hh:mm:ss");
    return time.isValid() ? time.toString("hh:mm AP") : QString();
}

// Pads a single digit: "5" becomes "05". "05" and "30" stay as they are, and so does text that is
// no number.
QString minuteOfHour(const QString& minute) {
    bool numeric = false;
    const int value = minute.toInt(&numeric);
    return numeric && value >= 0 && value < 10 && minute.size() == 1 ? "0" + minute : minute;
}

// The names of a list of day numbers: " Monday, Tuesday" (a blank before
// each, commas between).
QString dayNames(const DataSet& days) {
    QStringList names;
    for (DataSet::Iterator it = days.begin(); !it.atEnd(); ++it)
        names << AgentUtils::DayOfWeekToString((*it).intValue(-1));
    QString text;
    for (const QString& name : names) text += " " + name + ",";
    // Removes the comma after the last name: " Monday, Tuesday," becomes " Monday, Tuesday". An
    // empty list stays an empty string.
    text.chop(1);
    return text;
}

// The agent answers every field of its schema, those not set as null.
bool isSet(const DataSet& object, const char* field) {
    // Both tests are needed, since a field may be missing altogether or be present as null.
    return object.isExist(field) && object.get(field) != DataSet::NullDataSet;
}

// The list names each day of the week.
bool isEveryDay(const DataSet& days) {
    // A set, not a count, because entries may repeat: 1, 1, 2, 3, 4, 5, 6 has seven entries but
    // lacks day 0.
    QSet<int> seen;
    for (DataSet::Iterator it = days.begin(); !it.atEnd(); ++it) seen.insert((*it).intValue(-1));
    for (int day = 0; day < 7; ++day)
        if (!seen.contains(day)) return false;
    return true;
}

}  // namespace

// Picks the schedule that applies, the computer's own or its template's, and turns its mode and
// that mode's fields into a sentence. A mode with no branch below leaves just the opening words.
void WYXWizard::getScheduleInfoResponse(DataSet dsSchedule) {
    QString sentence = tr("IDS_BACKUP_WILL_OCCURE") + " ";
    // Each piece is appended whole once its fields have been read.
    const auto append = [&sentence](const QString& piece) { sentence += piece; };
    try {
        // Null settings (no backup folder yet) hold no schedule.
        const DataSet settings = dsSchedule.get("/config/cloudbackup");
        const DataSet ownTopic =
            settings == DataSet::NullDataSet ? DataSet::NullDataSet : settings.getPathNoThrow("scheduleTopic");
        // Without a template the computer's own schedule counts. With one, it counts only if its
        // topic exists and has overrideTemplate set; otherwise the template's schedule is used.
        const bool ownSchedule =
            dsSchedule.getPathNoThrow("/config/template") == DataSet::NullDataSet ||
            (ownTopic != DataSet::NullDataSet && ownTopic.get("overrideTemplate").boolValue());
        const DataSet schedule = !ownSchedule ? dsSchedule.get("/config/template/backup/scheduleTopic/schedule")
                                 : ownTopic == DataSet::NullDataSet ? DataSet::NullDataSet
                                                                    : ownTopic.getPathNoThrow("schedule");
        // A computer given no schedule yet backs up when asked, as with "never".
        const QString mode = schedule == DataSet::NullDataSet ? QString("never") : textAt(schedule, "mode");
        // The fields sit in a member named after the mode, so "daily" reads schedule/daily.
        const DataSet fields = schedule == DataSet::NullDataSet || mode.isEmpty()
                                   ? DataSet::NullDataSet
                                   : schedule.getPathNoThrow(mode.toStdString());
        const QString every = tr("IDS_EVERY");
        const QString on = tr("ON");
        // The agent stores a schedule of backups by hand as "never".
        if (mode == QLatin1String("manual") || mode == QLatin1String("never")) {
            append(tr("IDS_MANUALLY"));
        } else if (mode == QLatin1String("hourly")) {
            // The hour is left as XX because it varies: minute "5" ends the sentence in "XX:05".
            append(every + " " + tr("HOUR") + " " + on + " XX:" + minuteOfHour(textAt(fields, "minute")));
        } else if (mode == QLatin1String("daily")) {
            append(every);
            // dayNames() starts with its own blank, so none is added before it. Days Monday and
            // Tuesday, hour "20" and minute "5" give "IDS_EVERY Monday, Tuesday ON 20:05", with
            // the keys translated.
            if (isSet(fields, "days")) append(dayNames(fields.get("days")));
            append(" ");
            const QString hour = textAt(fields, "hour");
            append(on + " " + hour + ":" + minuteOfHour(textAt(fields, "minute")));
        } else if (mode == QLatin1String("weekly")) {
            // One day number here, not a list as in the daily and window modes.
            const QString day = AgentUtils::DayOfWeekToString(fields.get("day").intValue(-1));
            const QString hour = textAt(fields, "hour");
            append(every + " " + day + " " + on + " " + hour + ":" + minuteOfHour(textAt(fields, "minute")));
        } else if (mode == QLatin1String("monthly")) {
            // A day of the month, shown as it comes and not turned into a weekday name.
            const QString day = textAt(fields, "day");
            const QString hour = textAt(fields, "hour");
            append(every + " " + day + " " + tr("DAY_OF_THE_MONTH") + " " + on + " " + hour + ":" +
                   minuteOfHour(textAt(fields, "minute")));
        } else if (mode == QLatin1String("interval")) {
            const QString hours = textAt(fields, "hours");
            const QString minutes = textAt(fields, "minutes");
            // One hour exactly reads "every hour" without a number. Hours "2" and minutes "30"
            // give both parts, and minutes "0" drop the second.
            if (hours == QLatin1String("1") && minutes == QLatin1String("0")) {
                append(every + " " + tr("HOUR"));
            } else {
                append(every + " " + hours + " " + tr("IDS_HOURS"));
                if (minutes != QLatin1String("0"))
                    append(" " + tr("IDS_AND") + " " + minutes + " " + tr("IDS_MINUTES"));
            }
        } else if (mode == QLatin1String("window")) {
            // No day list means the same as a list of all seven. isSet() goes first so that a
            // missing list is never read.
            if (!isSet(fields, "days") || isEveryDay(fields.get("days"))) {
                append(every + " " + tr("IDS_DAY") + " ");
            } else {
                append(every);
                append(dayNames(fields.get("days")) + " ");
            }
            const QString start = clockTime(textAt(fields, "start"));
            // A window without an end names just its start. With "20:00:00" and "06:00:00" the
            // text runs from 08:00 PM to 06:00 AM.
            if (!isSet(fields, "end"))
                append(tr("IDS_AT") + " " + start);
            else
                append(tr("IDS_FROM") + " " + start + " " + tr("IDS_TO") + " " + clockTime(textAt(fields, "end")));
        }
    } catch (const std::exception&) {
        // The exception must stop here, as Qt does not support exceptions passing from a slot into
        // its event loop.
        GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, __FILE__, QString::number(__LINE__),
                                       "getScheduleInfoResponse", "failed to parse dataSet");
    }
    // Outside the try block, so the label is set after a failure too, with the pieces appended up
    // to then.
    AgentUtils::setTextAndElide(ui->labelScheduleText, sentence, 2, QString());
}
