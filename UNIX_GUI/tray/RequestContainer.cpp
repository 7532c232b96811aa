/*
 * Builds and copies requests. QObject cannot be copied, so both copy operations list the members
 * by hand; a new member must be added to each.
 */
#include "UNIX_GUI/tray/RequestContainer.h"

RequestContainer::RequestContainer(DataRequestConnection connection, DataRequestOperation operation, QString path,
                                   DataSet body, QObject* receiver, QString callbackName)
    : QObject(),
      m_data(body),
      m_receiver(receiver),
      m_callbackName(std::move(callbackName)),
      m_path(std::move(path)),
      m_connection(connection),
      m_operation(operation) {}

// The copy gets a fresh QObject base without the source's parent or connections, but names the
// same receiver.
RequestContainer::RequestContainer(const RequestContainer& other)
    : QObject(),
      m_data(other.m_data),
      m_receiver(other.m_receiver),
      m_callbackName(other.m_callbackName),
      m_path(other.m_path),
      m_connection(other.m_connection),
      m_operation(other.m_operation) {}

// Replaces the request's data only; this object's own QObject identity and connections stay.
RequestContainer& RequestContainer::operator=(const RequestContainer& other) {
    m_data = other.m_data;
    m_receiver = other.m_receiver;
    m_callbackName = other.m_callbackName;
    m_path = other.m_path;
    m_connection = other.m_connection;
    m_operation = other.m_operation;
    return *this;
}
