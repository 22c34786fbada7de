# cmake -DPYTHON=<python> -DSOURCE=<python/> -DLICENSE=<LICENSE> -DINCLUDE=<include/>
#       -DLIBRARY=<libfilecode.a> -DSQLITE_LIBRARY_DIR=<folder of libsqlite3.a>
#       -DOUT=<dir> -P python-dist.cmake
# Builds the Python package as a user would (python -m build: the sdist, then
# the wheel from it) from a copy of python/, so that nothing is written into
# the sources, and unpacks the wheel into OUT/site for the tests. The wheel
# links the static archives: libfilecode-cache.a beside LIBRARY, and
# SQLite's. The build's output is in OUT/build.log.
file(REMOVE_RECURSE ${OUT}/source ${OUT}/dist ${OUT}/site)
file(COPY ${SOURCE}/ DESTINATION ${OUT}/source
  PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE PATTERN dist EXCLUDE
  PATTERN *.egg-info EXCLUDE PATTERN LICENSE EXCLUDE)
file(COPY ${LICENSE} DESTINATION ${OUT}/source)  # python/LICENSE links to it
get_filename_component(library_dir ${LIBRARY} DIRECTORY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env FILECODE_INCLUDE_DIR=${INCLUDE}
    FILECODE_LIBRARY_DIR=${library_dir} FILECODE_SQLITE_LIBRARY_DIR=${SQLITE_LIBRARY_DIR}
    FILECODE_LINK=static "CFLAGS=-Wall -Wextra -Werror"
    ${PYTHON} -m build --no-isolation --outdir ${OUT}/dist ${OUT}/source
  RESULT_VARIABLE status OUTPUT_FILE ${OUT}/build.log ERROR_FILE ${OUT}/build.log)
if(NOT status EQUAL 0)
  file(READ ${OUT}/build.log log)
  message(FATAL_ERROR "${log}\nThe Python package did not build (${OUT}/build.log)")
endif()
file(GLOB wheels ${OUT}/dist/*.whl)
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "python -m build made ${count} wheels in ${OUT}/dist")
endif()
file(ARCHIVE_EXTRACT INPUT ${wheels} DESTINATION ${OUT}/site)
file(TOUCH ${OUT}/dist.stamp)
