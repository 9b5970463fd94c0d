# Hardening of the Linux programs: the compiler and linker flags every Debian package is built
# with, plus bind-now, PIE and control-flow protection. Taken from dpkg-buildflags where it is
# installed (so a package build and a plain build agree, and DEB_BUILD_MAINT_OPTIONS is honoured),
# the same set spelled out where it is not. Flags the build already has (a package build passes
# dpkg-buildflags' flags in through the environment) are not added twice.
# Included from the top-level CMakeLists before any target is defined.
option(FLASHLINK_HARDENING "Build the Linux programs with Debian's hardening flags" ON)
if(WIN32 OR NOT FLASHLINK_HARDENING)
    return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(hardening_compile "")
set(hardening_fortify "")
set(hardening_link "")
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env
                    "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
                    ${DPKG_BUILDFLAGS} --get ${kind}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
        endif()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        # Debug information, optimisation and path mapping belong to the build type.
        list(FILTER flags EXCLUDE REGEX "^-(g|O|ffile-prefix-map=|fdebug-prefix-map=)")
        foreach(flag IN LISTS flags)
            if(flag MATCHES "^-D_FORTIFY_SOURCE")
                list(APPEND hardening_fortify ${flag})
            elseif(kind STREQUAL LDFLAGS)
                list(APPEND hardening_link ${flag})
            else()
                list(APPEND hardening_compile ${flag})
            endif()
        endforeach()
    endforeach()
else()
    set(hardening_compile -fstack-protector-strong -Wformat -Werror=format-security)
    set(hardening_fortify -D_FORTIFY_SOURCE=2)
    set(hardening_link -Wl,-z,relro -Wl,-z,now)
endif()
if(NOT hardening_compile MATCHES "-fcf-protection")
    check_cxx_compiler_flag(-fcf-protection flashlink_has_cf_protection)
    if(flashlink_has_cf_protection)
        list(APPEND hardening_compile -fcf-protection)
    endif()
endif()

# The sanitizers and the fuzzer catch overflows in the C library's string and memory functions
# through their own versions of them; the fortified versions would go around those unseen.
if(FLASHLINK_SANITIZE OR FLASHLINK_BUILD_FUZZ)
    set(hardening_fortify "")
endif()

foreach(kind compile fortify link)
    if(kind STREQUAL link)
        separate_arguments(present UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    else()
        separate_arguments(present UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")
    endif()
    foreach(flag IN LISTS present)
        list(REMOVE_ITEM hardening_${kind} ${flag})
    endforeach()
endforeach()

add_compile_options(${hardening_compile})
# The fortified functions need optimisation; a Debug build (-O0) would only warn about it.
foreach(flag IN LISTS hardening_fortify)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
endforeach()
add_link_options(${hardening_link})

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(added ${hardening_compile} ${hardening_fortify} ${hardening_link} PIE)
list(JOIN added " " added)
message(STATUS "Hardening added to the build's own flags: ${added}")
