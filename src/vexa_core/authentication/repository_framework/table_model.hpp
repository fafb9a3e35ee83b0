// Declaring the authentication layer's table models: SQLAlchemy declarative
// classes on `DatabaseAdapter.base`, made by the base's own metaclass from a
// class namespace of columns and relationships, as a `class` statement makes
// them. The columns are made in declaration order, which is the table's order.
//
//     table_model(m, "DBToken", "tokens", "...", {
//         {"id", id_column()},
//         {"user_id", uuid_column(foreign_key("users.id"))},
//         {"user", relationship(py::str("DBUser"), "tokens")},
//     });
#pragma once

#include "vexa_core/binding/module.hpp"

#include <initializer_list>
#include <utility>

namespace vexa_core::authentication {

namespace table {

namespace py = pybind11;

inline py::module_ sqlalchemy() { return py::module_::import("sqlalchemy"); }

// Column(type, *args, **flags)
template <class... A>
py::object column(py::handle type, A&&... args) {
    return sqlalchemy().attr("Column")(type, std::forward<A>(args)...);
}

// Column(UUID(as_uuid=True), *args, **flags): a native UUID column of UUID values.
template <class... A>
py::object uuid_column(A&&... args) {
    return column(sqlalchemy().attr("UUID")(py::arg("as_uuid") = true), std::forward<A>(args)...);
}

// The primary key every table has: a new random UUID for each inserted row.
inline py::object id_column() {
    return uuid_column(py::arg("primary_key") = true, py::arg("index") = true,
                       py::arg("default") = py::module_::import("uuid").attr("uuid4"));
}

inline py::object foreign_key(const char* target) { return sqlalchemy().attr("ForeignKey")(target); }

// relationship(target, back_populates=pair), with `lazy` when given. `target` is
// the class itself, or its name for a class resolved when the mappers configure.
inline py::object relationship(py::handle target, const char* pair, const char* lazy = nullptr) {
    py::object relationship = py::module_::import("sqlalchemy.orm").attr("relationship");
    if (lazy) return relationship(target, py::arg("back_populates") = pair, py::arg("lazy") = lazy);
    return relationship(target, py::arg("back_populates") = pair);
}

}  // namespace table

// Makes the table model, binds it in the module and returns it.
inline pybind11::object table_model(binding::Module& m, const char* name, const char* table_name, const char* doc,
                                    std::initializer_list<std::pair<const char*, pybind11::object>> members) {
    namespace py = pybind11;
    binding::Class cls = m.cls(name);
    cls.base(py::module_::import("vexa_core.authentication.database").attr("DatabaseAdapter").attr("base")).doc(doc);
    cls.class_attribute("__tablename__", py::str(table_name));
    for (const auto& [member, value] : members) cls.class_attribute(member, value);
    return cls.build();
}

}  // namespace vexa_core::authentication
