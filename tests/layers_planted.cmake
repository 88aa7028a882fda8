# The layers test catches what it claims: each include below, planted in a
# scratch copy of src/, must fail it and be named in its message. Run as a
# test:
#   cmake -DSRC=<src folder> -DSCRATCH=<folder> -DLAYERS=<layers.cmake>
#         -P layers_planted.cmake
cmake_policy(VERSION 3.20)

# file | the line planted at its top
set(_plants
  "platform/device_list.cpp|#include \"app/tool.h\""
  "platform/hid.h|#include \"protocol/feature_report.h\""
  "sim/trace.cpp|#include <windows.h>"
  "sim/rig.h|#include \"platform/linux/main_window.h\""
  "texts/texts.h|#include \"protocol/commands.h\""
  "protocol/exchange.cpp|#include \"app/tool.h\""
  "app/mark_ledger.h|#include \"app/tool.h\""
  "app/tool.h|#include \"update/firmware_image.h\""
  "connection/status_poll.cpp|#include \"update/firmware_image.h\""
  "update/update.cpp|#include \"sim/rig.h\""
  "update/update.cpp|#include <QTimer>"
  "platform/linux/main_window.cpp|#include <windows.h>"
  "platform/windows/hid/win_hid_controller.cpp|#include <QObject>"
  "platform/windows/hid/win_hid_controller.cpp|#include \"platform/linux/qt_text.h\""
  "platform/windows/hid/input_reader.cpp|#include \"platform/windows/main_window.h\""
  "platform/linux/hid/input_reader.cpp|#include \"platform/linux/qt_services.h\""
  "platform/windows/app_shell.cpp|#include \"sim/sim_hid.h\""
  "platform/linux/app_shell.cpp|#include \"platform/linux/demo/demo_panel.h\""
  "extra/extra.cpp|#include <string>")

file(REMOVE_RECURSE "${SCRATCH}")
file(COPY "${SRC}/" DESTINATION "${SCRATCH}/src")
set(_src "${SCRATCH}/src")

function(run_layers out_rc out_text)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSRC=${_src}" -P "${LAYERS}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${out_rc} "${_rc}" PARENT_SCOPE)
  set(${out_text} "${_out}${_err}" PARENT_SCOPE)
endfunction()

run_layers(_rc _text)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the unchanged copy fails the layers test:\n${_text}")
endif()

set(_missed "")
foreach(_plant IN LISTS _plants)
  string(FIND "${_plant}" "|" _bar)
  string(SUBSTRING "${_plant}" 0 ${_bar} _rel)
  math(EXPR _from "${_bar} + 1")
  string(SUBSTRING "${_plant}" ${_from} -1 _line)
  set(_file "${_src}/${_rel}")
  set(_original "")
  set(_existed FALSE)
  if(EXISTS "${_file}")
    set(_existed TRUE)
    file(READ "${_file}" _original)
  endif()
  file(WRITE "${_file}" "${_line}\n${_original}")
  run_layers(_rc _text)
  if(_existed)
    file(WRITE "${_file}" "${_original}")
  else()
    file(REMOVE "${_file}")
  endif()
  if(_rc EQUAL 0)
    string(APPEND _missed "  ${_rel}: ${_line} passed\n")
  else()
    string(FIND "${_text}" "${_rel}: " _named)
    if(_named EQUAL -1)
      string(APPEND _missed "  ${_rel}: ${_line} failed without naming the file:\n${_text}\n")
    endif()
  endif()
endforeach()

if(_missed)
  message(FATAL_ERROR "planted includes the layers test let through:\n${_missed}")
endif()
