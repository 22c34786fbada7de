# The Python package in python/. setup.py, the one description of its build,
# makes the sdist and, from the sdist, the wheel, here against this build's
# static archives (libfilecode, libfilecode-cache and SQLite's): the
# self-contained wheel, as released. The tests run on the wheel's contents,
# unpacked, beside this build's tool.
#
# Off where the library's objects cannot go into CPython as they are built:
# cross builds, Windows, the sanitizers (whose runtimes Python would have to
# preload), builds without tests, and builds without the cache of codes (no
# SQLite). The Debian package builds the Python package with pybuild instead
# (packaging/debian/rules).
set(FILECODE_PYTHON /usr/bin/python3 CACHE FILEPATH
  "The Python that builds and tests the package: Debian's, not whichever is first on PATH")
if(CMAKE_CROSSCOMPILING OR WIN32 OR NOT FILECODE_BUILD_TESTS OR NOT TARGET filecode_cache_static
   OR "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  set(python_by_default OFF)
else()
  set(python_by_default ON)
endif()
option(FILECODE_BUILD_PYTHON "Build the Python package's sdist and wheel, and test them"
  ${python_by_default})
if(NOT FILECODE_BUILD_PYTHON)
  return()
endif()
if(NOT TARGET filecode_cache_static)
  message(FATAL_ERROR "The Python package links libfilecode-cache, which is not built without "
    "SQLite: tools/setup.sh build installs libsqlite3-dev (or configure with "
    "-DFILECODE_BUILD_PYTHON=OFF)")
endif()

execute_process(
  COMMAND ${FILECODE_PYTHON} -c "import setuptools, wheel, build, pytest, hypothesis, mypy"
  RESULT_VARIABLE python_missing OUTPUT_QUIET ERROR_QUIET)
if(python_missing)
  message(FATAL_ERROR "${FILECODE_PYTHON} lacks what the Python package's build and tests "
    "need; tools/setup.sh build installs it (or configure with -DFILECODE_BUILD_PYTHON=OFF)")
endif()

set(python_out ${CMAKE_CURRENT_BINARY_DIR}/python)
file(GLOB_RECURSE python_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/python/src/filecode/*.py
  ${CMAKE_CURRENT_SOURCE_DIR}/python/src/filecode/*.pyi
  ${CMAKE_CURRENT_SOURCE_DIR}/python/src/filecode/*.c
  ${CMAKE_CURRENT_SOURCE_DIR}/python/src/filecode/*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/python/tests/*.py)
set(python_stamp ${python_out}/dist.stamp)
# libfilecode-cache.a is beside libfilecode.a; SQLite's libsqlite3.a in the
# folder cmake/sqlite.cmake found the library in.
add_custom_command(OUTPUT ${python_stamp}
  COMMAND ${CMAKE_COMMAND} -DPYTHON=${FILECODE_PYTHON}
    -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/python -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
    -DINCLUDE=${CMAKE_CURRENT_SOURCE_DIR}/include -DLIBRARY=$<TARGET_FILE:filecode_static>
    -DSQLITE_LIBRARY_DIR=${FILECODE_SQLITE_LIBRARY_DIR}
    -DOUT=${python_out} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/python-dist.cmake
  DEPENDS filecode_static filecode_cache_static ${python_sources} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scripts/python-dist.cmake
    ${CMAKE_CURRENT_SOURCE_DIR}/python/setup.py ${CMAKE_CURRENT_SOURCE_DIR}/python/pyproject.toml
    ${CMAKE_CURRENT_SOURCE_DIR}/python/MANIFEST.in ${CMAKE_CURRENT_SOURCE_DIR}/python/README.md
  COMMENT "Building the Python package's sdist and wheel (python/dist)" VERBATIM)
add_custom_target(python_dist ALL DEPENDS ${python_stamp})

if(FILECODE_BUILD_TESTS)
  # The whole suite, the slow test among them (a Dask worker killed): the
  # other runs (the wheel in a venv, the .deb) leave it out.
  add_test(NAME python_package
    COMMAND ${FILECODE_PYTHON} -m pytest -p no:cacheprovider -ra -q
      ${CMAKE_CURRENT_SOURCE_DIR}/python/tests)
  add_test(NAME python_types_check
    COMMAND ${FILECODE_PYTHON} -m mypy --strict --cache-dir ${python_out}/mypy
      --config-file pyproject.toml src/filecode tests/typing_usage.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
  # The stubs of the C extension against the extension itself.
  add_test(NAME python_stubs_match_the_extension
    COMMAND ${FILECODE_PYTHON} -m mypy.stubtest --mypy-config-file
      ${CMAKE_CURRENT_SOURCE_DIR}/python/pyproject.toml filecode._filecode
    WORKING_DIRECTORY ${python_out})
  # Each takes seconds (mypy the longest, 20); the suite's limit is well
  # above each of its tests' own (python/tests/conftest.py).
  filecode_test_time(limit 600)
  set_tests_properties(python_package python_types_check python_stubs_match_the_extension
    PROPERTIES LABELS python TIMEOUT ${limit} ENVIRONMENT
    "PYTHONPATH=${python_out}/site;PYTHONDONTWRITEBYTECODE=1;FILECODE_TOOL=$<TARGET_FILE:filecode>;FILECODE_TEST_TIME_FACTOR=${FILECODE_TIME_FACTOR}")
endif()
