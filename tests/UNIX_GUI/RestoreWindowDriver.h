#pragma once
// The Restore window of the shell command (what the tray menu's Restore…
// starts), driven in its own web view (QtWebKit) as a user does: folders of
// the backup's tree opened by their links, files ticked, Restore clicked,
// and the page's texts read back.
#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <QSize>
#include <QString>
#include <QStringList>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

class RestoreWindowDriver {
public:
    RestoreWindowDriver() : m_command(SettingsDialog::DialogTypeRestore) {}

    bool waitShown() {
        return waitUntil([&] { return m_command.dialog() && m_command.dialog()->isVisible(); }, 60000);
    }
    QWebFrame* frame() const { return m_command.dialog()->webView()->page()->mainFrame(); }
    QString run(const QString& script) const { return frame()->evaluateJavaScript(script).toString(); }
    QString text() const { return frame()->toPlainText(); }
    QString textOf(const QString& selector) const { return frame()->findFirstElement(selector).toPlainText(); }
    QString classOf(const QString& selector) const { return frame()->findFirstElement(selector).attribute("class"); }
    // Clicks the link of the restore part's list that reads name.
    bool open(const QString& name) {
        const QString script = "(function () { var links = document.querySelectorAll('#fileRows a');"
                               "for (var i = 0; i < links.length; ++i) if (links[i].textContent === '" +
                               name + "') { links[i].click(); return 'yes'; } return 'no'; })()";
        return waitUntil([&] { return run(script) == "yes"; }, 60000);
    }
    // The names the listed folder's rows read, as shown.
    QStringList names() const {
        return run("(function () { var rows = document.querySelectorAll('#fileRows tr'), out = [];"
                   "for (var i = 0; i < rows.length; ++i) out.push(rows[i].cells[rows[i].cells.length > 1 ? 1 : 0].textContent);"
                   "return out.join('\\n'); })()")
            .split('\n', Qt::SkipEmptyParts);
    }
    // Ticks the rows of the listed folder that read these names, once all
    // are listed.
    bool tick(const QStringList& names) {
        const QString script = "(function () { var wanted = ['" + names.join("', '") +
                               "'], rows = document.querySelectorAll('#fileRows tr'), n = 0;"
                               "for (var i = 0; i < rows.length; ++i) if (wanted.indexOf(rows[i].cells[1].textContent) >= 0) ++n;"
                               "if (n !== wanted.length) return '0';"
                               "for (var j = 0; j < rows.length; ++j) if (wanted.indexOf(rows[j].cells[1].textContent) >= 0)"
                               " rows[j].cells[0].firstChild.click();"
                               "return String(n); })()";
        return waitUntil([&] { return run(script) == QString::number(names.size()); }, 60000);
    }
    // Starts the restore and waits for the page to say how it ended.
    bool restore() {
        run("document.getElementById('restoreStart').click()");
        return waitUntil([&] { return textOf("#state").startsWith("Restore:"); }, 120000);
    }
    // Whether the element lies whole inside the window's view as it opened,
    // the page not scrolled.
    bool inSight(const QString& selector) const {
        return run("(function () { var r = document.querySelector('" + selector +
                   "').getBoundingClientRect();"
                   "return String(window.pageYOffset === 0 && r.height > 0 && r.top >= 0 && r.left >= 0 &&"
                   " r.bottom <= window.innerHeight && r.right <= window.innerWidth); })()") == "true";
    }
    QSize windowSize() const { return m_command.dialog()->size(); }
    bool save(const QString& path) const { return m_command.dialog()->webView()->grab().save(path); }

private:
    CmdShowDialog m_command;
};
