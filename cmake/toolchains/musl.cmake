# x86-64 with musl instead of glibc: Debian's musl-tools link (their specs
# give musl's start files, C library and loader), and g++ compiles against
# musl's headers with libstdc++'s header-only parts, as nothing of the C++
# runtime is used. EVRELAYD_MUSL_PREFIX is where tools/cross-check installed
# libnl built against musl; its include/ also holds the kernel's headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EVRELAYD_MUSL_PREFIX)
if(NOT EVRELAYD_MUSL_PREFIX)
  message(FATAL_ERROR "musl.cmake: set EVRELAYD_MUSL_PREFIX (tools/cross-check musl does)")
endif()

set(musl_triplet x86_64-linux-musl)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# The usual order (C++ headers, the compiler's, the C library's), with
# musl's in place of glibc's. libstdc++'s configuration asks glibc's version
# macro, which the forced header answers for musl.
string(JOIN " " CMAKE_CXX_FLAGS_INIT -nostdinc
       -isystem /usr/include/c++/${gxx_version}
       -isystem /usr/include/x86_64-linux-gnu/c++/${gxx_version}
       -isystem /usr/include/c++/${gxx_version}/backward
       -isystem ${gcc_include}
       -isystem /usr/include/${musl_triplet}
       -isystem ${EVRELAYD_MUSL_PREFIX}/include
       -include ${CMAKE_CURRENT_LIST_DIR}/musl/glibc-prereq.h)
set(musl_link "-specs=/usr/lib/${musl_triplet}/musl-gcc.specs")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${musl_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${musl_link})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${musl_link})

set(ENV{PKG_CONFIG_LIBDIR} ${EVRELAYD_MUSL_PREFIX}/lib/pkgconfig)
