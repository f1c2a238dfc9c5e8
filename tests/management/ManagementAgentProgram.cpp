// A management agent as a program of its own, for requests from another user:
//   management_agent <socket path> <role> <identity> <common name>
// sends one get and prints "RESULT <code>".
#include "ManagementClient.h"

#include "runtime/MainEventLoop.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <socket path> <role> <identity> <common name>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    kiv::MainEventLoop::startThread();
    int rc;
    {
        mgmttest::Agent agent(QString::fromLocal8Bit(argv[1]));
        rc = agent.connected() ? agent.call(mgmttest::Get,
                                            kiv::Credentials(QString::fromLocal8Bit(argv[2]),
                                                             QString::fromLocal8Bit(argv[3]), QString()),
                                            QString::fromLocal8Bit(argv[4]))
                               : -10;
    }
    std::printf("RESULT %d\n", rc);
    std::fflush(stdout);
    kiv::MainEventLoop::stopThread();
    return 0;
}
