# x86-64 (or EVRELAYD_UCLIBC_PROCESSOR, as mips.cmake sets it) with
# uClibc-ng instead of glibc: the compiler wrapper of the toolchain that
# tools/setup uclibc builds (EVRELAYD_UCLIBC, its folder):
# g++ with gcc specs for uClibc-ng's headers, start files, C library and
# loader, and libstdc++'s header-only parts, as nothing of the C++ runtime
# is used. EVRELAYD_UCLIBC_LIBNL is where tools/cross-check installed libnl
# built against it.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT EVRELAYD_UCLIBC_PROCESSOR)
  set(EVRELAYD_UCLIBC_PROCESSOR x86_64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${EVRELAYD_UCLIBC_PROCESSOR})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EVRELAYD_UCLIBC EVRELAYD_UCLIBC_LIBNL)
if(NOT EVRELAYD_UCLIBC OR NOT EVRELAYD_UCLIBC_LIBNL)
  message(FATAL_ERROR "uclibc.cmake: set EVRELAYD_UCLIBC and EVRELAYD_UCLIBC_LIBNL (tools/cross-check uclibc does)")
endif()
set(CMAKE_CXX_COMPILER ${EVRELAYD_UCLIBC}/bin/uclibc-g++)
# The wrapped compiler's archiver and indexer, which the link-time
# optimised build needs and CMake would look for beside the wrapper.
if(EVRELAYD_UCLIBC_PROCESSOR STREQUAL "mips")
  set(uclibc_gcc mips-linux-gnu-gcc)
else()
  set(uclibc_gcc gcc)
endif()
find_program(CMAKE_CXX_COMPILER_AR NAMES ${uclibc_gcc}-ar REQUIRED)
find_program(CMAKE_CXX_COMPILER_RANLIB NAMES ${uclibc_gcc}-ranlib REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${EVRELAYD_UCLIBC_LIBNL}/lib/pkgconfig)
