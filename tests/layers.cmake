# Includes point one way. Run as a test:
#   cmake -DSRC=<src folder> -P layers.cmake
# Each folder of the core names the project folders it must not include; a
# file that does fails the test with the file and the include.
set(_rules
  "texts:app/|connection/|update/|protocol/|platform/|sim/"
  "protocol:app/|connection/|update/|sim/|platform/linux/|platform/windows/"
  "connection:update/|sim/|platform/linux/|platform/windows/"
  "update:connection/|sim/|platform/linux/|platform/windows/"
  "app:sim/|platform/linux/|platform/windows/")
set(_bad "")
foreach(_rule IN LISTS _rules)
  string(REPLACE ":" ";" _parts "${_rule}")
  list(GET _parts 0 _folder)
  list(GET _parts 1 _forbidden)
  file(GLOB_RECURSE _files "${SRC}/${_folder}/*.h" "${SRC}/${_folder}/*.cpp")
  if(NOT _files)
    message(FATAL_ERROR "no sources under ${SRC}/${_folder}")
  endif()
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^#include \"(${_forbidden})")
    foreach(_line IN LISTS _lines)
      file(RELATIVE_PATH _rel "${SRC}" "${_file}")
      string(APPEND _bad "  ${_rel}: ${_line}\n")
    endforeach()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "includes that point back up:\n${_bad}")
endif()
