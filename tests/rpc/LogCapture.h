#pragma once

// What the process writes on standard output and error while it lives, so that tests can look
// for the log lines the transport must write.
#include "OutputCapture.h"

using LogCapture = kivtest::OutputCapture;
