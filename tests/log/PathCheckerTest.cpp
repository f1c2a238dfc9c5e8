/*
 * Tests how PathChecker checks a log file path against allowed directories, how it parses a
 * ';'-separated directory list, and how LoggerRepository refuses file outputs outside the allowed
 * directories. The fixture builds a small tree under a temporary root. Each check's return code is
 * compared with the expected one, while stdout is captured through FdCapture so the reported error
 * lines can be matched afterwards.
 */
#include "LogTestSupport.h"
#include "log/PathChecker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using kiv::LoggerRepository;
using kiv::PathChecker;

namespace {

// root/allowed (with sub/ and a file), root/allowedX (a sibling sharing the prefix), root/other.
class PathCheckerTest : public LoggingTest {
protected:
    // The base SetUp runs first so the repository is reset before the tree exists; a failed ASSERT
    // here stops the test before any case runs.
    void SetUp() override
    {
        LoggingTest::SetUp();
        ASSERT_TRUE(_root.isValid());
        // "allowedX" starts with the text "allowed", so a plain string-prefix comparison would
        // accept it; the cases use it to show the check needs the separator.
        for (const char* d : {"allowed/sub", "allowedX", "other"})
            ASSERT_TRUE(QDir().mkpath(p(d)));
        // Opening for writing creates the file empty and it closes when f leaves scope; the
        // existing.log case needs a file that is already there.
        QFile f(p("allowed/existing.log"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QString p(const char* rel) const { return _root.filePath(QString::fromLatin1(rel)); }

    // QTemporaryDir removes the whole tree when the fixture is destroyed.
    QTemporaryDir _root;
};

} // namespace

TEST_F(PathCheckerTest, CheckPathCases)
{
    // "escape" links to a directory outside the allowed one, and "dangling.log" links to a file
    // that does not exist yet, so the check must follow links rather than judge the written name.
    ASSERT_TRUE(QFile::link(p("other"), p("allowed/escape")));
    ASSERT_TRUE(QFile::link(p("other/new.log"), p("allowed/dangling.log")));
    const QStringList dirs{p("allowed")};
    struct Case {
        QString path;
        QStringList dirs;
        int expected;
    };
    // From the table: 0 when the path resolves inside an allowed directory. -3 when no directories
    // are given or the parent directory does not exist. -4 for an empty path, for anything
    // resolving outside, and when no listed directory still exists. The last case shows that a
    // trailing "//" on an allowed entry still matches.
    const Case cases[] = {
        {p("allowed/new.log"), dirs, 0},           // not there yet
        {p("allowed/existing.log"), dirs, 0},
        {p("allowed/sub/deep.log"), dirs, 0},
        {p("allowed/sub/../x.log"), dirs, 0},
        {p("allowedX/x.log"), dirs, -4},            // prefix without the "/"
        {p("allowed/../other/x.log"), dirs, -4},
        {p("allowed/escape/x.log"), dirs, -4},      // a link out of the directory
        {p("allowed/dangling.log"), dirs, -4},      // would create the file outside
        {QString(), dirs, -4},
        {p("allowed/x.log"), {}, -3},
        {p("missing/x.log"), dirs, -3},
        {p("allowed/x.log"), {p("gone"), p("other")}, -4}, // a vanished directory allows nothing
        {p("allowed/x.log"), {p("other"), p("allowed/") + QStringLiteral("/")}, 0},
    };
    FdCapture out(stdout);
    for (const Case& c : cases)
        EXPECT_EQ(PathChecker::checkPath(c.path, c.dirs), c.expected) << c.path.toStdString();
    const QString text = out.text();
    // Restoring before the assertions sends gtest's own failure messages to the real stdout.
    out.restore();
    EXPECT_TRUE(text.contains(QStringLiteral(" error] Invalid path given (") + p("missing/x.log") + QStringLiteral(")\n")));
    // The message names the canonical location plus a trailing slash, so the expected text is
    // built from canonicalPath rather than from p().
    const QString sibling = QDir(p("allowedX")).canonicalPath();
    EXPECT_TRUE(text.contains(QStringLiteral(" error] '") + sibling + QStringLiteral("/' (actual location of '")
                              + p("allowedX/x.log") + QStringLiteral("') is not in the list of allowed paths: ")
                              + p("allowed") + QLatin1Char('\n')))
        << text.toStdString();
}

TEST_F(PathCheckerTest, SplitPathKeepsExistingAbsoluteDirectories)
{
    // The list holds an empty entry, a relative entry and a missing directory between two valid
    // ones.
    const QString list = p("allowed") + QStringLiteral(";;relative/dir;") + p("missing") + QLatin1Char(';') + p("other");
    // splitPath appends to the list it is given, so the "/kept" entry stays first.
    QStringList dirs{QStringLiteral("/kept")};
    FdCapture out(stdout);
    PathChecker::splitPath(list, dirs);
    const QStringList lines = splitLines(out.text());
    out.restore();
    EXPECT_EQ(dirs, (QStringList{QStringLiteral("/kept"), p("allowed"), p("other")}));
    // Only two lines appear: the empty entry between ";;" is skipped without a message.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" error] The path 'relative/dir' must be absolute")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" error] The directory '") + p("missing") + QStringLiteral("' in '") + list
                                  + QStringLiteral("' is invalid")));

    // The list form starts from no directories.
    FdCapture quiet(stdout);
    EXPECT_EQ(PathChecker::checkPath(p("other/x.log"), list), 0);
    EXPECT_EQ(PathChecker::checkPath(p("other/x.log"), QStringLiteral("relative")), -3);
    // The count covers every error line from both calls, including the list's parse errors
    // reported again when the first call splits it.
    EXPECT_EQ(splitLines(quiet.text()).size(), 3);
}

TEST_F(PathCheckerTest, FileOutputOnlyInAllowedDirectories)
{
    // The allowed directories are given in the same ';'-separated list form.
    LoggerRepository::setAllowedDirs(p("allowed"));
    FdCapture out(stdout);
    EXPECT_EQ(configure("a", QStringLiteral("file;") + p("allowed/a.log")), 0);
    // At the configure level, a missing parent and an outside directory both give -3, although
    // checkPath tells them apart.
    EXPECT_EQ(configure("b", QStringLiteral("file;") + p("missing/b.log")), -3);
    EXPECT_EQ(configure("c", QStringLiteral("file;") + p("other/c.log")), -3);
    // Nothing is allowed before the directories are set.
    LoggerRepository::setAllowedDirs(QString());
    EXPECT_EQ(configure("d", QStringLiteral("file;") + p("allowed/d.log")), -3);
    // Unless the restriction is lifted.
    LoggerRepository::allowedDirsUnrestricted = true;
    EXPECT_EQ(configure("e", QStringLiteral("file;") + p("other/e.log")), 0);
    const QString text = out.text();
    out.restore();
    for (const char* f : {"missing/b.log", "other/c.log", "allowed/d.log"})
        EXPECT_TRUE(text.contains(QStringLiteral(" error] Given filename is not allowed for logging: ") + p(f) + QLatin1Char('\n')))
            << f;
    // A refused file target leaves the logger writing to stdout instead.
    EXPECT_EQ(LoggerRepository::getLogger("c").getTarget(), QStringLiteral("stdout"));
    EXPECT_TRUE(QFile::exists(p("allowed/a.log")));
    EXPECT_FALSE(QFile::exists(p("other/c.log")));
    EXPECT_TRUE(QFile::exists(p("other/e.log")));
}
