# Cross-compiling the 32-bit Windows program with mingw-w64 (the posix thread
# model, which std::thread and std::mutex need). FENDREL_WINDOWS_ARCH=x86_64
# gives the 64-bit build that the Windows tests also run as, where a machine
# cannot run 32-bit programs.
if(NOT FENDREL_WINDOWS_ARCH)
  set(FENDREL_WINDOWS_ARCH "$ENV{FENDREL_WINDOWS_ARCH}")
endif()
if(NOT FENDREL_WINDOWS_ARCH)
  set(FENDREL_WINDOWS_ARCH i686)
endif()
set(triple ${FENDREL_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${FENDREL_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${FENDREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
