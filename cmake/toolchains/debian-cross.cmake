# Shared part of the cross toolchain files: a Debian cross compiler
# (g++-TRIPLET) and the target's libraries installed as a foreign
# architecture (multiarch, under /usr/lib/MULTIARCH). Set before including:
# EVRELAYD_CROSS_TRIPLET, EVRELAYD_CROSS_MULTIARCH, CMAKE_SYSTEM_PROCESSOR,
# and EVRELAYD_CROSS_QEMU when the target's programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${EVRELAYD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EVRELAYD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EVRELAYD_CROSS_MULTIARCH})
set(CMAKE_STRIP ${EVRELAYD_CROSS_TRIPLET}-strip)

# pkg-config reads the target's .pc files only (a caller may point it elsewhere).
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${EVRELAYD_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
endif()

# Libraries and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_LIBRARY_PATH /usr/lib/${EVRELAYD_CROSS_MULTIARCH} /lib/${EVRELAYD_CROSS_MULTIARCH})

if(EVRELAYD_CROSS_QEMU)
  # ctest runs the unit tests through it; the loader and libraries come from
  # the foreign architecture's packages in the host's root.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EVRELAYD_CROSS_QEMU})
endif()
