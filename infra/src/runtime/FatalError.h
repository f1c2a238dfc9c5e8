#pragma once

#include "runtime/KivInfraExport.h"

#include <stdexcept>

namespace kiv {
// The last step of fatalError; receives the message in the local 8-bit encoding.
using CrashHandler = void (*)(const char* message);

// What a crash handler may throw: fatalError has logged the message already, so whoever catches
// it ends the run without logging the text a second time.
class KIV_INFRA_EXPORT FatalErrorReported : public std::runtime_error {
public:
    explicit FatalErrorReported(const char* message);
    ~FatalErrorReported() override;
};
} // namespace kiv

// Replaces the crash handler (null restores the default one); returns the previous handler.
KIV_INFRA_EXPORT kiv::CrashHandler setCrashHandler(kiv::CrashHandler handler);

// Logs the printf-style message through the error logger, then calls the crash handler. The
// default handler prints "Fatal error: <message>" to standard output and ends the process at once
// with exit code -1; an installed handler that returns makes fatalError return.
KIV_INFRA_EXPORT void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
