#pragma once

// The INI format of the configuration and of the other INI files the daemon reads.

#include "config/ConfigException.h"
#include "config/IniKey.h"
#include "runtime/KivInfraExport.h"

#include <QIODevice>
#include <QString>

namespace kiv {

// Reads lines until the device ends. Throws ConfigException with the line number.
KIV_INFRA_EXPORT IniSections readIni(QIODevice& device);
// Throws ConfigException, carrying the file name when a line is at fault.
KIV_INFRA_EXPORT IniSections readIni(const QString& fileName);

// Writes the table in the canonical form (sorted, no comments); the caller opens the device.
// Every value reads back as it was; a value no written form gives back (half a surrogate
// pair) makes it throw ConfigException before anything is written.
KIV_INFRA_EXPORT void writeIni(const IniSections& table, QIODevice& device);

// Replaces the file with the canonical form of the table without ever leaving it partly
// written: a temporary file beside it is written and flushed to disk, then renamed over it.
// Throws ConfigException ("Cannot write to file") when any step fails; the old file stays.
KIV_INFRA_EXPORT void writeIniFile(const IniSections& table, const QString& fileName);

// Test hook: called with the complete temporary file just before it replaces the old one.
using IniReplaceHook = void (*)(const QString& temporaryFile);
KIV_INFRA_EXPORT IniReplaceHook setIniReplaceHook(IniReplaceHook hook);

} // namespace kiv
