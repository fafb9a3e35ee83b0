// The extension's entry: `PyInit_vexa_core` returns a multi-phase module
// definition; executing it makes `vexa_core` a package, puts the finder that
// serves every submodule from this extension on `sys.meta_path`, and runs the
// package root.
#include "vexa_core/binding/modules.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string_view>

namespace vexa_core::binding {

namespace {

constexpr const char* finder_marker = "_vexa_core_finder";

const ModuleEntry* find_module(py::handle fullname) {
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(fullname.ptr(), &size);
    if (!name) throw py::error_already_set();
    std::string_view wanted(name, size_t(size));
    if (!wanted.starts_with("vexa_core.")) return nullptr;
    for (const ModuleEntry& entry : modules())
        if (wanted == entry.name) return &entry;
    return nullptr;
}

// The finder and loader of the library's submodules, one object on `sys.meta_path`.
py::object make_finder(Module& root) {
    py::object cls =
        root.cls("_ModuleFinder")
            .doc("Finds and loads the submodules of vexa_core, all of which live in the extension module.")
            .attr(finder_marker, py::bool_(true))
            .method("find_spec", {arg("self"), arg("fullname"), arg("path"), arg("target", {}, py::none())}, {},
                    body([](py::handle self, py::handle fullname, py::handle, py::handle) -> py::object {
                        const ModuleEntry* entry = find_module(fullname);
                        if (!entry) return py::none();
                        py::object spec = py::module_::import("importlib.machinery").attr("ModuleSpec");
                        py::object found = spec(fullname, self, py::arg("origin") = self.attr("origin"),
                                                py::arg("is_package") = entry->package);
                        found.attr("has_location") = true;  // `__file__` is the extension's path
                        return found;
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

void exec_root(py::module_ m) {
    Module root(m);
    // A package whose submodules come from the finder, not from a directory.
    py::list path;
    m.attr("__path__") = path;
    m.attr("__package__") = "vexa_core";
    m.attr("__builtins__") = py::module_::import("builtins").attr("__dict__");
    py::object spec = py::getattr(m, "__spec__", py::none());
    if (!spec.is_none()) spec.attr("submodule_search_locations") = path;

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    py::object finder;
    if (!has_finder(meta_path)) {
        finder = make_finder(root);
        meta_path.insert(0, finder);
    }
    try {
        vexa_core::exec(root);
    } catch (...) {
        // Leave sys.meta_path as it was; a later import starts again.
        if (finder) {
            try {
                meta_path.attr("remove")(finder);
            } catch (py::error_already_set&) {  // the host took it away already
            }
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
        py::detail::try_translate_exceptions();
        return -1;
    }
}
