// vexa_core.cache.interface: the cache interface and its key scheme.
#include "vexa_core/cache/interface.hpp"

#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::cache::interface {

using namespace binding;

namespace {

// The namespace alone, or the namespace and the text of every part joined by "::".
// `str(part)` can run Python code: the parts are read from the call's own tuple,
// which nothing can change, and each text is held by the tuple being built.
py::object build_key(py::handle namespace_, py::handle args) {
    // Number of extra parts, read straight from the `*args` tuple; no part has been turned into
    // text yet.
    Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
    // With no parts the namespace object itself comes back, not a text copy of it:
    // `build_key("token")` gives "token".
    if (count == 0) return hold(namespace_);
    // One slot for the namespace plus one per part. For example, `build_key("token", 7, "a")`
    // builds `("token", "7", "a")`, which is joined to "token::7::a".
    py::object parts = steal(PyTuple_New(count + 1));
    // If the tuple cannot be made, the Python error is already set and null is returned.
    if (!parts) return {};
    // The namespace goes in as it is, not through `str()`. The tuple takes its own reference,
    // since SET_ITEM steals one.
    PyTuple_SET_ITEM(parts.ptr(), 0, Py_NewRef(namespace_.ptr()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A failing `str()` returns null. The tuple still has empty slots, and releasing `parts`
        // handles them.
        PyObject* text = PyObject_Str(PyTuple_GET_ITEM(args.ptr(), i));
        if (!text) return {};
        PyTuple_SET_ITEM(parts.ptr(), i + 1, text);
    }
    // The separator is put between the items with no escaping. A part that already holds "::" is
    // joined as it stands.
    return steal(PyUnicode_Join("::"_id.ptr(), parts.ptr()));
}

constexpr const char* build_key_doc = R"(Build a cache key from a namespace and further parts.

The parts are turned into text and joined to the namespace with "::", without
escaping; with no parts the namespace is returned as it is.

Args:
    namespace: The first part of the key, such as "token".
    *args: Further parts (ids, numbers, ...).

Returns:
    The key, such as "token::<client id>::<user id>::<token id>".
)";

constexpr const char* set_doc = R"(Store a value under a key.

Args:
    key: The key.
    value: The text to store.
    ttl: Seconds until the entry expires; None keeps it until it is deleted.
)";

constexpr const char* get_doc = R"(Read the value stored under a key.

Args:
    key: The key.
    clazz: A class to build from the stored JSON object, its members passed as keyword arguments.

Returns:
    None when nothing is stored; the stored text without ``clazz``; else an instance of ``clazz``.
)";

constexpr const char* delete_doc = R"(Remove the entry stored under a key.

Args:
    key: The key.
)";

// `if self.get(key) != expected: return False`, then `self.set(key, value, ttl)`.
py::object compare_and_set(py::handle self, py::handle key, py::handle expected, py::handle value, py::handle ttl) {
    // Dispatches through `self`, so a subclass's own `get` is the one that reads.
    Ref current = try_call_method(self, "get"_id, key);
    if (!current) return {};
    // `expected` None is tested by identity against the current value. Any other value uses
    // Python's `==`, which can run code and return -1. For example, current "a" with expected "a"
    // gives 1.
    int same = expected.is_none() ? current.is_none() : PyObject_RichCompareBool(current.ptr(), expected.ptr(), Py_EQ);
    if (same < 0) return {};
    // On a mismatch, nothing is written and False is returned.
    if (!same) return hold(Py_False);
    // The result of `set` is dropped; only its failure counts, and it turns into a null return.
    return try_call_method(self, "set"_id, key, value, ttl) ? hold(Py_True) : py::object();
}

constexpr const char* compare_and_set_doc = R"(Store a value under a key only while the key holds ``expected``.

With ``expected`` None, the value is stored only when nothing is stored under the
key. The interface's own form reads with ``get`` and writes with ``set``, so
another writer can come in between: a cache service that can make the test and
the write one step overrides it (``RedisCacheService`` does, with SET and NX or a
script of the server's).

Args:
    key: The key.
    expected: The text the key must hold, or None for "nothing stored".
    value: The text to store.
    ttl: Seconds until the entry expires; None keeps it until it is deleted.

Returns:
    True when the value was stored.
)";

}  // namespace

// Each declaring module passes its own `T`, so `get`'s annotations name that module's type
// variable.
std::vector<Operation> operations(const Ann& T) {
    // `self`, `key` and `ttl` are built once and shared by the operations that take them; `ttl`
    // defaults to None.
    const Param self = arg("self"), key = arg("key", ann::str), ttl = arg("ttl", ann::Optional(ann::int_), py::none());
    // The order is `set`, `get`, `delete`, `compare_and_set`, as the header states.
    return {
        {"set", {self, key, arg("value", ann::str), ttl}, ann::None, set_doc},
        {"get", {self, key, arg("clazz", ann::Optional(ann::Type(T)), py::none())}, ann::Union(T, ann::str, ann::None),
         get_doc},
        {"delete", {self, key}, ann::None, delete_doc},
        {"compare_and_set", {self, key, arg("expected", ann::Optional(ann::str)), arg("value", ann::str), ttl},
         ann::bool_, compare_and_set_doc},
    };
}

void exec(Module& m) {
    m.doc("Cache service interface.");
    // Brings in the typing names the generated annotations refer to, so they resolve in this
    // module.
    m.from_import("typing", {"Optional", "Type", "TypeVar", "Union"});
    // `T` must exist before the class is built, because the operations' annotations name
    // `vexa_core.cache.interface.T`.
    m.set("T", typevar("T"));

    // The counts given to `no_body` are the arguments with `self` included: four for `set`, three
    // for `get` and two for `delete`.
    Class cls = m.cls("CacheService");
    cls.doc("Interface of the cache services: text values stored under text keys, with an optional time to live.")
        .staticmethod("build_key", {arg("namespace", ann::str), star_args()}, ann::str, body(build_key), build_key_doc);
    // Storing, reading and removing do nothing here and return None.
    implement(cls, operations(Ann::object("vexa_core.cache.interface", "T")),
              {{"set", no_body(4)}, {"get", no_body(3)}, {"delete", no_body(2)},
               {"compare_and_set", body(compare_and_set)}})
        .build();
}

}  // namespace vexa_core::cache::interface
