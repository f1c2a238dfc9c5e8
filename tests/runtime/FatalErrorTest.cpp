/*
 * Checks that fatalError formats its printf-style arguments, logs the result and passes it to the
 * installed crash handler, and that the default handler prints a final line to stdout and exits
 * with status 255. The first test swaps in a recording handler and puts the previous one back. The
 * second runs the default path in a forked child whose stdout is piped back to the parent.
 */
#include "runtime/FatalError.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds the last message passed to keepMessage.
std::string handed;

void keepMessage(const char* message)
{
    handed = message;
}

TEST(FatalError, LogsAndCallsTheInstalledHandler)
{
    // setCrashHandler returns the handler it replaces, so that handler can be put back at the end.
    kiv::CrashHandler previous = setCrashHandler(keepMessage);
    std::string log = kivtest::captureLog([] { fatalError("Cannot create one service: %s (%d)", "Tech", 3); });
    EXPECT_EQ(handed, "Cannot create one service: Tech (3)");
    EXPECT_THAT(log, testing::HasSubstr("Cannot create one service: Tech (3)"));
    // Restoring hands back keepMessage, which shows the swap took effect and leaves the earlier
    // handler installed for later tests.
    EXPECT_EQ(setCrashHandler(previous), keepMessage);
}

TEST(FatalError, DefaultHandlerPrintsAndExitsWithMinusOne)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushed before fork so that output still buffered in the parent is not written a second time
    // by the child.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        fatalError("No more %s", "memory");
        // Reached only if fatalError returned; exit code 0 would then fail the check for 255.
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which comes once the child ends, because the parent closed its own
    // write end.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit code of -1 shows as 255 because only the low eight bits of the status are kept.
    EXPECT_EQ(WEXITSTATUS(status), 255);
    // The error logger may share stdout; the crash handler's line comes last.
    const std::string last = "Fatal error: No more memory\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

} // namespace
