// The management registry: which function a common name reaches under each match type, the
// no-implementation codes, the payload reading of the execute templates (short, corrupt and
// trailing bytes), answers written only on success, and the refused second registration.
#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"

#include "runtime/FatalError.h"
#include "yang/HopscanEndpoint.h"
#include "yang/KivModules.h"
#include "yang/YangStream.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlanePerformanceMonitoring.h"

#include "../rpc/LogCapture.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace kiv;

namespace {

using Unsubscribe = sub::RpcUnsubscribe::Input;
using DeleteIn = hsep::RpcDeleteHopscanSession::Input;
using CreateOut = hsep::RpcCreateHopscanSession::Output;

// Records which member served a request; members answer `result`.
class FakeHelper : public ManagementHelper {
public:
    // Registers in the constructor, so the registry serves requests as soon as the helper exists.
    // The list covers all three match types and both get and execute functions.
    explicit FakeHelper(ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("FAKE"), registry)
    {
        // With SameShape, the stored parameter value [0] plays no role; only the element names and
        // the parameter count must agree.
        registry.registerGet(QStringLiteral("modules/modules"), CommonName::SameShape, this, &FakeHelper::modules);
        registry.registerGet(QStringLiteral("session-service/sessions/session-element[0]"), CommonName::SameShape, this,
                             &FakeHelper::element);
        registry.registerGet(QStringLiteral("clients/clients"), CommonName::Exact, this, &FakeHelper::clients);
        // Any name that begins with these elements in the same shape reaches `traces`, however
        // much follows.
        registry.registerGet(QStringLiteral("hopscan/sessions"), CommonName::Prefix, this, &FakeHelper::traces);
        registry.registerGet(QStringLiteral("monitors/descriptor"), CommonName::Exact, this, &FakeHelper::descriptor);
        registry.registerExecute(QStringLiteral("notifications/unsubscribe"), CommonName::Exact, this,
                                 &FakeHelper::unsubscribe);
        // A SameShape execute, so "hopscan/delete[9]" reaches deleteTrace.
        registry.registerExecute(QStringLiteral("hopscan/delete[0]"), CommonName::SameShape, this,
                                 &FakeHelper::deleteTrace);
    }

    // Sets a version so the answer can be decoded and compared. Like every member, it fills its
    // output whatever `result` is.
    kiv_err_t modules(ClientSessionInfo& station, const CommonName& name, km::Modules& out)
    {
        served(station, "modules", name);
        out.setKivVersion(QStringLiteral("4.1.6.0"));
        return result;
    }
    kiv_err_t element(ClientSessionInfo& station, const CommonName& name, sub::Streams&)
    {
        served(station, "element", name);
        return result;
    }
    kiv_err_t clients(ClientSessionInfo& station, const CommonName& name, sub::Streams&)
    {
        served(station, "clients", name);
        return result;
    }
    kiv_err_t traces(ClientSessionInfo& station, const CommonName& name, sub::Streams&)
    {
        served(station, "traces", name);
        return result;
    }
    // Leaves the descriptor's choice without a case, which the stream form cannot carry.
    kiv_err_t descriptor(ClientSessionInfo& station, const CommonName& name, pm::MonitorDescriptorGrouping&)
    {
        served(station, "descriptor", name);
        return result;
    }
    kiv_err_t unsubscribe(ClientSessionInfo& station, const CommonName& name, const Unsubscribe& in)
    {
        served(station, "unsubscribe", name);
        // Stores the decoded stream name so the caller can confirm the whole input arrived.
        stream = in.getSubscriptionDescriptorGrouping().getStream();
        return result;
    }
    kiv_err_t deleteTrace(ClientSessionInfo& station, const CommonName& name, const DeleteIn& in, CreateOut& out)
    {
        served(station, "deleteTrace", name);
        // Adds one so the answer proves the input reached the member: 41 in gives 42 out.
        out.setSessionIndex(in.getSessionIndex() + 1);
        return result;
    }

    std::vector<std::string> calls;
    const ClientSessionInfo* lastStation = nullptr;
    QString lastName;
    QString stream;
    kiv_err_t result = KIV_OK;

private:
    void served(ClientSessionInfo& station, const char* member, const CommonName& name)
    {
        calls.push_back(member);
        lastStation = &station;
        // Stores the text of the request's own name, not of the registered one.
        lastName = name.toString();
    }
};

// A request stream over bytes, as the endpoint opens one behind the common name.
struct Request {
    // `bytes` is declared before `stream`, so it already exists when the stream opens on it.
    // Reordering the members would open the stream on an unbuilt array.
    explicit Request(const QByteArray& data)
        : bytes(data)
        , stream(&bytes, QIODevice::ReadOnly)
    {
    }
    QByteArray bytes;
    QDataStream stream;
};

// Gives the bytes that a request payload carries for the object.
template <class T>
QByteArray streamForm(const T& object)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    yang2stream(object, out);
    return bytes;
}

// Sets both fields of the descriptor grouping and returns the stream form.
QByteArray unsubscribeInput(const QString& stream)
{
    Unsubscribe in;
    in.getSubscriptionDescriptorGrouping().setStream(stream);
    in.getSubscriptionDescriptorGrouping().setTargetUri(QStringLiteral("https://nms.example.org/n"));
    return streamForm(in);
}

class Registry : public ::testing::Test {
protected:
    ManagementRegistry registry;
    // Built after `registry`, which it registers into.
    FakeHelper helper{registry};
    ClientSessionInfo station{true};

    // A fresh write stream over `answer`, so anything the registry writes ends up in the caller's
    // array.
    kiv_err_t get(const char* name, QByteArray& answer)
    {
        QDataStream out(&answer, QIODevice::WriteOnly);
        return registry.get(station, CommonName(QString::fromLatin1(name)), out);
    }
    kiv_err_t execute(const char* name, const QByteArray& payload, QByteArray& answer)
    {
        Request request(payload);
        QDataStream out(&answer, QIODevice::WriteOnly);
        return registry.execute(station, CommonName(QString::fromLatin1(name)), request.stream, out);
    }
};

TEST_F(Registry, CommonNamesReachTheFirstMatchingFunctionOfTheirOperation)
{
    enum Op { Get, Set, Create, Delete, Execute };
    // `served` holds the expected member on success, or otherwise the operation word of the "No
    // management" line.
    struct Case {
        Op op;
        const char* name;
        kiv_err_t result;
        const char* served; // member, or the operation text of the error line
    };
    const Case cases[] = {
        // Same shape: equal element names and parameter counts, any parameter values.
        {Get, "session-service/sessions/session-element[17]", KIV_OK, "element"},
        {Get, "session-service/sessions/session-element[\"a b\"]", KIV_OK, "element"},
        {Get, "session-service/sessions/session-element[1,2]", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        {Get, "session-service/sessions/session-element", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        {Get, "session-service/sessions/other[1]", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        {Get, "session-service/sessions/session-element[1]/flows", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        {Get, "modules/modules", KIV_OK, "modules"},
        // Exact: parameters and their values too.
        {Get, "clients/clients", KIV_OK, "clients"},
        {Get, "clients/clients[1]", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        // Prefix: the registered elements in shape, then anything.
        {Get, "hopscan/sessions", KIV_OK, "traces"},
        {Get, "hopscan/sessions/session[3]/report", KIV_OK, "traces"},
        {Get, "hopscan", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        {Get, "hopscan/sessions[1]", KIV_ERR_SERVICE_UNAVAILABLE, "get"},
        // Served by another operation only: -23; by none: -11.
        {Get, "notifications/unsubscribe", KIV_ERR_MGMT_BAD_METHOD, "get"},
        {Execute, "modules/modules", KIV_ERR_MGMT_BAD_METHOD, "execute"},
        {Execute, "hopscan/delete[1,2]", KIV_ERR_SERVICE_UNAVAILABLE, "execute"},
        {Set, "modules/modules", KIV_ERR_MGMT_BAD_METHOD, "set"},
        {Create, "notifications/unsubscribe", KIV_ERR_MGMT_BAD_METHOD, "create"},
        {Delete, "hopscan/sessions/session[3]", KIV_ERR_MGMT_BAD_METHOD, "delete"},
        {Set, "nothing/here", KIV_ERR_SERVICE_UNAVAILABLE, "set"},
        {Create, "nothing/here", KIV_ERR_SERVICE_UNAVAILABLE, "create"},
        {Delete, "nothing/here", KIV_ERR_SERVICE_UNAVAILABLE, "delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        helper.calls.clear();
        const CommonName name{QString::fromLatin1(c.name)};
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        Request request(QByteArray{});
        // Receives create's output name; no check reads it.
        CommonName created;
        LogCapture log;
        // Preset to a code that no case expects, so a missed switch branch would fail the check.
        kiv_err_t result = KIV_ERR_FAILED;
        switch (c.op) {
        case Get: result = registry.get(station, name, out); break;
        case Set: result = registry.set(station, name, request.stream); break;
        case Create: result = registry.create(station, name, request.stream, created); break;
        case Delete: result = registry.destroy(station, name); break;
        case Execute: result = registry.execute(station, name, request.stream, out); break;
        }
        EXPECT_EQ(result, c.result);
        if (c.result == KIV_OK) {
            EXPECT_EQ(helper.calls, std::vector<std::string>{c.served});
            EXPECT_EQ(helper.lastName, name.toString()) << "the member gets the request's own name";
            EXPECT_EQ(helper.lastStation, &station);
            EXPECT_FALSE(log.contains("No management"));
        } else {
            // In every failure case here nothing runs, a line names the operation and the request,
            // and nothing is answered.
            EXPECT_TRUE(helper.calls.empty());
            EXPECT_TRUE(log.contains(std::string("No management ") + c.served + " implementation found for " + c.name))
                << log.text();
            EXPECT_TRUE(answer.isEmpty());
        }
        // True for bad-method cases too: "notifications/unsubscribe" has no get function, but it
        // has an execute one.
        EXPECT_EQ(registry.hasAnyFunction(name), c.result != KIV_ERR_SERVICE_UNAVAILABLE);
    }
}

TEST_F(Registry, GetAnswersOnlyWhatSucceeded)
{
    QByteArray answer;
    ASSERT_EQ(get("modules/modules", answer), KIV_OK);
    km::Modules modules;
    QDataStream in(answer);
    ASSERT_TRUE(stream2yang(in, modules));
    // The answer holds exactly one object, with nothing after it.
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(modules.getKivVersion(), QStringLiteral("4.1.6.0"));

    helper.result = 1;
    answer.clear();
    // Get turns a positive result into KIV_OK and still writes the answer. An execute with an
    // output returns the positive value unchanged.
    EXPECT_EQ(get("modules/modules", answer), KIV_OK) << "a positive result is answered as success";
    EXPECT_FALSE(answer.isEmpty());

    helper.result = KIV_ERR_INVALID_HANDLE;
    answer.clear();
    EXPECT_EQ(get("modules/modules", answer), KIV_ERR_INVALID_HANDLE);
    EXPECT_TRUE(answer.isEmpty()) << "a failed member writes nothing";

    helper.result = KIV_OK;
    answer.clear();
    LogCapture log;
    // The member succeeds, but writing its output fails; the result becomes KIV_ERR_FAILED and no
    // partial bytes are left.
    EXPECT_EQ(get("monitors/descriptor", answer), KIV_ERR_FAILED) << "a choice without a case does not encode";
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_TRUE(log.contains("Cannot write the answer for monitors/descriptor"));
}

TEST_F(Registry, ExecuteCallsTheMemberOnlyWithTheWholeInput)
{
    const QByteArray whole = unsubscribeInput(QStringLiteral("kiv-presence"));
    // Built from a one-character name so the byte after it can be replaced by an odd count.
    QByteArray oddCount = unsubscribeInput(QStringLiteral("x"));
    oddCount[3] = char(3); // the stream name's byte count: 3 bytes of UTF-16
    // The first four bytes are the stream name's count with no characters after it, so reading
    // runs past the end (QDataStream status 1). An odd count cannot hold whole UTF-16 units and
    // reads as corrupt data (status 2).
    QByteArray nullCount = whole.left(4);
    struct Case {
        const char* what;
        QByteArray payload;
        kiv_err_t result;
        const char* line;
    };
    const Case cases[] = {
        {"whole input", whole, KIV_OK, nullptr},
        {"a byte after the input", whole + QByteArray(1, '\0'), KIV_ERR_INVALID_PARAMETER,
         "Didn't read everything (invalid type?) for the input parameter of notifications/unsubscribe"},
        {"two inputs", whole + whole, KIV_ERR_INVALID_PARAMETER, "Didn't read everything (invalid type?)"},
        {"cut inside a string", whole.left(whole.size() - 3), KIV_ERR_INVALID_PARAMETER,
         "Cannot decode the input parameter for notifications/unsubscribe"},
        {"only a byte count", nullCount, KIV_ERR_INVALID_PARAMETER, "Problem reading from the stream: 1"},
        {"no payload", QByteArray(), KIV_ERR_INVALID_PARAMETER, "Cannot decode the input parameter for "},
        {"odd byte count", oddCount, KIV_ERR_INVALID_PARAMETER, "Problem reading from the stream: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        helper.calls.clear();
        LogCapture log;
        QByteArray answer;
        EXPECT_EQ(execute("notifications/unsubscribe", c.payload, answer), c.result);
        // The answer stays empty in every case, even on success, because the unsubscribe input has
        // no output.
        EXPECT_TRUE(answer.isEmpty()) << "an RPC without output answers no bytes";
        if (c.result == KIV_OK) {
            EXPECT_EQ(helper.calls, std::vector<std::string>{"unsubscribe"});
            EXPECT_EQ(helper.stream, QStringLiteral("kiv-presence"));
        } else {
            EXPECT_TRUE(helper.calls.empty()) << "the member is not called";
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }

    helper.calls.clear();
    helper.result = KIV_ERR_RESOURCE_NOT_FOUND;
    QByteArray answer;
    // The registry returns the member's negative code unchanged.
    EXPECT_EQ(execute("notifications/unsubscribe", whole, answer), KIV_ERR_RESOURCE_NOT_FOUND)
        << "the member's own result";
}

TEST_F(Registry, ExecuteWithOutputWritesItUnlessTheMemberFails)
{
    DeleteIn in;
    in.setSessionIndex(41);
    const QByteArray payload = streamForm(in);
    struct Case {
        const char* what;
        QByteArray payload;
        kiv_err_t member;
        kiv_err_t result;
        bool answered;
    };
    const Case cases[] = {
        {"success", payload, KIV_OK, KIV_OK, true},
        {"positive result kept", payload, 1, 1, true},
        {"member fails", payload, KIV_ERR_INVALID_HANDLE, KIV_ERR_INVALID_HANDLE, false},
        {"trailing bytes", payload + "\x01", KIV_OK, KIV_ERR_INVALID_PARAMETER, false},
        {"short input", payload.left(7), KIV_OK, KIV_ERR_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        helper.calls.clear();
        helper.result = c.member;
        QByteArray answer;
        EXPECT_EQ(execute("hopscan/delete[9]", c.payload, answer), c.result);
        // The member runs only when the input reads completely, with nothing left over.
        EXPECT_EQ(helper.calls.size(), c.result == KIV_ERR_INVALID_PARAMETER ? 0u : 1u);
        if (!c.answered) {
            EXPECT_TRUE(answer.isEmpty());
            continue;
        }
        CreateOut out;
        QDataStream stream(answer);
        // A written answer holds exactly the output object, and index 41 comes back as 42.
        ASSERT_TRUE(stream2yang(stream, out));
        EXPECT_TRUE(stream.atEnd());
        EXPECT_EQ(out.getSessionIndex(), 42u);
    }
}

// Turns the fatal stop into an exception, so the loop can go on and check the message.
void throwingHandler(const char* message)
{
    throw std::runtime_error(message);
}

TEST(ManagementRegistryRegistration, ASecondFunctionForNamesAlreadyServedIsFatal)
{
    // Keeps the previous handler so it can be restored once the refusals are checked.
    const CrashHandler previous = setCrashHandler(throwingHandler);
    ManagementRegistry registry;
    FakeHelper helper(registry);
    // Names the earlier function does not take are fine, in either list.
    registry.registerGet(QStringLiteral("session-service/sessions"), CommonName::SameShape, &helper,
                         &FakeHelper::modules);
    registry.registerExecute(QStringLiteral("modules/modules"), CommonName::Exact, &helper, &FakeHelper::unsubscribe);
    struct Case {
        const char* name;
        CommonName::MatchType type;
        bool execute;
        const char* message;
    };
    // Three refusals: an exact repeat, a name caught by the "hopscan/sessions" prefix, and an
    // Exact name matched by the SameShape "hopscan/delete[0]". Each message shows the name already
    // registered in parentheses, then the new name.
    const Case cases[] = {
        {"modules/modules", CommonName::Exact, false,
         "Trying to register a second management get function with a common name already registered "
         "(modules/modules): modules/modules"},
        {"hopscan/sessions/session[0]", CommonName::SameShape, false,
         "Trying to register a second management get function with a common name already registered "
         "(hopscan/sessions): hopscan/sessions/session[0]"},
        {"hopscan/delete[\"x\"]", CommonName::Exact, true,
         "Trying to register a second management execute function with a common name already registered "
         "(hopscan/delete[0]): hopscan/delete[\"x\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        try {
            if (c.execute)
                registry.registerExecute(QString::fromLatin1(c.name), c.type, &helper, &FakeHelper::deleteTrace);
            else
                registry.registerGet(QString::fromLatin1(c.name), c.type, &helper, &FakeHelper::modules);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // If nothing throws, `message` stays empty and the check fails.
        EXPECT_EQ(message, c.message);
    }
    setCrashHandler(previous);
    // The refused functions are gone; the first ones still serve.
    ClientSessionInfo station(true);
    QByteArray answer;
    QDataStream out(&answer, QIODevice::WriteOnly);
    EXPECT_EQ(registry.get(station, CommonName(QStringLiteral("modules/modules")), out), KIV_OK);
    // The earlier modules function serves this request, the one entry in `calls`.
    EXPECT_EQ(helper.calls, std::vector<std::string>{"modules"});
}

TEST(ManagementRegistryLines, InvalidCommonNameParameter)
{
    LogCapture log;
    // The line puts the parameter text and the common name in quotes.
    logInvalidCommonNameParameter(QStringLiteral("[session handle]"),
                                  CommonName(QStringLiteral("session-service/sessions/session-element[0]")));
    EXPECT_TRUE(
        log.contains("Invalid parameter \"[session handle]\" in CommonName \"session-service/sessions/session-element[0]\"!"))
        << log.text();
}

} // namespace
