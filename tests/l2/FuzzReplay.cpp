// Runs every file of one fuzz corpus through its harness.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdint>

// The harness linked into this binary, called directly on each corpus file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, CorpusRunsClean)
{
    const QDir dir(QStringLiteral(KIV_FUZZ_CORPUS));
    const QStringList files = dir.entryList(QDir::Files);
    // An empty or missing corpus fails instead of passing with nothing run; KIV_FUZZ_CORPUS is the
    // directory's path.
    ASSERT_FALSE(files.isEmpty()) << KIV_FUZZ_CORPUS;
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())), 0);
    }
}
