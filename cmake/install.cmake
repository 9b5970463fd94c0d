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
