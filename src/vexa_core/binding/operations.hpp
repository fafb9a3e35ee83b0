// The operations of an interface, declared once: names, parameters, annotations
// and documentation, shared by the abstract class and its implementations.
//
//     std::vector<Operation> operations() {
//         return {{"get_token", {arg("self"), arg("token_id", ann::UUID)}, ann::Optional(token), get_token_doc}, ...};
//     }
//
//     declare_abstract(cls, operations());                     // the interface
//     implement(cls, operations(), {{"get_token", body(get_token)}, ...});  // an implementation
//
// An operation whose implementation opens its documentation with a line of its own
// gives it as `implementation_summary`: the rest of the documentation stays shared.
#pragma once

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_core::binding {

struct Operation {
    const char* name;
    std::vector<Param> params;  // `self` first
    Ann returns;
    const char* doc;
    const char* implementation_summary = nullptr;
};

// Declares every operation as an abstract method of `cls`, in the table's order.
inline Class& declare_abstract(Class& cls, std::vector<Operation> operations) {
    for (Operation& op : operations) cls.abstractmethod(op.name, std::move(op.params), std::move(op.returns), op.doc);
    return cls;
}

// Declares every operation as a method of `cls` with the body given under its name,
// in the table's order.
inline Class& implement(Class& cls, std::vector<Operation> operations, const std::map<std::string_view, Body>& bodies) {
    for (Operation& op : operations) {
        std::string doc = op.doc;
        if (op.implementation_summary) doc = op.implementation_summary + doc.substr(doc.find('\n'));
        cls.method(op.name, std::move(op.params), std::move(op.returns), bodies.at(op.name), doc.c_str());
    }
    return cls;
}

}  // namespace vexa_core::binding
