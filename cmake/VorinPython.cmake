# Finds a Python interpreter that can build and run the Python package: one with the development
# files, numpy and pybind11. The first python3 on PATH is often a private build (pyenv, conda)
# without them while the system's has them, so each candidate is asked in turn; setting
# Python_EXECUTABLE picks one explicitly. Sets VORIN_PYTHON_FOUND, and VORIN_PYTHON_MISSING to
# what the last candidate lacked.
function(vorin_find_python)
  set(candidates)
  if(Python_EXECUTABLE)
    list(APPEND candidates "${Python_EXECUTABLE}")
  else()
    find_program(first_python3 NAMES python3 NO_CACHE)
    foreach(c "${first_python3}" /usr/bin/python3)
      if(c AND EXISTS "${c}")
        list(APPEND candidates "${c}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES candidates)
  endif()

  set(missing "a python3 interpreter")
  foreach(c ${candidates})
    execute_process(
      COMMAND "${c}" -c "import sysconfig, os, numpy, pybind11
inc = sysconfig.get_paths()['include']
assert os.path.exists(os.path.join(inc, 'Python.h')), 'Python.h (python3-dev)'
print(pybind11.get_cmake_dir(), end='')"
      RESULT_VARIABLE rc OUTPUT_VARIABLE pybind11_dir ERROR_VARIABLE err)
    if(rc EQUAL 0)
      set(Python_EXECUTABLE "${c}" CACHE FILEPATH "Python interpreter for the Python package" FORCE)
      set(pybind11_DIR "${pybind11_dir}" CACHE PATH "pybind11's CMake package" FORCE)
      set(VORIN_PYTHON_FOUND TRUE PARENT_SCOPE)
      return()
    endif()
    string(REGEX MATCH "No module named '[^']+'|Python.h \\(python3-dev\\)" what "${err}")
    set(missing "${c}: ${what}")
  endforeach()
  set(VORIN_PYTHON_FOUND FALSE PARENT_SCOPE)
  set(VORIN_PYTHON_MISSING "${missing}" PARENT_SCOPE)
endfunction()
