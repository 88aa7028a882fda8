# Debian's hardening for the optimised Linux builds (the package comes from
# the release preset): position-independent executables, the strong stack
# protector, fortified libc calls, and full RELRO (read-only relocations,
# every symbol bound at start-up); where the compiler has them, stack clash
# protection and control-flow protection too, which hardening-check also
# looks for. _FORTIFY_SOURCE needs optimisation, so a Debug build is left as
# it is.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_BUILD_TYPE STREQUAL "")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat
                      -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckCXXCompilerFlag)
  foreach(_flag -fstack-clash-protection -fcf-protection=full)
    string(MAKE_C_IDENTIFIER "HIDFLASH_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      add_compile_options(${_flag})
    endif()
  endforeach()
endif()
