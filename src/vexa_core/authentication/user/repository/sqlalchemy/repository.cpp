// vexa_core.authentication.user.repository.sqlalchemy.repository: users in the SQL database.
#include "vexa_core/authentication/repository_framework/repository_frame.hpp"
#include "vexa_core/authentication/repository_framework/repository_statement.hpp"
#include "vexa_core/authentication/user/repository/base_repository.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::user::repository::sqlalchemy::repository {

using namespace binding;
using namespace repository_statement;

namespace {

// The frame settings for the two lookups and for insertion; create_user also uses creation to
// label its record check.
constexpr repository_frame::Operation lookup = repository_frame::query("user");
constexpr repository_frame::Operation creation = repository_frame::creation("User");

// The table model, the record and the statements: made while the module loads,
// from the classes it imports (`make_names(table, record)`); the bodies read them.
struct Names {
    py::object table;   // DBUser
    py::object record;  // UserModel
    Insert insert;            // a user's row, returned as stored
    Statement by_id;          // id, then client id: first row only
    Statement by_identifier;  // identifier, then client id: first row only
};

// select(<users' columns>).where(<first> == a, client_id == b).limit(1)
Statement first_user(py::handle table, const char* first, const char* parameter) {
    // Reads the users table's column collection. The select takes the whole table, so a matching
    // row brings back every column.
    py::object columns = table.attr("__table__").attr("c");
    py::object select = call(make_sql().select, table.attr("__table__"));
    py::object column = columns.attr(first), client_id = columns.attr("client_id");
    // The parameter names pair with Sides in order: side[0] is the first column's value and
    // side[1] the client id. Both lookups pass their values to with() in this same order.
    return {{{parameter, column}, {"client_id", client_id}}, [=](const Sides& side) {
                return call_method(call_method(select, "where"_id, equals(column, side[0]), equals(client_id, side[1])),
                                   "limit"_id, py::int_(1));
            }};
}

// Filled by make_names while the module executes; names() dereferences it without any check.
Loaded<Names> loaded_names;

// Made while the module executes.
const Names& make_names(py::handle table, py::handle record) {
    // hold turns the borrowed table and record handles into objects that Names keeps. The two
    // lookups are built from the same first_user helper, keyed on id and on identifier.
    return loaded_names.make([&] {
        return Names{hold(table.ptr()), hold(record.ptr()), Insert(table), first_user(table, "id", "user_id"),
                     first_user(table, "identifier", "identifier")};
    });
}

// noexcept with no guard, so it relies on make_names having run during module load, before any
// method body can be called.
const Names& names() noexcept { return *loaded_names; }

// The record of the first row of `statement`, or None.
Ref first_record(py::handle session, const Bound& statement) noexcept {
    // Shared by both lookups: turns the single first row into a UserModel. Per the base contract,
    // the result is None when the client has no such user.
    return record_of(names().record, first_row_alone(session, statement));  // a rejected value fails there
}

using argument_types::Kind;

// Checks that both arguments are ids before any session opens. On failure the check's error stays
// set and null is returned. The statement receives user_id, then client_id.
Ref get_user(py::handle self, py::handle client_id, py::handle user_id) noexcept {
    if (!argument_types::check("SqlAlchemyUserRepository.get_user",
                               {{"client_id", Kind::id, client_id}, {"user_id", Kind::id, user_id}}))
        return {};
    return repository_frame::run(self, lookup, [&](py::handle session) noexcept {
        return first_record(session, names().by_id.with({user_id, client_id}));
    });
}

// Same flow as get_user, except that identifier must be text and is matched on the identifier
// column.
Ref get_user_by_identifier(py::handle self, py::handle client_id, py::handle identifier) noexcept {
    if (!argument_types::check("SqlAlchemyUserRepository.get_user_by_identifier",
                               {{"client_id", Kind::id, client_id}, {"identifier", Kind::text, identifier}}))
        return {};
    return repository_frame::run(self, lookup, [&](py::handle session) noexcept {
        return first_record(session, names().by_identifier.with({identifier, client_id}));
    });
}

// Reads and type-checks all six fields of the user before any session opens. Inside the session,
// if fields.dict() fails, that null goes to record_of in place of an insert result, so no row is
// inserted.
Ref create_user(py::handle self, py::handle user) noexcept {
    argument_types::Fields fields;
    if (!repository_frame::read_record(creation, fields, "SqlAlchemyUserRepository.create_user", "user", user,
                                       {{"id"_id, Kind::id}, {"identifier"_id, Kind::text}, {"secret"_id, Kind::text},
                                        {"secret_preview"_id, Kind::text}, {"is_active"_id, Kind::flag},
                                        {"client_id"_id, Kind::id}}))
        return {};
    return repository_frame::run(self, creation, [&](py::handle session) noexcept -> Ref {
        Ref values = fields.dict();
        return record_of(names().record, values ? names().insert.run(session, values) : values);
    });
}

constexpr const char* init_doc = R"(Initialize the repository.

Args:
    data_store: The SQL data store; its thread-scoped session factory is kept as ``db``.
)";

}  // namespace

// Resolves DBUser and UserModel and builds the statements before declaring the class, so names()
// is valid whenever a method runs. The signatures and docs come from
// base_repository::operations(), and the bodies from the three functions above.
void exec(Module& m) {
    m.doc("User repository using SQLAlchemy.");
    m.import("uuid");
    py::object record = m.from_import("vexa_core.authentication.user.repository.models", "UserModel");
    make_names(m.from_import("vexa_core.authentication.user.repository.sqlalchemy.models", "DBUser"), record);
    repository_frame::declare_repository(m, "vexa_core.authentication.user.repository.base_repository",
                                         "SqlAlchemyUserRepository", "User repository.", init_doc,
                                         base_repository::operations(),
                                         {{"get_user", body(get_user)},
                                          {"get_user_by_identifier", body(get_user_by_identifier)},
                                          {"create_user", body(create_user)}})
        .build();
}

}  // namespace vexa_core::authentication::user::repository::sqlalchemy::repository
