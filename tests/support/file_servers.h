#pragma once
// Real static file servers on loopback for tests and benchmarks: nginx (answers
// ranges with 206) and Python's http.server (ignores Range, always 200). Each
// runs as a child process with its own configuration in a temporary
// directory, on a free port, and is stopped when the object goes.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace orvelle::test {

class StaticFileServer {
public:
    virtual ~StaticFileServer();

    // False (with `error` set) when the server program is missing or did not start.
    bool ok() const { return _ok; }
    QString error() const { return _error; }
    quint16 port() const { return _port; }
    QUrl url(const QString& path) const;
    // The access log's lines so far (nginx only; empty otherwise).
    QStringList accessLog() const;

protected:
    StaticFileServer() = default;
    bool startProcess(const QString& program, const QStringList& arguments, const QString& workDir);

    QTemporaryDir _dir;
    QString _accessLog;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    bool _ok = false;
    QString _error;
};

// nginx serving `root` with its own configuration.
class NginxServer : public StaticFileServer {
public:
    explicit NginxServer(const QString& root);
};

// Debian's python3 -m http.server serving `root`.
class PythonFileServer : public StaticFileServer {
public:
    explicit PythonFileServer(const QString& root);
};

// A free loopback port at the time of asking.
quint16 freeLoopbackPort();

}  // namespace orvelle::test
