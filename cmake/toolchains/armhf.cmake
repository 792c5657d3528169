# 32-bit ARM, hard float; run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(EVRELAYD_CROSS_TRIPLET arm-linux-gnueabihf)
set(EVRELAYD_CROSS_MULTIARCH arm-linux-gnueabihf)
set(EVRELAYD_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
