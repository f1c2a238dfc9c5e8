// The RSVP protocol instance over real dispatchers and raw sockets, standing in for the path
// trace's transport: it records what the instance broadcasts (0x0504 to 0x0507) as lines on
// standard output and calls the instance's transport functions on commands read from standard
// input, one per line, each answered with "<command> <result>":
//   init <source> <source port> <destination> <destination port> <initiator> <instance id>
//   path <hex> | notify <hex> [<target address>] | terminate | refuse | accept | count | quit
// The session of the commands is the one of the last init (or of the last 0x0505 received).
#include "rsvp/RsvpGlue.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionsImplementation.h"

#include "kiv/FunctionIds.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace kiv;

namespace {

// IPv4 only; the port is stored in network order and the rest of the storage is zeroed.
sockaddr_storage v4(const std::string& text, int port)
{
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    return a;
}

std::string text(const sockaddr_storage& a)
{
    char out[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, out, sizeof out);
    return std::string(out) + ':' + std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
}

std::string hexOf(const uint8_t* data, uint32_t length)
{
    std::string out;
    // Two hex digits plus the terminator; {0xaa, 0xbb} gives "aabb".
    char b[3];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out;
}

std::string bytesOf(const std::string& hex)
{
    std::string out;
    // An odd last digit is dropped, and empty text gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string sessionText(const kiv_psb_onflowtp_sessionid& s)
{
    return "src=" + text(s.src_addr) + " dst=" + text(s.dst_addr) + " initiator=" + text(s.initiator_id).substr(0, text(s.initiator_id).find(':'))
           + " client=" + std::to_string(s.client_id) + " instance=" + std::to_string(s.instance_id);
}

// main binds these handlers to the service dispatcher. Each prints one line tagged with the
// broadcast it answers (0504 to 0507).
struct Transport : FunctionsImplementation {
    QString name() const override { return QStringLiteral("transport"); }
    int received(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info& m)
    {
        std::printf("0504 type=%u ttl=%u data=%s %s\n", m.msg_type, unsigned(m.ip_ttl), hexOf(m.data, m.data_len).c_str(),
                    sessionText(m.session).c_str());
        return 0;
    }
    int created(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        std::printf("0505 %s result=%d\n", sessionText(s).c_str(), createdResult);
        // The session is adopted only when the creation is accepted, so a refused one leaves later
        // path, notify and terminate commands on the previous session.
        if (createdResult == 0)
            session = s;
        return createdResult;
    }
    int down(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        std::printf("0506 %s\n", sessionText(s).c_str());
        return 0;
    }
    int routeChanged(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        std::printf("0507 %s\n", sessionText(s).c_str());
        return 0;
    }
    // Set by the refuse (-1) and accept (0) commands, and returned to the stack on the next
    // 0x0505.
    int createdResult = 0;
    // Written both by init and by an accepted 0x0505, so the more recent of the two wins.
    kiv_psb_onflowtp_sessionid session{};
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering makes each answer reach a reading pipe as soon as its newline is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Logger& logger = LoggerRepository::getLogger("server.protocols");
    // The service dispatcher carries the instance's broadcasts to Transport, and the protocol
    // dispatcher carries the commands to the instance.
    CallDispatcher service(true, logger);
    CallDispatcher protocol(true, logger);
    ClientSessionInfo client(false);
    Transport transport;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(service);
    holder.add(fid::service::TransportMessageReceived, &transport, &Transport::received);
    holder.add(fid::service::TransportSessionCreated, &transport, &Transport::created);
    holder.add(fid::service::TransportSessionDown, &transport, &Transport::down);
    holder.add(fid::service::TransportRouteChanged, &transport, &Transport::routeChanged);
    std::unique_ptr<RsvpGlue> glue(static_cast<RsvpGlue*>(createRsvpGlue(service, protocol)));
    // A reader waits for "start 0" before sending commands.
    std::printf("start %d\n", glue->start());

    // Keeps a partial line between reads until its newline arrives.
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // On end of input or a read error, the notifier is disabled so it stops firing, and the
        // event loop ends.
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            // Zeroed buffers leave missing arguments as empty strings, and the widths in the
            // format keep room for each terminator.
            char word[32] = "", a1[64] = "", a2[64] = "", a3[64] = "", a4[64] = "", a5[64] = "", a6[64] = "";
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::sscanf(line.c_str(), "%31s %63s %63s %63s %63s %63s %63s", word, a1, a2, a3, a4, a5, a6);
            const std::string command = word;
            int result = 0;
            if (command == "init") {
                kiv_psb_onflowtp_sessionid s{};
                s.ip_protocol = 17;
                s.src_addr = v4(a1, std::atoi(a2));
                s.dst_addr = v4(a3, std::atoi(a4));
                s.initiator_id = v4(a5, 0);
                s.client_id = 1;
                // The client id is fixed at 1 and the initiator's port at 0; the session is stored
                // before the broadcast, so later commands use it whatever the result.
                s.instance_id = uint16_t(std::atoi(a6));
                transport.session = s;
                result = protocol.broadcast(client, fid::protocol::TransportInit, s);
            } else if (command == "path" || command == "notify") {
                // The message points into data, so data must stay alive until the broadcast
                // returns.
                const std::string data = bytesOf(a1);
                kiv_psb_onflowtp_msg_info m{};
                m.session = transport.session;
                m.msg_type = command == "notify" ? 1 : 0;
                // Without a target argument, remote_ip stays zeroed.
                if (a2[0])
                    m.remote_ip = v4(a2, 0);
                m.data = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
                m.data_len = uint32_t(data.size());
                result = protocol.broadcast(client, fid::protocol::TransportSend, m);
            } else if (command == "terminate") {
                result = protocol.broadcast(client, fid::protocol::TransportTerminate, transport.session);
            } else if (command == "refuse" || command == "accept") {
                // Only changes the answer to future 0x0505s; the reply is "refuse 0" or "accept
                // 0".
                transport.createdResult = command == "refuse" ? -1 : 0;
            } else if (command == "count") {
                result = int(glue->transportSessionCount());
            } else if (command == "quit") {
                // quit gets no answer, and any lines still pending are not run.
                app.quit();
                return;
            } else {
                // Unknown or empty lines get no answer.
                continue;
            }
            std::printf("%s %d\n", command.c_str(), result);
        }
    });
    const int rc = app.exec();
    // Runs after the event loop has ended.
    glue->stop();
    return rc;
}
