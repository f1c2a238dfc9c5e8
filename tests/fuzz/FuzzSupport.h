#pragma once

// What every fuzz target shares: quiet loggers, a failure that the fuzzer and the replay
// driver both see as a crash, and a reader over the input's bytes.
#include "log/Logger.h"
#include "log/LoggerBackend.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kivfuzz {

// Decoders log what they refuse; millions of refusals would drown the fuzzer's own lines.
inline void quietLogs()
{
    struct Discard : kiv::LoggerBackend {
        void log(const QString&, const QString&, kiv::LoggerBase::Severity) override {}
        QString getName() const override { return QStringLiteral("discard"); }
    };
    struct DiscardFactory : kiv::LogBackendFactory {
        std::unique_ptr<kiv::LoggerBackend> createBackend(kiv::LogInfo::Type) override
        {
            return std::make_unique<Discard>();
        }
    };
    static bool done = false;
    if (done)
        return;
    done = true;
    static DiscardFactory factory;
    // Any target other than the current one; the factory puts a discarding output behind it.
    kiv::LoggerRepository::configure("error", "syslog", factory);
}

// A broken round trip: reported, then aborted so the input is kept.
[[noreturn]] inline void fail(const char* what, const QByteArray& detail = QByteArray())
{
    std::fprintf(stderr, "round trip broken: %s\n%s\n", what, detail.constData());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what, const QByteArray& detail = QByteArray())
{
    if (!ok)
        fail(what, detail);
}

// Takes numbers off the front of the input; past its end every number is 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    std::uint8_t u8() { return _pos < _size ? _data[_pos++] : 0; }
    std::uint16_t u16() { return std::uint16_t((u8() << 8) | u8()); }
    std::uint32_t u32() { return (std::uint32_t(u16()) << 16) | u16(); }
    bool atEnd() const { return _pos >= _size; }
    std::size_t left() const { return _size - _pos; }
    // The rest of the input, not copied: the decoders must not read past it.
    QByteArray rest() const
    {
        return QByteArray::fromRawData(reinterpret_cast<const char*>(_data + _pos), int(_size - _pos));
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _pos = 0;
};

} // namespace kivfuzz
