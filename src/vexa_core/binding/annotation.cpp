#include "vexa_core/binding/annotation.hpp"

#include <string_view>

namespace vexa_core::binding {

struct Ann::Node {
    enum class Kind { object, forward, none, list, subscript };
    Kind kind;
    const char* module = nullptr;
    const char* name = nullptr;
    std::vector<Ann> items;  // list items, or the subscripted base followed by its arguments
};

Ann Ann::object(const char* module, const char* qualname) {
    return Ann(std::make_shared<const Node>(Node{Node::Kind::object, module, qualname, {}}));
}

Ann Ann::forward(const char* name) {
    return Ann(std::make_shared<const Node>(Node{Node::Kind::forward, nullptr, name, {}}));
}

Ann Ann::none() { return Ann(std::make_shared<const Node>(Node{Node::Kind::none})); }

Ann Ann::list(std::vector<Ann> items) {
    return Ann(std::make_shared<const Node>(Node{Node::Kind::list, nullptr, nullptr, std::move(items)}));
}

Ann Ann::subscript(std::vector<Ann> args) const {
    args.insert(args.begin(), *this);
    return Ann(std::make_shared<const Node>(Node{Node::Kind::subscript, nullptr, nullptr, std::move(args)}));
}

py::object Ann::resolve() const {
    if (!node_) return {};
    switch (node_->kind) {
    case Node::Kind::object: {
        py::object value = py::module_::import(node_->module);
        std::string_view path = node_->name;
        while (!path.empty()) {
            auto dot = path.find('.');
            value = value.attr(py::str(path.substr(0, dot)));
            path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
        }
        return value;
    }
    case Node::Kind::forward:
        return py::str(node_->name);
    case Node::Kind::none:
        return py::none();
    case Node::Kind::list: {
        py::list items;
        for (const Ann& item : node_->items) items.append(item.resolve());
        return std::move(items);
    }
    case Node::Kind::subscript: {
        py::object base = node_->items.front().resolve();
        if (node_->items.size() == 2) return base[node_->items[1].resolve()];
        py::tuple args(node_->items.size() - 1);
        for (size_t i = 1; i < node_->items.size(); ++i) args[i - 1] = node_->items[i].resolve();
        return base[args];
    }
    }
    return {};
}

}  // namespace vexa_core::binding
