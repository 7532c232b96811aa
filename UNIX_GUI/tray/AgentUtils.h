#pragma once
// Formatting shared by the tray's windows: byte and bit units, long label
// texts shortened to fit, dynamic widget properties, weekday names, the
// agent's path form ("root\Users\a" for /Users/a) and random strings.
// Words come from the translation context "AgentUtils". Functions that take
// a widget run on the GUI thread; the others on any thread.
#include <QString>
#include <QVariant>

class QLabel;
class QWidget;

class AgentUtils {
public:
    // Rescales value (C-locale number) with a byte or bit unit to the largest
    // unit below 1024; false, and nothing changed, for an unknown unit or a
    // value that is not a number.
    static bool shrinkBytesString(QString& value, QString& unit, int decimals);
    // Shows text within maxLines lines of the label, shortening middle (a
    // part of text) or else cutting the end; the same text twice is shown once.
    static void setTextAndElide(QLabel* label, const QString& text, int maxLines, const QString& middle);
    static void elideLongLabel(QLabel* label, const QString& text, int maxLines, const QString& middle);
    // Sets a dynamic property and re-applies the style sheet when it changed.
    static void setWidgetProperty(QWidget* widget, const char* name, const QVariant& value);
    static QString DayOfWeekToString(int day);
    static QString nativePathToBackend(const QString& path);
    static QString backendPathToNative(const QString& path);
    static QString createRandomString(int length);
};
