#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace bindings {

// A byte-string argument, read without the GIL. bytes and str are immutable
// and held by the caller for the whole call, so a view of them is safe (a
// context is over a megabyte: copying it would cost every call); a bytearray
// could be resized by another thread, so it is copied.
class ByteArg {
 public:
  // False for anything but bytes, bytearray and str.
  bool load(pybind11::handle source) {
    PyObject* object = source.ptr();
    if (PyBytes_Check(object)) {
      view_ = {PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))};
    } else if (PyByteArray_Check(object)) {
      copy_.emplace(PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    } else if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
      }
      view_ = {utf8, static_cast<size_t>(size)};
    } else {
      return false;
    }
    return true;
  }

  std::string_view view() const { return copy_ ? std::string_view(*copy_) : view_; }

 private:
  std::string_view view_;
  std::optional<std::string> copy_;
};

}  // namespace bindings

namespace pybind11::detail {

template <>
struct type_caster<bindings::ByteArg> {
  PYBIND11_TYPE_CASTER(bindings::ByteArg, const_name("bytes"));
  bool load(handle source, bool) { return value.load(source); }
};

}  // namespace pybind11::detail
