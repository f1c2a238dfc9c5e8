/*
 * Keeps a process-wide byte map behind static functions whose signatures match the
 * persistent-storage hook pointers declared in kiv.h, and counts the calls made on them.
 * setBufferPair installs the read, write and size functions. setStringPair installs the string
 * pair, which keeps raw bytes in the map and exchanges them as base64 text. reset clears every
 * hook, the map, the counters and the flag; DynConfTest calls it in both SetUp and TearDown. Each
 * counter and flag is a function-local static, so the header needs no separate definitions.
 */
#pragma once

// A stand-in for an embedding host's key/value store behind the persistent-storage hooks.

#include "kiv.h"

#include <QByteArray>
#include <QMap>

#include <cstring>

struct HostStore {
    static QMap<QByteArray, QByteArray>& data()
    {
        static QMap<QByteArray, QByteArray> d;
        return d;
    }
    static int& bufferCalls()
    {
        static int n = 0;
        return n;
    }
    static int& stringCalls()
    {
        static int n = 0;
        return n;
    }
    static QByteArray& lastString()
    {
        static QByteArray s;
        return s;
    }
    static bool& shut()
    {
        static bool s = false;
        return s;
    }

    static int readBuf(const char* key, char* buffer, int64_t length)
    {
        ++bufferCalls();
        // operator[] inserts an empty entry for an absent key; the copy happens only when the
        // caller's length equals the stored size, as size reports it, and any other length gives
        // -1.
        const QByteArray& v = data()[key];
        if (length != v.size())
            return -1;
        memcpy(buffer, v.constData(), size_t(length));
        return 0;
    }
    static int writeBuf(const char* key, const char* bytes, int64_t length)
    {
        ++bufferCalls();
        data()[key] = QByteArray(bytes, int(length));
        return 0;
    }
    static int size(const char* key, int64_t* size)
    {
        *size = data().value(key).size();
        return 0;
    }
    static int readString(const char* key, char** text)
    {
        ++stringCalls();
        lastString() = data().value(key).toBase64();
        *text = lastString().data();
        return 0;
    }
    static int writeString(const char* key, const char* text)
    {
        ++stringCalls();
        data()[key] = QByteArray::fromBase64(QByteArray(text));
        return 0;
    }
    // Has writeBuf's signature and fails on every call.
    static int failingWrite(const char*, const char*, int64_t) { return -1; }
    static void shutDown() { shut() = true; }

    static void setBufferPair()
    {
        kiv_persistent_read_buf = readBuf;
        kiv_persistent_write_buf = writeBuf;
        kiv_size_persistent_storage_func = size;
    }
    static void setStringPair()
    {
        kiv_persistent_read_string = readString;
        kiv_persistent_write_string = writeString;
    }
    static void reset()
    {
        kiv_persistent_read_buf = nullptr;
        kiv_persistent_write_buf = nullptr;
        kiv_size_persistent_storage_func = nullptr;
        kiv_persistent_read_string = nullptr;
        kiv_persistent_write_string = nullptr;
        kiv_shut_persistent_storage_func = nullptr;
        data().clear();
        bufferCalls() = stringCalls() = 0;
        shut() = false;
    }
};
