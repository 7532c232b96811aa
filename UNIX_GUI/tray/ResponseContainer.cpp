/*
 * Copies take over only the body and the result; the QObject base starts fresh, because QObject
 * itself cannot be copied.
 */
#include "UNIX_GUI/tray/ResponseContainer.h"

ResponseContainer::ResponseContainer(const ResponseContainer& other)
    : QObject(), m_data(other.m_data), m_result(other.m_result) {}

ResponseContainer& ResponseContainer::operator=(const ResponseContainer& other) {
    m_data = other.m_data;
    m_result = other.m_result;
    return *this;
}
