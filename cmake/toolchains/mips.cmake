# 32-bit big-endian MIPS (o32) with uClibc-ng, as the gateway is: the
# compiler wrapper of the toolchain that tools/setup uclibc mips builds
# with Debian's mips-linux-gnu cross compiler, as uclibc.cmake describes.
set(EVRELAYD_UCLIBC_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/uclibc.cmake)
# What ctest runs of this tree (the time_t check) runs under qemu-user; the
# loader's path in the cache is the build machine's.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
