/*
 * Sets up kivd's own flags, each tied to the result setter it triggers, then the shared options,
 * and refuses positional arguments.
 */
#include "core/MyDaemonOptionParser.h"

MyDaemonOptionParser::MyDaemonOptionParser(const QString& programName, const QString& description)
    : BasicDaemonOptionParser(programName, description)
{
    using kiv::Option;
    setNoPositionalArguments(true);
    addFlag(Option(QStringLiteral("-e"), QStringLiteral("run in the foreground (do not become a service)"))
                .setLongName(QStringLiteral("-exec")),
            [](MyParserResult& r) { r.setRunForeground(); });
    addFlag(Option(QStringLiteral("-n"), QStringLiteral("do not defer the service start"))
                .setLongName(QStringLiteral("-nodefer"))
                .setScope(Option::hiddenScope),
            [](MyParserResult& r) { r.clearDeferredStart(); });
    // The name comes from tempOutputWord() and the description is empty, the flag being hidden.
    addFlag(Option(tempOutputWord(), QString()).setScope(Option::hiddenScope),
            [](MyParserResult& r) { r.setUseTempOutput(); });
    // Registered after kivd's own flags, so the shared options come later in the usage text.
    registerCommonOptions();
}
