/*
 * Shared steps of management functions: decoding a YANG input record from a request stream,
 * encoding the output record, and the error lines of both.
 */
#include "core/ManagementFunction.h"

#include "log/Logger.h"
#include "yang/YangStream.h"

namespace kiv {

void logInvalidCommonNameParameter(const QString& parameterName, const CommonName& name)
{
    log_error(QStringLiteral("Invalid parameter \"%1\" in CommonName \"%2\"!").arg(parameterName, name.toString()));
}

kiv_err_t readManagementInput(QDataStream& request, const CommonName& name, YangBase& input)
{
    // The reader logs a stream that ran short and leaves the status at corrupt data on any failure.
    if (!readYangFromStream(request, input) || request.status() != QDataStream::Ok) {
        log_error(QStringLiteral("Cannot decode the input parameter for ") + name.toString());
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Bytes left after a successful read mean the request held more than the input type, so it is
    // refused.
    if (!request.atEnd()) {
        log_error(QStringLiteral("Didn't read everything (invalid type?) for the input parameter of ") + name.toString());
        return KIV_ERR_INVALID_PARAMETER;
    }
    return KIV_OK;
}

kiv_err_t writeManagementOutput(QDataStream& answer, const CommonName& name, const YangBase& output)
{
    // Only YangReaderError is turned into KIV_ERR_FAILED here; any other exception leaves this
    // function.
    try {
        writeYangToStream(output, answer);
    } catch (const YangReaderError& e) {
        log_error(QStringLiteral("Cannot write the answer for ") + name.toString() + QStringLiteral(": ")
                  + QString::fromUtf8(e.what()));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

} // namespace kiv
