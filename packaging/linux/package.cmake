# The Debian package of the Linux tool: the executable, the udev rule that
# gives the user at the seat access to the instrument, a desktop entry, an
# icon, AppStream metadata, a manual page, the copyright and the changelog.
# Build it from the release preset (hardened, optimised):
#   cmake --preset release && cmake --build --preset release --target hidflash
#   cpack --config build/release/CPackConfig.cmake -B build/release
set(_here ${CMAKE_CURRENT_LIST_DIR})
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/package)

# Debian wants the changelog and manual page compressed with gzip -9n (no
# name, no time stamp: the same bytes at every build).
function(_hidflash_gzip source output)
  configure_file(${source} ${_gen}/${output} @ONLY)
  execute_process(COMMAND gzip -9nf ${_gen}/${output} RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "gzip failed on ${_gen}/${output}")
  endif()
endfunction()
_hidflash_gzip(${_here}/changelog.in changelog)
_hidflash_gzip(${_here}/hidflash.1 hidflash.1)

# The metadata's releases come from the changelog: one <release> per entry,
# its date the entry's own ("Tue, 15 Dec 2026 12:00:00 +0000" -> 2026-12-15).
file(STRINGS ${_here}/changelog.in _changelog)
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(HIDFLASH_RELEASES "")
set(_version "")
foreach(_line IN LISTS _changelog)
  if(_line MATCHES "^hidflash \\(([^)]+)\\)")
    string(CONFIGURE "${CMAKE_MATCH_1}" _version @ONLY)
  elseif(_line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_day ${CMAKE_MATCH_1})
    set(_year ${CMAKE_MATCH_3})
    list(FIND _months ${CMAKE_MATCH_2} _month)
    if(_version STREQUAL "" OR _month LESS 0)
      message(FATAL_ERROR "changelog.in: a trailer line without its entry: ${_line}")
    endif()
    math(EXPR _month "${_month} + 1" OUTPUT_FORMAT DECIMAL)
    string(LENGTH "${_day}" _length)
    if(_length EQUAL 1)
      set(_day 0${_day})
    endif()
    if(_month LESS 10)
      set(_month 0${_month})
    endif()
    string(APPEND HIDFLASH_RELEASES
           "    <release version=\"${_version}\" date=\"${_year}-${_month}-${_day}\"/>\n")
    set(_version "")
  endif()
endforeach()
if(HIDFLASH_RELEASES STREQUAL "")
  message(FATAL_ERROR "changelog.in holds no release")
endif()
configure_file(${_here}/org.hidflash.hidflash.metainfo.xml
               ${_gen}/org.hidflash.hidflash.metainfo.xml @ONLY)

install(TARGETS hidflash RUNTIME DESTINATION bin COMPONENT hidflash)
install(FILES ${_here}/70-hidflash.rules DESTINATION lib/udev/rules.d COMPONENT hidflash)
install(FILES ${_here}/hidflash.desktop DESTINATION share/applications COMPONENT hidflash)
install(FILES ${_gen}/org.hidflash.hidflash.metainfo.xml DESTINATION share/metainfo
        COMPONENT hidflash)
install(FILES ${_here}/hidflash.svg DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT hidflash)
install(FILES ${_here}/hidflash-48.png DESTINATION share/icons/hicolor/48x48/apps
        RENAME hidflash.png COMPONENT hidflash)
install(FILES ${_here}/hidflash-256.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME hidflash.png COMPONENT hidflash)
install(FILES ${_gen}/hidflash.1.gz DESTINATION share/man/man1 COMPONENT hidflash)
install(FILES ${_here}/copyright ${_gen}/changelog.gz DESTINATION share/doc/hidflash
        COMPONENT hidflash)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidflash)
set(CPACK_PACKAGE_VENDOR "hidflash")
# The package has no public web site and no public mail address. dpkg needs a
# maintainer address all the same: the reserved .invalid domain (RFC 2606)
# says plainly that this one reaches nobody.
set(CPACK_PACKAGE_CONTACT "hidflash maintainers <hidflash@hidflash.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hidflash maintainers <hidflash@hidflash.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "firmware updater for the ЮФ-16 USB HID instrument
hidflash finds the ЮФ-16 handheld instrument when it is plugged in, shows
its battery voltage, serial number and firmware version, and reprograms it
with the firmware built into the program at the press of one button.
.
The package also installs a udev rule that gives the user logged in at the
seat access to the instrument.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the tool's own files, whatever else the build installs.
set(CPACK_COMPONENTS_ALL hidflash)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the executable links (Qt, libudev, libc) come from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its window-system plugin at run time, out of sight of
# dpkg-shlibdeps. The one the tool uses, xcb (X11, and XWayland in a Wayland
# session), comes with libqt6gui6, which the Qt libraries above bring in;
# nothing more is needed. The Wayland plugin (qt6-wayland) is left out on
# purpose: through it the window could neither centre itself nor come to the
# front when a second copy is refused, since Wayland leaves both to the
# compositor.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_here}/postinst ${_here}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
