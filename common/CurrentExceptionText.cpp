/*
 * Rethrows the exception being handled so that ordinary catch clauses can sort it.
 */
#include "common/CurrentExceptionText.h"

#include <exception>

std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "of unknown type";
    }
}
