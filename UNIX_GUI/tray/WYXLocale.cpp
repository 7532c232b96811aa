/*
 * Keeps two pairs of translators installed, English below and the chosen language above, each with
 * a brand file over the general one. Qt asks the translator installed last first, so the order of
 * installation decides which text wins. updateLanguage compares the agent's setting with the
 * installed language and replaces the upper pair on a change; run repeats that check as a
 * main-thread task.
 */
#include "UNIX_GUI/tray/WYXLocale.h"

#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QCoreApplication>

namespace {

QString translationFile(const QString& base, const QString& fileCode) {
    return PlatformFactory::GetFsUtils()->getResPath() + "/translations/" + base + fileCode + ".qm";
}

}  // namespace

WYXLocale::WYXLocale(serviceControler* model, QLocale systemLocale)
    : m_model(model), m_systemLocale(std::move(systemLocale)) {}

// The translators are members, so the application must let go of them before they are destroyed.
WYXLocale::~WYXLocale() {
    QCoreApplication::removeTranslator(&m_brandTranslator);
    QCoreApplication::removeTranslator(&m_translator);
    QCoreApplication::removeTranslator(&m_englishBrandTranslator);
    QCoreApplication::removeTranslator(&m_englishTranslator);
}

// These codes are stored in the agent, so changing one affects saved settings. Chinese maps to
// zh-tw whatever the country, and a language not listed falls back to English.
QString WYXLocale::languageCode(const QLocale& locale) {
    switch (locale.language()) {
    case QLocale::Chinese: return "zh-tw";
    case QLocale::French: return "fr";
    case QLocale::German: return "de";
    case QLocale::Hebrew: return "he";
    case QLocale::Italian: return "it";
    case QLocale::Polish: return "pl";
    case QLocale::Portuguese: return locale.country() == QLocale::Brazil ? "pt-br" : "pt";
    case QLocale::Russian: return "ru";
    case QLocale::Spanish: return "sp";
    default: return "en";
    }
}

void WYXLocale::init() {
    (void)m_englishTranslator.load(translationFile("tray_icon_", "en"));
    (void)m_englishBrandTranslator.load(translationFile("tray_icon_brand_", "en"));
    QCoreApplication::installTranslator(&m_englishTranslator);
    QCoreApplication::installTranslator(&m_englishBrandTranslator);
    updateLanguage();
}

// With an empty setting and a German system, "de" is written to the model and installed; a later
// pass that reads "de" back finds no change and returns false.
bool WYXLocale::updateLanguage() {
    const QString agentLanguage = m_model->getParam("GuiLanguage", false);
    QString language = m_currentLanguage;
    if (agentLanguage.isEmpty() && m_model->permissionOk) {
        language = languageCode(m_systemLocale);
        m_model->setLanguage(language);
    } else if (agentLanguage != m_currentLanguage) {
        language = agentLanguage;
    }
    // Until the model's permissionOk is set nothing is installed, so a setting read before then
    // cannot switch the language.
    if (language == m_currentLanguage || !m_model->permissionOk) return false;
    // Set before the translators change, so that receivers of the signal already read the new code
    // from currentLanguage.
    m_currentLanguage = language;
    replcaeTranslator(language);
    return true;
}

// The result does not depend on whether the language changed.
bool WYXLocale::run() {
    updateLanguage();
    return true;
}

void WYXLocale::replcaeTranslator(QString code) {
    if (code.isEmpty()) return;
    const QString fileCode = code == QLatin1String("sp") ? QString("es") : code;
    // A missing file leaves its translator empty: the English texts answer.
    (void)m_translator.load(translationFile("tray_icon_", fileCode));
    (void)m_brandTranslator.load(translationFile("tray_icon_brand_", fileCode));
    // Removing and installing again puts this pair above the English one, with the brand texts on
    // top. The signal follows even if a file was missing.
    QCoreApplication::removeTranslator(&m_brandTranslator);
    QCoreApplication::removeTranslator(&m_translator);
    QCoreApplication::installTranslator(&m_translator);
    QCoreApplication::installTranslator(&m_brandTranslator);
    emit translatorChangedSignal();
}
