// The configuration value notifier: one signal when a change of its section touches its key.
#include "discovery/ConfValueNotifier.h"

#include "config/DynConf.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// Counts how many times its slot is invoked.
class Receiver : public QObject {
    Q_OBJECT
public:
    int calls = 0;
public Q_SLOTS:
    void changed() { ++calls; }
};

TEST(ConfValueNotifier, SignalsOnceWhenItsKeyChanges)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[DNS_SD]\nenabled=true\n");
    file.close();
    ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server")), 0);
    // Each case lists the section/key pairs changed in one setValues call and how many signals
    // that must raise.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> changes; // section/key pairs
        int calls;
    } cases[] = {
        {"another key", {{"DNS_SD", "timeout"}}, 0},
        {"another section", {{"MQTT", "enabled"}}, 0},
        {"key in other case", {{"DNS_SD", "ENABLED"}}, 1},
        {"key with others", {{"DNS_SD", "timeout"}, {"DNS_SD", "enabled"}, {"DNS_SD", "other"}}, 1},
    };
    // Incremented for every change, so each write stores a value the key did not hold before.
    int value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        // The notifier's parent is the receiver, so each iteration's notifier goes away with its
        // receiver.
        ConfValueNotifier* notifier =
            ConfValueNotifier::create(QStringLiteral("DNS_SD"), QStringLiteral("enabled"), &receiver, SLOT(changed()));
        EXPECT_EQ(notifier->parent(), &receiver);
        QList<DynConfChange> changes;
        for (const auto& change : c.changes)
            changes.append({IniKey(QString::fromLatin1(change.first)), IniKey(QString::fromLatin1(change.second)),
                            QString::number(++value)});
        // All the case's changes go in one call, and the expected count shows they raise at most
        // one signal.
        ASSERT_TRUE(DynConf::instance().setValues(changes, false));
        EXPECT_EQ(receiver.calls, c.calls);
    }
    DynConf::shutdown();
}

} // namespace

#include "ConfValueNotifierTest.moc"
