# The module targets CPython 3.12 exactly. pyenv installs are the usual home of
# it on our machines, so look there before the system paths.
if(NOT Python_ROOT_DIR AND NOT Python_EXECUTABLE)
  find_program(PYENV_EXECUTABLE pyenv HINTS $ENV{HOME}/.pyenv/bin /root/.pyenv/bin)
  if(PYENV_EXECUTABLE)
    execute_process(COMMAND ${PYENV_EXECUTABLE} prefix 3.12.1
                    OUTPUT_VARIABLE _pyenv_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _pyenv_rc)
    if(_pyenv_rc EQUAL 0 AND EXISTS "${_pyenv_prefix}")
      set(Python_ROOT_DIR "${_pyenv_prefix}")
    endif()
  endif()
  if(NOT Python_ROOT_DIR)
    file(GLOB _pyenv_312 "$ENV{HOME}/.pyenv/versions/3.12*" "/root/.pyenv/versions/3.12*")
    if(_pyenv_312)
      list(GET _pyenv_312 0 Python_ROOT_DIR)
    endif()
  endif()
endif()
set(Python_FIND_STRATEGY LOCATION)
set(Python_FIND_VIRTUALENV FIRST)
find_package(Python 3.12 EXACT COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
  message(FATAL_ERROR
    "CPython 3.12 with its headers was not found. Install it (for example "
    "`pyenv install 3.12.1`) or pass -DPython_EXECUTABLE=/path/to/python3.12.")
endif()
message(STATUS "Building cpp_sdk for ${Python_EXECUTABLE} (${Python_VERSION})")
