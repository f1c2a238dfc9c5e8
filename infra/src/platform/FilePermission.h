#pragma once
// Checks made before the process reads a certificate, key or configuration file, and the
// privilege hooks run around such reads.

#include "runtime/KivInfraExport.h"

#include <QString>

namespace kiv {

// Owned by root or by the process's user, not writable by group or others. A missing file
// passes: its reader reports it.
KIV_INFRA_EXPORT bool check_certificate_file_permission(const QString& path);
// As for certificates, and neither readable nor writable by group or others.
KIV_INFRA_EXPORT bool check_key_file_permission(const QString& path);
KIV_INFRA_EXPORT bool check_config_file_permission(const QString& path);
// The same for a file already open, named by path in the messages: what is checked is what is read.
KIV_INFRA_EXPORT bool check_config_file_permission(const QString& path, int fd);
// The same rules for a directory whose files steer the daemon: a missing one passes.
KIV_INFRA_EXPORT bool check_config_directory_permission(const QString& path);

KIV_INFRA_EXPORT void privilege_raise();
KIV_INFRA_EXPORT void privilege_reduce();

} // namespace kiv
