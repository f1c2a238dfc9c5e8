#pragma once

#include "TestSupport.h"

#include <QString>

// What the error log printed while f ran. Assertions belong outside f: a failure printed while
// the log is captured would be swallowed with it.
template <class F>
QString loggedBy(F&& f)
{
    LogCapture log;
    f();
    return log.take();
}
