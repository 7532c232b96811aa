/*
 * Implements the tray's text helpers. The label functions form a chain: setTextAndElide skips a
 * text already set, elideLongLabel counts wrapped lines, and fitsLabel measures each shortened
 * candidate. The unit lists are ordered by size, so moving one index up means dividing by 1024.
 */
#include "UNIX_GUI/tray/AgentUtils.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QRandomGenerator>
#include <QStringList>
#include <QStyle>

namespace {

QString tr(const char* key) { return QCoreApplication::translate("AgentUtils", key); }

QStringList byteUnits() { return {tr("IDS_BYTES"), tr("IDS_KB"), tr("IDS_MB"), tr("IDS_GB"), tr("IDS_TB")}; }
QStringList bitUnits() { return {tr("IDS_BITS"), tr("IDS_KBIT"), tr("IDS_MBIT"), tr("IDS_GBIT"), tr("IDS_TBIT")}; }

const int lastUnit = 4;
// The end cut keeps room for the "..." it appends.
const int endCut = 7;
// A shortened middle must keep more than this many characters.
const int minMiddle = 7;

bool fitsLabel(const QLabel* label, const QFontMetrics& metrics, const QString& text) {
    // The rectangle is made very tall so that height does not limit the layout; the result is then
    // compared with the label's real size.
    const QRect bounds =
        metrics.boundingRect(QRect(0, 0, label->width(), 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, text);
    return bounds.width() <= label->width() && bounds.height() <= label->height();
}

}  // namespace

bool AgentUtils::shrinkBytesString(QString& value, QString& unit, int decimals) {
    QStringList units = byteUnits();
    int index = units.indexOf(unit);
    // The unit is matched against the translated words, first bytes, then bits. It must be in the
    // current language.
    if (index < 0) {
        units = bitUnits();
        index = units.indexOf(unit);
    }
    QLocale c = QLocale::c();
    // Grouped input such as "1,024" is rejected, and the output has no separators either.
    c.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    bool ok = false;
    double number = c.toDouble(value, &ok);
    if (index < 0 || !ok) return false;
    // 1536 in KB becomes 1.5 in MB; with two decimals "1.50" is then trimmed to "1.5". Values in
    // the last unit stay there however large they are.
    while (number >= 1024 && index < lastUnit) {
        number /= 1024;
        ++index;
    }
    QString text = c.toString(number, 'f', decimals);
    // Zeros are trimmed only after a decimal point, so "100" keeps its own.
    if (text.indexOf('.') > 0) {
        while (text.endsWith('0')) text.chop(1);
        if (text.endsWith('.')) text.chop(1);
    }
    value = text;
    unit = units.at(index);
    return true;
}

void AgentUtils::setTextAndElide(QLabel* label, const QString& text, int maxLines, const QString& middle) {
    const QVariant orig = label->property("orig_label");
    // isValid tells a label never set from one set to an empty text. Only the text is compared, so
    // a new width, line limit or middle does not trigger a new layout.
    if (orig.isValid() && orig.toString() == text) return;
    label->setProperty("orig_label", text);
    elideLongLabel(label, text, maxLines, middle);
}

void AgentUtils::elideLongLabel(QLabel* label, const QString& text, int maxLines, const QString& middle) {
    const QFontMetrics metrics(label->font());
    const int width = label->width();
    // The added blank ends the last word like the others, so running out of blanks means the whole
    // text fits.
    const QString wrapped = text + " ";
    int lineStart = 0;
    int position = 0;
    int lines = 1;
    for (;;) {
        const int blank = wrapped.indexOf(' ', position);
        if (blank < 0) {
            label->setToolTip(QString());
            label->setText(text);
            return;
        }
        if (metrics.horizontalAdvance(wrapped.mid(lineStart, blank - lineStart + 1)) <= width) {
            position = blank + 1;
        } else if (lines < maxLines) {
            ++lines;
            // position stays put, so the same word is measured again at the start of the new line.
            // A word wider than the label uses up the remaining lines this way and ends in the
            // break.
            lineStart = position;
        } else {
            break;
        }
    }

    label->setToolTip(text);
    const int at = text.indexOf(middle);
    const QString left = text.left(at);
    const QString right = text.mid(at + middle.length());
    const int n = middle.length();
    const int half = n / 2;
    QString shown = middle;
    int kept = n;
    bool fits = fitsLabel(label, metrics, left + shown + right);
    // Cuts outward from the centre, one character more per try. With n = 20 and half = 10, the
    // first try keeps 9 + 10 = 19 characters, the second 9 + 9 = 18.
    for (int i = 0; !fits && n > minMiddle + 2 * i; ++i) {
        const QString start = middle.left(half - 1 - i);
        shown = start + "..." + middle.mid(half + i);
        kept = n - (2 * i + 1);
        fits = fitsLabel(label, metrics, left + shown + right);
        if (fits) break;
        shown = start + "..." + middle.mid(half + 1 + i);
        kept = n - (2 * i + 2);
        fits = fitsLabel(label, metrics, left + shown + right);
    }
    // Too short a middle says little, so a fit with seven or fewer characters left is given up for
    // the end cut.
    if (fits && kept > minMiddle) {
        label->setText(left + shown + right);
        return;
    }

    // Continues from the word that overflowed the last line, to one character past what fits. If
    // end stops at 40, the label gets the first 33 characters and "...".
    int end = position;
    while (end < text.length() && metrics.horizontalAdvance(text.mid(lineStart, end - lineStart)) <= width) ++end;
    label->setText(text.left(qMax(0, end - endCut)) + "...");
}

void AgentUtils::setWidgetProperty(QWidget* widget, const char* name, const QVariant& value) {
    if (widget->property(name) == value) return;
    widget->setProperty(name, value);
    // Qt does not re-evaluate style sheet selectors when a dynamic property changes; setting the
    // style again forces it. The early return above spares that cost.
    widget->setStyle(widget->style());
}

QString AgentUtils::DayOfWeekToString(int day) {
    static const char* const days[] = {"IDS_SUNDAY",   "IDS_MONDAY", "IDS_TUESDAY", "IDS_WEDNESDAY",
                                       "IDS_THURSDAY", "IDS_FRIDAY", "IDS_SATURDAY"};
    // Days run from 0 for Sunday to 6 for Saturday; this check guards the array access.
    if (day < 0 || day > 6) return tr("IDS_UNDEFINED");
    return tr(days[day]);
}

QString AgentUtils::nativePathToBackend(const QString& path) {
    QString backend = "root" + path;
    return backend.replace('/', '\\');
}

QString AgentUtils::backendPathToNative(const QString& path) {
    // Drops the first four characters without checking that they are "root"; a shorter input gives
    // an empty string.
    QString native = path.mid(4);
    return native.replace('\\', '/');
}

// The text seeds the web sign-in state: it must differ between runs.
QString AgentUtils::createRandomString(int length) {
    static const QString alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString text;
    text.reserve(length);
    // bounded excludes its upper limit, so the index stays inside the alphabet. The system
    // generator needs no seeding.
    for (int i = 0; i < length; ++i) text += alphabet.at(QRandomGenerator::system()->bounded(alphabet.length()));
    return text;
}
