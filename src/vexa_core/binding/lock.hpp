// `LockGuard`: a Python lock held for the length of a C++ scope.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::binding {

namespace py = pybind11;

// `with lock:` for a Python lock (`threading.Lock` and the like).
class LockGuard {
public:
    explicit LockGuard(py::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

}  // namespace vexa_core::binding
