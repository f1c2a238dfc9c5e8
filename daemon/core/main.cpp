#include "MyDaemonOptionParser.h"

#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
    MyDaemonOptionParser parser(QFileInfo(QString::fromLocal8Bit(argv[0])).baseName(), QString());
    MyParserResult result;
    QTextStream out(stdout);
    try {
        parser.parse(argc, argv, result);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        parser.printUsage(out);
        return 1;
    }
    parser.printUsage(out);
    return 0;
}
