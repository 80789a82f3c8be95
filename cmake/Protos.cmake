# Generates the C++ and Python code of the wire schemas at build time.
# The Python modules are placed in the package `cpp_sdk_proto` so that the
# generic name `serialization` does not land at the top of site-packages.
set(PROTO_SRC_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/fhe_core/src)
set(PROTO_CPP_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
set(PROTO_PY_ROOT ${CMAKE_BINARY_DIR}/python)
file(GLOB PROTO_FILES CONFIGURE_DEPENDS ${PROTO_SRC_ROOT}/serialization/*.proto)

set(PROTO_CPP_SOURCES)
set(PROTO_PY_OUTPUTS)
set(_py_pkg ${PROTO_PY_ROOT}/cpp_sdk_proto)
foreach(_proto ${PROTO_FILES})
  get_filename_component(_name ${_proto} NAME_WE)
  set(_cc ${PROTO_CPP_INCLUDE_DIR}/serialization/${_name}.pb.cc)
  set(_h ${PROTO_CPP_INCLUDE_DIR}/serialization/${_name}.pb.h)
  set(_py ${_py_pkg}/serialization/${_name}_pb2.py)
  add_custom_command(
    OUTPUT ${_cc} ${_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROTO_CPP_INCLUDE_DIR}
    COMMAND protobuf::protoc -I ${PROTO_SRC_ROOT} --cpp_out=${PROTO_CPP_INCLUDE_DIR}
            serialization/${_name}.proto
    DEPENDS ${_proto} protobuf::protoc
    COMMENT "protoc (C++) ${_name}.proto")
  add_custom_command(
    OUTPUT ${_py}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROTO_PY_ROOT}/tmp
    COMMAND protobuf::protoc -I ${PROTO_SRC_ROOT} --python_out=${PROTO_PY_ROOT}/tmp
            serialization/${_name}.proto
    COMMAND ${CMAKE_COMMAND} -DIN=${PROTO_PY_ROOT}/tmp/serialization/${_name}_pb2.py
            -DOUT=${_py} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/RewriteProtoImports.cmake
    DEPENDS ${_proto} protobuf::protoc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/RewriteProtoImports.cmake
    COMMENT "protoc (Python) ${_name}.proto")
  list(APPEND PROTO_CPP_SOURCES ${_cc})
  list(APPEND PROTO_PY_OUTPUTS ${_py})
endforeach()
file(WRITE ${_py_pkg}/__init__.py "")
file(WRITE ${_py_pkg}/serialization/__init__.py "")
add_custom_target(python_protos ALL DEPENDS ${PROTO_PY_OUTPUTS})
