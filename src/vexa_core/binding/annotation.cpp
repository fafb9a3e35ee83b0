/*
 * Builds annotation trees in C++ and turns them into Python objects only on demand. Each factory
 * wraps one immutable `Node` in a `shared_ptr`, so copies of an `Ann` share it, and subscript,
 * list and union nodes hold their parts as further `Ann` handles. `resolve` walks the tree
 * recursively, importing modules and building `typing` forms at call time. It reports failures by
 * throwing pybind11 errors, not by returning null.
 */
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/object.hpp"

#include <string_view>

namespace vexa_core::binding {

struct Ann::Node {
    // Which fields a kind reads: `object` reads `module` and `name`, `forward_ref` reads `name`
    // and an optional `module`, `text` reads `text`, `integer` and `boolean` read `number`,
    // `value` reads `object`, and `list`, `subscript` and `union_` read `items`.
    enum class Kind { object, forward, forward_ref, none, list, subscript, text, integer, boolean, value, union_ };
    Kind kind;
    const char* module = nullptr;
    const char* name = nullptr;
    std::vector<Ann> items{};  // list items, the subscripted base followed by its arguments, or a union's two sides
    std::string text{};
    // Booleans share this field as 0 or 1, and `resolve` turns any nonzero value into True.
    long long number = 0;
    py::object object{};  // a value made at run time
};

namespace {

std::shared_ptr<const Ann::Node> node(Ann::Node value) { return std::make_shared<const Ann::Node>(std::move(value)); }

// `module.path`, each segment of a dotted path read as an attribute.
py::object import_path(const char* module, std::string_view path) {
    // Example: module "a" with path "B.C" imports `a` and then reads `.B` and `.C`. The last
    // segment has no dot, so `find` gives npos and `substr(0, npos)` takes the rest.
    py::object value = py::module_::import(module);
    while (!path.empty()) {
        auto dot = path.find('.');
        value = value.attr(py::str(path.substr(0, dot)));
        path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return value;
}

}  // namespace

Ann Ann::object(const char* module, const char* qualname) { return Ann(node({Node::Kind::object, module, qualname})); }

Ann Ann::forward(const char* name) { return Ann(node({Node::Kind::forward, nullptr, name})); }

Ann Ann::forward_ref(const char* name, const char* module) { return Ann(node({Node::Kind::forward_ref, module, name})); }

Ann Ann::none() { return Ann(node({Node::Kind::none})); }

Ann Ann::list(std::vector<Ann> items) { return Ann(node({Node::Kind::list, nullptr, nullptr, std::move(items)})); }

Ann Ann::text(std::string value) { return Ann(node({Node::Kind::text, nullptr, nullptr, {}, std::move(value)})); }

Ann Ann::integer(long long value) { return Ann(node({Node::Kind::integer, nullptr, nullptr, {}, {}, value})); }

Ann Ann::boolean(bool value) { return Ann(node({Node::Kind::boolean, nullptr, nullptr, {}, {}, value})); }

Ann Ann::value(py::handle object) {
    return Ann(node({Node::Kind::value, nullptr, nullptr, {}, {}, 0, hold(object)}));
}

Ann Ann::subscript(std::vector<Ann> args) const {
    // The base goes first, so `Optional(str)` stores [Optional, str] and `resolve` can split the
    // items into base and arguments.
    args.insert(args.begin(), *this);
    return Ann(node({Node::Kind::subscript, nullptr, nullptr, std::move(args)}));
}

Ann Ann::binary(const Ann& right) const { return Ann(node({Node::Kind::union_, nullptr, nullptr, {*this, right}})); }

py::object Ann::resolve() const {
    if (!node_) return {};
    switch (node_->kind) {
    case Node::Kind::object:
        return import_path(node_->module, node_->name);
    case Node::Kind::forward:
        return py::str(node_->name);
    case Node::Kind::forward_ref: {
        py::object forward_ref = import_path("typing", "ForwardRef");
        // With no module, `ForwardRef` is built without the `module` keyword and is evaluated in
        // the reader's globals.
        if (!node_->module) return forward_ref(node_->name);
        return forward_ref(node_->name, py::arg("module") = node_->module);
    }
    case Node::Kind::none:
        return py::none();
    case Node::Kind::text:
        return py::str(node_->text);
    case Node::Kind::integer:
        return py::int_(node_->number);
    case Node::Kind::boolean:
        return py::bool_(node_->number != 0);
    case Node::Kind::value:
        return node_->object;
    case Node::Kind::list: {
        py::list items;
        for (const Ann& item : node_->items) items.append(item.resolve());
        return items;
    }
    case Node::Kind::union_: {
        // A forward reference (text) cannot take `|`: it joins as `Union['Name', X]`,
        // where typing makes it a ForwardRef.
        py::object left = node_->items[0].resolve(), right = node_->items[1].resolve();
        if (PyUnicode_Check(left.ptr()) || PyUnicode_Check(right.ptr()))
            return import_path("typing", "Union")[py::make_tuple(left, right)];
        // Both sides here are real objects, so `|` is asked of them directly. A null result
        // carries the Python error, which is rethrown as a C++ exception.
        PyObject* joined = PyNumber_Or(left.ptr(), right.ptr());
        if (!joined) throw py::error_already_set();
        return steal(joined);
    }
    case Node::Kind::subscript: {
        py::object base = node_->items.front().resolve();
        // A single argument is passed bare, giving `Optional[str]`; two or more are packed into a
        // tuple, so `Dict(k, v)` becomes `Dict[(k, v)]`, which Python reads as `Dict[k, v]`.
        if (node_->items.size() == 2) return base[node_->items[1].resolve()];
        py::tuple args(node_->items.size() - 1);
        for (size_t i = 1; i < node_->items.size(); ++i) args[i - 1] = node_->items[i].resolve();
        return base[args];
    }
    }
    // Reached only by a kind that no case above handles.
    return {};
}

}  // namespace vexa_core::binding
