# 64-bit big-endian s390x; run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(EVRELAYD_CROSS_TRIPLET s390x-linux-gnu)
set(EVRELAYD_CROSS_MULTIARCH s390x-linux-gnu)
set(EVRELAYD_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
