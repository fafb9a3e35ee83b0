// vexa_core._testing: the binding toolkit's own test module, not part of the
// library's API. Each declaration shows one shape of the toolkit as a host sees
// it: parameter kinds and defaults, annotations that hold values, properties with
// setters, members under a library's decorators, nested classes, class keywords,
// closures and coroutines.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::_testing {

using namespace binding;

namespace {

// ---------------------------------------------------------------- functions

py::object kinds(py::handle a, py::handle b, py::handle c, py::handle args, py::handle d, py::handle e,
                 py::handle kwargs) {
    return py::make_tuple(a, b, c, args, d, e, kwargs);
}

// More parameters than fit in a call's stack slots.
py::object many(py::handle p0, py::handle p1, py::handle p2, py::handle p3, py::handle p4, py::handle p5,
                py::handle p6, py::handle p7, py::handle p8, py::handle p9, py::handle p10, py::handle p11,
                py::handle p12, py::handle p13, py::handle p14, py::handle p15, py::handle p16, py::handle p17,
                py::handle p18, py::handle p19) {
    return py::make_tuple(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16, p17, p18, p19);
}

std::vector<Param> many_params() {
    static const char* const names[] = {"p0",  "p1",  "p2",  "p3",  "p4",  "p5",  "p6",  "p7",  "p8",  "p9",
                                        "p10", "p11", "p12", "p13", "p14", "p15", "p16", "p17", "p18", "p19"};
    std::vector<Param> params;
    for (const char* name : names) params.push_back(arg(name, ann::int_));
    params.back().default_value = py::int_(19);
    return params;
}

py::object annotated(py::handle level, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle) {
    return py::reinterpret_borrow<py::object>(level);
}

// ---------------------------------------------------------------- Widget

py::object widget_init(py::handle self, py::handle size) {
    self.attr("_size") = size;
    self.attr("computations") = 0;
    return py::none();
}

py::object widget_size(py::handle self) { return self.attr("_size"); }

void widget_set_size(py::handle self, py::handle size) {
    if (!PyLong_Check(size.ptr()) || PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        raise(PyExc_ValueError, "size must be a non-negative int");
    self.attr("_size") = size;
}

py::object widget_area(py::handle self) {
    self.attr("computations") = py::int_(self.attr("computations")) + py::int_(1);
    py::object size = self.attr("_size");
    return size * size;
}

py::object widget_label(py::handle self, py::handle prefix) { return py::str("{}{}").format(prefix, self.attr("_size")); }

// A wrapt wrapper: (wrapped, instance, args, kwargs).
py::object traced(py::handle wrapped, py::handle, py::handle args, py::handle kwargs) {
    PyObject* result = PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::make_tuple("traced", py::reinterpret_steal<py::object>(result));
}

py::object part_describe(Scope scope, py::handle) { return py::str(scope.owner().attr("__qualname__")); }

// ---------------------------------------------------------------- models

py::object strip_name(py::handle, py::handle value) { return py::str(value).attr("strip")(); }

py::object record_label(py::handle self) { return py::str("{}:{}").format(self.attr("kind"), self.attr("name")); }

py::object table_name(py::handle cls) { return py::str(cls.attr("__name__")).attr("lower")(); }

}  // namespace

void exec(Module& m) {
    m.doc("The binding toolkit's own test module: each member shows one shape of the toolkit.");

    m.def("kinds",
          {posonly("a", ann::int_), arg("b", ann::str), arg("c", ann::float_, py::float_(1.5)), star_args("args", ann::int_),
           kwarg("d", ann::bool_), kwarg("e", ann::Optional(ann::str), py::none()), star_kwargs("kwargs", ann::Any)},
          ann::tuple, body(kinds), "Return every parameter, one of each kind.");
    m.def("many", many_params(), ann::tuple, body(many), "Return twenty parameters.");
    m.def("annotated",
          {arg("level", ann::Literal("read", "write")),
           arg("count", ann::Annotated(ann::int_, "positive")),
           arg("name", ann::Optional(ann::str), py::none()),
           arg("tag", ann::str | ann::None, py::none()),
           kwarg("items", ann::list(ann::str), py::tuple()),
           kwarg("table", ann::dict(ann::str, ann::int_) | ann::None, py::none()),
           kwarg("other", Ann::forward("Widget") | ann::None, py::none())},
          ann::Optional(Ann::forward("Widget")), body(annotated), "Return the level; every annotation holds values.");

    py::object cached_property = py::module_::import("functools").attr("cached_property");
    py::object wrapt_traced =
        py::module_::import("wrapt").attr("decorator")(make_function(
            {"traced", "traced", {arg("wrapped"), arg("instance"), arg("args"), arg("kwargs")}, {}, body(traced),
             "Tag the wrapped call's result."},
            m.object()));

    Class widget = m.cls("Widget");
    Class part = widget.cls("Part");
    part.doc("A class nested in Widget.")
        .method("describe", {arg("self")}, ann::str, body(part_describe), "Return the qualified name of the class.");
    widget.doc("A widget with a validated size.")
        .method("__init__", {arg("self"), arg("size", ann::int_, py::int_(1))}, ann::None, body(widget_init),
                "Make a widget.")
        .property("size", ann::int_, body(widget_size), body(widget_set_size), "The size; never negative.")
        .decorated("area", {cached_property}, {arg("self")}, ann::int_, body(widget_area), "The size squared, once.")
        .decorated("label", {wrapt_traced}, {arg("self"), arg("prefix", ann::str)}, ann::str, body(widget_label),
                   "The size after a prefix.")
        .inner(part)
        .build();

    py::module_ pydantic = py::module_::import("pydantic");
    m.cls("Record")
        .base(pydantic.attr("BaseModel"))
        .doc("A pydantic model with value annotations, a validator and a computed field.")
        .declare("kind", ann::Literal("user", "service"))
        .declare("count", ann::Annotated(ann::int_, Ann::value(pydantic.attr("Field")(py::arg("gt") = 0))))
        .declare("name", ann::str)
        .attr("note", ann::str | ann::None, py::none())
        .attr("tags", ann::list(ann::str), pydantic.attr("Field")(py::arg("default_factory") = py::type::of(py::list())))
        .attr("scores", ann::dict(ann::str, ann::int_) | ann::None, py::none())
        .decorated("strip_name", {pydantic.attr("field_validator")("name"), py::module_::import("builtins").attr("classmethod")},
                   {arg("cls"), arg("value", ann::str)}, ann::str, body(strip_name), "Strip the name.")
        // pydantic reads a computed field's type from Python functions only: name it.
        .decorated("label",
                   {pydantic.attr("computed_field")(py::arg("return_type") = py::type::of(py::str())),
                    py::module_::import("builtins").attr("property")},
                   {arg("self")}, ann::str, body(record_label), "The kind and the name.")
        .build();

    py::module_ orm = py::module_::import("sqlalchemy.orm");
    py::object base = m.cls("Base").base(orm.attr("DeclarativeBase")).doc("A declarative base of its own.").build();
    Ann mapped = Ann::object("sqlalchemy.orm", "Mapped");
    m.cls("Item")
        .base(base)
        .doc("A table model whose table name comes from a declared attribute.")
        .decorated("__tablename__", {orm.attr("declared_attr").attr("directive")}, {arg("cls")}, ann::str,
                   body(table_name), "The table's name: the class name in lower case.")
        .attr("id", mapped(ann::int_), orm.attr("mapped_column")(py::arg("primary_key") = true))
        .declare("name", mapped(ann::str))
        .declare("note", mapped(ann::Optional(ann::str)))
        .build();
}

}  // namespace vexa_core::_testing
