# 32-bit big-endian MIPS (o32) with uClibc-ng, as the gateway is: the
# compiler wrapper of the toolchain that tools/setup uclibc mips builds
# with Debian's mips-linux-gnu cross compiler, as uclibc.cmake describes.
set(EVRELAYD_UCLIBC_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/uclibc.cmake)
# What ctest runs of this tree (the time_t check) runs under qemu-user; the
# loader's path in the cache is the build machine's.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
# The daemon as a small-flash firmware builds its programs for MIPS: not
# position-independent, calls to the libraries through PLT entries. As PIE
# (the cross compiler's default) every call and global goes through the GOT,
# which costs a quarter more text: 45,008 bytes against 36,208 (release
# 1.1.1), more than a gateway's 48 KiB as the daemon grows.
set(CMAKE_CXX_FLAGS_INIT "-fno-pie -mplt")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie")
