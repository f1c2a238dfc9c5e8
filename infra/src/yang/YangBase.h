#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <exception>

namespace kiv {

class YangReader;
class YangWriter;

// The namespace prefix of the product's own modules.
KIV_INFRA_EXPORT extern const QString NS_PREFIX;

// Base of every model class; holds no data.
class KIV_INFRA_EXPORT YangBase {
public:
    enum Type { Choice = 0, Case = 1, Grouping = 2, Other = 3 };

    virtual ~YangBase();
    virtual void accept(YangReader& reader) = 0;
    virtual void accept(YangWriter& writer) const = 0;
    virtual Type getType() const = 0;

    // Equal when both objects have the same data-stream form.
    bool operator==(const YangBase& other) const;
    bool operator!=(const YangBase& other) const { return !(*this == other); }

protected:
    YangBase() = default;
    YangBase(const YangBase&) = default;
    YangBase& operator=(const YangBase&) = default;
};

// The only error of the reading side.
class KIV_INFRA_EXPORT YangReaderError : public std::exception {
public:
    explicit YangReaderError(const QString& message) : _message(message.toUtf8()) {}
    explicit YangReaderError(const char* message) : _message(message) {}
    const char* what() const noexcept override { return _message.constData(); }

private:
    QByteArray _message;
};

// Raised by a document writer asked to write an object that its reader would refuse (a choice
// without a case, a restricted value missing or out of bounds, a case with no XML content).
// It is a conversion error like the reader's, so the callers that catch those catch it too.
class KIV_INFRA_EXPORT YangWriterError : public YangReaderError {
public:
    using YangReaderError::YangReaderError;
};

namespace detail {
struct VisitorCore;
}

struct YangEnumTable;

class KIV_INFRA_EXPORT YangReader {
public:
    enum class LeafKind { Bool, UInt8, UInt16, Int32, UInt32, UInt64, String, Bytes, Enum };

    // A saved place in the input; its taker deletes it.
    class KIV_INFRA_EXPORT YangReaderPos {
    public:
        virtual ~YangReaderPos();
        virtual bool equals(const YangReaderPos& other) const = 0;
    };

    virtual ~YangReader();
    virtual bool readNullableIsSet(const char* name) = 0;
    // Negative when the form does not record union indexes.
    virtual int readUnionIndex(const char* name) = 0;
    virtual bool readBool(const char* name) = 0;
    virtual quint8 readUInt8(const char* name) = 0;
    virtual quint16 readUInt16(const char* name) = 0;
    virtual qint32 readInt(const char* name) = 0;
    virtual quint32 readUInt32(const char* name) = 0;
    virtual quint64 readUInt64(const char* name) = 0;
    virtual QString readString(const char* name) = 0;
    virtual QByteArray readBytes(const char* name) = 0;
    virtual void readYangBase(const char* name, YangBase& object) = 0;
    // True when the form stores the number (in value), false when it stores the name (in text).
    virtual bool readEnum(const char* name, int& value, QString& text) = 0;
    virtual bool readEmptyFalse(const char* name) = 0;
    // The number of entries to read at most.
    virtual int beginList(const char* name) = 0;
    virtual void endList(const char* name) = 0;
    // Null when the form cannot go back.
    virtual YangReaderPos* getPosition() const = 0;
    virtual void setPosition(const YangReaderPos& position) = 0;
    // True once the input is used up or broken, so that list reading stops instead of
    // producing entries the data does not hold.
    virtual bool isExhausted() const { return false; }
    // True when the form can tell, without reading, that no element of this name comes next;
    // optional members, list entries and container alternatives then skip their trial.
    virtual bool isAbsent(const char* name) const
    {
        (void)name;
        return false;
    }
    // False when the form can tell, without reading, that a leaf of this kind (an enum: a name
    // of the table) cannot be read here; union trials then skip the alternative.
    virtual bool canReadLeaf(const char* name, LeafKind kind, const YangEnumTable* table) const
    {
        (void)name;
        (void)kind;
        (void)table;
        return true;
    }

private:
    friend struct detail::VisitorCore;
    void rollbackOrQuit(YangReaderPos* position, const YangReaderError& error);
};

class KIV_INFRA_EXPORT YangWriter {
public:
    virtual ~YangWriter();
    virtual void write(const char* name, const YangBase& object) = 0;
    virtual void write(const char* name, const QByteArray& value) = 0;
    virtual void write(const char* name, const QString& value) = 0;
    virtual void write(const char* name, quint64 value) = 0;
    virtual void write(const char* name, quint32 value) = 0;
    virtual void write(const char* name, qint32 value) = 0;
    virtual void write(const char* name, quint16 value) = 0;
    virtual void write(const char* name, quint8 value) = 0;
    virtual void write(const char* name, bool value) = 0;
    virtual void writeUnionIndex(const char* name, int index) = 0;
    virtual void writeEnum(const char* name, int value, const QString& text) = 0;
    virtual void writeEmptyFalse(const char* name, bool present) = 0;
    virtual void beginList(const char* name, int count) = 0;
    virtual void endList(const char* name) = 0;
    virtual void writeIsSet(const char* name, bool isSet) = 0;

    // Document writers refuse what their readers would refuse; the forms behind equality and
    // log lines write whatever the object holds.
    bool refusesUnreadable() const { return _refusesUnreadable; }

protected:
    void setRefusesUnreadable(bool refuse) { _refusesUnreadable = refuse; }

private:
    bool _refusesUnreadable = false;
};

[[noreturn]] KIV_INFRA_EXPORT void throwYangWriterInvalidContent(const char* name);

[[noreturn]] KIV_INFRA_EXPORT void throwYangReaderInvalidContent(const char* name);
[[noreturn]] KIV_INFRA_EXPORT void throwYangReaderInvalidEnum(const char* name, const QString& text);

// Process-wide converters between URIs and common-name texts; the URI binding installs them.
// Each returns the converter installed before (initially none). A converter may throw
// YangReaderError for a text it cannot map.
using YangUriConverter = QString (*)(const QString&);
KIV_INFRA_EXPORT YangUriConverter registerUri2Cn(YangUriConverter converter);
KIV_INFRA_EXPORT YangUriConverter registerCn2Uri(YangUriConverter converter);
// Without an installed converter the text passes unchanged.
KIV_INFRA_EXPORT QString convertUri2Cn(const QString& uri);
KIV_INFRA_EXPORT QString convertCn2Uri(const QString& commonName);

} // namespace kiv
