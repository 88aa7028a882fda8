# Includes point one way. Run as a test:
#   cmake -DSRC=<src folder> -P layers.cmake
#
# Every source file under src/ belongs to a place below, and each place names
# the project folders it may include (everything else of the project is
# forbidden) and which system headers it may use. A file that no place covers
# fails the test too, so a new folder gets its rule when it is made.
#
# From the bottom up:
#   texts               includes nothing
#   platform/ (root)    the ports: texts and one another
#   protocol            the ports and texts
#   app/mark_ledger     the ports (HID) alone: the update and the poll both
#                       name it, so it sits below the tool
#   app                 protocol, the ports, texts
#   connection, update  app, protocol, the ports, texts (never each other)
#   sim                 the whole core, never a back end
#   platform/linux      the core; never the Windows back end. Its rooms:
#     hid/              the HID controller: its own room and the transfer
#                       wait, never the window, the services or the demo
#     (root)            window, services, guard, companion kill: its root
#                       and hid/ (the tool's main wires the controller in)
#     demo/             the demo: all of its back end, and sim
#   platform/windows    the same rooms, the Win32 way: hid/ may use the
#                       root's Win32 helpers (wide strings, system DLLs,
#                       window procedures, error box, transfer wait)
# The portable places (all but the two back ends) include standard C++
# headers only: no toolkit, no operating-system header.

cmake_policy(VERSION 3.20)

set(_ports "platform/[a-z_]+\\.h")
set(_core "texts/|${_ports}|protocol/|app/|connection/|update/")
set(_win_helpers "platform/windows/(error_box|system_library|transfer_wait|wide|window_proc)\\.h")
# place glob (relative to SRC) | project includes allowed | system headers
set(_rules
  "texts/*|texts/|std"
  "platform/*|texts/|${_ports}|std"
  "protocol/*|texts/|${_ports}|protocol/|std"
  "app/mark_ledger.*|${_ports}|app/mark_ledger\\.h|std"
  "app/*|texts/|${_ports}|protocol/|app/|std"
  "connection/*|texts/|${_ports}|protocol/|app/|connection/|std"
  "update/*|texts/|${_ports}|protocol/|app/|update/|std"
  "sim/*|${_core}|sim/|std"
  "platform/linux/**|${_core}|sim/|platform/linux/|linux"
  "platform/linux/*|${_core}|platform/linux/[a-z_]+\\.h|platform/linux/hid/|linux"
  "platform/linux/hid/*|${_core}|platform/linux/hid/|platform/linux/transfer_wait\\.h|linux"
  "platform/linux/demo/*|${_core}|sim/|platform/linux/|linux"
  "platform/windows/**|${_core}|sim/|platform/windows/|windows"
  "platform/windows/*|${_core}|platform/windows/[a-z_]+\\.h|platform/windows/hid/|windows"
  "platform/windows/hid/*|${_core}|platform/windows/hid/|${_win_helpers}|windows"
  "platform/windows/demo/*|${_core}|sim/|platform/windows/|windows")

# A standard C++ header: lower-case letters and underscores, no extension.
set(_std "^#include <[a-z_]+>")
# Headers of the other platform (case-insensitive matching is done by hand:
# Windows headers are spelt either way).
set(_windows_only "^#include <([Ww]indows|[Ww]inuser|[Cc]ommctrl|[Dd]bt|[Hh]idsdi|[Hh]idpi|[Hh]idclass|[Ss]etupapi|[Ss]hobjidl|[Oo]bjbase|[Tt]lhelp32|[Ww]inbase|[Ww]indef|[Ww]ingdi|[Ss]hellapi)\\.h>")
set(_unix_or_qt "^#include <(Q|libudev|linux/|sys/|unistd|poll\\.h|fcntl)")

set(_bad "")
set(_covered "")
foreach(_rule IN LISTS _rules)
  string(REPLACE "|" ";" _parts "${_rule}")
  list(POP_FRONT _parts _place)
  list(POP_BACK _parts _system)
  list(JOIN _parts "|" _allowed)
  if(_place MATCHES "/\\*\\*$")
    string(REGEX REPLACE "\\*\\*$" "" _dir "${_place}")
    file(GLOB_RECURSE _files "${SRC}/${_dir}*.h" "${SRC}/${_dir}*.cpp")
  else()
    file(GLOB _files "${SRC}/${_place}")
    list(FILTER _files INCLUDE REGEX "\\.(h|cpp)$")
  endif()
  if(NOT _files)
    message(FATAL_ERROR "no sources under ${SRC}/${_place}")
  endif()
  list(APPEND _covered ${_files})
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _rel "${SRC}" "${_file}")
    file(STRINGS "${_file}" _lines REGEX "^#include")
    foreach(_line IN LISTS _lines)
      set(_wrong "")
      if(_line MATCHES "^#include \"")
        if(NOT _line MATCHES "^#include \"(${_allowed})")
          set(_wrong "${_place} may not include that")
        endif()
      elseif(_system STREQUAL "std")
        if(NOT _line MATCHES "${_std}")
          set(_wrong "not a standard C++ header: ${_place} is portable")
        endif()
      elseif(_system STREQUAL "linux")
        if(_line MATCHES "${_windows_only}")
          set(_wrong "a Windows header in the Linux back end")
        endif()
      elseif(_system STREQUAL "windows")
        if(_line MATCHES "${_unix_or_qt}")
          set(_wrong "a Linux or Qt header in the Windows back end")
        endif()
      endif()
      if(_wrong)
        string(APPEND _bad "  ${_rel}: ${_line} (${_wrong})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE _all "${SRC}/*.h" "${SRC}/*.cpp")
foreach(_file IN LISTS _all)
  if(NOT _file IN_LIST _covered)
    file(RELATIVE_PATH _rel "${SRC}" "${_file}")
    string(APPEND _bad "  ${_rel}: no layer rule covers this file\n")
  endif()
endforeach()

if(_bad)
  message(FATAL_ERROR "includes that break the layers:\n${_bad}")
endif()
