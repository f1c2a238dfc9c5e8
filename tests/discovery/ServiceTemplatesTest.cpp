// Service query templates: what a file adds, what it logs, which entries of the directory are
// read, and the permission check on the directory and its files.
#include "discovery/ServiceTemplates.h"

#include "../rpc/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// Each test gets its own temporary directory and a ServiceTemplates pointed at it; setDirectory
// alone reads nothing, and types change only at reload, as the later test shows when it switches
// directories.
class Templates : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mode is set to owner-only so the directory passes the permission check regardless of
        // umask; WritableByOthersIsNotRead loosens it to show the refusal.
        QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _templates.setDirectory(_dir.path());
    }
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = _dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // Owner read-write plus read for others keeps every written file free of group or other
        // write, which the reader demands; tests that want a refused file change the mode
        // afterwards.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        return path;
    }
    QTemporaryDir _dir;
    ServiceTemplates _templates;
};

TEST_F(Templates, WhatEachFileAddsAndLogs)
{
    const struct {
        const char* name;
        const char* file;
        const char* content;
        const char* type; // null: the file adds no type
        int backend;
        const char* query;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
    } cases[] = {
        {"key in any case", "_a._tcp.sdt", "[dns-sd]\nQUERY = the query\n", "_a._tcp", 2, "the query", {}, {"Error"}},
        {"section name in other case", "_b._tcp.sdt", "[DNS-SD]\nquery=x\n", nullptr, 0, nullptr,
         {"Unknown service discovery backend DNS-SD", "_b._tcp.sdt, 0 valid queries found"}, {}},
        {"section without query", "_c._tcp.sdt", "[dns-sd]\nquery=c\n[dhcp-v4]\nother=1\n", "_c._tcp", 2, "c",
         {"_c._tcp.sdt: missing attribute 'query' in [dhcp-v4], skipping"}, {"Error parsing file"}},
        {"unknown section beside a valid one", "_d._tcp.sdt", "[dns-sd]\nquery=d\n[mdns]\nquery=m\n", "_d._tcp", 2,
         "d", {"Unknown service discovery backend mdns", "_d._tcp.sdt, 1 valid queries found"}, {}},
        {"no sections", "_e._tcp.sdt", "; nothing\n", nullptr, 0, nullptr, {"_e._tcp.sdt, 0 valid queries found"}, {}},
        {"several dots", "_f.inner._tcp.sdt", "[dhcp-v4]\nquery=f\n", "_f.inner._tcp", 1, "f", {}, {"Error"}},
        {"syntax error", "_g._tcp.sdt", "[dns-sd\nquery=g\n", nullptr, 0, nullptr, {"Error parsing SDT: "}, {}},
        {"bytes that are no UTF-8", "_h._tcp.sdt", "[dns-sd]\nquery=\xff\xfe\xc3\n", "_h._tcp", 2, nullptr, {},
         {"Error"}},
        {"empty query", "_i._tcp.sdt", "[dns-sd]\nquery=\n", "_i._tcp", 2, "", {}, {"Error"}},
    };
    // removeRecursively deletes the directory itself, so it is recreated and given its owner-only
    // mode again; each case then reads exactly one file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write(QString::fromLatin1(c.file), c.content);
        // The capture starts after the file is written, so it holds only what this reload logs.
        LogCapture log;
        _templates.reload();
        if (c.type) {
            EXPECT_EQ(_templates.serviceTypes(), QStringList{QString::fromLatin1(c.type)});
            const QString query = _templates.query(QString::fromLatin1(c.type), c.backend);
            EXPECT_FALSE(query.isNull());
            // The non-UTF-8 case passes a null query, so only its presence is checked, not its
            // text.
            if (c.query) {
                EXPECT_EQ(query, QString::fromLatin1(c.query));
            }
            // The cases pair [dns-sd] with 2 and [dhcp-v4] with 1, so 3 minus the backend is the
            // other one: a file with one section, say dns-sd giving 2, must have no query for
            // backend 1.
            EXPECT_TRUE(_templates.query(QString::fromLatin1(c.type), 3 - c.backend).isNull());
        } else {
            EXPECT_TRUE(_templates.serviceTypes().isEmpty());
        }
        for (const char* line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        for (const char* line : c.absent)
            EXPECT_FALSE(log.contains(line)) << line;
    }
}

TEST_F(Templates, ReloadReadsEveryEntryInNameOrderAndNeverStops)
{
    // The upper-case extension is still read, while the hidden file and the .txt file are passed
    // over without a log line.
    write(QStringLiteral("_z._tcp.SDT"), "[dns-sd]\nquery=upper\n");
    write(QStringLiteral("_a._tcp.sdt"), "[dns-sd]\nquery=first\n");
    write(QStringLiteral("_bad._tcp.sdt"), "not ini\n");
    write(QStringLiteral(".hidden._tcp.sdt"), "[dns-sd]\nquery=h\n");
    write(QStringLiteral("readme.txt"), "[dns-sd]\nquery=r\n");
    ASSERT_TRUE(QDir(_dir.path()).mkdir(QStringLiteral("_dir._tcp.sdt")));
    LogCapture log;
    _templates.reload();
    // The list is ascending by type whatever the write order, and the failing file and the
    // subdirectory named like a template do not stop the later files.
    EXPECT_EQ(_templates.serviceTypes(), (QStringList{"_a._tcp", "_z._tcp"}));
    // Each unreadable entry logs one parse error, so the count is two.
    EXPECT_EQ(log.count("Error parsing SDT: "), 2) << "the bad file and the directory";

    // A type added at run time shows after the next reload; a changed directory likewise.
    write(QStringLiteral("_m._udp.sdt"), "[dns-sd]\nquery=m\n");
    // The directory is only recorded here; the old types remain until the next reload.
    _templates.setDirectory(_dir.filePath(QStringLiteral("missing")));
    EXPECT_EQ(_templates.serviceTypes().size(), 2) << "still the old directory's types";
    LogCapture quiet;
    _templates.reload();
    EXPECT_TRUE(_templates.serviceTypes().isEmpty());
    // A directory that does not exist yields an empty list and logs nothing.
    EXPECT_TRUE(quiet.text().empty()) << "a missing directory is no error";
    _templates.setDirectory(_dir.path());
    _templates.reload();
    // The file written while the other directory was set appears once the original directory is
    // reloaded.
    EXPECT_EQ(_templates.serviceTypes(), (QStringList{"_a._tcp", "_m._udp", "_z._tcp"}));
}

TEST_F(Templates, WritableByOthersIsNotRead)
{
    write(QStringLiteral("_a._tcp.sdt"), "[dns-sd]\nquery=a\n");
    const QString open = write(QStringLiteral("_b._tcp.sdt"), "[dns-sd]\nquery=b\n");
    // Group write on one file drops only that file and logs its path with its mode; the other file
    // is still read.
    QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteGroup);
    LogCapture log;
    _templates.reload();
    EXPECT_EQ(_templates.serviceTypes(), QStringList{"_a._tcp"});
    EXPECT_TRUE(log.contains(open.toStdString() + " has mode"));

    // A directory others may write is refused as a whole, so even the valid file gives no type and
    // the directory's own path is logged.
    QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::WriteOther | QFileDevice::ExeOther);
    _templates.reload();
    EXPECT_TRUE(_templates.serviceTypes().isEmpty());
    EXPECT_TRUE(log.contains("Configuration directory " + _dir.path().toStdString() + " has mode"));
}

} // namespace
