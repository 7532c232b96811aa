#pragma once
// Opens portal pages in the system browser. For a Kerberos portal or an
// administrator it first asks the agent for a sign-in ticket and opens a
// local page that posts the ticket to the portal's sign-in address, so the
// browser arrives signed in. The page is private to the user (0600 in the
// runtime folder), its values are HTML-escaped, and it is removed a minute
// after the browser got it, also when the opener has ended by then.
// GUI thread only; the controller is borrowed.
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

#include <QObject>
#include <QString>
#include <QStringList>

class serviceControler;

class WebBrowser : public QObject {
    Q_OBJECT
public:
    // How long the browser gets to read the ticket page.
    static constexpr int kTicketPageLifeMs = 60000;

    explicit WebBrowser(serviceControler* controller);
    ~WebBrowser() override;

    // path: portal-relative, such as "?GUI_openFmFolder=/", or the whole
    // address on the portal's server as the agent's cloud sync answers it.
    // Another server's address opens as it stands, never with a ticket.
    void openUrl(QString path);
    // Whether the "rc" of a page-address answer tells success: "Ok", or the
    // name the agent's cloud sync gives success ("success").
    static bool isAddressFound(const QString& rc);
    // Removes path after seconds by a process of its own that keeps none of
    // the caller's standard streams; false when that process did not start.
    static bool removeLater(const QString& path, int seconds);

signals:
    // The browser was asked to open the page.
    void urlOpened();

public slots:
    void getKerberosTicketResponse(ResponseContainer response, RequestContainer request);
    void getSSOTicketResponse(ResponseContainer response, RequestContainer request);

private:
    void requestTicket(const DataSet& body, const char* slot);
    // The ticket of an answer, empty when it holds none.
    static QString ticketOf(const DataSet& answer);
    void openPlain();
    void openBrowserWithTicket(DataSet answer, QString server, QString ticketField);
    void removeTicketPage(const QString& path);

    serviceControler* m_controller;
    QString m_targetPath;
    // Ticket pages not yet removed.
    QStringList m_ticketPages;
};
