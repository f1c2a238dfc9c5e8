// Link into a test binary whose tests read error lines from standard error: the error logger's
// default output is standard output.
#include "log/Logger.h"

#include <gtest/gtest.h>

namespace {

class ErrorLogToStderr : public ::testing::Environment {
public:
    void SetUp() override
    {
        kiv::DefaultLogBackendFactory factory;
        kiv::LoggerRepository::configure("error", "stderr", factory);
    }
};

::testing::Environment* const errorLogEnvironment = ::testing::AddGlobalTestEnvironment(new ErrorLogToStderr);

} // namespace
