# 64-bit Windows build of the same sources, made to run the tests under Wine on the build
# machine. Same compiler family and static linking as the 32-bit deliverables.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(mingw_prefix x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)

# CTest runs the test programs under Wine (Debian's `wine` starts wine64 for 64-bit programs).
find_program(FLASHLINK_WINE NAMES wine64 wine)
if(FLASHLINK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FLASHLINK_WINE})
endif()
