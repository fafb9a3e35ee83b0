#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/interpreter.hpp"
#include "vexa_core/binding/name.hpp"

namespace vexa_core::binding {

int SpecialMethod::find(py::handle object, py::handle name) noexcept {
    PyObject* found = nullptr;
    int present = detail::special_attribute(object.ptr(), name.ptr(), &found, &unbound_);
    method_ = steal(found);
    self_ = present > 0 ? hold(object) : Ref();
    return present;
}

namespace {

// Finds the special method `name` of a context manager; false with the error
// set, a TypeError worded as the statement words it when its type has none.
bool find_special(SpecialMethod& method, py::handle manager, py::handle name, const char* missing) noexcept {
    int found = method.find(manager, name);
    if (found == 0)
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(manager.ptr())->tp_name, missing);
    return found > 0;
}

bool find_exit(SpecialMethod& exit, py::handle manager) noexcept {
    return find_special(exit, manager, "__exit__"_id, " (missed __exit__ method)");
}

// `__exit__(type, failure, traceback)` and the truth of its answer, in the
// handler of `failure`: 1 when it suppressed `failure` (then null), else -1.
int exit_raising(const SpecialMethod& exit, Ref& failure) noexcept {
    StatementTraceback traceback(failure);
    Ref suppress = try_call_exit(exit, failure);
    int truth = suppress ? PyObject_IsTrue(suppress.ptr()) : -1;
    if (truth <= 0) return -1;
    failure = Ref();
    return 1;
}

// A block whose failure left no exception: a SystemError in its place; -1.
int failed_without_exception() noexcept {
    PyErr_SetString(PyExc_SystemError, "a with-block failed without an exception");
    return -1;
}

}  // namespace

Ref try_call_exit(const SpecialMethod& exit, py::handle failure) noexcept {
    Ref traceback = steal(PyException_GetTraceback(failure.ptr()));
    return exit.try_call(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure,
                         traceback ? py::handle(traceback) : py::handle(Py_None));
}

StatementTraceback::StatementTraceback(py::handle failure) noexcept
    : failure_(hold(failure)), before_(steal(PyException_GetTraceback(failure.ptr()))) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return;
    // PyTraceBack_Here extends the traceback of the exception being raised.
    PyErr_SetRaisedException(Py_NewRef(failure.ptr()));
    int made = PyTraceBack_Here(frame);
    Ref raised = steal(PyErr_GetRaisedException());  // the failure, or the MemoryError of a traceback not made
    if (made == 0) statement_ = steal(PyException_GetTraceback(failure.ptr()));
}

StatementTraceback::~StatementTraceback() {
    if (!statement_) return;
    Ref now = steal(PyException_GetTraceback(failure_.ptr()));
    if (now.ptr() == statement_.ptr()) PyException_SetTraceback(failure_.ptr(), before_ ? before_.ptr() : Py_None);
}

Ref try_enter(py::handle manager, SpecialMethod& exit) noexcept {
    SpecialMethod enter;
    if (!find_special(enter, manager, "__enter__"_id, "") || !find_exit(exit, manager)) return {};
    return enter.try_call();
}

bool try_exit(const SpecialMethod& exit) noexcept { return bool(exit.try_call(Py_None, Py_None, Py_None)); }

int try_exit(const SpecialMethod& exit, Ref& failure) noexcept {
    if (!failure) return failed_without_exception();
    return while_handling(failure, [&] { return exit_raising(exit, failure); });
}

bool try_exit(py::handle manager) noexcept {
    SpecialMethod exit;
    return find_exit(exit, manager) && try_exit(exit);
}

int try_exit(py::handle manager, Ref& failure) noexcept {
    if (!failure) return failed_without_exception();
    return while_handling(failure, [&] {
        SpecialMethod exit;
        return find_exit(exit, manager) ? exit_raising(exit, failure) : -1;
    });
}

py::object detail::exit_with(const SpecialMethod& exit, py::object result) noexcept {
    if (result) return try_exit(exit) ? std::move(result) : py::object();
    if (!PyErr_Occurred()) failed_without_exception();
    Ref error = steal(PyErr_GetRaisedException());
    return try_exit(exit, error) > 0 ? py::none() : py::object();
}

void with(py::handle manager, const std::function<void(py::object)>& body) {
    SpecialMethod exit;
    py::object value = checked(try_enter(manager, exit));
    py::object result;
    try {
        body(std::move(value));
        result = py::none();
    } catch (py::error_already_set& raised) {
        raised.restore();
    } catch (...) {  // a C++ exception: as Python would see it
        detail::set_current_error();
    }
    checked(detail::exit_with(exit, std::move(result)));
}

}  // namespace vexa_core::binding
