# Cross build for Windows x64 with Debian's MinGW-w64 (the -posix flavour, so
# std::thread and std::mutex are the real ones). Tests run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.
#
# TOVRA_MINGW_PREFIXES: the install folders of the cross-built third-party
# libraries (scripts/windows-deps.sh prints them); searched like a sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOVRA_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${TOVRA_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TOVRA_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${TOVRA_MINGW_TRIPLE}-windres REQUIRED)

set(TOVRA_MINGW_PREFIXES "" CACHE STRING "Install folders of the cross-built libraries")
# Try-compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_MINGW_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVRA_MINGW_TRIPLE} ${TOVRA_MINGW_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${TOVRA_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no libstdc++/libgcc/winpthread DLLs to ship.
# GCC 12's libstdc++.a defines std::type_info::operator== out of line while
# C++23 makes it inline, so every static C++23 link sees it twice (GCC bug
# 110572, fixed in later GCCs); both definitions are the same code. Real
# duplicates in our own code still fail the Linux link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
