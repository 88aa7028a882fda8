# Debian's hardening for the optimised Linux builds (the package comes from
# the release preset): position-independent executables, the strong stack
# protector, fortified libc calls, and full RELRO (read-only relocations,
# every symbol bound at start-up). _FORTIFY_SOURCE needs optimisation, so a
# Debug build is left as it is.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_BUILD_TYPE STREQUAL "")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat
                      -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
