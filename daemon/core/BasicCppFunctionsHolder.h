#pragma once

#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"

#include <cstdint>
#include <map>
#include <utility>

namespace kiv {

// The functions one object registers on one dispatcher. They are withdrawn and deleted (in
// ascending ID order) when the holder goes, so an object never leaves functions behind.
template <class Factory>
class BasicCppFunctionsHolder : public Factory {
public:
    template <class... FactoryArgs>
    explicit BasicCppFunctionsHolder(CallDispatcher& dispatcher, FactoryArgs&&... args)
        : Factory(std::forward<FactoryArgs>(args)...)
        , _dispatcher(dispatcher)
    {
    }
    BasicCppFunctionsHolder(const BasicCppFunctionsHolder&) = delete;
    BasicCppFunctionsHolder& operator=(const BasicCppFunctionsHolder&) = delete;
    ~BasicCppFunctionsHolder() { unregisterAll(); }

    // True when the dispatcher took the function: the holder owns it from then on. A refused
    // function stays the caller's.
    bool addFunction(uint16_t id, Function* function)
    {
        if (_functions.count(id) != 0 || !_dispatcher.registerFunction(function))
            return false;
        _functions[id] = function;
        return true;
    }

    // Builds the wrapper for the member's signature in the factory's form and adds it; a
    // refused wrapper is deleted.
    template <class Impl, class Member>
    bool add(uint16_t id, Impl* impl, Member member)
    {
        Function* function = this->create(id, impl, member);
        if (addFunction(id, function))
            return true;
        delete function;
        return false;
    }

    void unregisterAll()
    {
        for (auto& entry : _functions) {
            _dispatcher.unregisterFunction(entry.second);
            delete entry.second;
        }
        _functions.clear();
    }

    CallDispatcher& getDispatcher() const { return _dispatcher; }
    bool has(uint16_t id) const { return _functions.count(id) != 0; }

private:
    CallDispatcher& _dispatcher;
    std::map<uint16_t, Function*> _functions;
};

} // namespace kiv
