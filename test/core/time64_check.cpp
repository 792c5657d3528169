// The target's time_t past 2038, on its own C library (built in every tree,
// also those without GoogleTest, and run by ctest through the emulator), in a
// time namespace whose monotonic clock is set past 2^31 s: the log's time
// text of dates past 2038, and the monotonic clock that every deadline of
// the daemon is reckoned on, read there and moving on. With a 32-bit time_t
// the texts are empty and the clock cannot be read (EOVERFLOW).
#include "core/log.h"
#include "core/platform.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kPast2038 = int64_t{1} << 31;

int gFailed = 0;
int gPassed = 0;

void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ++(ok ? gPassed : gFailed);
}

void timeTexts()
{
    struct Case {
        long long secs;
        const char *text;
    };
    const Case cases[] = {
        {2147483648LL, "19-01-2038 03:14:08"}, // the first second a 32-bit time_t cannot hold
        {4102444800LL, "01-01-2100 00:00:00"},
        {4294967296LL + 1709629623LL, "11-04-2160 15:35:19"}, // 5 March 2024 when wrapped to 32 bits
    };
    for (const Case &c : cases) {
        char buf[32];
        evrelayd_timeText(buf, sizeof(buf), c.secs);
        char what[96];
        std::snprintf(what, sizeof(what), "time text of %lld is \"%s\" (got \"%s\")", c.secs, c.text, buf);
        check(std::strcmp(buf, c.text) == 0, what);
    }
}

void monotonicPast2038()
{
    const int64_t before = evrelayd_monotonicNs();
    check(before >= kPast2038 * kNsPerSecond, "the monotonic clock reads past 2^31 s");
    // 50 ms of the kernel's timeout: a deadline that far ahead comes due.
    constexpr int kWaitMs = 50;
    poll(nullptr, 0, kWaitMs);
    const int64_t waited = evrelayd_monotonicNs() - before;
    check(waited >= int64_t{kWaitMs} * 1000 * 1000 && waited < 10 * kNsPerSecond, "it moves on by the 50 ms waited");
}

} // namespace

int main()
{
    setenv("TZ", "UTC0", 1);
    tzset();
    std::printf("time_t: %zu bytes\n", sizeof(time_t));
    timeTexts();
    monotonicPast2038();
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
