/*
 * Runs MyDaemonOptionParser over argument lists built from QStrings and checks the error texts it
 * throws, the flags it sets on MyParserResult and its usage text. parse turns each list into an
 * argv whose first entry is the program name, and returns the runtime_error text in place of a
 * result when parsing throws.
 */
#include "core/MyDaemonOptionParser.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <vector>

namespace {

struct Parsed {
    MyParserResult result;
    QString error;
};

Parsed parse(const QStringList& args, const QString& program = QStringLiteral("kivd"))
{
    // storage owns the encoded bytes that argv points into, so it must outlive the parse call
    // below.
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<const char*> argv;
    for (const QByteArray& b : storage)
        argv.push_back(b.constData());
    Parsed parsed;
    // The program name also appears in messages, as in "kivd does not have any arguments"; an
    // empty name leaves only the leading space.
    MyDaemonOptionParser parser(program, QStringLiteral("banner"));
    try {
        parser.parse(int(argv.size()), argv.data(), parsed.result);
    } catch (const std::runtime_error& e) {
        parsed.error = QString::fromLocal8Bit(e.what());
    }
    return parsed;
}

// -h is a conflict when it follows another option but too many options when it comes first; -f
// takes neither an option nor the hidden _useTempOutput switch as its argument; -q and -quiet
// count as one option.
TEST(CommandLine, ErrorTexts)
{
    struct Case {
        QStringList args;
        const char* error;
    } cases[] = {
        {{"-q", "-h"}, "when -h is present, no other options should be used"},
        {{"-h", "-q"}, "Too many options"},
        {{"-help", "-x"}, "Too many options"},
        {{"-x"}, "unknown option -x"},
        {{"-f"}, "-f expects an argument"},
        {{"-f", "-q"}, "-f expects an argument"},
        {{"-f", "_useTempOutput"}, "-f expects an argument"},
        {{"-q", "-q"}, "got -q option multiple times"},
        {{"-q", "-quiet"}, "got -q option multiple times"},
        {{"-e", "stray"}, "kivd does not have any arguments"},
        {{"-E"}, "unknown option -E"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.args).error, QString::fromLatin1(c.error)) << c.args.join(' ').toStdString();

    // The start parameters of a service have no program name.
    EXPECT_EQ(parse({"-q", "word"}, QString()).error, QStringLiteral(" does not have any arguments"));
}

TEST(CommandLine, OptionsFillTheResult)
{
    // With no options, only deferredStart is set and no config file is chosen.
    Parsed none = parse({});
    EXPECT_TRUE(none.error.isEmpty());
    EXPECT_FALSE(none.result.runForeground());
    EXPECT_FALSE(none.result.runQuietly());
    EXPECT_TRUE(none.result.deferredStart());
    EXPECT_FALSE(none.result.helpNeeded());
    EXPECT_FALSE(none.result.useTempOutput());
    EXPECT_TRUE(none.result.getConfigFile().isEmpty());

    Parsed all = parse({"-exec", "-nodefer", "_useTempOutput", "-f", "/etc/kiv.ini", "-quiet"});
    ASSERT_TRUE(all.error.isEmpty()) << all.error.toStdString();
    EXPECT_TRUE(all.result.runForeground());
    EXPECT_FALSE(all.result.deferredStart());
    EXPECT_TRUE(all.result.useTempOutput());
    EXPECT_TRUE(all.result.runQuietly());
    EXPECT_EQ(all.result.getConfigFile(), QStringLiteral("/etc/kiv.ini"));

    // -n turns off deferredStart just as -nodefer does.
    Parsed shortForms = parse({"-e", "-n", "-q"});
    EXPECT_TRUE(shortForms.result.runForeground());
    EXPECT_FALSE(shortForms.result.deferredStart());

    EXPECT_TRUE(parse({"-h"}).result.helpNeeded());
    EXPECT_TRUE(parse({"-help"}).result.helpNeeded());
    // The hidden switch may come anywhere among the options.
    EXPECT_TRUE(parse({"-e", "_useTempOutput", "-q"}).result.useTempOutput());
}

TEST(CommandLine, UsageText)
{
    MyDaemonOptionParser parser(QStringLiteral("kivd"), QStringLiteral("Banner line."));
    QString text;
    QTextStream out(&text);
    parser.printUsage(out);
    // Neither -n nor the _useTempOutput switch appears in the usage text, and the synopsis line
    // ends with a space.
    EXPECT_EQ(text, QStringLiteral("Banner line.\n\n"
                                   "kivd [-e] [-f CONF_FILE] [-q] [-h] \n\n"
                                   "Options:\n"
                                   "-e, -exec\trun in the foreground (do not become a service)\n"
                                   "-f CONF_FILE\tspecify configuration file\n"
                                   "-q, -quiet\tdon't output debug messages by default\n"
                                   "-h, -help\tshow this help\n"));
}

} // namespace
