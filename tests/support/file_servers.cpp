/*
 * Runs nginx or Python's http.server as a child process on a loopback port and reports whether it
 * came up. Each constructor picks a port first, because both the server's own settings and the
 * readiness check in startProcess use it. startProcess then launches the program and returns true
 * once a TCP connection succeeds; otherwise it leaves a reason in _error. The base destructor
 * stops whatever process is still running.
 */
#include "tests/support/file_servers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace orvelle::test {

// Port 0 lets the system choose a free port. The probe closes on return, which frees the port for
// the server to bind; 0 means that listening failed.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Asks with SIGTERM and, after 3 s without an exit, kills. This body runs before the members are
// destroyed, so the process is stopped before _dir removes its files.
StaticFileServer::~StaticFileServer() {
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(3000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
}

QUrl StaticFileServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path));
}

QStringList StaticFileServer::accessLog() const {
    QFile file(_accessLog);
    if (_accessLog.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool StaticFileServer::startProcess(const QString& program, const QStringList& arguments, const QString& workDir) {
    if (!QFileInfo(program).isExecutable()) {
        _error = program + QStringLiteral(" is not installed");
        return false;
    }
    _process = std::make_unique<QProcess>();
    _process->setWorkingDirectory(workDir);
    _process->setStandardOutputFile(QProcess::nullDevice());
    _process->setStandardErrorFile(QProcess::nullDevice());
    // A test that is killed takes its servers with it.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _process->start(program, arguments);
    if (!_process->waitForStarted(5000)) {
        _error = program + QStringLiteral(" did not start");
        return false;
    }
    // Ready once the port takes connections.
    QDeadlineTimer deadline(10000);
    // The exit check comes first in each round, so a server that dies early fails at once instead
    // of using up the 10 s.
    while (!deadline.hasExpired()) {
        if (_process->state() == QProcess::NotRunning) {
            _error = program + QStringLiteral(" exited");
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    _error = program + QStringLiteral(" did not listen");
    return false;
}

NginxServer::NginxServer(const QString& root) {
    _port = freeLoopbackPort();
    const QString dir = _dir.path();
    _accessLog = dir + QStringLiteral("/access.log");
    // With no daemon and no master, the started process is the server itself, so the signals sent
    // by the destructor reach it directly.
    const QString config = QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 256; }
http {
    access_log %1/access.log;
    client_body_temp_path %1/body;
    proxy_temp_path %1/proxy;
    fastcgi_temp_path %1/fastcgi;
    uwsgi_temp_path %1/uwsgi;
    scgi_temp_path %1/scgi;
    types { video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:%2;
        root %3;
    }
}
)")
                               .arg(dir)
                               .arg(_port)
                               .arg(root);
    QFile file(dir + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly)) {
        _error = QStringLiteral("cannot write the nginx configuration");
        return;
    }
    file.write(config.toUtf8());
    // Closing flushes the text to disk before nginx reads it.
    file.close();
    _ok = startProcess(QStringLiteral("/usr/sbin/nginx"),
                       {QStringLiteral("-p"), dir, QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf"),
                        QStringLiteral("-e"), dir + QStringLiteral("/error.log")},
                       dir);
}

PythonFileServer::PythonFileServer(const QString& root) {
    _port = freeLoopbackPort();
    // Debian's own interpreter, not whatever python3 comes first on the path.
    _ok = startProcess(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), root, QString::number(_port)},
                       root);
}

}  // namespace orvelle::test
