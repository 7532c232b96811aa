#pragma once
// One generic request to the daemon, used as a value: the channel, the
// operation, the path, the body and the slot (receiver and name) that gets
// the answer as (ResponseContainer, RequestContainer). Copies share the
// body's tree. The receiver is not owned; it is watched, so an answer for a
// receiver that is gone can be dropped instead of reaching a freed object.
#include "db/DataSet.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

class RequestContainer : public QObject {
    Q_OBJECT
public:
    enum DataRequestConnection { HttpConnection = 0, AapiConnection = 1 };
    // The values are the AAPI method numbers.
    enum DataRequestOperation { GetOperation = 0, PutOperation = 1, DeleteOperation = 2, PostOperation = 3 };

    RequestContainer() = default;
    RequestContainer(DataRequestConnection connection, DataRequestOperation operation, QString path, DataSet body,
                     QObject* receiver, QString callbackName);
    RequestContainer(const RequestContainer& other);
    RequestContainer& operator=(const RequestContainer& other);

    DataSet m_data;
    QPointer<QObject> m_receiver;
    QString m_callbackName;
    QString m_path;
    DataRequestConnection m_connection = AapiConnection;
    DataRequestOperation m_operation = GetOperation;
};

Q_DECLARE_METATYPE(RequestContainer)
