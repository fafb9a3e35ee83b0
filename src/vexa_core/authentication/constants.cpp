// vexa_core.authentication.constants: the message templates of the repositories.
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::constants {

using namespace binding;

void exec(Module& m) {
    m.doc("Message templates with which the authentication repositories report failures.");
    // Log formats, filled by the logging call.
    m.set("ERROR_LOG_MESSAGE", py::str("An error occurred: %s"));
    m.set("INVALID_DATA_FORMAT_QUERY", py::str("Invalid data format for %s query: %s"));
    m.set("INVALID_DATA_FORMAT_DELETION", py::str("Invalid data format for %s deletion: %s"));
    m.set("CONSTRAINT_OR_DATA_ERROR", py::str("%s constraint or data error: %s"));
    // Exception messages, filled by keyword.
    m.set("DB_CONNECTION_ERROR_MESSAGE", py::str("Database connection error: {error}"));
    // Has nothing to fill, unlike the other exception messages.
    m.set("HOST_TRANSACTION_FAILED", py::str("The host's transaction has failed and must be rolled back."));
    // Filled with `entity`: entity="User" gives "Invalid User query parameters."
    m.set("INVALID_QUERY_PARAMETERS", py::str("Invalid {entity} query parameters."));
    m.set("INVALID_DELETION_PARAMETERS", py::str("Invalid {entity} deletion parameters."));
    m.set("INVALID_REVOCATION_PARAMETERS", py::str("Invalid {entity} revocation parameters."));
    m.set("ALREADY_EXISTS_OR_INVALID_DATA", py::str("{entity} already exists or invalid data."));
    m.set("UPDATE_CONSTRAINT_OR_DATA_ERROR", py::str("{entity} update failed due to constraint or data error."));
    // entity="Token" gives "Token not found."
    m.set("ENTITY_NOT_FOUND", py::str("{entity} not found."));
}

}  // namespace vexa_core::authentication::constants
