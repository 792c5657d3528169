# 32-bit big-endian MIPS, as many DSL gateways are. Debian 12 ships a cross
# compiler for it but no libraries of the architecture: tools/cross-check
# links against stand-in libnl objects and points pkg-config at them.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(EVRELAYD_CROSS_TRIPLET mips-linux-gnu)
set(EVRELAYD_CROSS_MULTIARCH mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
