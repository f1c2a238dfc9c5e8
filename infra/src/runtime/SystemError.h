#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace kiv {

// An operating-system call failed: carries the errno value and the system's text for it.
class KIV_INFRA_EXPORT SystemError : public std::runtime_error {
public:
    explicit SystemError(int code);
    SystemError(const char* context, int code);
    SystemError(const QString& context, int code);
    SystemError(const SystemError&) = default;
    SystemError& operator=(const SystemError&) = default;
    ~SystemError() override;

    // The system's message, not the context text.
    const char* what() const noexcept override;
    virtual int error() const { return _code; }
    // The context given at construction ("kiv::SystemError" by default).
    const char* context() const noexcept { return std::runtime_error::what(); }

private:
    QByteArray _message;
    int _code;
};

} // namespace kiv

// The system's message text for an errno value.
KIV_INFRA_EXPORT QString kivStrerror(int code);
