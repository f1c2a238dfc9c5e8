// The access-control list of the authorization file: which lines become entries, which are
// logged as malformed, which requests the entries grant, and the files refused at start.
#include "management/AuthorizationManager.h"

#include "runtime/FatalError.h"

#include "../rpc/LogCapture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace kiv;

namespace {

// With this handler, a fatal error raised during construction becomes an exception that
// EXPECT_THROW catches, instead of ending the run.
void throwingHandler(const char* message)
{
    throw FatalErrorReported(message);
}

class Authorization : public ::testing::Test {
protected:
    void SetUp() override { _previousHandler = setCrashHandler(throwingHandler); }
    // Putting the previous handler back keeps later tests from throwing on fatal errors.
    void TearDown() override { setCrashHandler(_previousHandler); }

    // The mode is set with chmod after writing because file creation follows the umask. The
    // default 0644 passes the permission check.
    QString writeFile(const QByteArray& text, mode_t mode = 0644)
    {
        const QString path = _dir.filePath(QStringLiteral("authorization.txt"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    QTemporaryDir _dir;
    CrashHandler _previousHandler = nullptr;
};

TEST_F(Authorization, AclLinesDecideRequests)
{
    // Five entries result: admin, " Viewer " (spaces around fields are trimmed), both viewer
    // "/session" lines ("xx" repeats a letter and is accepted) and ops. A tab before the colon, a
    // hyphen in the path, empty letters, an empty or unquoted path and the unknown letter 'z' each
    // make a line malformed.
    const QString path = writeFile("# stations of the lab\n"
                                   "\n"
                                   "   # indented comment\n"
                                   "admin:\"/\":crudx\n"
                                   " Viewer : \"/Clients\" : r\n"
                                   "viewer:\"/session\":r\n"
                                   "viewer:\"/session\":xx\n"
                                   "ops:\"/modules/\":r\n"
                                   "tab\t:\"/\":r\n"
                                   "hyphen:\"/session-service\":r\n"
                                   "noletters:\"/\":\n"
                                   "nopath::r\n"
                                   "unquoted:/:r\n"
                                   "wrong:\"/\":crudxz\n");
    LogCapture log;
    AuthorizationManager acl(path);
    EXPECT_EQ(acl.entries().size(), 5u);
    EXPECT_TRUE(log.contains("AuthorizationManager: Parsed authorization file " + path.toStdString()));
    for (const char* malformed : {"(tab\t:\"/\":r)", "(hyphen:\"/session-service\":r)", "(noletters:\"/\":)",
                                  "(nopath::r)", "(unquoted:/:r)", "(wrong:\"/\":crudxz)"})
        EXPECT_TRUE(log.contains(std::string("AuthorizationManager: Malformed credential entry ") + malformed))
            << malformed;
    // Comment and blank lines produce no message at all.
    EXPECT_FALSE(log.contains("Malformed credential entry (#")) << "comments are skipped silently";
    EXPECT_FALSE(log.contains("Malformed credential entry ()")) << "empty lines too";

    using Op = AuthorizationManager::Operation;
    struct Case {
        const char* role;
        const char* commonName;
        Op operation;
        bool granted;
    };
    // Common names carry no leading slash; the refusal message adds one before the name.
    const Case cases[] = {
        // "/" grants on every name, whatever the letter case of the role.
        {"Admin", "monitor-service/monitors/mon-element[0]", Op::EXECUTE, true},
        {"ADMIN", "", Op::DESTROY, true},
        // The path compares without regard to case and covers elements with parameters.
        {"viewer", "clients/clients", Op::READ, true},
        {"VIEWER", "CLIENTS/clients[3]", Op::READ, true},
        {"viewer", "clients/clients", Op::EXECUTE, false},
        // Two entries of one role add up.
        {"viewer", "session/flows/flow-element[0,1,2,3,4]", Op::READ, true},
        {"viewer", "session/flows", Op::EXECUTE, true},
        {"viewer", "session", Op::READ, true},
        {"viewer", "session[1]/flows", Op::READ, true},
        {"viewer", "session/flows", Op::CREATE, false},
        // Whole elements only: "/session" names neither "session-service" nor "sessions".
        {"viewer", "session-service/sessions", Op::READ, false},
        {"viewer", "sessions", Op::READ, false},
        // An entry path ending in a slash covers what lies below it, not the element itself.
        {"ops", "modules/modules", Op::READ, true},
        {"ops", "modules", Op::READ, false},
        // Malformed lines grant nothing.
        {"hyphen", "session-service/sessions", Op::READ, false},
        {"tab", "clients/clients", Op::READ, false},
        {"stranger", "clients/clients", Op::READ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.commonName);
        LogCapture checkLog;
        EXPECT_EQ(acl.isAuthorized(QString::fromLatin1(c.role), QString::fromLatin1(c.commonName), c.operation),
                  c.granted);
        // The refusal names the role as given, the operation's name and the path. It is expected
        // in the log exactly when access is denied.
        const std::string refusal = std::string("AuthorizationManager: ") + c.role + " is not authorized for "
            + AuthorizationManager::operationName(c.operation).toStdString() + " on /" + c.commonName;
        EXPECT_EQ(checkLog.contains(refusal), !c.granted);
    }
}

TEST_F(Authorization, ListWithoutEntriesRefusesEveryRequest)
{
    // Only a comment and a blank line, so the list has no entries.
    const QString path = writeFile("# nobody yet\n\n");
    AuthorizationManager acl(path);
    // Two rounds show the empty-list message is logged on every request, not only the first.
    for (int i = 0; i < 2; ++i) {
        LogCapture log;
        EXPECT_FALSE(acl.isAuthorized(QStringLiteral("admin"), QStringLiteral("modules/modules"),
                                      AuthorizationManager::READ));
        EXPECT_TRUE(log.contains("AuthorizationManager: Access Control List is empty"));
    }
}

TEST_F(Authorization, UnsafeOrMissingFilesAreFatal)
{
    struct Case {
        const char* name;
        std::function<QString()> make;
        const char* fatal;
    };
    // The permission check rejects files writable by the group or by others, directories and
    // FIFOs; a missing file is reported as impossible to open instead.
    const Case cases[] = {
        {"writable by others", [this] { return writeFile("admin:\"/\":crudx\n", 0666); },
         "AuthorizationManager: Checking file permissions failed on "},
        {"writable by the group", [this] { return writeFile("admin:\"/\":crudx\n", 0664); },
         "AuthorizationManager: Checking file permissions failed on "},
        {"missing", [this] { return _dir.filePath(QStringLiteral("absent.txt")); },
         "AuthorizationManager: Cannot open authorization file "},
        {"a directory", [this] { return _dir.path(); }, "AuthorizationManager: Checking file permissions failed on "},
        // A FIFO must not hang the start waiting for a writer.
        {"a FIFO",
         [this] {
             const QString path = _dir.filePath(QStringLiteral("fifo"));
             EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
             return path;
         },
         "AuthorizationManager: Checking file permissions failed on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make();
        LogCapture log;
        // The braces build a temporary. Because the constructor throws before parsing, "Parsed
        // authorization file" must never appear.
        EXPECT_THROW(AuthorizationManager{path}, FatalErrorReported);
        EXPECT_TRUE(log.contains(c.fatal + path.toStdString()));
        EXPECT_FALSE(log.contains("Parsed authorization file"));
    }
}

} // namespace
