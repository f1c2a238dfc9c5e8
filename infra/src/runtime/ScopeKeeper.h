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

    // Arms the exit action, then runs the entry action. An entry that throws may have done part
    // of its work (raised some privileges): the exit action runs as the keeper unwinds, and the
    // exception goes on to the caller.
    template <typename Entry, typename Exit>
    ScopeKeeper(Entry entryAction, Exit exitAction)
        : _exit(new ScopeExit<Exit>(std::move(exitAction)))
    {
        entryAction();
    }

    ScopeKeeper(const ScopeKeeper&) = delete;
    ScopeKeeper& operator=(const ScopeKeeper&) = delete;

    void forget() { _exit->forget(); }

private:
    std::unique_ptr<ScopeExitBase> _exit;
};

} // namespace kiv
