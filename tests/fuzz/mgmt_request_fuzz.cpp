// Management requests and authorization files. The first byte chooses:
//   even: the rest is a request buffer for the operation (byte / 2) % 5, decoded and checked as
//         the socket's handlers do, then run on a registry with a get and an echoing execute;
//         an execute that succeeds must answer its input unchanged;
//   odd:  the rest is an authorization file's text; every entry read must be well formed.
#include "FuzzSupport.h"

#include "management/AuthorizationManager.h"
#include "management/ManagementRequest.h"

#include "core/KivException.h"
#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"

#include "yang/KivModules.h"
#include "yang/YangStream.h"

#include <QBuffer>

namespace {

// The registry's only handlers: a get on "modules/modules" that answers a fixed version, and an
// execute under the "fuzz/echo" prefix that copies its input to its output and keeps it in
// lastInput.
class EchoHelper : public kiv::ManagementHelper {
public:
    explicit EchoHelper(kiv::ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("FUZZ"), registry)
    {
        registry.registerGet(QStringLiteral("modules/modules"), kiv::CommonName::SameShape, this, &EchoHelper::get);
        registry.registerExecute(QStringLiteral("fuzz/echo"), kiv::CommonName::Prefix, this, &EchoHelper::echo);
    }
    kiv_err_t get(kiv::ClientSessionInfo&, const kiv::CommonName&, km::Modules& modules)
    {
        modules.setKivVersion(QStringLiteral("4.1.6.0"));
        return KIV_OK;
    }
    kiv_err_t echo(kiv::ClientSessionInfo&, const kiv::CommonName&, const km::Modules& in, km::Modules& out)
    {
        out = in;
        lastInput = in;
        return KIV_OK;
    }
    // Holds the input of the latest echo, so runRequest can compare it with the answer right after
    // an execute that returned 0.
    km::Modules lastInput;
};

// Built once as a static, so every input runs against the same rules, registry and session.
// Members initialise in declaration order, so registry must stay declared before helper, whose
// constructor registers into it.
struct Fixture {
    Fixture()
        : authorization(std::vector<kiv::AuthorizationManager::AclEntry>{
              {QStringLiteral("admin"), QStringLiteral("/"), 0x1F},
              {QStringLiteral("monitor"), QStringLiteral("/modules"), 0x02},
          })
        , station(true)
        , helper(registry)
    {
    }
    kiv::AuthorizationManager authorization;
    kiv::ClientSessionInfo station;
    kiv::ManagementRegistry registry;
    EchoHelper helper;
};

void runRequest(Fixture& f, kiv::AuthorizationManager::Operation operation, const QByteArray& bytes)
{
    // The buffer points into bytes' own storage without copying, so bytes must outlive the request
    // that reads it.
    kiv_buff_val input{size_t(bytes.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()))};
    try {
        // Parsing and authorization happen in the constructor, which refuses by throwing; the role
        // check accepts every role except "nobody".
        kiv::ManagementRequest request(input, f.authorization, operation,
                                       [](const QString& role) { return role != QLatin1String("nobody"); });
        // Reaching here means the request was accepted, so it must be parsed, authorized, and
        // carry an identity and a non-empty common name.
        kivfuzz::check(request.isParsed() && request.isAuthorized(), "an accepted request that was not checked");
        kivfuzz::check(!request.credentials().getIdentity().isNull(), "an accepted request without identity");
        kivfuzz::check(request.commonName().size() > 0, "an accepted request without a common name");
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        // The answer is written with the request's stream version so that the echo check below can
        // read it back with the same version.
        out.setVersion(kiv::ManagementRequest::StreamVersion);
        kiv::CommonName created;
        int result = 0;
        switch (operation) {
        case kiv::AuthorizationManager::READ:
            result = f.registry.get(f.station, request.commonName(), out);
            break;
        case kiv::AuthorizationManager::EXECUTE:
            result = f.registry.execute(f.station, request.commonName(), request.stream(), out);
            // Only a successful execute is checked: the answer must read back as one Modules
            // object with nothing left over, and equal what the echo handler received.
            if (result == 0) {
                QDataStream back(answer);
                back.setVersion(kiv::ManagementRequest::StreamVersion);
                km::Modules echoed;
                kivfuzz::check(kiv::readYangFromStream(back, echoed) && back.atEnd(), "the echo does not read back");
                kivfuzz::check(echoed == f.helper.lastInput, "the echo differs from the input");
            }
            break;
        case kiv::AuthorizationManager::UPDATE:
            result = f.registry.set(f.station, request.commonName(), request.stream());
            break;
        case kiv::AuthorizationManager::CREATE:
            result = f.registry.create(f.station, request.commonName(), request.stream(), created);
            break;
        case kiv::AuthorizationManager::DESTROY:
            result = f.registry.destroy(f.station, request.commonName());
            break;
        }
        // Registry results are 0 or a negative code; for a refused execute the answer must also
        // stay empty.
        kivfuzz::check(result <= 0, "a positive management result");
        if (result < 0)
            kivfuzz::check(operation != kiv::AuthorizationManager::EXECUTE || answer.isEmpty(),
                           "a refused execute wrote an answer");
    } catch (const kiv::KivException& e) {
        // A refused request may fail only as an invalid parameter or as not authorized; any other
        // exception type is not caught here.
        kivfuzz::check(e.code() == KIV_ERR_INVALID_PARAMETER || e.code() == KIV_ERR_MGMT_NOT_AUTHORIZED,
                       "a request refused with an unexpected code");
    }
}

void runAuthorization(const QByteArray& text)
{
    // The text is read through a read-only in-memory device, as a file would be.
    QBuffer device;
    device.setData(text);
    device.open(QIODevice::ReadOnly);
    const auto entries =
        kiv::AuthorizationManager::readEntries(device, kiv::LoggerRepository::getLogger("server.services.management"));
    // Each entry kept must have a non-empty lower-case role, a non-empty path without a double
    // quote, and operations that are non-zero and below 0x20.
    for (const auto& entry : entries) {
        kivfuzz::check(!entry.role.isEmpty() && entry.role == entry.role.toLower(), "an entry's role");
        kivfuzz::check(!entry.path.isEmpty() && !entry.path.contains(QLatin1Char('"')), "an entry's path");
        kivfuzz::check(entry.operations != 0 && entry.operations < 0x20, "an entry's operations");
    }
    kiv::AuthorizationManager authorization(entries);
    for (const auto& entry : entries)
        authorization.isAuthorized(entry.role, entry.path.mid(1) + QStringLiteral("/x"), kiv::AuthorizationManager::READ);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    // Shared by every input, so a request may meet state that earlier inputs left in the registry
    // or helper.
    static Fixture fixture;
    kivfuzz::Input in(data, size);
    const std::uint8_t selector = in.u8();
    // An even selector picks the operation (selector / 2) % 5: selector 12 gives 6 % 5 = 1,
    // selector 4 gives 2.
    if (selector % 2 == 0)
        runRequest(fixture, kiv::AuthorizationManager::Operation((selector / 2) % 5), in.rest());
    else
        runAuthorization(in.rest());
    return 0;
}
