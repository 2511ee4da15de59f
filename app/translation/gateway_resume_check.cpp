#include "app/translation/gateway_resume_check.h"

#include "app/core/base/task_scope.h"

#include <QDBusConnection>

namespace orvelle {

namespace {

// Holds the re-check, whose coroutine may refer to it, until it ends: a
// cancelled scope stops awaiting it before that.
QCoro::Task<bool> keeping(GatewayResumeCheck::Recheck recheck) {
    auto checking = recheck();
    co_return co_await std::move(checking);
}

// The re-check is the gateway's own request and ends by itself; a cancelled
// scope only stops awaiting it.
QCoro::Task<> runQuietly(TaskScope& scope, GatewayResumeCheck::Recheck recheck,
                         std::chrono::milliseconds delay, Clock& clock) {
    if (delay.count() > 0) {
        auto pause = scope.sleep(delay, clock);
        co_await std::move(pause);
    }
    auto checking = scope.guard(keeping(std::move(recheck)));
    try {
        co_await std::move(checking);
    } catch (const TaskCancelled&) {
        throw;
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
    _tasks.start(runQuietly(_tasks, _recheck, _delay, _clock), "gateway resume check");
}

}  // namespace orvelle
