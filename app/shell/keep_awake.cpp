/*
 * Turns the wish for an awake computer into D-Bus calls and keeps what proves the hold, a
 * descriptor or a cookie. The wish enters through `set`, and `_settle` compares it with what is
 * held and starts an inhibition or a release. logind is asked first; the screen saver follows when
 * the system bus is not connected or logind's reply brings no valid descriptor. While a reply is
 * awaited `_calling` holds back further calls, so each reply handler clears it and the wish is
 * then looked at again.
 */
#include "app/shell/keep_awake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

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
    : _system(std::move(system)), _session(std::move(session)), _answers(std::make_unique<QObject>()) {}

DbusKeepAwake::~DbusKeepAwake() = default;

void DbusKeepAwake::set(bool awake) {
    // Reads the old wish, so it must come before the assignment: only a change from false to true
    // opens a new attempt, and a repeated true after a refusal makes no call.
    if (awake && !_wanted)
        _tried = false;
    _wanted = awake;
    _settle();
}

void DbusKeepAwake::_settle() {
    // A wish that changes during a call is only recorded; the reply's handler acts on it.
    if (_calling)
        return;
    if (_wanted && !held() && !_tried) {
        // Set before the attempt because, with neither bus connected, `_inhibited` runs inside
        // this very call; a false `_tried` would send it back here without end.
        _tried = true;
        _inhibitWithLogind();
    } else if (!_wanted && held()) {
        _release();
    }
}

void DbusKeepAwake::_inhibitWithLogind() {
    if (!_system.isConnected()) {
        _inhibitWithScreenSaver();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface,
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QString::fromLatin1(kWho) << QString::fromLatin1(kWhy)
         << QStringLiteral("block");
    _calling = true;
    auto* watcher = new QDBusPendingCallWatcher(_system.asyncCall(call), _answers.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, _answers.get(), [this, watcher] {
        watcher->deleteLater();
        _calling = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        // A valid reply can still carry an invalid descriptor. Storing that would make `held()`
        // true with nothing inhibited, so it counts as a refusal.
        if (reply.isValid() && reply.value().isValid()) {
            _inhibitor = reply.value();
            _inhibited();
        } else {
            _inhibitWithScreenSaver();
        }
    });
}

void DbusKeepAwake::_inhibitWithScreenSaver() {
    if (!_session.isConnected()) {
        _inhibited();
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kSaverService, kSaverPath, kSaverInterface, QStringLiteral("Inhibit"));
    call << QString::fromLatin1(kWho) << QString::fromLatin1(kWhy);
    _calling = true;
    auto* watcher = new QDBusPendingCallWatcher(_session.asyncCall(call), _answers.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, _answers.get(), [this, watcher] {
        watcher->deleteLater();
        _calling = false;
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isValid())
            _cookie = reply.value();
        _inhibited();
    });
}

// The attempt is over, held or refused (refusals are the system's choice, not
// a fault of ours, and are not logged); the wish may have changed meanwhile.
void DbusKeepAwake::_inhibited() {
    // After true then false during one call, a granted hold is released here. After true, false,
    // true, a refused call is followed by a new attempt, since the last change cleared `_tried`.
    if (!_wanted && held())
        _release();
    else if (_wanted && !held() && !_tried)
        _settle();
}

void DbusKeepAwake::_release() {
    // At most one of the two holds exists: the screen saver is asked only when logind gave none,
    // and no attempt starts while something is held.
    if (_inhibitor) {
        // Closing our copy of the descriptor ends logind's inhibitor.
        _inhibitor.reset();
        return;
    }
    if (!_cookie || !_session.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kSaverService, kSaverPath, kSaverInterface,
                                                       QStringLiteral("UnInhibit"));
    call << *_cookie;
    _calling = true;
    auto* watcher = new QDBusPendingCallWatcher(_session.asyncCall(call), _answers.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, _answers.get(), [this, watcher] {
        watcher->deleteLater();
        _calling = false;
        // A refused release keeps the cookie: the next let-go releases it again.
        if (!watcher->isError())
            _cookie.reset();
        // The wish may have returned during the release; `set` could not act on it then, so the
        // new inhibition starts here.
        if (_wanted && !held())
            _settle();
    });
}

QCoro::Task<bool> DesktopKeepAwakeHost::progress(QString, std::optional<QString>, int, QString, QString) {
    _keepAwake->set(true);
    co_return true;
}

void DesktopKeepAwakeHost::stop() { _keepAwake->set(false); }

}  // namespace orvelle
