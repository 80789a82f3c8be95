// The Python boundary: four positional-only functions over byte strings.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/byte_arg.h"
#include "bindings/malloc_tuning.h"
#include "bindings/version_check.h"
#include "encryption_schemes/dec.h"
#include "encryption_schemes/enc.h"
#include "homomorphic_operations/src/abstract/apply_client_block.h"
#include "homomorphic_operations/src/abstract/generate_key.h"
#include "serialization/message_limits.h"

namespace py = pybind11;

namespace {

// The bytes are copied into a new Python object. On a failed allocation the pending Python error
// is cleared, so only the C++ exception reports the failure.
py::bytes to_bytes(const std::string& value) {
  PyObject* object = PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  if (!object) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  // reinterpret_steal takes over the new reference without adding one, so the py::bytes alone
  // frees the object.
  return py::reinterpret_steal<py::bytes>(object);
}

// Serializes straight into the new bytes object, saving a copy of the whole
// message. The library would log and return nothing for a message beyond its
// 2 GiB limit.
py::bytes to_bytes(const google::protobuf::MessageLite& message) {
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
  // run first.
  const size_t size = message.ByteSizeLong();
  // The size is checked before any buffer of that size is allocated.
  serialization::require_fits_message(size, "the result");
  // A null source makes an uninitialized bytes object of the given size. It is filled in place
  // before anyone else can see it.
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!object) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  auto bytes = py::reinterpret_steal<py::bytes>(object);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object)));
  return bytes;
}

// PyTuple_SET_ITEM steals the references. Both objects are released only after the tuple exists,
// so on a failed allocation first and second still own them and free them.
py::tuple make_pair(py::object first, py::object second) {
  PyObject* tuple = PyTuple_New(2);
  if (!tuple) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate tuple object!");
  }
  PyTuple_SET_ITEM(tuple, 0, first.release().ptr());
  PyTuple_SET_ITEM(tuple, 1, second.release().ptr());
  return py::reinterpret_steal<py::tuple>(tuple);
}

// The work runs without the GIL, so calls from several Python threads use
// several cores; results are turned into Python objects with it.
void define_functions(py::module_& m) {
  using bindings::ByteArg;
  // The result has the form ((transformed_key, secret_key), aux_keys).
  m.def("generate_key", [](const ByteArg& query, const ByteArg& context) {
    homomorphic_operations::GeneratedKeys keys;
    {
      // The ByteArg views point into objects the caller holds for the whole call, so they stay
      // readable without the GIL.
      py::gil_scoped_release unlocked;
      keys = homomorphic_operations::generate_key(query.view(), context.view());
    }
    // Building Python objects needs the GIL, so this happens after the released scope ends.
    return make_pair(make_pair(to_bytes(*keys.transformed_key), to_bytes(*keys.secret_key)), to_bytes(*keys.aux_keys));
  });
  // pybind11/stl.h maps None to an empty axis.
  m.def("enc", [](const ByteArg& context, const ByteArg& key, const ByteArg& plaintext, bool omit_state,
                  std::optional<int32_t> axis) {
    std::unique_ptr<google::protobuf::MessageLite> ciphertext;
    {
      py::gil_scoped_release unlocked;
      ciphertext = encryption_schemes::enc_message(context.view(), key.view(), plaintext.view(), omit_state, axis);
    }
    return to_bytes(*ciphertext);
  });
  // Returns the plaintext produced by dec as bytes.
  m.def("dec", [](const ByteArg& context, const ByteArg& key, const ByteArg& ciphertext) {
    std::string plaintext;
    {
      py::gil_scoped_release unlocked;
      plaintext = encryption_schemes::dec(context.view(), key.view(), ciphertext.view());
    }
    return to_bytes(plaintext);
  });
  // Returns the block's result as bytes.
  m.def("apply_client_block", [](const ByteArg& block, const ByteArg& context, const ByteArg& tensor) {
    std::string result;
    {
      py::gil_scoped_release unlocked;
      result = homomorphic_operations::apply_client_block(block.view(), context.view(), tensor.view());
    }
    return to_bytes(result);
  });
}

}  // namespace

// Written out instead of PYBIND11_MODULE so that the version rule is our own,
// unit-tested function.
extern "C" PYBIND11_EXPORT PyObject* PyInit_cpp_sdk() {
  // Fixed when the module is built, for example "3.12".
  static const char* kCompiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  // Py_GetVersion's string starts with the version number, which is the part
  // python_version_matches compares.
  const char* running = Py_GetVersion();
  if (!bindings::python_version_matches(kCompiled, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 kCompiled, running);
    // A null return with an error set makes the import raise that ImportError.
    return nullptr;
  }
  // malloc is tuned once, at import, before any call allocates.
  bindings::tune_malloc();
  py::detail::get_internals();
  // Static, because the created module keeps a pointer to this definition for as long as it lives.
  static PyModuleDef definition;
  auto m = py::module_::create_extension_module("cpp_sdk", nullptr, &definition);
  try {
    define_functions(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
