// The interface of a repository: `class BaseRepository(ABC)` with each of its
// operations an abstract method, declared from the table of operations that the
// implementations share (binding/operations.hpp).
//
//     void exec(Module& m) {
//         m.doc("Base token repository.");
//         m.from_import("abc", {"ABC", "abstractmethod"});   // the names its class statement uses
//         ...
//         declare_interface(m, "Base repository interface.", operations());
//     }
//
// Support code, not a module.
#pragma once

#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/operations.hpp"

#include <utility>
#include <vector>

namespace vexa_core::authentication {

// Makes `BaseRepository(ABC)` with every operation abstract, in the table's
// order, binds it in the module (which has imported `ABC`) and returns it.
inline pybind11::object declare_interface(binding::Module& m, const char* doc, std::vector<binding::Operation> operations) {
    binding::Class cls = m.cls("BaseRepository");
    cls.base(m.object().attr("ABC")).doc(doc);
    return binding::declare_abstract(cls, std::move(operations)).build();
}

}  // namespace vexa_core::authentication
