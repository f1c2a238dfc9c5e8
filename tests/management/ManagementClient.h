#pragma once

// A management agent for tests: a local-socket channel to the endpoint and the requests of its
// six operations, with the answers' YANG objects read back.
#include "management/ManagementRequest.h"

#include "rpc/ClientLocalIpc.h"
#include "support/RpcTestPeers.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrWriter.h"
#include "xdr/XdrRecord.h"
#include "yang/YangStream.h"

#include <QByteArray>
#include <QDataStream>

#include <memory>

namespace mgmttest {

inline constexpr uint16_t Get = 0x0A01;
inline constexpr uint16_t Set = 0x0A02;
inline constexpr uint16_t Create = 0x0A03;
inline constexpr uint16_t Execute = 0x0A04;
inline constexpr uint16_t Delete = 0x0A05;
inline constexpr uint16_t KeepAlive = 0x0A07;

// The kiv_buff_val record of a request buffer, in its wire form.
inline QByteArray bufferRecord(const QByteArray& bytes)
{
    kiv_buff_val value{size_t(bytes.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()))};
    kiv::CppXdrWriter writer;
    writer.handle(kiv::CppXdr::PRINT_TYPENAME, value);
    return writer.getOutput();
}

class Agent {
public:
    // Connected, or not (connected() says).
    explicit Agent(const QString& socketPath)
    {
        auto* channel = new kiv::ClientLocalIpc(socketPath);
        _endpoint = std::make_unique<rpctest::ClientEndpoint>(channel);
        channel->connect();
        _connected = channel->waitReady(5000);
    }
    bool connected() const { return _connected; }
    rpctest::ClientEndpoint& endpoint() { return *_endpoint; }

    // One operation with a whole request buffer; the answer's bytes (get, execute) in body.
    int call(uint16_t operation, const QByteArray& request, QByteArray* body = nullptr)
    {
        QByteArray answer;
        const int rc = _endpoint->call(operation, bufferRecord(request), &answer);
        if (rc >= 0 && body && (operation == Get || operation == Execute)) {
            kiv::XdrRecord<kiv_buff_val> out;
            try {
                kiv::CppXdrReader reader(answer, false);
                reader.handle(kiv::CppXdr::PRINT_TYPENAME, out.value);
            } catch (const kiv::CppXdrError&) {
                return -1000;
            }
            *body = QByteArray(reinterpret_cast<const char*>(out.value.data), int(out.value.data_len));
        }
        return rc;
    }
    int call(uint16_t operation, const kiv::Credentials& credentials, const QString& commonName,
             QByteArray* body = nullptr, const QByteArray& payload = QByteArray())
    {
        return call(operation, kiv::ManagementRequest::encode(credentials, commonName, payload), body);
    }
    // A get whose answer reads back as T: its result, the object in out.
    template <class T>
    int get(const kiv::Credentials& credentials, const QString& commonName, T& out)
    {
        QByteArray body;
        const int rc = call(Get, credentials, commonName, &body);
        if (rc < 0)
            return rc;
        QDataStream in(body);
        in.setVersion(kiv::ManagementRequest::StreamVersion);
        if (!kiv::readYangFromStream(in, out) || !in.atEnd())
            return -1000;
        return rc;
    }

private:
    std::unique_ptr<rpctest::ClientEndpoint> _endpoint;
    bool _connected = false;
};

} // namespace mgmttest
