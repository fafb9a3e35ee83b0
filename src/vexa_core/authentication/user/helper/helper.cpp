// vexa_core.authentication.user.helper.helper: the user key, built and read back.
//
// A user key is the prefix, then three segments joined by ".": the user's id and
// identifier, each as unpadded URL-safe base64 of its text, and the plain secret.
// Reading a key never looks at the prefix. Every failure of `to_user` is set as
// an UnauthorizedException carrying the text of what failed, chained to it,
// without a C++ unwind.
#include "vexa_core/authentication/common/base64_helper.hpp"
#include "vexa_core/binding/modules.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <sys/random.h>

#include <cerrno>
#include <string>

namespace vexa_core::authentication::user::helper::helper {

using namespace binding;

namespace {

py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }

// ("id", "identifier", "secret"): the keywords of the parsed record.
PyObject* record_keywords() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::tuple> storage;
    return storage.call_once_and_store_result([] { return py::make_tuple("id", "identifier", "secret"); })
        .get_stored()
        .ptr();
}

// `n` bytes of the operating system's secure random source, as `os.urandom` reads
// them; false when the source fails.
bool random_bytes(std::string& out, size_t n) {
    out.resize(n);
    for (size_t done = 0; done < n;) {
        ssize_t got = getrandom(out.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

// secrets.token_urlsafe(self.SECRET_LENGTH)
py::object generate_secret(Scope scope, py::handle self) {
    py::object length = self.attr("SECRET_LENGTH"_id);
    Py_ssize_t n = PyLong_CheckExact(length.ptr()) ? PyLong_AsSsize_t(length.ptr()) : -1;
    std::string bytes;
    if (n < 0 || n > 4096 || !random_bytes(bytes, size_t(n))) {
        PyErr_Clear();  // anything unusual: the standard function decides
        return call(scope.global("secrets"_id).attr("token_urlsafe"_id), length);
    }
    std::string text = common::base64_helper::urlsafe_encode(bytes, false);
    return steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

py::object build_api_key(Scope scope, py::handle self, py::handle user) {
    py::object encode = scope.global("encode_base64"_id);
    py::object user_id_b64 = call(encode, user.attr("id"_id));
    py::object user_identifier_b64 = call(encode, user.attr("identifier"_id));
    py::object segments = steal(PyList_New(3));
    if (!segments) throw py::error_already_set();
    PyList_SET_ITEM(segments.ptr(), 0, user_id_b64.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 1, user_identifier_b64.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, py::object(user.attr("secret"_id)).release().ptr());
    py::object joined = call_method(self.attr("DELIMITER"_id), "join"_id, segments);
    py::object key = steal(PyNumber_Add(self.attr("SECRET_PREFIX"_id).ptr(), joined.ptr()));
    if (!key) throw py::error_already_set();
    return key;
}

// `api_key[len(self.SECRET_PREFIX):].split(self.DELIMITER)`, at least three
// segments; null with the error set otherwise.
py::object segmentize(Scope scope, py::handle self, py::handle api_key) {
    py::object prefix = self.attr("SECRET_PREFIX"_id);
    Py_ssize_t skip = PyObject_Size(prefix.ptr());
    if (skip < 0) return {};
    py::object rest;
    if (PyUnicode_CheckExact(api_key.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(api_key.ptr());
        rest = steal(PyUnicode_Substring(api_key.ptr(), skip < length ? skip : length, length));
    } else {
        py::object start = steal(PyLong_FromSsize_t(skip));
        py::object tail = start ? steal(PySlice_New(start.ptr(), nullptr, nullptr)) : py::object();
        if (!tail) return {};
        rest = steal(PyObject_GetItem(api_key.ptr(), tail.ptr()));
    }
    if (!rest) return {};
    py::object delimiter = self.attr("DELIMITER"_id);
    py::object segments;
    if (PyUnicode_CheckExact(rest.ptr()) && PyUnicode_CheckExact(delimiter.ptr())) {
        segments = steal(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1));
    } else {
        PyObject* stack[] = {rest.ptr(), delimiter.ptr()};
        segments = steal(PyObject_VectorcallMethod("split"_id.ptr(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!segments) return {};
    Py_ssize_t count = PyList_CheckExact(segments.ptr()) ? PyList_GET_SIZE(segments.ptr()) : PyObject_Size(segments.ptr());
    if (count < 0) return {};
    if (count < 3) {
        PyErr_SetObject(scope.global("UnauthorizedException"_id).ptr(), py::str("Invalid token.").ptr());
        return {};
    }
    return segments;
}

// The record of a key, or null with the error that stopped the parse set.
py::object parse(const Scope& scope, py::handle self, py::handle secret_key) {
    PyObject* stack[] = {self.ptr(), secret_key.ptr()};
    py::object segment_items =
        steal(PyObject_VectorcallMethod("_segmentize"_id.ptr(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!segment_items) return {};
    py::object decode = scope.global("decode_base64"_id);
    py::object segment = steal(PySequence_GetItem(segment_items.ptr(), 0));
    py::object id_ = segment ? steal(PyObject_CallOneArg(decode.ptr(), segment.ptr())) : py::object();
    if (!id_) return {};
    segment = steal(PySequence_GetItem(segment_items.ptr(), 1));
    py::object identifier = segment ? steal(PyObject_CallOneArg(decode.ptr(), segment.ptr())) : py::object();
    if (!identifier) return {};
    py::object secret = steal(PySequence_GetItem(segment_items.ptr(), 2));
    if (!secret) return {};
    py::object id = steal(PyObject_CallOneArg(scope.global("UUID"_id).ptr(), id_.ptr()));
    if (!id) return {};
    PyObject* fields[] = {nullptr, id.ptr(), identifier.ptr(), secret.ptr()};
    return steal(PyObject_Vectorcall(scope.global("UserBasic"_id).ptr(), fields + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     record_keywords()));
}

// raise UnauthorizedException(str(e)) from e, for the error being handled when it
// is an Exception; anything else (an interrupt, an exit) stays as it is.
void reraise_as_unauthorized(const Scope& scope) {
    PyObject* caught = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(caught, PyExc_Exception)) {
        PyErr_SetRaisedException(caught);
        return;
    }
    py::object unauthorized = scope.global("UnauthorizedException"_id);
    PyObject* raised = nullptr;
    if (PyObject* text = PyObject_Str(caught)) {
        raised = PyObject_CallOneArg(unauthorized.ptr(), text);
        Py_DECREF(text);
    }
    if (!raised) {  // the mapping failed: its error leaves, in the context of the first
        PyObject* failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, caught);
        PyErr_SetRaisedException(failure);
        return;
    }
    PyException_SetCause(raised, Py_NewRef(caught));
    PyException_SetContext(raised, caught);
    PyErr_SetRaisedException(raised);
}

py::object to_user(Scope scope, py::handle self, py::handle secret_key) {
    py::object user = parse(scope, self, secret_key);
    if (!user) reraise_as_unauthorized(scope);
    return user;
}

constexpr const char* generate_doc = R"(Generate user secret.

Returns:
    A new secret: SECRET_LENGTH random bytes of the operating system's secure
    source, as 43 characters of unpadded URL-safe base64.
)";

constexpr const char* build_doc = R"(Build API key.

Args:
    user: A record whose ``id``, ``identifier`` and plain ``secret`` make the key.

Returns:
    SECRET_PREFIX, then the base64 of the id and of the identifier and the
    secret, joined by DELIMITER.
)";

constexpr const char* to_user_doc = R"(Convert secret key to user.

Args:
    secret_key: A user key. Its first characters (the prefix) are not read.

Returns:
    The id, identifier and plain secret the key carries.

Raises:
    UnauthorizedException: If the key cannot be read: "Invalid token." when it
        has fewer than three segments, else the text of what failed.
)";

constexpr const char* segmentize_doc = R"(Segmentize API key.

Args:
    api_key: A user key.

Returns:
    The "."-separated segments after the prefix; three or more.

Raises:
    UnauthorizedException: "Invalid token." if there are fewer than three.
)";

}  // namespace

void exec(Module& m) {
    m.doc("User helper functions.");
    m.import("secrets");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    m.from_import("vexa_core.authentication.user.repository.models", {"UserBasic", "UserModel"});
    m.from_import("vexa_core.exception", "UnauthorizedException");
    const Ann models_user_basic = Ann::object("vexa_core.authentication.user.repository.models", "UserBasic");
    const Ann models_user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");

    m.cls("UserHelper")
        .doc("User helper class.")
        .attr("SECRET_PREFIX", py::str("vexa_usr"))
        .attr("SECRET_LENGTH", py::int_(32))
        .attr("DELIMITER", py::str("."))
        .method("generate_secret", {arg("self")}, ann::str, body(generate_secret), generate_doc)
        .method("build_api_key", {arg("self"), arg("user", models_user_model)}, ann::str, body(build_api_key), build_doc)
        .method("to_user", {arg("self"), arg("secret_key", ann::str)}, models_user_basic, body(to_user), to_user_doc)
        .method("_segmentize", {arg("self"), arg("api_key", ann::str)}, ann::list(ann::str), body(segmentize),
                segmentize_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::helper::helper
