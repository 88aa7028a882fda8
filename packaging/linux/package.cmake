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
set(CPACK_PACKAGE_CONTACT "hidflash maintainers <hidflash@hidflash.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hidflash maintainers <hidflash@hidflash.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "firmware updater for the ЮФ-16 USB HID instrument
hidflash finds the ЮФ-16 handheld instrument when it is plugged in, shows
its battery voltage, serial number and firmware version, and reprograms it
with the firmware built into the program at the press of one button.
.
The package also installs a udev rule that gives the user logged in at the
seat access to the instrument.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://hidflash.org/")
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
# Qt finds its window-system plugins (xcb, wayland) in this package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_here}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
