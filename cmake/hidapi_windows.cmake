# HIDAPI's Windows backend for the cross-built programs.
#
# Debian ships HIDAPI for Linux only, so the Windows backend is built here from HIDAPI's source
# package in Debian's archive. `apt-get source` runs against a private apt state (its own sources
# list, lists and cache folders under the build folder), which leaves the machine's apt
# configuration untouched. The upstream tarball is checked against a pinned SHA-256 before use,
# and its windows/hid.c becomes the static library `hidapi_windows` behind `flashlink_hidapi`.

set(FLASHLINK_HIDAPI_DEBIAN_VERSION "0.13.1-1" CACHE STRING
    "Version of Debian's hidapi source package whose Windows backend is built")
set(FLASHLINK_HIDAPI_SUITE "bookworm" CACHE STRING "Debian suite to fetch the hidapi source from")
set(FLASHLINK_HIDAPI_MIRROR "http://deb.debian.org/debian" CACHE STRING
    "Debian archive to fetch the hidapi source from")
set(FLASHLINK_HIDAPI_TARBALL "" CACHE FILEPATH
    "An already fetched hidapi_<version>.orig.tar.gz; empty: fetch it with apt-get source")
set(hidapi_upstream_version "0.13.1")
set(hidapi_tarball_sha256 "476a2c9a4dc7d1fc97dd223b84338dbea3809a84caea2dcd887d9778725490e3")

set(hidapi_fetch_dir ${CMAKE_BINARY_DIR}/hidapi-fetch)
set(hidapi_source_dir ${hidapi_fetch_dir}/hidapi-hidapi-${hidapi_upstream_version})

# True in `result` when `file` exists and has the pinned digest.
function(hidapi_tarball_ok file result)
    set(${result} FALSE PARENT_SCOPE)
    if(EXISTS "${file}")
        file(SHA256 "${file}" digest)
        if(digest STREQUAL hidapi_tarball_sha256)
            set(${result} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

function(hidapi_fetch_tarball out_file)
    set(apt_dir ${hidapi_fetch_dir}/apt)
    file(MAKE_DIRECTORY ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial
         ${apt_dir}/sources.list.d ${apt_dir}/preferences.d ${apt_dir}/download)
    file(WRITE ${apt_dir}/sources.list
         "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
         "${FLASHLINK_HIDAPI_MIRROR} ${FLASHLINK_HIDAPI_SUITE} main\n")
    file(TOUCH ${apt_dir}/status)
    set(apt_options
        -o Dir::State=${apt_dir}
        -o Dir::State::Lists=${apt_dir}/lists
        -o Dir::State::status=${apt_dir}/status
        -o Dir::Cache=${apt_dir}/cache
        -o Dir::Etc::SourceList=${apt_dir}/sources.list
        -o Dir::Etc::SourceParts=${apt_dir}/sources.list.d
        -o Dir::Etc::PreferencesParts=${apt_dir}/preferences.d
        -o Debug::NoLocking=1
        -o APT::Sandbox::User=root
        -o Acquire::Languages=none)
    find_program(APT_GET apt-get REQUIRED)
    message(STATUS "Fetching hidapi ${FLASHLINK_HIDAPI_DEBIAN_VERSION} source with apt-get source")
    execute_process(COMMAND ${APT_GET} ${apt_options} -q update
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "apt-get update (private state in ${apt_dir}) failed:\n${errors}")
    endif()
    execute_process(COMMAND ${APT_GET} ${apt_options} -q source --download-only
                            hidapi=${FLASHLINK_HIDAPI_DEBIAN_VERSION}
                    WORKING_DIRECTORY ${apt_dir}/download
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "apt-get source hidapi=${FLASHLINK_HIDAPI_DEBIAN_VERSION} failed:\n"
                            "${errors}")
    endif()
    set(${out_file} ${apt_dir}/download/hidapi_${hidapi_upstream_version}.orig.tar.gz PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${hidapi_source_dir}/windows/hid.c)
    if(FLASHLINK_HIDAPI_TARBALL)
        set(hidapi_tarball ${FLASHLINK_HIDAPI_TARBALL})
    else()
        set(hidapi_tarball
            ${hidapi_fetch_dir}/apt/download/hidapi_${hidapi_upstream_version}.orig.tar.gz)
        hidapi_tarball_ok(${hidapi_tarball} tarball_ok)
        if(NOT tarball_ok)
            hidapi_fetch_tarball(hidapi_tarball)
        endif()
    endif()
    hidapi_tarball_ok(${hidapi_tarball} tarball_ok)
    if(NOT tarball_ok)
        message(FATAL_ERROR "${hidapi_tarball} is missing or its SHA-256 is not "
                            "${hidapi_tarball_sha256}")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${hidapi_tarball} DESTINATION ${hidapi_fetch_dir}
         PATTERNS hidapi-hidapi-${hidapi_upstream_version}/hidapi
                  hidapi-hidapi-${hidapi_upstream_version}/windows
                  hidapi-hidapi-${hidapi_upstream_version}/LICENSE*)
endif()

add_library(hidapi_windows STATIC ${hidapi_source_dir}/windows/hid.c)
target_include_directories(hidapi_windows PUBLIC ${hidapi_source_dir}/hidapi
                           PRIVATE ${hidapi_source_dir}/windows)
# hidapi.h marks every function __declspec(dllexport), meant for a DLL; linked statically, that
# would make each program export HIDAPI's functions. The empty attribute keeps them internal.
target_compile_definitions(hidapi_windows PRIVATE dllexport=)
# Foreign code: its warnings are not ours to mend.
target_compile_options(hidapi_windows PRIVATE -w)
target_link_libraries(flashlink_hidapi INTERFACE hidapi_windows)

# HIDAPI offers three licences; the programs take its BSD-style one, whose text must go with them
# wherever they are handed out: it stands next to them in the build folder and is installed
# with them.
set(hidapi_licence ${CMAKE_BINARY_DIR}/hidapi-LICENSE-bsd.txt)
configure_file(${hidapi_source_dir}/LICENSE-bsd.txt ${hidapi_licence} COPYONLY)
