// Declaring the authentication layer's record types: pydantic models made by
// pydantic's own metaclass from a class namespace of annotated fields, as a
// `class Name(Base):` statement makes them.
//
//     record(m, "ClientBasic", base_model, "Client model with ...", from_attributes,
//            {field("id", uuid), field("name", ann::str), field("secret", ann::str),
//             field("can_get_integrations", ann::bool_, py::bool_(false))});
//
// A field without a default is required; `through_field` gives the default as
// `Field(default=...)`. Fields keep the order given; a subclass that declares a
// field of its base again keeps it at the base's place (pydantic's rule).
#pragma once

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

#include <initializer_list>

namespace vexa_core::authentication {

struct RecordField {
    const char* name;
    binding::Ann type;
    pybind11::object default_value;  // null: required
    bool through_field = false;      // the default is given as `Field(default=...)`
};

inline RecordField field(const char* name, binding::Ann type) { return {name, std::move(type), {}}; }
inline RecordField field(const char* name, binding::Ann type, pybind11::object default_value) {
    return {name, std::move(type), std::move(default_value)};
}
inline RecordField through_field(const char* name, binding::Ann type, pybind11::object default_value) {
    return {name, std::move(type), std::move(default_value), true};
}

enum class RecordConfig { inherited, from_attributes };

// Makes the record class, binds it in the module and returns it.
inline pybind11::object record(binding::Module& m, const char* name, pybind11::handle base, const char* doc,
                               RecordConfig config, std::initializer_list<RecordField> fields) {
    namespace py = pybind11;
    binding::Class cls = m.cls(name);
    cls.base(base).doc(doc);
    if (config == RecordConfig::from_attributes)
        cls.class_attribute("model_config", py::module_::import("pydantic").attr("ConfigDict")(py::arg("from_attributes") = true));
    for (const RecordField& f : fields) {
        if (!f.default_value) {
            cls.declare(f.name, f.type);
        } else if (f.through_field) {
            cls.class_attribute(f.name, f.type, py::module_::import("pydantic").attr("Field")(py::arg("default") = f.default_value));
        } else {
            cls.class_attribute(f.name, f.type, f.default_value);
        }
    }
    return cls.build();
}

}  // namespace vexa_core::authentication
