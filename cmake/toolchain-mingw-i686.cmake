# 32-bit Windows console programs, the deliverables, cross-built with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mingw_prefix i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)

# This build cannot be run on the build machine: no emulator is named.
