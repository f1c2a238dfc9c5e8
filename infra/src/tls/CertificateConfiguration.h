#pragma once

#include "runtime/KivInfraExport.h"

#include <QStringList>

class QSslConfiguration;

namespace kiv {

// Fills a TLS configuration with the local certificate, its key and the trusted CAs.
class KIV_INFRA_EXPORT CertificateConfiguration {
public:
    virtual ~CertificateConfiguration();
    // Throws std::runtime_error with the reason when the configuration cannot be filled.
    virtual void configure(QSslConfiguration& config) = 0;
    // The folders in which a change may change what configure() fills in; none for a
    // configuration that reads no files.
    virtual QStringList sourceFolders() const { return {}; }
};

} // namespace kiv
