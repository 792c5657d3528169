# 32-bit x86; its programs run natively on an x86-64 host.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(EVRELAYD_CROSS_TRIPLET i686-linux-gnu)
set(EVRELAYD_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
