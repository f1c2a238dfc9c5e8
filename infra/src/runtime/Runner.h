#pragma once

#include "runtime/KivInfraExport.h"
#include "runtime/MainEventLoop.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kiv {

// Runs a call in the event-loop thread and carries a standard exception's text back: finish(),
// the Runner's end in the calling thread, raises a recorded error there as std::runtime_error.
class KIV_INFRA_EXPORT Runner : public MainEventLoop::Runnable {
public:
    class KIV_INFRA_EXPORT RunnableBase {
    public:
        virtual ~RunnableBase();
        virtual void run() = 0;
    };

    // A bound call (function or member function with its object and argument values); keeps
    // the result of a call that has one.
    template <typename R>
    class Runnable : public RunnableBase {
    public:
        explicit Runnable(std::shared_ptr<std::function<R()>> call)
            : _call(std::move(call))
        {
        }
        void run() override { _result.emplace((*_call)()); }
        bool hasResult() const { return _result.has_value(); }
        // A default value when the call did not run (no event loop).
        R takeResult() { return _result ? std::move(*_result) : R{}; }

    private:
        std::shared_ptr<std::function<R()>> _call;
        std::optional<R> _result;
    };

    explicit Runner(RunnableBase& base);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() override;

    void run() override;
    // Raises the recorded error, if any. While another exception is already propagating it only
    // logs, so that the process is not terminated.
    void finish();
    const QString& errorText() const { return _error; }

private:
    RunnableBase& _base;
    QString _error;
};

template <>
class Runner::Runnable<void> : public Runner::RunnableBase {
public:
    explicit Runnable(std::shared_ptr<std::function<void()>> call)
        : _call(std::move(call))
    {
    }
    void run() override { (*_call)(); }

private:
    std::shared_ptr<std::function<void()>> _call;
};

// Runs f(args...) in the event-loop thread and waits for it (at once when already there). The
// argument values are copied into the bound call (std::ref passes a reference); a member
// function takes its object as the first argument. A standard exception thrown by the call
// comes back as std::runtime_error with the same text; the result, if any, is returned.
template <typename F, typename... Args>
auto callInEventLoopThread(F&& f, Args&&... args)
{
    using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto call = std::make_shared<std::function<R()>>(
        [fn = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
            return std::apply(fn, bound);
        });
    Runner::Runnable<R> bound(std::move(call));
    Runner runner(bound);
    MainEventLoop::runInEventLoopThread(runner);
    runner.finish();
    if constexpr (!std::is_void_v<R>)
        return bound.takeResult();
}

} // namespace kiv
