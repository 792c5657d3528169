// Preloaded into the daemon to make the Nth nl_socket_alloc call fail, as an
// exhausted allocator would: EVR_FAIL_SOCKET_ALLOC=N. No local static with a
// dynamic initialiser: its guard would need the C++ runtime.
#include <cstdlib>
#include <dlfcn.h>

struct nl_sock;

namespace {
using Alloc = struct nl_sock *(*)();
int gCalls;
Alloc gReal;
} // namespace

extern "C" struct nl_sock *nl_socket_alloc(void)
{
    const char *nth = getenv("EVR_FAIL_SOCKET_ALLOC");
    if (nth != nullptr && ++gCalls == atoi(nth))
        return nullptr;
    if (gReal == nullptr)
        gReal = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "nl_socket_alloc"));
    return gReal();
}
