#pragma once

#include "runtime/KivInfraExport.h"

#include <memory>
#include <utility>

namespace kiv {

// Runs an exit action when the scope ends, unless forget() was called before.
class ScopeKeeper {
public:
    class ScopeExitBase {
    public:
        virtual ~ScopeExitBase() = default;
        virtual void forget() = 0;
    };

    template <typename F>
    class ScopeExit : public ScopeExitBase {
    public:
        explicit ScopeExit(F function)
            : _function(std::move(function))
        {
        }
        ~ScopeExit() override
        {
            if (!_forgotten)
                _function();
        }
        void forget() override { _forgotten = true; }

    private:
        F _function;
        bool _forgotten = false;
    };

    template <typename Exit>
    explicit ScopeKeeper(Exit exitAction)
        : _exit(new ScopeExit<Exit>(std::move(exitAction)))
    {
    }

    // Runs the entry action at once; the exit action is armed only once the entry succeeded.
    template <typename Entry, typename Exit>
    ScopeKeeper(Entry entryAction, Exit exitAction)
        : _exit((entryAction(), new ScopeExit<Exit>(std::move(exitAction))))
    {
    }

    ScopeKeeper(const ScopeKeeper&) = delete;
    ScopeKeeper& operator=(const ScopeKeeper&) = delete;

    void forget() { _exit->forget(); }

private:
    std::unique_ptr<ScopeExitBase> _exit;
};

} // namespace kiv
