#pragma once
// Owns a QObject that may still be inside one of its own signals when its
// owner goes: the event loop frees it.
#include <QObject>

#include <memory>

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

template <class T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;
