// Type annotations declared in C++ and built on demand.
//
// A signature or a class body names its annotations as `Ann` values; the Python
// objects (`typing.Optional[str]`, a class of another module, ...) are built only
// when something asks for them, so declaring a function imports nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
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
    static Ann none();
    // A list of annotations, as in the parameter list of `Callable[[A, B], R]`.
    static Ann list(std::vector<Ann> items);

    // Subscription: `Optional(str)` stands for `Optional[str]`, `Dict(k, v)` for `Dict[k, v]`.
    template <class... A>
    Ann operator()(const A&... args) const {
        return subscript({Ann(args)...});
    }

    explicit operator bool() const { return node_ != nullptr; }

    // The Python object; a null object when there is no annotation.
    py::object resolve() const;

private:
    struct Node;
    explicit Ann(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    Ann subscript(std::vector<Ann> args) const;

    std::shared_ptr<const Node> node_;
};

// The annotations that the library's signatures use most.
namespace ann {
inline const Ann Any = Ann::object("typing", "Any");
inline const Ann Optional = Ann::object("typing", "Optional");
inline const Ann Union = Ann::object("typing", "Union");
inline const Ann List = Ann::object("typing", "List");
inline const Ann Dict = Ann::object("typing", "Dict");
inline const Ann Type = Ann::object("typing", "Type");
inline const Ann Callable = Ann::object("typing", "Callable");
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
}  // namespace ann

}  // namespace vexa_core::binding
