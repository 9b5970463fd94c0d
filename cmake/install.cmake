# What `cmake --install` puts where, and the Debian package that CPack makes of it.
# Included at the end of the top-level CMakeLists, when every program target is defined.
include(GNUInstallDirs)

install(TARGETS flashlink flashlink_legacy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)
if(TARGET flashlink_header)
    install(TARGETS flashlink_header RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT programs)
endif()
# The trace reader goes with the programs that write traces.
if(TARGET flashlink_trace)
    install(TARGETS flashlink_trace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT programs)
endif()
# The launcher runs the programs found next to it, so it goes to the same folder.
if(TARGET flashlink_sim)
    install(TARGETS flashlink_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
endif()

if(WIN32)
    return()
endif()

# Relative to the install prefix: /usr/lib/udev/rules.d in the package. A /usr/local install
# puts it where udev does not look; install with FLASHLINK_UDEV_RULES_DIR=/etc/udev/rules.d then.
set(FLASHLINK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder for the udev rule that gives the logged-in user access to the device")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-brantix-flashlink.rules
        DESTINATION ${FLASHLINK_UDEV_RULES_DIR} COMPONENT programs)

# The man page, with the project's version, compressed as Debian keeps man pages.
configure_file(${PROJECT_SOURCE_DIR}/packaging/flashlink.1
               ${CMAKE_BINARY_DIR}/packaging/flashlink.1 @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/flashlink.1.gz
                   COMMAND ${GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/packaging/flashlink.1
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/flashlink.1
                   COMMENT "Compressing the man page")
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/flashlink.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/flashlink.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

# Debian packages: `flashlink` (the programs, the rule and the man page) and, when the launcher
# is built, `flashlink-sim`, which brings umockdev along for it. A device user needs only the
# first.
set(CPACK_PACKAGE_NAME flashlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs)
if(TARGET flashlink_sim)
    list(APPEND CPACK_COMPONENTS_ALL sim)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "flashlink maintainers <flashlink@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Descriptions: the first line is the summary; CPack indents the rest as Debian wants it.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME flashlink)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "console back end for servicing Brantix USB HID devices
flashlink is started by a front end, reads one command a line on standard input and answers on
standard output: it erases, programs and verifies the flash of Brantix devices from Intel HEX
files, downloads and uploads data files, checks firmware headers and sends device queries.
flashlink_legacy is the earlier build, flashlink_header writes firmware files with their header
line. A udev rule gives the logged-in user access to the devices.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME flashlink-sim)
set(CPACK_DEBIAN_SIM_DESCRIPTION "simulated Brantix device for flashlink
flashlink_sim runs flashlink against a simulated Brantix device, to try the program or develop
a front end without hardware.")

# Library dependencies from the programs themselves (dpkg-shlibdeps), HIDAPI's hidraw backend
# among them; the launcher also needs umockdev's preload library at run time.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(sim_libraries "")
else()
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libhidapi-hidraw0, libstdc++6, libc6")
    set(sim_libraries ", libumockdev0, libglib2.0-0")
endif()
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "flashlink (= ${PROJECT_VERSION}), umockdev${sim_libraries}")

include(CPack)
