#include "app/translation/gateway_resume_check.h"

#include "app/core/base/async.h"

#include <QDBusConnection>

namespace orvelle {

namespace {

QCoro::Task<> runQuietly(GatewayResumeCheck::Recheck recheck) {
    try {
        co_await recheck();
    } catch (...) {
    }
}

}  // namespace

GatewayResumeCheck::GatewayResumeCheck(Recheck recheck, std::chrono::milliseconds delay, Clock& clock,
                                       QObject* parent)
    : QObject(parent), _recheck(std::move(recheck)), _delay(delay), _clock(clock) {}

void GatewayResumeCheck::watchApplication(AppLifecycle& lifecycle) {
    connect(&lifecycle, &AppLifecycle::changed, this, &GatewayResumeCheck::didChangeAppLifecycleState);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
    }
}

void GatewayResumeCheck::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state == AppLifecycleState::resumed)
        _resumed();
}

void GatewayResumeCheck::prepareForSleep(bool sleeping) {
    if (!sleeping)
        _resumed();
}

void GatewayResumeCheck::_resumed() {
    if (!_recheck)
        return;
    ++_runs;
    if (_delay.count() <= 0) {
        spawn(runQuietly(_recheck), "gateway resume check");
        return;
    }
    Recheck recheck = _recheck;
    _clock.singleShot(_delay, this, [recheck] { spawn(runQuietly(recheck), "gateway resume check"); });
}

}  // namespace orvelle
