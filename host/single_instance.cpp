/*
 * Decides whether a start becomes the running program or passes its files to one. claim first
 * tries deliver, which connects, writes the encoded message and waits for the answer; if nobody
 * listens it takes a lock, tries again, and only then replaces the socket and listens. The
 * listener moves to its own thread, where accept checks each peer, collects the message, answers
 * it and emits received, which SingleInstance passes on from its own thread. The blocking steps of
 * one claim share a single deadline.
 */
#include "host/single_instance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QDir>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace orvelle {

namespace {

using namespace std::chrono_literals;

const QString kSocketName = QStringLiteral("orvelle-instance");
constexpr QByteArrayView kTaken = "ok";
// A start that connects and then says nothing is not waited for longer.
constexpr auto kReadLimit = 5s;

// Rounds up to at least 1 ms, so a call made after the deadline still gets one short try: 0 ms
// left becomes 1.
std::chrono::milliseconds left(const QDeadlineTimer& deadline) {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline.remainingTimeAsDuration()));
}

// Only the user's own processes may hand files over, whatever the socket's mode says.
bool peerIsThisUser(const QLocalSocket& socket) {
    // The kernel supplies the identity of the connected process, so it does not rest on anything
    // the peer sends. A failed lookup counts as another user.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
}

}  // namespace

// The socket's server and its connections, all on the listening thread.
class InstanceListener : public QObject {
    Q_OBJECT
public:
    bool listen(const QString& path) {
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!_server.listen(path))
            return false;
        connect(&_server, &QLocalServer::newConnection, this, &InstanceListener::accept);
        return true;
    }
    QString errorString() const { return _server.errorString(); }

signals:
    void received(const orvelle::HandOff& handOff);

private:
    void accept();

    // A child object, so moving the listener to another thread takes the server along.
    QLocalServer _server{this};
};

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), _directory(std::move(directory)) {
    _thread.setObjectName(QStringLiteral("instance socket"));
}

// Only a start that claimed Running has a listener. It is deleted on its own thread, where its
// sockets and timers live, and the blocking call waits for that before the loop is told to quit.
// Running this on _thread itself would deadlock.
SingleInstance::~SingleInstance() {
    if (!_listener)
        return;
    QMetaObject::invokeMethod(
        _listener, [listener = _listener] { delete listener; }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
}

QString SingleInstance::defaultDirectory() {
    // Empty unless the directory exists, belongs to the user and only the user may enter it.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath() const {
    return QDir(_directory).filePath(kSocketName);
}

SingleInstance::Role SingleInstance::claim(const HandOff& handOff, std::chrono::milliseconds patience) {
    _problem.clear();
    if (_directory.isEmpty()) {
        _problem = QStringLiteral("no private runtime directory");
        return Role::Alone;
    }
    const QDeadlineTimer deadline(patience);
    const QByteArray message = encodeHandOff(handOff);
    if (message.size() > kHandOffMaxBytes) {
        _problem = QStringLiteral("too many files to hand over");
        return Role::Refused;
    }
    // An empty result means nobody listens and the claim goes on; a role ends it.
    const auto handOver = [&]() -> std::optional<Role> {
        switch (deliver(message, left(deadline))) {
        case Delivery::Delivered: return Role::HandedOff;
        case Delivery::NotTaken: return Role::Refused;
        case Delivery::NobodyListens: return std::nullopt;
        }
        return std::nullopt;
    };
    if (const auto role = handOver())
        return *role;

    // Between finding nobody and listening, another start may do the same:
    // the lock lets one of them listen and the other hand over to it. A lock
    // left by a start that died is taken over.
    QLockFile lock(socketPath() + QStringLiteral(".lock"));
    // Zero turns off expiry by age, so a slow but living start keeps its lock.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(int(left(deadline).count()))) {
        if (lock.error() == QLockFile::LockFailedError) {
            // The holder may have begun to listen while this start waited, so one more delivery is
            // tried before giving up.
            const auto role = handOver();
            if (!role)
                _problem = QStringLiteral("another start holds the instance lock");
            return role.value_or(Role::Refused);
        }
        _problem = QStringLiteral("cannot take the instance lock");
        return Role::Alone;
    }
    // Repeated under the lock: another start may have begun listening after the first try, and
    // removing its socket would cut it off from later starts.
    if (const auto role = handOver())
        return *role;
    // Nobody answers on the socket: it is left over from a program that ended without removing it.
    QLocalServer::removeServer(socketPath());
    auto listener = std::make_unique<InstanceListener>();
    if (!listener->listen(socketPath())) {
        _problem = listener->errorString();
        return Role::Alone;
    }
    _listener = listener.release();
    // Connected before the thread starts, so no hand-off is missed. After the move the signal is
    // emitted on _thread and therefore queued to this object's thread.
    connect(_listener, &InstanceListener::received, this, &SingleInstance::received);
    _listener->moveToThread(&_thread);
    _thread.start();
    return Role::Running;
}

SingleInstance::Delivery SingleInstance::deliver(const QByteArray& message,
                                                 std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience);
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(int(left(deadline).count()))) {
        const QLocalSocket::LocalSocketError error = socket.error();
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
            return Delivery::NobodyListens;
        _problem = socket.errorString();
        return Delivery::NotTaken;
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(left(deadline).count())) || deadline.hasExpired()) {
            _problem = QStringLiteral("the running program did not read the files");
            return Delivery::NotTaken;
        }
    }
    QByteArray answer;
    while (answer.size() < kTaken.size()) {
        // A failed wait is final only if nothing is buffered, since the peer may close right after
        // answering.
        if (!socket.waitForReadyRead(int(left(deadline).count())) && socket.bytesAvailable() == 0) {
            _problem = QStringLiteral("the running program did not answer");
            return Delivery::NotTaken;
        }
        answer += socket.readAll();
    }
    if (answer != kTaken) {
        _problem = QStringLiteral("the running program refused the files");
        return Delivery::NotTaken;
    }
    return Delivery::Delivered;
}

void InstanceListener::accept() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The socket is the timer's context, so a socket deleted earlier takes its timeout with
        // it.
        QTimer::singleShot(kReadLimit, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Shared by the readyRead calls of one socket, because a message can arrive in several
        // pieces.
        auto bytes = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, bytes] {
            *bytes += socket->readAll();
            qsizetype size = 0;
            const HandOffFrame frame = handOffFrame(*bytes, &size);
            if (frame == HandOffFrame::Incomplete)
                return;
            // The frame must fill the buffer exactly: a size of 38 with 40 bytes received is
            // rejected like a message that cannot be decoded.
            const std::optional<HandOff> handOff = frame == HandOffFrame::Complete && size == bytes->size()
                                                       ? decodeHandOff(*bytes)
                                                       : std::nullopt;
            if (!handOff) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            // One connection yields at most one hand-off, so later bytes no longer reach this
            // handler. The answer is written before received is emitted, so the sender does not
            // wait for the files to be opened.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            socket->write(kTaken.data(), kTaken.size());
            socket->disconnectFromServer();
            emit received(*handOff);
        });
    }
}

}  // namespace orvelle

#include "single_instance.moc"
