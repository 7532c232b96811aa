#pragma once
// The embedded web pages' cookie jar: in memory only, and it can be emptied.
#include <QNetworkCookie>
#include <QNetworkCookieJar>

class WYXQNetworkCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    using QNetworkCookieJar::allCookies;
    void cleanAllCookies() { setAllCookies({}); }
};
