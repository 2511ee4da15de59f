#include "app/shell/keep_awake.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDebug>

namespace orvelle {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");

}  // namespace

std::unique_ptr<KeepAwake> KeepAwake::platform() {
    return std::make_unique<DbusKeepAwake>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
}

DbusKeepAwake::DbusKeepAwake(QDBusConnection system, QDBusConnection session)
    : _system(std::move(system)), _session(std::move(session)) {}

bool DbusKeepAwake::set(bool awake) {
    if (awake == held())
        return true;
    return awake ? _inhibit() : _release();
}

bool DbusKeepAwake::_inhibit() {
    QString failure = QStringLiteral("no bus");
    if (_system.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface,
                                                           QStringLiteral("Inhibit"));
        call << QStringLiteral("idle") << QString::fromLatin1(kWho) << QString::fromLatin1(kWhy)
             << QStringLiteral("block");
        const QDBusReply<QDBusUnixFileDescriptor> reply = _system.call(call);
        if (reply.isValid() && reply.value().isValid()) {
            _inhibitor = reply.value();
            return true;
        }
        failure = reply.error().message();
    }
    if (_session.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kSaverService, kSaverPath, kSaverInterface, QStringLiteral("Inhibit"));
        call << QString::fromLatin1(kWho) << QString::fromLatin1(kWhy);
        const QDBusReply<uint> reply = _session.call(call);
        if (reply.isValid()) {
            _cookie = reply.value();
            return true;
        }
        failure = reply.error().message();
    }
    // Each later report tries again; one line in the log is enough.
    if (!_failureLogged) {
        _failureLogged = true;
        qWarning() << "keep-awake: cannot inhibit idle sleep:" << failure;
    }
    return false;
}

bool DbusKeepAwake::_release() {
    if (_inhibitor) {
        // Closing our copy of the descriptor ends logind's inhibitor.
        _inhibitor.reset();
        return true;
    }
    if (_cookie && _session.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kSaverService, kSaverPath, kSaverInterface, QStringLiteral("UnInhibit"));
        call << *_cookie;
        const QDBusMessage reply = _session.call(call);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            _cookie.reset();
            return true;
        }
    }
    // The cookie stays: the next stop releases it again.
    return false;
}

QCoro::Task<bool> DesktopKeepAwakeHost::progress(QString, std::optional<QString>, int, QString, QString) {
    _keepAwake->set(true);
    co_return true;
}

void DesktopKeepAwakeHost::stop() { _keepAwake->set(false); }

}  // namespace orvelle
