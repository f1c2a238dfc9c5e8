// The query-table race on its own, for a ThreadSanitizer build: two threads for a few seconds.
// Exit status 0 when the table held together; ThreadSanitizer makes it fail on any race.

#include "SdQueryRace.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const long ms = argc > 1 ? std::atol(argv[1]) : 3000;
    const sdrace::Result result = sdrace::run(std::chrono::milliseconds(ms));
    std::printf("%ld operations, %zu queries left after shutdown\n", result.operations, result.leftAfterShutdown);
    return result.operations > 0 && result.leftAfterShutdown == 0 ? 0 : 1;
}
