#pragma once
// Chooses the language of the tray's texts and installs its compiled
// translations: English first, then the agent's GUI language once the model
// has an answer; an empty agent setting is filled with the system's
// language. Files: res/translations/tray_icon_<code>.qm and
// tray_icon_brand_<code>.qm ("sp" is stored, "es" is the file code).
// A main-thread task; GUI thread only.
#include "UNIX_GUI/tray/MainThreadTask.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QTranslator>

class serviceControler;

class WYXLocale : public QObject, public MainThreadTask {
    Q_OBJECT
public:
    // The model is borrowed; the system locale is the process's unless a
    // test names one.
    explicit WYXLocale(serviceControler* model, QLocale systemLocale = QLocale::system());
    ~WYXLocale() override;

    void init();
    // True when the installed language changed.
    bool updateLanguage();
    bool run() override;
    void replcaeTranslator(QString code);

    QString currentLanguage() const { return m_currentLanguage; }
    // The code stored in the agent for a system locale.
    static QString languageCode(const QLocale& locale);

signals:
    void translatorChangedSignal();

private:
    serviceControler* m_model;
    QString m_currentLanguage;
    QTranslator m_translator;
    QTranslator m_brandTranslator;
    QTranslator m_englishTranslator;
    QTranslator m_englishBrandTranslator;
    QLocale m_systemLocale;
};
