#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Redirects a standard stream's file descriptor into a temporary file for the lifetime of the
// object, so a test sees the bytes a log output really wrote.
class FdCapture {
public:
    explicit FdCapture(FILE* stream)
        : _stream(stream)
        , _fd(fileno(stream))
    {
        _file.open();
        std::fflush(_stream);
        _saved = ::dup(_fd);
        ::dup2(_file.handle(), _fd);
    }
    ~FdCapture() { restore(); }

    // Everything written so far.
    QByteArray bytes()
    {
        std::fflush(_stream);
        QFile reader(_file.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }
    QString text() { return QString::fromUtf8(bytes()); }

    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(_stream);
        ::dup2(_saved, _fd);
        ::close(_saved);
        _saved = -1;
    }

private:
    FILE* _stream;
    int _fd;
    int _saved = -1;
    QTemporaryFile _file;
};
