#pragma once

// A configuration of the test's own for the LLDP parts: an INI file in a temporary folder
// loaded as the process's configuration while the object lives.
#include "config/DynConf.h"
#include "log/Logger.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace l2test {

class LldpConf {
public:
    explicit LldpConf(const QByteArray& ini = QByteArray())
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        EXPECT_EQ(kiv::DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), 0);
    }
    ~LldpConf() { kiv::DynConf::shutdown(); }
    LldpConf(const LldpConf&) = delete;
    LldpConf& operator=(const LldpConf&) = delete;

    // In the running configuration only.
    static void set(const char* section, const char* key, const QString& value)
    {
        kiv::DynConf::instance().setValue(QString::fromLatin1(section), QString::fromLatin1(key), value, false);
    }

private:
    QTemporaryDir _dir;
};

} // namespace l2test
