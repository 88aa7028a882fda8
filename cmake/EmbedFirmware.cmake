# Builds the firmware image into the executable.
#
# HIDFLASH_FIRMWARE names the image file: the instrument's real, enciphered
# image for a release; by default the stand-in of firmware/. The file must hold
# exactly 106,496 bytes (instrument addresses 0x6000 up to 0x20000). The bytes
# are copied as they are; nothing here or in the tool interprets them.
set(HIDFLASH_FIRMWARE "${PROJECT_SOURCE_DIR}/firmware/standin-firmware.bin"
    CACHE FILEPATH "Firmware image built into the tool (106,496 bytes)")

set(_image "${HIDFLASH_FIRMWARE}")
if(NOT EXISTS "${_image}" OR IS_DIRECTORY "${_image}")
  message(FATAL_ERROR "Firmware image not found: '${_image}'. "
                      "Set HIDFLASH_FIRMWARE to the instrument's image file (106,496 bytes).")
endif()
file(SIZE "${_image}" _size)
if(NOT _size EQUAL 106496)
  message(FATAL_ERROR "Firmware image '${_image}' holds ${_size} bytes; "
                      "the instrument's application area takes exactly 106,496 bytes.")
endif()

# Re-run configure when the image changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_image}")

file(READ "${_image}" _hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_hex}")
file(SHA256 "${_image}" _sha)
set(_source "// Generated from ${_image} (SHA-256 ${_sha}). Do not edit.
#include \"update/firmware_image.h\"

namespace hidflash {
namespace {
alignas(16) constexpr std::uint8_t kImage[kImageSize] = {${_bytes}};
}  // namespace
std::span<const std::uint8_t> FirmwareImage() { return kImage; }
}  // namespace hidflash
")
set(HIDFLASH_FIRMWARE_SOURCE "${CMAKE_BINARY_DIR}/generated/firmware_image.cpp")
# Written only when it changes, so an unchanged image rebuilds nothing.
file(CONFIGURE OUTPUT "${HIDFLASH_FIRMWARE_SOURCE}" CONTENT "${_source}" @ONLY)
set(HIDFLASH_FIRMWARE_SHA256 "${_sha}")
