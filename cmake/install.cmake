# What `cmake --install` puts where; the Debian packages (debian/) take their files from it.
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
    # The programs compile in HIDAPI's Windows backend under its BSD-style licence, whose text
    # travels with them.
    install(FILES ${hidapi_licence} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    return()
endif()

# Relative to the install prefix: /usr/lib/udev/rules.d in the package. A /usr/local install
# puts the rules where udev does not look; install with FLASHLINK_UDEV_RULES_DIR=/etc/udev/rules.d
# then.
set(FLASHLINK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder for the udev rules that give the logged-in user (and the station's service) access to the device")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-brantix-flashlink.rules
        DESTINATION ${FLASHLINK_UDEV_RULES_DIR} COMPONENT programs)

# Builds (as TARGET) and installs packaging/NAME.1 with the project's version, compressed as
# Debian keeps man pages.
find_program(GZIP gzip REQUIRED)
function(install_man_page name target component)
    set(page ${CMAKE_BINARY_DIR}/packaging/${name}.1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${name}.1 ${page} @ONLY)
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${GZIP} -9 -n -f -k ${page}
                       DEPENDS ${page}
                       COMMENT "Compressing the man page ${name}(1)")
    add_custom_target(${target} ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
install_man_page(flashlink man_page programs)
# The page describes every program; each of the others finds it under its own name.
foreach(program flashlink_legacy flashlink_header flashlink_trace flashlink_sim)
    if(NOT TARGET ${program})
        continue()
    endif()
    set(component programs)
    if(program STREQUAL flashlink_sim)
        set(component sim)
    endif()
    file(CREATE_LINK flashlink.1.gz ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# The station, with its own man page and the udev rule that gives the service's group the devices.
if(TARGET flashlink_station)
    install(TARGETS flashlink_station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/71-brantix-flashlink-station.rules
            DESTINATION ${FLASHLINK_UDEV_RULES_DIR} COMPONENT station)
    install_man_page(flashlink_station station_man_page station)
endif()
