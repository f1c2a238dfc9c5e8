#pragma once

#include <QString>

namespace kiv {

// Base of every object that registers functions on a dispatcher; its name lets a caller pick
// one implementation of an ID that several objects serve.
class FunctionsImplementation {
public:
    virtual ~FunctionsImplementation() = default;
    virtual QString name() const = 0;
};

} // namespace kiv
