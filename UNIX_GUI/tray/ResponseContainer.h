#pragma once
// The answer to a generic request, used as a value: the parsed body (null
// when the request failed) and the result, 0 on success, else the HTTP
// status or -1.
#include "db/DataSet.h"

#include <QMetaType>
#include <QObject>

class ResponseContainer : public QObject {
    Q_OBJECT
public:
    ResponseContainer() = default;
    ResponseContainer(const ResponseContainer& other);
    ResponseContainer& operator=(const ResponseContainer& other);

    DataSet m_data;
    int m_result = 0;
};

Q_DECLARE_METATYPE(ResponseContainer)
