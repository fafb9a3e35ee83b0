// Type annotations declared in C++ and built on demand.
//
// A signature or a class body names its annotations as `Ann` values; the Python
// objects (`typing.Optional[str]`, a class of another module, ...) are built only
// when something asks for them, so declaring a function imports nothing.
//
// Annotations may hold values, as models and tables need them:
//
//     ann::Literal("read", "write")                 Literal['read', 'write']
//     ann::Annotated(ann::int_, Ann::value(field))  Annotated[int, FieldInfo(...)]
//     ann::str | ann::None                          str | None
//     ann::list(ann::str), ann::dict(ann::str, ann::int_)
//     Ann::forward("Plugin")                        'Plugin' (ForwardRef inside typing forms)
//
// Subscription arguments may be annotations, text, integers, booleans or Python
// objects (`Ann::value`); text stands for itself (a literal value, or a forward
// reference where typing reads it as one).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexa_core::binding {

namespace py = pybind11;

class Ann {
public:
    Ann() = default;  // no annotation

    // `module.qualname`, imported when resolved.
    static Ann object(const char* module, const char* qualname);
    // A forward reference: the name kept as text, as `Type['Plugin']` writes it.
    static Ann forward(const char* name);
    // `typing.ForwardRef(name)`, evaluated in the globals of `module` (null: the
    // reader's own globals).
    static Ann forward_ref(const char* name, const char* module = nullptr);
    static Ann none();
    // A list of annotations, as in the parameter list of `Callable[[A, B], R]`.
    static Ann list(std::vector<Ann> items);
    // A value: text, an integer, a boolean, or a Python object made at run time
    // (held strongly; build such annotations during module exec, never as statics).
    static Ann text(std::string value);
    static Ann integer(long long value);
    static Ann boolean(bool value);
    static Ann value(py::handle object);

    // Subscription: `Optional(str)` stands for `Optional[str]`, `Dict(k, v)` for `Dict[k, v]`.
    template <class... A>
    Ann operator()(const A&... args) const {
        return subscript({from(args)...});
    }

    // `a | b`, as `str | None` writes a union.
    friend Ann operator|(const Ann& left, const Ann& right) { return left.binary(right); }

    explicit operator bool() const { return node_ != nullptr; }

    // The Python object; a null object when there is no annotation.
    py::object resolve() const;

    struct Node;  // defined where annotations are built

private:
    explicit Ann(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    Ann subscript(std::vector<Ann> args) const;
    Ann binary(const Ann& right) const;

    static const Ann& from(const Ann& ann) { return ann; }
    static Ann from(const char* text) { return Ann::text(text); }
    static Ann from(const std::string& text) { return Ann::text(text); }
    static Ann from(bool value) { return boolean(value); }
    template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
    static Ann from(I value) {
        return integer(static_cast<long long>(value));
    }
    static Ann from(py::handle object) { return value(object); }

    std::shared_ptr<const Node> node_;
};

// The annotations that the library's signatures use most, the standard library's
// types that several modules' signatures share among them.
namespace ann {
inline const Ann Any = Ann::object("typing", "Any");
inline const Ann Optional = Ann::object("typing", "Optional");
inline const Ann Union = Ann::object("typing", "Union");
inline const Ann List = Ann::object("typing", "List");
inline const Ann Dict = Ann::object("typing", "Dict");
inline const Ann Type = Ann::object("typing", "Type");
inline const Ann Callable = Ann::object("typing", "Callable");
inline const Ann Literal = Ann::object("typing", "Literal");
inline const Ann Annotated = Ann::object("typing", "Annotated");
inline const Ann ClassVar = Ann::object("typing", "ClassVar");
inline const Ann str = Ann::object("builtins", "str");
inline const Ann int_ = Ann::object("builtins", "int");
inline const Ann float_ = Ann::object("builtins", "float");
inline const Ann bool_ = Ann::object("builtins", "bool");
inline const Ann dict = Ann::object("builtins", "dict");
inline const Ann list = Ann::object("builtins", "list");
inline const Ann tuple = Ann::object("builtins", "tuple");
inline const Ann set = Ann::object("builtins", "set");
inline const Ann bytes = Ann::object("builtins", "bytes");
inline const Ann None = Ann::none();
inline const Ann UUID = Ann::object("uuid", "UUID");
inline const Ann datetime = Ann::object("datetime", "datetime");
}  // namespace ann

}  // namespace vexa_core::binding
