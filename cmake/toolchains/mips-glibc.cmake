# 32-bit big-endian MIPS (o32) with Debian's cross glibc (/usr/mips-linux-gnu),
# for the unit tests only: GoogleTest needs a C++ runtime, which Debian has
# for MIPS only with glibc. EVRELAYD_MIPS_PREFIX is where tools/cross-check
# installed libnl and GoogleTest built for it. The tests run under qemu-user
# with that C library as its prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EVRELAYD_MIPS_PREFIX)
if(NOT EVRELAYD_MIPS_PREFIX)
  message(FATAL_ERROR "mips-glibc.cmake: set EVRELAYD_MIPS_PREFIX (tools/cross-check mips does)")
endif()
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu ${EVRELAYD_MIPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${EVRELAYD_MIPS_PREFIX}/lib/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L /usr/mips-linux-gnu)
