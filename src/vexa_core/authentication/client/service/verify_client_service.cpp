// vexa_core.authentication.client.service.verify_client_service: whether a client
// API key is genuine.
#include "vexa_core/authentication/client/repository/sqlalchemy/repository.hpp"
#include "vexa_core/authentication/client/service/steps.hpp"
#include "vexa_core/authentication/common/constant_time.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::client::service::verify_client_service {

using namespace binding;
using namespace steps;
namespace sql_clients = repository::sqlalchemy::repository;

namespace {

// The two secrets' UTF-8 bytes compared in constant time: the time taken depends
// on the stored secret's length only, never on where a difference lies. A secret
// that is not text, or cannot be UTF-8 (a lone surrogate), matches nothing.
bool same_secret(PyObject* given, PyObject* stored) {
    if (!PyUnicode_Check(given) || !PyUnicode_Check(stored)) return false;
    Py_ssize_t given_size = 0, stored_size = 0;
    const char* a = PyUnicode_AsUTF8AndSize(given, &given_size);
    if (!a) {
        PyErr_Clear();
        return false;
    }
    const char* b = PyUnicode_AsUTF8AndSize(stored, &stored_size);
    if (!b) {
        PyErr_Clear();
        return false;
    }
    return common::constant_time::equal({a, size_t(given_size)}, {b, size_t(stored_size)});
}

// The stored secret of the active client `id`: the text, None when there is no
// such client, or null with the repository's error set. On the library's own SQL
// repository (its `get_client_by_id` unchanged) only the secret is read; any
// other repository is asked for the client record, as the interface says.
Ref stored_secret(py::handle self, py::handle id) {
    Ref repository = try_attribute(self, "client_repository"_id);
    int own = repository ? sql_clients::reads_own_clients(repository) : -1;
    if (own < 0) return {};
    if (own) return sql_clients::active_client_secret(repository, id);
    Ref stored = try_call_method(repository, "get_client_by_id"_id, id);
    if (!stored || stored.is_none()) return stored;
    Ref is_active = try_attribute(stored, "is_active"_id);
    int active = is_active ? PyObject_IsTrue(is_active.ptr()) : -1;
    if (active < 0) return {};
    return active ? try_attribute(stored, "secret"_id) : py::none();
}

// Py_True, Py_False, or null with the parser's or the repository's error set.
Ref is_valid(py::handle self, py::handle client_api_key) {
    Ref client = try_call_member(self, "client_helper"_id, "to_client"_id, client_api_key);
    if (!client) return {};
    Ref id = try_attribute(client, "id"_id);
    Ref secret = id ? stored_secret(self, id) : id;
    if (!secret) return {};
    if (secret.is_none()) return py::bool_(false);
    Ref given = try_attribute(client, "secret"_id);
    if (!given) return {};
    return py::bool_(same_secret(given.ptr(), secret.ptr()));
}

py::object is_api_key_valid(py::handle self, py::handle client_api_key) { return is_valid(self, client_api_key); }

py::object verify_api_key(py::handle self, py::handle client_api_key) {
    Ref valid = try_call_method(self, "is_api_key_valid"_id, client_api_key);
    if (!valid) return {};
    int answer = PyObject_IsTrue(valid.ptr());
    if (answer < 0) return {};
    if (!answer) return try_raise(names().invalid_client, names().invalid_key);
    return py::none();
}

constexpr const char* verify_doc = R"(Verify a client API key.

Args:
    client_api_key (str): The API key.

Raises:
    InvalidClientException: If the key is malformed or not valid.
)";

constexpr const char* valid_doc = R"(Check whether a client API key belongs to an active client and carries its secret.

Args:
    client_api_key (str): The API key.

Returns:
    bool: Whether the key is valid.

Raises:
    InvalidClientException: If the key is malformed.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Client API-key verification service.");
    m.from_import("vexa_core.exception", "InvalidClientException");
    with_init(m, m.cls("VerifyClientService").doc("Verifies client API keys against the stored clients."))
        .method("verify_api_key", {arg("self"), arg("client_api_key", ann::str)}, ann::None, body(verify_api_key),
                verify_doc)
        .method("is_api_key_valid", {arg("self"), arg("client_api_key", ann::str)}, ann::bool_, body(is_api_key_valid),
                valid_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::service::verify_client_service
