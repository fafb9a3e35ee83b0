#include "vexa_core/binding/instance.hpp"

#include <cstddef>

namespace vexa_core::binding::instance {

namespace detail {

Entry table[table_size] = {};
MethodEntry methods[table_size] = {};
bool enabled = false;

namespace {

// `name`'s position in `type`'s shared keys, or -1. Names are compared by
// identity: attribute names are interned as the keys are.
int position_of(PyTypeObject* type, PyObject* name) noexcept {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return -1;
    Keys* keys = keys_of(type);
    if (!keys || keys->kind != split_kind) return -1;
    char* indices = reinterpret_cast<char*>(keys) + sizeof(Keys);
    auto* entries = reinterpret_cast<PyObject**>(indices + (size_t(1) << keys->log2_index_bytes));
    for (Py_ssize_t i = 0; i < keys->entries && i < 255; ++i)
        if (entries[2 * i] == name) return int(i);
    return -1;
}

// `_PyType_Lookup(type, name)` with the class version its answer holds for. A
// lookup may run Python code (the `__eq__` of a key that is no text, in a class
// dict along the MRO) which changes a class already searched: the answer counts
// only when the version stood around it. The first attempt gives a class without
// a version one. A null version: nothing to remember.
PyObject* lookup(PyTypeObject* type, PyObject* name, unsigned int* version) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned int before = type->tp_version_tag;
        PyObject* found = _PyType_Lookup(type, name);
        if (before && type->tp_version_tag == before) {
            *version = before;
            return found;
        }
    }
    *version = 0;
    return nullptr;
}

// Remembers what `object`'s class says of `name`: where instances keep it and
// whether reads and stores may go there directly. Only the class and its
// shared keys decide; each access checks its own object.
void remember(PyObject* object, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) || !PyUnicode_CheckExact(name)) return;
    bool readable = type->tp_getattro == PyObject_GenericGetAttr;
    bool storable = type->tp_setattro == PyObject_GenericSetAttr;
    // A data descriptor on the MRO takes precedence over the instance.
    unsigned int version = 0;
    PyObject* found = lookup(type, name, &version);
    if (!version) return;
    if (found && Py_TYPE(found)->tp_descr_set) readable = storable = false;
    Keys* keys = keys_of(type);
    int position = readable || storable ? position_of(type, name) : -1;
    Entry& entry = entry_of(version, name);
    Py_XSETREF(entry.name, Py_NewRef(name));
    entry.version = version;
    entry.position = position;
    entry.readable = readable && position >= 0;
    entry.storable = storable && position >= 0;
    entry.entries = (readable || storable) && position < 0 && keys ? keys->entries : -1;
}

}  // namespace

PyObject* get_slow(PyObject* object, PyObject* name) noexcept {
    if (enabled) remember(object, name);
    return PyObject_GetAttr(object, name);
}

PyObject* method_slow(PyObject* object, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (!PyUnicode_CheckExact(name)) return nullptr;
    unsigned int version = 0;
    PyObject* function = lookup(type, name, &version);
    Keys* keys = keys_of(type);
    if (!version || !keys || keys->kind != split_kind) return nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr || !function ||
        !(Py_TYPE(function)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR))
        function = nullptr;
    int position = position_of(type, name);
    MethodEntry& entry = methods[slot_of(version, name)];
    Py_XSETREF(entry.name, Py_NewRef(name));
    entry.version = version;
    entry.position = position;
    entry.function = function;
    entry.keys = keys;
    entry.entries = keys->entries;
    return may_shadow(object, position) ? nullptr : function;
}

int set_slow(PyObject* object, PyObject* name, PyObject* value) noexcept {
    if (PyObject_SetAttr(object, name, value) < 0) return -1;
    if (enabled) remember(object, name);
    return 0;
}

}  // namespace detail

namespace {

using namespace detail;

// The layout read above, checked on a probe class: two attributes stored through
// `setattr` must sit in the row at their shared-key positions, in order, with no
// `__dict__` made; then a third stored and a first replaced through the shortcut
// must read back through `getattr` and `vars` as `setattr` would have left them.
bool layout_holds() {
    PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "probe",
                                            reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!probe) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(probe);
    PyObject* names[3] = {PyUnicode_InternFromString("first"), PyUnicode_InternFromString("second"),
                          PyUnicode_InternFromString("third")};
    PyObject* values[3] = {PyList_New(0), PyList_New(0), PyList_New(0)};
    PyObject* a = PyObject_CallNoArgs(probe);
    PyObject* b = PyObject_CallNoArgs(probe);
    bool holds = a && b && names[0] && names[1] && names[2] && values[0] && values[1] && values[2] &&
                 (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && PyObject_SetAttr(a, names[0], values[0]) == 0 &&
                 PyObject_SetAttr(a, names[1], values[1]) == 0;
    if (holds) {
        Values* row = values_of(a);
        int first = position_of(type, names[0]), second = position_of(type, names[1]);
        const uint8_t* order = reinterpret_cast<const uint8_t*>(&row->values[row->capacity]);
        holds = row->valid == 1 && row->size == 2 && first >= 0 && second >= 0 && second < row->capacity &&
                row->values[first] == values[0] && row->values[second] == values[1] && order[0] == first &&
                order[1] == second && !dict_of(a);
    }
    if (holds) {
        enabled = true;
        remember(a, names[0]);
        holds = set_slow(b, names[2], values[2]) == 0 && set(b, names[0], values[1]) == 0 &&
                set(b, names[0], values[0]) == 0 && find(b, names[0]) && find(b, names[2]);
        PyObject* read = holds ? get(b, names[0]) : nullptr;
        PyObject* dict = holds ? PyObject_GenericGetDict(b, nullptr) : nullptr;
        PyObject* keys = dict ? PyDict_Keys(dict) : nullptr;
        holds = read == values[0] && keys && PyList_GET_SIZE(keys) == 2 && PyList_GET_ITEM(keys, 0) == names[2] &&
                PyList_GET_ITEM(keys, 1) == names[0] && PyDict_GetItemWithError(dict, names[2]) == values[2];
        Py_XDECREF(read);
        Py_XDECREF(dict);
        Py_XDECREF(keys);
        enabled = false;
    }
    for (Entry& entry : table)  // the probe's positions go with it
        if (entry.version == type->tp_version_tag) entry.version = 0;
    Py_XDECREF(a);
    Py_XDECREF(b);
    for (PyObject* object : names) Py_XDECREF(object);
    for (PyObject* object : values) Py_XDECREF(object);
    Py_DECREF(probe);
    return holds;
}

}  // namespace

void enable() noexcept {
#ifndef Py_GIL_DISABLED
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return;  // built for another minor version
    PyObject* pending = PyErr_GetRaisedException();
    enabled = layout_holds();
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
#endif
}

}  // namespace vexa_core::binding::instance
