/*
 * Each standIn, standInIn or standInOut call builds a function object for one ID, registers it on
 * this dispatcher and keeps ownership of it in _functions. When such a function is invoked, it
 * appends a Call to calls and then looks up its ID in _answers: answer puts a fixed code there and
 * passOn removes it. The destructor unregisters every function, and the unique_ptrs in _functions
 * then free them.
 */
#pragma once

// A client dispatcher of a test's own for code that calls services' client functions: each
// stand-in records the call (ID, calling session, a copy of the input) and answers what the test
// set for that ID, or passes the call on to the real dispatcher where the services run.
#include "core/CallDispatcher.h"
#include "core/Function.h"
#include "core/FunctionsImplementation.h"

#include "log/Logger.h"

#include <any>
#include <map>
#include <memory>
#include <vector>

namespace standin {

struct Call {
    uint16_t id;
    kiv::ClientSessionInfo* session;
    std::any input; // a shallow copy: pointers inside belong to the caller
};

class StandInDispatcher : public kiv::CallDispatcher, public kiv::FunctionsImplementation {
public:
    explicit StandInDispatcher(kiv::CallDispatcher& real)
        : CallDispatcher(false, kiv::LoggerRepository::getLogger("server.protocols"))
        , _real(real)
    {
    }
    // Unregistering happens in the body, before the member _functions is destroyed and deletes the
    // objects that were registered.
    ~StandInDispatcher() override
    {
        for (const auto& f : _functions)
            unregisterFunction(f.get());
    }
    QString name() const override { return QStringLiteral("StandIn"); }

    template <class In, class Out>
    void standIn(uint16_t id)
    {
        add(std::make_unique<InOut<In, Out>>(*this, id));
    }
    template <class In>
    void standInIn(uint16_t id)
    {
        add(std::make_unique<InOnly<In>>(*this, id));
    }
    template <class Out>
    void standInOut(uint16_t id)
    {
        add(std::make_unique<OutOnly<Out>>(*this, id));
    }
    // The ID answers this code without reaching the service.
    void answer(uint16_t id, int result) { _answers[id] = result; }
    // Erasing an ID that has no answer does nothing; either way, later calls on that ID go to the
    // real dispatcher.
    void passOn(uint16_t id) { _answers.erase(id); }

    // Calls are appended in the order they arrive and are never cleared here, and answered calls
    // are recorded too.
    std::vector<Call> calls;
    std::vector<uint16_t> ids() const
    {
        std::vector<uint16_t> list;
        for (const Call& c : calls)
            list.push_back(c.id);
        return list;
    }
    // std::any_cast throws std::bad_any_cast when In is not the type recorded, and on out-only
    // calls, whose input is empty; at throws std::out_of_range for an index past the end.
    template <class In>
    const In& input(size_t index) const
    {
        return std::any_cast<const In&>(calls.at(index).input);
    }

private:
    template <class In, class Out>
    struct InOut : kiv::FunctionBaseInOut<In, Out> {
        InOut(StandInDispatcher& d, uint16_t id)
            : kiv::FunctionBaseInOut<In, Out>(&d, id, false)
            , _d(d)
        {
        }
        int invoke(kiv::ClientSessionInfo& session, const In& input, Out& output) override
        {
            // The call is recorded before the answer lookup, so it lands in calls even when the
            // real dispatcher fails.
            _d.calls.push_back({this->getId(), &session, input});
            auto it = _d._answers.find(this->getId());
            // For example, after answer(7, -4) a call on ID 7 returns -4 and never reaches _real;
            // after passOn(7) it returns whatever _real.call gives.
            return it != _d._answers.end() ? it->second : _d._real.call(session, this->getId(), input, output);
        }
        StandInDispatcher& _d;
    };
    template <class In>
    struct InOnly : kiv::FunctionBaseIn<In> {
        InOnly(StandInDispatcher& d, uint16_t id)
            : kiv::FunctionBaseIn<In>(&d, id, false)
            , _d(d)
        {
        }
        int invoke(kiv::ClientSessionInfo& session, const In& input) override
        {
            _d.calls.push_back({this->getId(), &session, input});
            auto it = _d._answers.find(this->getId());
            return it != _d._answers.end() ? it->second : _d._real.call(session, this->getId(), input);
        }
        StandInDispatcher& _d;
    };
    template <class Out>
    struct OutOnly : kiv::FunctionBaseOut<Out> {
        OutOnly(StandInDispatcher& d, uint16_t id)
            : kiv::FunctionBaseOut<Out>(&d, id)
            , _d(d)
        {
        }
        int invoke(kiv::ClientSessionInfo& session, Out& output) override
        {
            _d.calls.push_back({this->getId(), &session, std::any()});
            auto it = _d._answers.find(this->getId());
            return it != _d._answers.end() ? it->second : _d._real.callOut(session, this->getId(), output);
        }
        StandInDispatcher& _d;
    };

    void add(std::unique_ptr<kiv::Function> function)
    {
        registerFunction(function.get());
        _functions.push_back(std::move(function));
    }

    kiv::CallDispatcher& _real;
    std::map<uint16_t, int> _answers;
    std::vector<std::unique_ptr<kiv::Function>> _functions;
};

} // namespace standin
