/* Read by libstdc++'s configuration for glibc: with musl, no glibc release. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
