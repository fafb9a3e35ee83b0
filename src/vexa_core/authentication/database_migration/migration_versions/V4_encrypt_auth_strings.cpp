// vexa_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings:
// stored credentials encrypted in place.
#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/authentication/repository_framework/database_error.hpp"
#include "vexa_core/authentication/security/encryption_manager.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V4_encrypt_auth_strings {

using namespace binding;

namespace {

// The number of rows claimed per SELECT; each loop pass locks at most 50 rows.
constexpr long batch_size = 50;

// IF NOT EXISTS lets repeated or concurrent runs pass this step, and PostgreSQL fills the existing
// rows with the FALSE default.
constexpr const char* add_flag =
    "ALTER TABLE third_party_integration_auths ADD COLUMN IF NOT EXISTS is_encrypted BOOLEAN DEFAULT FALSE";
// SKIP LOCKED makes a row locked by another worker's transaction get passed over instead of waited
// on, so several processes running this migration split the rows among themselves.
constexpr const char* next_batch =
    "SELECT id, auth_string FROM third_party_integration_auths "
    "WHERE (is_encrypted = FALSE OR is_encrypted IS NULL) ORDER BY id LIMIT :batch_size FOR UPDATE SKIP LOCKED";
// The write only takes effect if the row still holds the value that was read and is still
// unflagged; otherwise rowcount is 0 and the row counts as done elsewhere.
constexpr const char* store_encrypted =
    "UPDATE third_party_integration_auths SET auth_string = :encrypted_auth_string, is_encrypted = TRUE "
    "WHERE id = :record_id AND auth_string = :original_auth_string AND (is_encrypted = FALSE OR is_encrypted IS NULL)";

// Whether `value` is already a stored form made with this process's key. Such a
// row is only flagged: encrypting it again would lose the credential. A plain
// credential cannot pass, since the GCM tag cannot be matched by chance.
bool already_encrypted(py::handle manager, py::handle value) {
    PyObject* object = value.ptr();
    // Only ASCII str values are examined, which lets the bytes be read directly, one byte per
    // character.
    if (!PyUnicode_Check(object) || !PyUnicode_IS_ASCII(object)) return false;
    std::string_view stored(static_cast<const char*>(PyUnicode_DATA(object)), size_t(PyUnicode_GET_LENGTH(object)));
    // A cheap shape test before any decoding: e.g. "abc" (length 3) or anything holding "+" or "/"
    // is rejected at once.
    if (stored.empty() || stored.size() % 4 ||
        stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") != std::string_view::npos)
        return false;
    py::object opened = try_except(
        [&] {
            py::object blob = common::base64_helper::try_urlsafe_decode(stored);
            return blob ? security::encryption_manager::try_open_sealed(manager.attr("_cipher"), blob) : blob;
        },
        [](py::object) { return py::object(); });
    // The handler above yields a null object without setting an error, so a pending error at this
    // point is one the handler did not absorb, and it is re-raised.
    if (!opened && PyErr_Occurred()) throw py::error_already_set();  // an interrupt
    // True only when opening produced a non-None value; a failed decode or a failed open both give
    // false.
    return opened && !opened.is_none();
}

// A database error's text shows the values bound to its statement, which here
// hold the credential in plain and encrypted form: keep them out of it, also for
// a host that reads the cause of the error this migration raises.
void hide_parameters(py::handle error) {
    // Only StatementError carries bound parameters; any other error is left as it is.
    if (is_instance(error, py::module_::import("sqlalchemy.exc").attr("StatementError"))) error.attr("hide_parameters") = true;
}

void migrate(Scope scope, py::handle, py::handle engine) {
    py::object logger = scope.global("logger");
    logger.attr("info")("Starting migration V4: Encrypting auth_strings");
    // One manager serves every batch, and it is built before the transaction starts.
    py::object manager = scope.global("EncryptionManager")();
    transaction(engine, [&](py::object connection) {
        connection.attr("execute")(sql(add_flag));
        logger.attr("info")("is_encrypted column ready");
        long worker_processed = 0;
        // The loop stops only on an empty batch: each stored row leaves the WHERE filter, and a
        // failing row raises.
        for (;;) {
            py::dict batch_parameters;
            batch_parameters["batch_size"] = batch_size;
            py::list rows = connection.attr("execute")(sql(next_batch), batch_parameters).attr("fetchall")();
            if (rows.empty()) {
                logger.attr("info")("This worker processed " + std::to_string(worker_processed) +
                                    " records. No more work available.");
                break;
            }
            long batch_processed = 0;
            for (py::handle row : rows) {
                auto [record_id, auth_string] = unpack_pair(row);
                std::string record = text(record_id);
                try {
                    // An already-encrypted value is written back unchanged, just flagged, so it is
                    // never encrypted twice.
                    bool encrypted_before = already_encrypted(manager, auth_string);
                    py::dict parameters;
                    parameters["encrypted_auth_string"] =
                        encrypted_before ? auth_string : manager.attr("encrypt")(auth_string);
                    parameters["record_id"] = record_id;
                    parameters["original_auth_string"] = auth_string;
                    py::int_ changed = connection.attr("execute")(sql(store_encrypted), parameters).attr("rowcount");
                    if (changed.cast<long>() > 0) {
                        ++batch_processed;
                        ++worker_processed;
                        logger.attr("info")(encrypted_before ? "Record " + record + " was already encrypted; flagged it"
                                                             : "Encrypted record " + record);
                    } else {
                        logger.attr("debug")("Record " + record + " already processed by another worker");
                    }
                } catch (py::error_already_set& error) {
                    // Only Exception subclasses are handled; a BaseException such as
                    // KeyboardInterrupt propagates untouched.
                    if (!error.matches(PyExc_Exception)) throw;
                    // The parameters are hidden before the error is described, so neither the log
                    // line nor the chained cause shows the credential.
                    hide_parameters(error.value());
                    logger.attr("error")(py::str("Failed to encrypt record " + record + ": ") +
                                         checked(database_error::describe(error.value())));
                    // The first failing record raises a RuntimeError chained to the original
                    // error, ending the whole migration.
                    raise_from(error, PyExc_RuntimeError, "Failed to update record " + record);
                }
            }
            // An example: 50 rows fetched, 2 of them taken by another worker, logs "Batch
            // completed: 48/50".
            logger.attr("info")("Batch completed: " + std::to_string(batch_processed) + "/" + std::to_string(rows.size()) +
                                " records processed by this worker. Worker total: " + std::to_string(worker_processed));
        }
    });
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v4 migration class.\nEncrypt existing plaintext auth_strings in third_party_integration_auths table");
    m.import("logging");
    m.import("sqlalchemy");
    m.from_import("vexa_core.authentication.security.encryption_manager", "EncryptionManager");
    // migrate reads the module globals logger and EncryptionManager at call time, so both have to
    // be defined by this point.
    m.logger();
    migration_class(m, "V4EncryptAuthStrings", "Migration to encrypt existing plaintext auth_strings.", 4,
                    "Encrypt existing plaintext auth_strings in third_party_integration_auths table")
        .method("migrate", {arg("self"), arg("engine", Ann::object("sqlalchemy", "Engine"))}, {}, body(migrate),
                "Encrypt all plaintext auth_strings in the database.")
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V4_encrypt_auth_strings
