// Every logger of the test process writes to standard output from debug on, so that tests can
// look for the daemon's log lines.
#include "log/Logger.h"

#include <gtest/gtest.h>

namespace {

void toStdout(kiv::Logger& logger)
{
    static kiv::DefaultLogBackendFactory factory;
    logger.configure(QStringLiteral("stdout;Debug"), factory);
}

class LogEverything : public ::testing::Environment {
public:
    void SetUp() override
    {
        kiv::LoggerRepository::setConfigurator(toStdout);
        kiv::LoggerRepository::configureLoggers();
    }
};

::testing::Environment* const logEverything = ::testing::AddGlobalTestEnvironment(new LogEverything);

} // namespace
