// vexa_core.authentication.plugin.service.third_party_integration_service: users'
// credentials for outside systems, stored encrypted, several accounts per connector
// and at most one of them selected.
//
// Every step is one repository call; a failure comes back as a null object with the
// Python error set and is handed straight to the caller. The steps that read and
// write which account is selected run as one selection change of the repository.
#include "vexa_core/authentication/repository_framework/argument_types.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <string>

namespace vexa_core::authentication::plugin::service::third_party_integration_service {

using namespace binding;
using argument_types::Kind;

namespace {

// `self.third_party_integration_repository.name(args...)`.
template <class... A>
Ref repository(py::handle self, py::handle name, const A&... args) {
    // The repository is read from `self` on every call, not kept here; a null result means the
    // call failed and the Python error is already set.
    return try_call_member(self, "third_party_integration_repository"_id, name, args...);
}

// `record.auth_string = self.encryption_manager.decrypt(record.auth_string)`.
bool decrypt_in_place(py::handle self, py::handle record) {
    // The stored ciphertext is read from the record itself, so the record is changed in place and
    // no copy is made.
    Ref stored = try_attribute(record, "auth_string"_id);
    if (!stored) return false;
    Ref plain = try_call_member(self, "encryption_manager"_id, "decrypt"_id, stored);
    // The `&&` short-circuits: when decryption fails, `auth_string` keeps its ciphertext and false
    // is returned with the error set.
    return plain && set_attributes(record, {{"auth_string"_id, plain}});
}

// Looks up the message on `self`, so a subclass or instance that overrides
// `DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE` changes the text raised.
Ref not_found(const Scope& scope, py::handle self) {
    Ref message = try_attribute(self, "DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE"_id);
    // A missing message passes its null Ref on, so the exception class is looked up only when the
    // message was found.
    Ref error = message ? scope.try_global("NotFoundException"_id) : message;
    // Callers return this result directly as their own.
    return error ? try_raise(error, message) : error;
}

// `steps()` as one selection change of the user's connector: inside the
// repository's `_selection_change(client_id, user_id, connector)` when it has one
// (the SQL repository's holds the connector's lock around the steps and runs them
// as one transaction), else as they are.
template <class Steps>
Ref selection_change(py::handle self, py::handle client_id, py::handle user_id, py::handle connector,
                        Steps&& steps) {
    Ref r = try_attribute(self, "third_party_integration_repository"_id);
    if (!r) return r;
    PyObject* found = nullptr;
    // A result below zero is an error other than a missing attribute; zero leaves `found` null and
    // one gives a new reference.
    if (PyObject_GetOptionalAttr(r.ptr(), "_selection_change"_id.ptr(), &found) < 0) return {};
    // With no hook on the repository, the steps run with no lock or transaction around them.
    if (!found) return steps();
    // `steal` takes over the new reference from `PyObject_GetOptionalAttr`, so it is released when
    // `hook` goes out of scope.
    Ref hook = steal(found);
    PyObject* args[] = {client_id.ptr(), user_id.ptr(), connector.ptr()};
    // The hook is called with three positional arguments and no keywords; its result is used as a
    // context manager around the steps.
    Ref change = steal(PyObject_Vectorcall(hook.ptr(), args, 3, nullptr));
    if (!change) return change;
    // `try_with` runs the steps inside the object returned by the hook, so a step that fails
    // leaves through its exit.
    return try_with(change, steps);
}

// The operations that name one account, or one user's connector, need a connector:
// without one the repository's lookups would span every connector of the user.
bool has_connector(py::handle connector) {
    // `PyObject_IsTrue` gives 1, 0 or -1; None and the empty string give 0 and fail with
    // ValueError, while -1 already has its error set.
    int given = PyObject_IsTrue(connector.ptr());
    if (given > 0) return true;
    if (given == 0) PyErr_SetString(PyExc_ValueError, "A connector name is required.");
    return false;
}

// ---------------------------------------------------------------- operations

Ref init(Scope scope, py::handle self, py::handle third_party_integration_repository) {
    // The repository is stored before the manager is made, so it stays on `self` even when
    // building the manager fails.
    if (!set_attributes(self, {{"third_party_integration_repository"_id, third_party_integration_repository}})) return {};
    // The class comes from the module's globals, filled by the `from_import` calls in `exec`.
    Ref manager_class = scope.try_global("EncryptionManager"_id);  // read per call: a host may patch it
    // The manager is built with no arguments; a constructor that raises leaves a null Ref and the
    // error set.
    Ref manager = manager_class ? steal(PyObject_CallNoArgs(manager_class.ptr())) : Ref();
    // `__init__` must return None on success; a null Ref reports the error.
    return manager && set_attributes(self, {{"encryption_manager"_id, manager}}) ? py::none() : Ref();
}

Ref has_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector) {
    if (!argument_types::check_account("ThirdPartyIntegrationService.has_integration", client_id, user_id, connector))
        return {};
    // No connector check here: a None connector is passed on, and the answer covers every
    // connector of the user.
    return repository(self, "has_integration"_id, client_id, user_id, connector);
}

Ref get_integrations(py::handle self, py::handle client_id, py::handle user_id, py::handle connector) {
    if (!argument_types::check_account("ThirdPartyIntegrationService.get_integrations", client_id, user_id, connector))
        return {};
    // The records come back as the repository stores them, with ciphertext in `auth_string`;
    // nothing is decrypted.
    return repository(self, "get_integrations"_id, client_id, user_id, connector);
}

Ref delete_integrations(py::handle self, py::handle integration_ids) {
    if (!argument_types::check({"ThirdPartyIntegrationService.delete_integrations", "integration_ids"}, Kind::ids,
                               integration_ids))
        return {};
    // The ids are only checked for type here; which of them exist is left to the repository.
    return repository(self, "delete_integrations"_id, integration_ids);
}

// The record found, its credential decrypted; None when there is none.
Ref decrypted(py::handle self, Ref record) {
    // A null Ref carries an error and None means not found; both pass through without a decryption
    // call.
    if (!record || record.is_none()) return record;
    return decrypt_in_place(self, record) ? record : Ref();
}

Ref get_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector,
                       py::handle user_identifier) {
    if (!argument_types::check_account("ThirdPartyIntegrationService.get_integration", client_id, user_id, connector,
                                       user_identifier))
        return {};
    // An empty or None connector is rejected before the repository is called, since its lookup
    // would otherwise span every connector.
    if (!has_connector(connector)) return {};
    return decrypted(self, repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier));
}

Ref get_specific_or_default_integration(py::handle self, py::handle client_id, py::handle user_id,
                                           py::handle connector, py::handle user_identifier) {
    if (!argument_types::check_account("ThirdPartyIntegrationService.get_specific_or_default_integration", client_id,
                                       user_id, connector, user_identifier))
        return {};
    if (!has_connector(connector)) return {};
    // A None `user_identifier` chooses the connector's selected account, so
    // `get_specific_or_default_integration(c, u, "x")` returns the default of connector "x".
    if (user_identifier.is_none())
        return decrypted(self, repository(self, "get_selected_integration"_id, client_id, user_id, connector));
    return decrypted(self, repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier));
}

// The fields that name an integration's account, read from the record that the
// call `call` was given, and checked; false with the error set, a missing
// connector included.
bool account_of(const char* call, py::handle integration, Ref& client_id, Ref& user_id, Ref& connector,
                Ref& user_identifier) {
    argument_types::Fields fields;
    // A result of zero or below is treated as failure, with the error already set by the read.
    if (fields.read(call, "integration", integration,
                    {{"client_id"_id, Kind::id}, {"user_id"_id, Kind::id}, {"connector"_id, Kind::text},
                     {"user_identifier"_id, Kind::text}}) <= 0)
        return false;
    // The values come back in the order of the spec list: client, user, connector, then user
    // identifier.
    client_id = hold(fields.values()[0]);
    user_id = hold(fields.values()[1]);
    connector = hold(fields.values()[2]);
    user_identifier = hold(fields.values()[3]);
    // A record that passes the type checks still fails here when its connector is empty.
    return has_connector(connector);
}

Ref create_integration(Scope scope, py::handle self, py::handle integration) {
    Ref client_id, user_id, connector, user_identifier;
    // All checks run before `selection_change`, so bad input never takes the connector's lock or
    // starts a transaction.
    if (!account_of("ThirdPartyIntegrationService.create_integration", integration, client_id, user_id, connector,
                    user_identifier))
        return {};
    // The plain credential is kept in `plain`: the record's own field is replaced by ciphertext
    // further down.
    Ref plain = try_attribute(integration, "auth_string"_id);
    if (!plain ||
        !argument_types::check({"ThirdPartyIntegrationService.create_integration", "integration", "auth_string"_id},
                               Kind::text, plain))
        return {};
    // The lambda captures by reference; it runs before `selection_change` returns, while every
    // captured Ref is still alive.
    return selection_change(self, client_id, user_id, connector, [&]() -> Ref {
        // The duplicate check runs inside the selection change, so two concurrent creates of one
        // account cannot both see no existing record.
        Ref existing = repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier);
        if (!existing) return existing;
        if (!existing.is_none()) {
            Ref error = scope.try_global("UserAlreadyExistsException"_id);
            // Two accounts of one user's connector may not share a `user_identifier`; the
            // repository stays unchanged when this is raised.
            return error ? try_raise(error, "User already exists.") : error;
        }

        // The first account of a connector is selected, every further one is not.
        Ref current = repository(self, "get_selected_integration"_id, client_id, user_id, connector);
        // Whatever `selected` the caller set is overwritten: True when the connector has no
        // selected account yet, False otherwise.
        if (!current || !set_attributes(integration, {{"selected"_id, current.is_none() ? Py_True : Py_False}})) return {};
        // The selected account is written again as it was read, so that every
        // change of the connector writes the row that the others read: a change in
        // a transaction whose snapshot is older than this one (REPEATABLE READ or
        // SERIALIZABLE) then fails with a serialization failure instead of leaving
        // the connector with no account selected.
        if (!current.is_none() && !repository(self, "update_integration"_id, current)) return {};

        // Encrypting happens only after the duplicate and selection checks, so a rejected create
        // never calls the encryption manager.
        Ref sealed = try_call_member(self, "encryption_manager"_id, "encrypt"_id, plain);
        // The caller's record now holds ciphertext and stays so even when the create below fails.
        if (!sealed || !set_attributes(integration, {{"auth_string"_id, sealed}})) return {};
        // The repository is given the record with ciphertext, so only ciphertext reaches storage.
        Ref stored = repository(self, "create_integration"_id, integration);
        // Only the returned record gets the plain credential back; the given record keeps the
        // ciphertext.
        if (!stored || !set_attributes(stored, {{"auth_string"_id, plain}})) return {};
        return stored;
    });
}

Ref update_integration_auth(Scope scope, py::handle self, py::handle integration, py::handle auth_string,
                               py::handle auth_scopes) {
    Ref client_id, user_id, connector, user_identifier;
    // The given record only names the account; its own credential and selection are never written.
    if (!account_of("ThirdPartyIntegrationService.update_integration_auth", integration, client_id, user_id, connector,
                    user_identifier) ||
        !argument_types::check("ThirdPartyIntegrationService.update_integration_auth",
                               {{"auth_string", Kind::text, auth_string}, {"auth_scopes", Kind::texts, auth_scopes}}))
        return {};
    // The write puts back the `selected` it read: a selection change of its own.
    return selection_change(self, client_id, user_id, connector, [&]() -> Ref {
        // The record written is the stored one, so its `selected` and other fields are kept as
        // read.
        Ref found = repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier);
        if (!found) return found;
        // A missing account raises NotFoundException before any encryption or write.
        if (found.is_none()) return not_found(scope, self);
        Ref sealed = try_call_member(self, "encryption_manager"_id, "encrypt"_id, auth_string);
        // Both fields are set on `found` together; a failure here stops the update before anything
        // is written.
        if (!sealed || !set_attributes(found, {{"auth_string"_id, sealed}, {"auth_scopes"_id, auth_scopes}})) return {};
        Ref updated = repository(self, "update_integration"_id, found);
        if (!updated) return updated;
        if (updated.is_none()) return not_found(scope, self);  // deleted since it was read
        // The returned record gets the plain credential the caller passed, not the ciphertext now
        // stored.
        if (!set_attributes(updated, {{"auth_string"_id, auth_string}})) return {};
        return updated;
    });
}

Ref delete_integration(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle connector,
                          py::handle user_identifier) {
    // The types are checked first, then the connector, both before the lock is taken.
    if (!argument_types::check_account("ThirdPartyIntegrationService.delete_integration", client_id, user_id, connector,
                                       user_identifier))
        return {};
    if (!has_connector(connector)) return {};
    return selection_change(self, client_id, user_id, connector, [&]() -> Ref {
        Ref found = repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier);
        if (!found) return found;
        if (found.is_none()) return not_found(scope, self);
        // `selected` is read before the delete, since the row is gone afterwards.
        Ref selected = try_attribute(found, "selected"_id);
        if (!selected) return selected;
        // -1 means the truth test raised; the delete is then not attempted.
        int was_selected = PyObject_IsTrue(selected.ptr());
        if (was_selected < 0) return {};
        Ref done = repository(self, "delete_integration"_id, client_id, user_id, connector, user_identifier);
        if (!done) return done;
        // Deleting an account that is not selected leaves the selection as it was.
        if (was_selected) {
            // The newest remaining account takes over the selection.
            Ref latest = repository(self, "get_latest_created_integration"_id, client_id, user_id, connector);
            if (!latest) return latest;
            // When no account is left, the connector ends with none selected and nothing more is
            // written.
            if (!latest.is_none()) {
                if (!set_attributes(latest, {{"selected"_id, Py_True}})) return {};
                // The result goes into `done` only so that a failed write returns its null Ref.
                if (!(done = repository(self, "update_integration"_id, latest))) return done;
            }
        }
        // A successful delete returns None whatever the repository calls returned.
        return py::none();
    });
}

Ref set_selected_integration(Scope scope, py::handle self, py::handle client_id, py::handle user_id,
                                py::handle connector, py::handle user_identifier) {
    if (!argument_types::check_account("ThirdPartyIntegrationService.set_selected_integration", client_id, user_id,
                                       connector, user_identifier))
        return {};
    if (!has_connector(connector)) return {};
    return selection_change(self, client_id, user_id, connector, [&]() -> Ref {
        // The target is looked up first, so a missing one raises before the current selection is
        // cleared.
        Ref target = repository(self, "get_integration"_id, client_id, user_id, connector, user_identifier);
        if (!target) return target;
        if (target.is_none()) return not_found(scope, self);
        // When the target is already selected, `current` is a second record of that row: it is
        // written False, then the target True, and the row ends selected.
        Ref current = repository(self, "get_selected_integration"_id, client_id, user_id, connector);
        if (!current) return current;
        if (!current.is_none()) {
            // The old selection is cleared before the target is set, so at most one account of the
            // connector ends selected.
            if (!set_attributes(current, {{"selected"_id, Py_False}})) return {};
            if (!repository(self, "update_integration"_id, current)) return {};
        }
        if (!set_attributes(target, {{"selected"_id, Py_True}})) return {};
        Ref written = repository(self, "update_integration"_id, target);
        if (!written) return written;
        // The earlier clearing is written by then; a failure here leaves the whole change to
        // `selection_change`'s transaction, when there is one.
        if (written.is_none()) return not_found(scope, self);  // deleted since it was read
        return py::none();
    });
}

Ref get_integrations_by_connector(py::handle self, py::handle connector) {
    // Only a type check: there is no client or user here, and the result spans every client and
    // user of the connector.
    if (!argument_types::check({"ThirdPartyIntegrationService.get_integrations_by_connector", "connector"}, Kind::text,
                               connector))
        return {};
    // No selection change is needed, since this only reads.
    Ref integrations = repository(self, "get_integrations_by_connector"_id, connector);
    if (!integrations) return integrations;
    bool failed = false;
    // The callback returns false on the first failed decryption and `failed` records it, so the
    // decryption error is reported instead of a half-decrypted list.
    for_each(integrations, [&](py::object integration) { return !(failed = !decrypt_in_place(self, integration)); });
    if (failed) return {};
    // The records were decrypted in place, so the returned list holds plain credentials.
    return integrations;
}

// ---------------------------------------------------------------- documentation

constexpr const char* class_doc = R"(Third-party integration service.

Stores users' credentials for outside systems encrypted, one record per client,
user, connector and account, with one account of a user's connector selected as
the default. The operations that read and write the selection run inside the
repository's ``_selection_change`` when it has one: on the SQL repository, one
transaction that holds the connector's lock, so that concurrent calls take their
turns and a call that fails leaves nothing behind.)";

// The ValueError named here comes from building `EncryptionManager` in `__init__`, not from this
// module's own checks.
constexpr const char* init_doc = R"(Initialize the service.

Args:
    third_party_integration_repository: The third-party integration repository.

Raises:
    ValueError: If the encryption key cannot be derived from the environment.
)";

constexpr const char* has_integration_doc = R"(Check whether the user has at least one integration for the connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.

Returns:
    True if the user has an integration for the connector, False otherwise.
)";

constexpr const char* get_integration_doc = R"(Get the integration of one account, with its credential decrypted.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
    user_identifier: User identifier of the account.

Returns:
    The integration with its plain ``auth_string``, or None if not found.

Raises:
    ValueError: If no connector is given.
)";

constexpr const char* get_specific_or_default_integration_doc = R"(Get the integration of an account, or the selected one of the connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
    user_identifier: User identifier of the account; None for the selected account.

Returns:
    The integration with its plain ``auth_string``, or None if not found.

Raises:
    ValueError: If no connector is given.
)";

// States "encrypted" because `get_integrations` passes the repository's records on without calling
// `decrypted`.
constexpr const char* get_integrations_doc = R"(Get the user's integrations, with their credentials as stored (encrypted).

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name; None for every connector.

Returns:
    The list of integrations.
)";

constexpr const char* create_integration_doc = R"(Create an integration, storing its credential encrypted.

The first account of a user's connector is selected, every further one is not,
whatever the given record says. The given record is changed in place: it keeps
the selection and the encrypted credential.

Args:
    integration: The integration to create.

Returns:
    The created integration with its plain ``auth_string``.

Raises:
    UserAlreadyExistsException: If the account already has an integration.
    ValueError: If no connector is given.
)";

constexpr const char* update_integration_auth_doc = R"(Replace the credential and scopes of an integration.

The selection does not change; the given record only names the account.

Args:
    integration: The integration to update (its client, user, connector and user identifier).
    auth_string: The new credential.
    auth_scopes: The new scopes.

Returns:
    The updated integration with its plain ``auth_string``.

Raises:
    NotFoundException: If the integration does not exist.
    ValueError: If no connector is given.
)";

// The end of the docstrings of the operations on one account that must exist:
// the arguments that name it, and what they raise.
constexpr const char* existing_account_doc = R"(
Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
    user_identifier: User identifier of the account.

Raises:
    NotFoundException: If the integration does not exist.
    ValueError: If no connector is given.
)";

// Completed in `exec` by appending `existing_account_doc`.
constexpr const char* delete_integration_doc = R"(Delete the integration of one account.

When it was the selected one, the newest remaining account of the connector is
selected.
)";

// Also completed in `exec` with `existing_account_doc`, which gives its arguments and raises.
constexpr const char* set_selected_integration_doc = R"(Select an account as the default of its connector.
)";

constexpr const char* get_integrations_by_connector_doc = R"(Get every integration of a connector, of all clients and users, decrypted.

Args:
    connector: Connector name.

Returns:
    The list of integrations with their plain ``auth_string``.
)";

// The selection is not touched by this operation: ids are deleted with no selection change around
// them.
constexpr const char* delete_integrations_doc = R"(Delete integrations by id.

Args:
    integration_ids: List of integration IDs.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Third-party integration service.");
    // Runs before any method is registered, so the checks in `argument_types` are ready when the
    // operations are first called.
    argument_types::resolve();
    m.from_import("typing", "Optional");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.plugin.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    m.from_import("vexa_core.authentication.security.encryption_manager", "EncryptionManager");
    // The operations raise these two names through `scope.try_global`, so they must be imported
    // into the module's globals here.
    m.from_import("vexa_core.exception.base", {"NotFoundException", "UserAlreadyExistsException"});

    // One annotation object is reused for every parameter and return type that is an integration
    // record.
    const Ann record = Ann::object("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    const Ann record_or_none = record | ann::None;
    // The same `Param` objects are shared by several methods, so each method shows the same names
    // and annotations.
    const Param self = arg("self"), client_id = arg("client_id", ann::UUID), user_id = arg("user_id", ann::UUID),
                connector = arg("connector", ann::str), user_identifier = arg("user_identifier", ann::str),
                integration = arg("integration", record);

    // These strings stay alive until `exec` returns, after `build()`, since only their `c_str()`
    // pointers are passed to the methods.
    const std::string delete_doc = std::string(delete_integration_doc) + existing_account_doc,
                      set_selected_doc = std::string(set_selected_integration_doc) + existing_account_doc;

    // The class attribute set here is the message that `not_found` reads through `self`.
    m.cls("ThirdPartyIntegrationService")
        .doc(class_doc)
        .class_attribute("DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE", py::str("Integration not found"))
        .method("__init__",
                {self, arg("third_party_integration_repository",
                           Ann::object("vexa_core.authentication.plugin.repository.base_repository", "BaseRepository"))},
                ann::None, body(init), init_doc)
        .method("has_integration", {self, client_id, user_id, connector}, ann::bool_, body(has_integration),
                has_integration_doc)
        .method("get_integration", {self, client_id, user_id, connector, user_identifier}, record_or_none,
                body(get_integration), get_integration_doc)
        .method("get_specific_or_default_integration",
                {self, client_id, user_id, connector, arg("user_identifier", ann::Optional(ann::str), py::none())},
                record_or_none, body(get_specific_or_default_integration), get_specific_or_default_integration_doc)
        .method("get_integrations", {self, client_id, user_id, arg("connector", ann::Optional(ann::str), py::none())},
                ann::list(record), body(get_integrations), get_integrations_doc)
        .method("create_integration", {self, integration}, record, body(create_integration), create_integration_doc)
        .method("update_integration_auth",
                {self, integration, arg("auth_string", ann::str), arg("auth_scopes", ann::list(ann::str))}, record,
                body(update_integration_auth), update_integration_auth_doc)
        .method("delete_integration", {self, client_id, user_id, connector, user_identifier}, ann::None,
                body(delete_integration), delete_doc.c_str())
        .method("set_selected_integration", {self, client_id, user_id, connector, user_identifier}, ann::None,
                body(set_selected_integration), set_selected_doc.c_str())
        .method("get_integrations_by_connector", {self, connector}, ann::list(record), body(get_integrations_by_connector),
                get_integrations_by_connector_doc)
        .method("delete_integrations", {self, arg("integration_ids", ann::list(ann::UUID))}, ann::None,
                body(delete_integrations), delete_integrations_doc)
        .build();
}

}  // namespace vexa_core::authentication::plugin::service::third_party_integration_service
