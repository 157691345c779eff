# The 32-bit Windows program, built with MinGW-w64. SSE2, which every x86 processor that runs
# Zarvo has, for the fast scan of the text.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZARVO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_CXX_FLAGS_INIT "-msse2")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
