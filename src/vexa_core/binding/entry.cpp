// The extension's entry: `PyInit_vexa_core` returns a multi-phase module
// definition; executing it makes `vexa_core` a package, puts the finder that
// serves every submodule from this extension on `sys.meta_path` (and the path
// hook that lists each package's submodules on `sys.path_hooks`), and runs the
// package root.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/modules.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <pybind11/detail/exception_translation.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_core::binding {

namespace {

constexpr const char* finder_marker = "_vexa_core_finder";

const ModuleEntry* find_module(std::string_view wanted) {
    if (!wanted.starts_with("vexa_core.")) return nullptr;
    for (const ModuleEntry& entry : modules())
        if (wanted == entry.name) return &entry;
    return nullptr;
}

std::string_view utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!chars) throw py::error_already_set();
    return {chars, size_t(size)};
}

const ModuleEntry* find_module(py::handle fullname) { return find_module(utf8(fullname)); }

// Where a package's submodules are listed: a path below the extension's own file,
// `<extension>/vexa_core/a/b` for `vexa_core.a.b`, as a zip archive's packages
// are listed below the archive. A regular file has nothing below it, so no real
// directory can ever answer to such a path; the library's path hook serves it.
std::string package_path(std::string_view origin, std::string_view package) {
    std::string path(origin);
    path += '/';
    for (char c : package) path += c == '.' ? '/' : c;
    return path;
}

// A package's `__path__`: its path below the extension's file (none for an
// extension without a file).
py::list package_locations(py::handle origin, std::string_view package) {
    py::list locations;
    if (PyUnicode_Check(origin.ptr())) locations.append(package_path(utf8(origin), package));
    return locations;
}

// The spec of a module of the table; a package's lists its path.
py::object module_spec(py::handle finder, py::handle fullname, const ModuleEntry& entry) {
    py::object spec = py::module_::import("importlib.machinery").attr("ModuleSpec");
    py::object found =
        spec(fullname, finder, py::arg("origin") = finder.attr("origin"), py::arg("is_package") = entry.package);
    found.attr("has_location") = true;  // `__file__` is the extension's path
    if (entry.package) found.attr("submodule_search_locations") = package_locations(finder.attr("origin"), entry.name);
    return found;
}

// The module of the table that `fullname` names, if it lies directly in `package`.
const ModuleEntry* find_child(std::string_view package, std::string_view fullname) {
    if (fullname.size() <= package.size() + 1 || !fullname.starts_with(package) || fullname[package.size()] != '.' ||
        fullname.find('.', package.size() + 1) != std::string_view::npos)
        return nullptr;
    return find_module(fullname);
}

// ---------------------------------------------------------------- the path hook

// `_PackagePath(path)`: the path entry finder of one package's path, made by the
// path hook (the class itself, first on `sys.path_hooks`). Any other path is
// refused with ImportError, the path hooks' way of passing it on to the next hook;
// that refusal is the common case (every new directory of the process meets the
// hook once), so it raises without a C++ unwind. The closure is the module finder.
py::object package_path_init(Scope scope, py::handle self, py::handle path) {
    if (PyUnicode_Check(path.ptr())) {
        py::object origin = try_attribute(scope.closure(), "origin"_id);
        if (!origin) return {};
        Py_ssize_t origin_size = 0, size = 0;
        const char* origin_chars = PyUnicode_Check(origin.ptr()) ? PyUnicode_AsUTF8AndSize(origin.ptr(), &origin_size) : "";
        const char* chars = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
        if (!origin_chars || !chars) return {};
        std::string_view wanted(chars, size_t(size)), prefix(origin_chars, size_t(origin_size));
        if (!prefix.empty() && wanted.size() > prefix.size() && wanted.starts_with(prefix) && wanted[prefix.size()] == '/') {
            std::string package(wanted.substr(prefix.size() + 1));
            std::replace(package.begin(), package.end(), '/', '.');
            const ModuleEntry* entry = find_module(package);
            if (package == "vexa_core" || (entry && entry->package)) {
                self.attr("path") = path;
                self.attr("_package") = py::str(package);
                return py::none();
            }
        }
    }
    py::object message = steal(PyUnicode_FromString("not a path of a vexa_core package"));
    if (message) PyErr_SetImportError(message.ptr(), nullptr, path.ptr());
    return {};
}

py::object package_path_find_spec(Scope scope, py::handle self, py::handle fullname, py::handle) {
    if (!PyUnicode_Check(fullname.ptr())) return py::none();
    const ModuleEntry* entry = find_child(utf8(self.attr("_package")), utf8(fullname));
    if (!entry) return py::none();
    return module_spec(scope.closure(), fullname, *entry);
}

py::object package_path_iter_modules(py::handle self, py::handle prefix) {
    std::string package(utf8(self.attr("_package")));
    std::vector<const ModuleEntry*> children;
    for (const ModuleEntry& entry : modules())
        if (find_child(package, entry.name) == &entry) children.push_back(&entry);
    std::sort(children.begin(), children.end(),
              [](const ModuleEntry* a, const ModuleEntry* b) { return std::string_view(a->name) < std::string_view(b->name); });
    py::list found;
    for (const ModuleEntry* entry : children) {
        py::str name(std::string_view(entry->name).substr(package.size() + 1));
        py::object listed = steal(PyNumber_Add(prefix.ptr(), name.ptr()));
        if (!listed) throw py::error_already_set();
        found.append(py::make_tuple(listed, py::bool_(entry->package)));
    }
    return found;
}

py::object make_path_hook(Module& root, py::handle finder) {
    return root.cls("_PackagePath")
        .doc("The path entry finder of one vexa_core package: finds and lists the submodules of the package whose "
             "path (an entry of its __path__) it was made with. The class is the library's path hook.")
        .method("__init__", {arg("self"), arg("path")}, ann::None, body(package_path_init),
                "Serve the package at this path; ImportError for any other path.", finder)
        .method("find_spec", {arg("self"), arg("fullname"), arg("target", {}, py::none())}, {},
                body(package_path_find_spec), "Return a ModuleSpec for a submodule of this package, or None.", finder)
        .method("iter_modules", {arg("self"), arg("prefix", ann::str, py::str(""))}, {},
                body(package_path_iter_modules),
                "Return (prefix + name, is_package) for each submodule of this package, as pkgutil lists them.")
        .make();
}

// The finder and loader of the library's submodules, one object on `sys.meta_path`.
py::object make_finder(Module& root) {
    py::object cls =
        root.cls("_ModuleFinder")
            .doc("Finds and loads the submodules of vexa_core, all of which live in the extension module.")
            .class_attribute(finder_marker, py::bool_(true))
            .method("find_spec", {arg("self"), arg("fullname"), arg("path"), arg("target", {}, py::none())}, {},
                    body([](py::handle self, py::handle fullname, py::handle, py::handle) -> py::object {
                        const ModuleEntry* entry = find_module(fullname);
                        if (!entry) return py::none();
                        return module_spec(self, fullname, *entry);
                    }),
                    "Return a ModuleSpec for a vexa_core submodule, or None for any other name.")
            .method("create_module", {arg("self"), arg("spec")}, {},
                    body([](py::handle, py::handle) -> py::object { return py::none(); }),
                    "Use the default module creation.")
            .method("exec_module", {arg("self"), arg("module")}, {},
                    body([](py::handle, py::handle module) {
                        const ModuleEntry* entry = find_module(module.attr("__spec__").attr("name"));
                        if (!entry) raise(PyExc_ImportError, "vexa_core has no module " + text(module.attr("__name__")));
                        Module declared(py::reinterpret_borrow<py::module_>(module));
                        declared.set("__builtins__", py::module_::import("builtins").attr("__dict__"));
                        entry->exec(declared);
                    }),
                    "Execute a vexa_core submodule.")
            .make();
    py::object finder = cls();
    finder.attr("origin") = py::getattr(root.object(), "__file__", py::none());
    py::list names;
    for (const ModuleEntry& entry : modules()) names.append(entry.name);
    finder.attr("modules") = py::tuple(names);
    return finder;
}

bool has_finder(py::list meta_path) {
    for (py::handle finder : meta_path)
        if (py::hasattr(finder, finder_marker)) return true;
    return false;
}

// Removes `item` from a list of the interpreter's (a finder, a hook), if the host
// has not taken it away already.
void remove_from(py::list list, py::handle item) {
    try {
        list.attr("remove")(item);
    } catch (py::error_already_set&) {
    }
}

void exec_root(py::module_ m) {
    if (!make_constants()) throw py::error_already_set();  // before any body can use one
    load_trampoline();                                     // before any coroutine function is made
    Module root(m);
    // A package whose submodules come from the finder; its path, and those of its
    // packages, are served by the path hook, so that they list their submodules.
    py::list path = package_locations(py::getattr(m, "__file__", py::none()), "vexa_core");
    m.attr("__path__") = path;
    m.attr("__package__") = "vexa_core";
    m.attr("__builtins__") = py::module_::import("builtins").attr("__dict__");
    py::object spec = py::getattr(m, "__spec__", py::none());
    if (!spec.is_none()) spec.attr("submodule_search_locations") = path;

    py::module_ sys = py::module_::import("sys");
    py::list meta_path = sys.attr("meta_path"), path_hooks = sys.attr("path_hooks");
    py::object finder, hook;
    if (!has_finder(meta_path)) {
        finder = make_finder(root);
        hook = make_path_hook(root, finder);
        meta_path.insert(0, finder);
        path_hooks.insert(0, hook);
    }
    try {
        vexa_core::exec(root);
    } catch (...) {
        // Leave sys.meta_path and sys.path_hooks as they were; a later import starts again.
        if (finder) {
            remove_from(meta_path, finder);
            remove_from(path_hooks, hook);
        }
        throw;
    }
}

}  // namespace

}  // namespace vexa_core::binding

// pybind11's multi-phase definition, with an exec slot of our own: an error while
// the package root runs reaches the importer unchanged (a missing python-dotenv
// is the ModuleNotFoundError of `import dotenv`), not wrapped in a generic one.
PYBIND11_MODULE_PYINIT(vexa_core, pybind11::multiple_interpreters::not_supported())

static int pybind11_exec_vexa_core(PyObject* module) {
    namespace py = pybind11;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            vexa_core::binding::exec_root(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        vexa_core::binding::detail::set_current_error();
        return -1;
    }
}
