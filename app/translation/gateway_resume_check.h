#pragma once
// Re-checks the media gateway whenever the application comes back: the
// application lifecycle returning to resumed, or the machine waking from
// sleep (logind's PrepareForSleep(false) on the system bus, when there is
// one). A listener may have died while the app was away.

#include "app/core/app_lifecycle.h"
#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"

#include <QObject>

#include <qcorotask.h>

#include <chrono>
#include <functional>

namespace orvelle {

class GatewayResumeCheck : public QObject {
    Q_OBJECT
public:
    using Recheck = std::function<QCoro::Task<bool>()>;

    // `delay` zero runs the re-check at once; its result and failure are ignored.
    GatewayResumeCheck(Recheck recheck, std::chrono::milliseconds delay, Clock& clock = Clock::system(),
                       QObject* parent = nullptr);

    // Follows `lifecycle` and the system's wake-ups from now on.
    void watchApplication(AppLifecycle& lifecycle);

    // Runs the re-check when `state` is the return to the foreground.
    void didChangeAppLifecycleState(AppLifecycleState state);
    // How many re-checks were started.
    int runs() const { return _runs; }
    // The re-checks under way or waiting for their delay.
    TaskScope& tasks() { return _tasks; }

public slots:
    void prepareForSleep(bool sleeping);

private:
    void _resumed();

    Recheck _recheck;
    std::chrono::milliseconds _delay;
    Clock& _clock;
    int _runs = 0;
    TaskScope _tasks{QStringLiteral("gateway resume check")};
};

}  // namespace orvelle
