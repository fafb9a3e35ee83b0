"""The repositories' message templates."""

import logging

import vexa_core.authentication.constants as constants

TEMPLATES = {
    "ERROR_LOG_MESSAGE": "An error occurred: %s",
    "INVALID_DATA_FORMAT_QUERY": "Invalid data format for %s query: %s",
    "INVALID_DATA_FORMAT_DELETION": "Invalid data format for %s deletion: %s",
    "CONSTRAINT_OR_DATA_ERROR": "%s constraint or data error: %s",
    "DB_CONNECTION_ERROR_MESSAGE": "Database connection error: {error}",
    "HOST_TRANSACTION_FAILED": "The host's transaction has failed and must be rolled back.",
    "INVALID_QUERY_PARAMETERS": "Invalid {entity} query parameters.",
    "INVALID_DELETION_PARAMETERS": "Invalid {entity} deletion parameters.",
    "INVALID_REVOCATION_PARAMETERS": "Invalid {entity} revocation parameters.",
    "ALREADY_EXISTS_OR_INVALID_DATA": "{entity} already exists or invalid data.",
    "UPDATE_CONSTRAINT_OR_DATA_ERROR": "{entity} update failed due to constraint or data error.",
    "ENTITY_NOT_FOUND": "{entity} not found.",
}


def test_the_twelve_templates_in_order():
    names = [n for n in vars(constants) if n.isupper()]
    assert names == list(TEMPLATES)
    assert {n: getattr(constants, n) for n in names} == TEMPLATES


def test_filling():
    assert constants.ENTITY_NOT_FOUND.format(entity="Client") == "Client not found."
    error = ValueError("boom")
    assert constants.DB_CONNECTION_ERROR_MESSAGE.format(error=error) == "Database connection error: boom"
    record = logging.LogRecord("root", logging.WARNING, __file__, 1, constants.CONSTRAINT_OR_DATA_ERROR,
                               ("Client creation", error), None)
    assert record.getMessage() == "Client creation constraint or data error: boom"
