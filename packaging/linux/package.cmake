# The Debian package of the Linux tool: the executable, the udev rule that
# gives the user at the seat access to the instrument, a desktop entry and an
# icon. Build it with `cmake --build --preset dev --target package` or
# `cpack --config build/dev/CPackConfig.cmake`.
set(_here ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS hidflash RUNTIME DESTINATION bin COMPONENT hidflash)
install(FILES ${_here}/70-hidflash.rules DESTINATION lib/udev/rules.d COMPONENT hidflash)
install(FILES ${_here}/hidflash.desktop DESTINATION share/applications COMPONENT hidflash)
install(FILES ${_here}/hidflash.svg DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT hidflash)
install(FILES ${_here}/hidflash-48.png DESTINATION share/icons/hicolor/48x48/apps
        RENAME hidflash.png COMPONENT hidflash)
install(FILES ${_here}/hidflash-256.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME hidflash.png COMPONENT hidflash)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidflash)
set(CPACK_PACKAGE_VENDOR "hidflash")
set(CPACK_PACKAGE_CONTACT "hidflash maintainers <hidflash@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the ЮФ-16 USB HID instrument")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the tool's own files, whatever else the build installs.
set(CPACK_COMPONENTS_ALL hidflash)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt finds its window-system plugins (xcb, wayland) in this package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_here}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
