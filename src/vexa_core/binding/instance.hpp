// Instance attributes read and stored as the interpreter's own specialised
// bytecode reads and stores them.
//
// An instance of a plain class (a class statement's, or one of ours) keeps its
// attributes in a row of values inside the object, at positions its class's
// shared key table gives each name. Compiled Python reaches such an attribute in
// a few instructions: the bytecode remembers the class's version and the
// position, and only checks them. A C-API `getattr`/`setattr` instead searches
// the class's MRO (through a cache) and the key table on every access, which is
// ten to twenty times the work. Here the same shortcut is taken from C++: a
// table remembers, per (class version, name), the position of the name, and a
// hit reads or writes the value there.
//
// Method calls (`object.name(...)`) are shortened the same way: the function
// the class's MRO gives for (class version, name) is remembered with the size
// of the shared key table, and is called directly while the instance cannot
// hold an attribute of that name (the table has not grown since, or the
// object's value at the name's position is empty).
//
// A position is remembered only for a class whose `__getattribute__` (for
// reads) or `__setattr__` (for stores) is `object`'s and where no class on the
// MRO makes the name a data descriptor (a property, a slot), which would take
// precedence over the instance (a plain class attribute or a function is
// shadowed by the instance's value, as in Python); a class's version changes
// whenever anything on its MRO does, which forgets every position remembered
// for it. A read takes the shortcut while the
// object's row is in use; a store only while the object has no `__dict__` made
// either, as the interpreter's own store does. Everything else (a miss, a
// deleted attribute, another kind of object) takes `getattr`/`setattr`.
//
// The row's layout belongs to this CPython version: `enable` checks it on a
// probe class when the package loads and leaves the shortcut off if anything
// differs from what is read here (and always on a free-threaded build).
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexa_core::binding::instance {

namespace detail {

// The row of values inside an instance, right after its object header.
struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};

// A class's shared key table, as far as it is read here: the entries (name,
// unused value) follow the hash index, whose size is a power of two. Keys are
// only ever appended to it.
struct Keys {
    Py_ssize_t refcount;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
};

constexpr uint8_t split_kind = 2;  // the kind of a class's shared keys

inline Keys* keys_of(PyTypeObject* type) noexcept {
    return reinterpret_cast<Keys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// What is remembered of (class version, name) for reads and stores: the
// name's position in the shared keys, and whether reads and stores may take it.
// Neither, when the class rules them out (a data descriptor, its own
// `__getattribute__` and `__setattr__`) or when no instance has had the name
// yet: the generic road is then taken without looking again, until the shared
// keys grow (`entries`, -1 when the class itself rules the shortcut out).
struct Entry {
    PyObject* name;  // strong: a name's address stays its own while remembered
    unsigned int version;
    int position;
    bool readable, storable;
    Py_ssize_t entries;
};
// What is remembered of (class version, name) for method calls: the function
// the MRO gives, or null when it is none the interpreter would call with the
// instance first (a static or class method, a callable class attribute, a name
// the class does not have).
struct MethodEntry {
    PyObject* name;  // strong, as above
    unsigned int version;
    int position;        // the name's position in the shared keys, or -1
    PyObject* function;  // borrowed: the class holds it while its version stands
    Keys* keys;
    Py_ssize_t entries;  // the shared keys' size when remembered
};

constexpr size_t table_size = 512;
extern Entry table[table_size];
extern MethodEntry methods[table_size];
extern bool enabled;

inline size_t slot_of(unsigned int version, PyObject* name) noexcept {
    return (version * 0x9E3779B1u ^ (uintptr_t(name) >> 4)) & (table_size - 1);
}

inline Entry& entry_of(unsigned int version, PyObject* name) noexcept { return table[slot_of(version, name)]; }

inline Values* values_of(PyObject* object) noexcept {
    return reinterpret_cast<Values*>(reinterpret_cast<char*>(object) + sizeof(PyObject));
}

// The instance's `__dict__` once made, kept three words before the object.
inline PyObject* dict_of(PyObject* object) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) - 3 * sizeof(PyObject*));
}

// The remembered entry for `object`'s class and `name`, or null.
inline const Entry* find(PyObject* object, PyObject* name) noexcept {
    if (!enabled) return nullptr;
    PyTypeObject* type = Py_TYPE(object);
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    unsigned int version = type->tp_version_tag;
    const Entry& entry = entry_of(version, name);
    if (entry.version != version || entry.name != name || version == 0) return nullptr;
    return &entry;
}

// Whether a generic access should look again to remember the name: nothing is
// remembered yet, or the entry waits for the shared keys to grow and they have.
inline bool look_again(PyObject* object, const Entry* entry) noexcept {
    return !entry || (entry->entries >= 0 && keys_of(Py_TYPE(object))->entries != entry->entries);
}

// Whether `object` may hold its own value at `position` (-1: a name its class's
// shared keys do not have), which would shadow a method of its class: its row is
// not in use, the position lies past the row, or a value is there.
inline bool may_shadow(PyObject* object, int position) noexcept {
    Values* row = values_of(object);
    return !row->valid || (position >= 0 && (position >= row->capacity || row->values[position]));
}

PyObject* get_slow(PyObject* object, PyObject* name) noexcept;
PyObject* method_slow(PyObject* object, PyObject* name) noexcept;
int set_slow(PyObject* object, PyObject* name, PyObject* value) noexcept;

}  // namespace detail

// `object.name`: a new reference, or null with the Python error set.
inline PyObject* get(PyObject* object, PyObject* name) noexcept {
    const detail::Entry* entry = detail::find(object, name);
    if (entry && entry->readable) {
        detail::Values* row = detail::values_of(object);
        if (row->valid && entry->position < row->capacity)
            if (PyObject* value = row->values[entry->position]) return Py_NewRef(value);
    }
    return detail::look_again(object, entry) ? detail::get_slow(object, name) : PyObject_GetAttr(object, name);
}

// `object.name = value`: 0, or -1 with the Python error set.
inline int set(PyObject* object, PyObject* name, PyObject* value) noexcept {
    const detail::Entry* entry = detail::find(object, name);
    if (entry && entry->storable) {
        detail::Values* row = detail::values_of(object);
        if (row->valid && entry->position < row->capacity && !detail::dict_of(object)) {
            PyObject*& slot = row->values[entry->position];
            PyObject* old = slot;
            slot = Py_NewRef(value);
            if (old) {
                Py_DECREF(old);
            } else {
                reinterpret_cast<uint8_t*>(&row->values[row->capacity])[row->size] = uint8_t(entry->position);
                ++row->size;
            }
            return 0;
        }
    }
    return detail::look_again(object, entry) ? detail::set_slow(object, name, value)
                                              : PyObject_SetAttr(object, name, value);
}

// The function `object.name` binds to `object` (one the interpreter calls with
// the instance first), when the instance's class is remembered to have it and
// the instance cannot shadow it: borrowed, valid until Python code runs. Null
// when the call must take `getattr`'s road.
inline PyObject* method(PyObject* object, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (!detail::enabled || !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    unsigned int version = type->tp_version_tag;
    const detail::MethodEntry& entry = detail::methods[detail::slot_of(version, name)];
    if (entry.version != version || entry.name != name || version == 0) return detail::method_slow(object, name);
    if (!entry.function) return nullptr;
    detail::Keys* keys = detail::keys_of(type);
    if (keys != entry.keys || keys->entries != entry.entries) return detail::method_slow(object, name);
    return detail::may_shadow(object, entry.position) ? nullptr : entry.function;
}

// Turns the shortcut on when this interpreter lays instances out as read here.
void enable() noexcept;

}  // namespace vexa_core::binding::instance
