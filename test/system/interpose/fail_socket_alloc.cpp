// Preloaded into the daemon to make the Nth nl_socket_alloc call fail, as an
// exhausted allocator would: EVR_FAIL_SOCKET_ALLOC=N.
#include <cstdlib>
#include <dlfcn.h>

struct nl_sock;

extern "C" struct nl_sock *nl_socket_alloc(void)
{
    static int calls;
    const char *nth = getenv("EVR_FAIL_SOCKET_ALLOC");
    if (nth != nullptr && ++calls == atoi(nth))
        return nullptr;
    using Alloc = struct nl_sock *(*)();
    static auto real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "nl_socket_alloc"));
    return real();
}
