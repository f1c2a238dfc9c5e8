#pragma once

#include "core/BasicOptionParser.h"
#include "runtime/BasicParserPolicy.h"
#include "runtime/ParserResult.h"

// What kivd's command line (or its service start parameters) asked for.
class MyParserResult : public kiv::ParserResult {
public:
    void setUseTempOutput() { _useTempOutput = true; }
    bool useTempOutput() const { return _useTempOutput; }

private:
    bool _useTempOutput = false;
};

struct MyDaemonParserPolicy : kiv::BasicParserPolicy {
};

// kivd's options, in the order of the usage text: -e, -n (hidden), _useTempOutput (hidden), -f,
// -q, -h. Positional arguments are refused.
class MyDaemonOptionParser : public kiv::BasicDaemonOptionParser<MyDaemonParserPolicy, MyParserResult> {
public:
    MyDaemonOptionParser(const QString& programName, const QString& description);
};
