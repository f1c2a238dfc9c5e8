#include "l2/AnswerBudget.h"

#include "rpc/IpcLimits.h"

#include <algorithm>

namespace kiv {

namespace {

// The answer's frame, RPC header, result and list envelope take far less than this.
constexpr std::uint64_t answerOverhead = 1024;

std::uint64_t messageBudget()
{
    // An application reads answers with the default limit unless its own configuration says
    // more: the smaller of the two is what every client takes.
    const std::uint64_t limit = std::min<std::uint64_t>(IpcLimits::configured().maxMessageSize,
                                                        IpcLimits::DefaultMaxMessageSize);
    return limit > answerOverhead ? limit - answerOverhead : 0;
}

} // namespace

AnswerBudget::AnswerBudget() : _maxBytes(messageBudget()) {}

bool AnswerBudget::take(std::uint64_t bytes)
{
    if (!fits(bytes))
        return false;
    ++_count;
    _bytes += bytes;
    return true;
}

void AnswerBudget::give(std::uint64_t bytes)
{
    --_count;
    _bytes -= bytes;
}

bool AnswerBudget::resize(std::uint64_t before, std::uint64_t after)
{
    give(before);
    return take(after);
}

} // namespace kiv
