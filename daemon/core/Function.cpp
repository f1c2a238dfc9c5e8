/*
 * Turns a function's ID and record type names into its signature text, and writes the error and
 * debug lines about its calls. Every line starts with the ID in lower-case hexadecimal without
 * leading zeros, as QString::number gives it.
 */
#include "core/Function.h"

#include "kiv.h"

namespace kiv {

Function::Function(FunctionsImplementation* impl, uint16_t id, const char* inType, const char* outType)
    : _impl(impl)
    , _id(id)
    , _inType(inType)
    , _outType(outType)
{
}

Function::~Function() = default;

QString Function::getSignature() const
{
    QString text = QStringLiteral("0x") + QString::number(_id, 16);
    // Which of the four forms is used depends only on which type-name pointers are null; a null
    // one is never read.
    if (_inType && _outType)
        text += QStringLiteral("(in ") + QLatin1String(_inType) + QStringLiteral(",out ") + QLatin1String(_outType) + ')';
    else if (_inType)
        text += QStringLiteral("(in ") + QLatin1String(_inType) + ')';
    else if (_outType)
        text += QStringLiteral("(out ") + QLatin1String(_outType) + ')';
    else
        text += QStringLiteral("()");
    return text;
}

void Function::logDecodingError() const
{
    // A null input type shows as empty quotes, so the line is still written.
    log_error(QStringLiteral("Decoding parameters of function '") + getSignature() + QStringLiteral("' with type '")
              + QLatin1String(_inType ? _inType : "") + QStringLiteral("' failed."));
}

void Function::logEncodingError() const
{
    log_error(QStringLiteral("Encoding parameters of function '") + getSignature() + QStringLiteral("' with type '")
              + QLatin1String(_outType ? _outType : "") + QStringLiteral("' failed."));
}

namespace functionlog {

static QString prefix(uint16_t id)
{
    return QStringLiteral("fnID=0x") + QString::number(id, 16);
}

static QString dumpable(const QString& text)
{
    // An empty text from the record dumper is shown as a marker rather than as nothing after the
    // colon.
    return text.isEmpty() ? QStringLiteral("<not dumpable>") : text;
}

void logInput(Logger& logger, uint16_t id, const QString& input)
{
    logger.log(prefix(id) + QStringLiteral(" input: ") + dumpable(input), Logger::debug);
}

void logResult(Logger& logger, uint16_t id, int result)
{
    // The result code is shown as its error text from kiv_get_strerror, not as a number.
    logger.log(prefix(id) + QStringLiteral(" res=") + QString::fromLatin1(kiv_get_strerror(result)), Logger::debug);
}

void logOutput(Logger& logger, uint16_t id, int result, const QString& output)
{
    logger.log(prefix(id) + QStringLiteral(" res=") + QString::fromLatin1(kiv_get_strerror(result))
                   + QStringLiteral(" output: ") + dumpable(output),
               Logger::debug);
}

} // namespace functionlog

} // namespace kiv
