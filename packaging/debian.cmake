# The files that come with the programs, and the Debian package that `cpack` makes of an
# installation into /usr (configure with -DCMAKE_INSTALL_PREFIX=/usr, so that the driver
# folders are under the multiarch library folder).

# udev reads its rules from /usr/lib/udev/rules.d, not from a multiarch folder.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-brinehost.rules DESTINATION lib/udev/rules.d)

# The Wireshark dissector of the board's protocol, in the folder of Lua plugins that
# Wireshark and tshark load by themselves (/usr/lib/<multiarch>/wireshark/plugins).
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/brinehost.lua
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)

# Manual pages and the Debian changelog go in compressed, without a time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(compressed_files)
foreach(source brinehost.1 brine-board.1 brine-sample-hex.1 changelog)
  set(output ${packaging_out}/${source}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/${source} > ${output}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${source} VERBATIM)
  list(APPEND compressed_files ${output})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${compressed_files})
install(FILES ${packaging_out}/brinehost.1.gz ${packaging_out}/brine-board.1.gz
              ${packaging_out}/brine-sample-hex.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_out}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog's latest entry names the version that the package carries.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^brinehost \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's first entry is not version ${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brinehost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "brinehost developer <dev@brinehost.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host for a PIC32 board on USB")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "brinehost downloads a PIC32 board's program from an Intel HEX or Motorola\n\
S-record file and serves the board's console, files, arguments and SVF data\n\
over USB. It reaches a board on this machine through libusb, or one served\n\
over USB/IP. The package also holds brine-board, a virtual board served over\n\
USB/IP on the loopback address, and brine-sample-hex, which writes the small\n\
program that the virtual board's demonstration downloads.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
