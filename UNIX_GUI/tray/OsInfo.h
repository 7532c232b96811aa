#pragma once
// The operating system's name as the About page shows it.
#include <QObject>
#include <QString>

class OsInfo : public QObject {
public:
    virtual QString getOsName() = 0;
};
