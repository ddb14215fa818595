/*
 * Ends the process on failed assertions and fatal errors, and holds a countdown that makes a
 * chosen allocation report failure.
 */
#include "platform/Fatal.h"

#include "platform/Assert.h"
#include "platform/Storage.h"

#include <cstdio>
#include <cstdlib>

namespace tessel {

void AssertFailed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    // abort skips exit handlers and static destructors, which FatalExit's exit runs.
    std::abort();
}

void FatalExit(std::string_view text, int code)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::exit(code);
}

namespace {
int g_fail_countdown = 0;
}  // namespace

void FailNthAllocation(int n)
{
    g_fail_countdown = n > 0 ? n : 0;
}

bool InjectedAllocationFailure()
{
    if (g_fail_countdown == 0) {
        return false;
    }
    // After FailNthAllocation(3) the calls give false, false, true, then false until armed again.
    return --g_fail_countdown == 0;
}

}  // namespace tessel
