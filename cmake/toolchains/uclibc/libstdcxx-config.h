/* Forced into every C++ compile for uClibc-ng: libstdc++'s headers are
   configured for glibc and would name, in <cstdlib>, <cstdio> and <ctime>,
   functions that uClibc-ng lacks. Its configuration is read first, so that
   these answers stay. */
#include <bits/c++config.h>
#undef _GLIBCXX_HAVE_AT_QUICK_EXIT
#undef _GLIBCXX_HAVE_QUICK_EXIT
#undef _GLIBCXX_USE_TMPNAM
#undef _GLIBCXX_HAVE_TIMESPEC_GET
