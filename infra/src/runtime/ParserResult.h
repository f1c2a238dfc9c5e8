/*
 * Holds the outcome of one parse of the daemon's options: the parser calls the setters and the
 * caller reads the getters. Each flag setter only moves its flag away from its default and nothing
 * moves it back, so a flag once set stays set for the life of the object.
 */
#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

namespace kiv {

// What a parse of the daemon's options found.
class KIV_INFRA_EXPORT ParserResult {
public:
    ParserResult();
    ParserResult(const ParserResult&);
    ParserResult& operator=(const ParserResult&);
    virtual ~ParserResult();

    void setConfigFile(const QString& file) { _configFile = file; }
    void setHelpNeeded() { _helpNeeded = true; }
    void setRunQuietly() { _runQuietly = true; }
    void setRunForeground() { _runForeground = true; }
    // Once cleared, a deferred start is never asked for again.
    void clearDeferredStart() { _deferredStart = false; }

    const QString& getConfigFile() const { return _configFile; }
    // An empty path, whether set or left at its default, counts as no config file.
    bool hasConfigFile() const { return !_configFile.isEmpty(); }
    bool helpNeeded() const { return _helpNeeded; }
    bool runQuietly() const { return _runQuietly; }
    bool runForeground() const { return _runForeground; }
    bool deferredStart() const { return _deferredStart; }

private:
    bool _runForeground = false;
    bool _runQuietly = false;
    QString _configFile;
    // Starts true: a deferred start is assumed until the parser clears it.
    bool _deferredStart = true;
    bool _helpNeeded = false;
};

} // namespace kiv
