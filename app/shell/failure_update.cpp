/*
 * Shows the update notice on either of two surfaces, a plain snack bar or the player's messenger,
 * with the same text, duration and action. Both paths show first and then record the notice, which
 * informs FailureFixes and sends an analytics event. Pressing the action starts the update in the
 * release service's task scope.
 */
#include "app/shell/failure_update.h"

#include "app/core/base/async.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/desktop_player_page.h"
#include "app/player/screen_services.h"
#include "app/shell/release_service.h"
#include "app/shell/update_actions.h"
#include "app/telemetry/analytics.h"

#include <QPointer>

namespace orvelle {

namespace {

// Empty when there is no release service or it has no release for this platform; the notice text
// and the analytics event then carry an empty version.
QString latestVersion(ScreenServices& services) {
    const ReleaseService* release = services.releaseService();
    if (!release || !release->appRelease().platformRelease)
        return {};
    return release->appRelease().platformRelease->latest;
}

QString noticeText(ScreenServices& services, const PendingFix& pending) {
    const QString version = latestVersion(services);
    return pending.window ? UiText::fixesMissingSubtitles(version) : UiText::fixesLastFailure(version);
}

}  // namespace

void showFailureUpdate(SnackBar* messenger, ScreenServices& services, const PendingFix& pending) {
    if (!messenger)
        return;
    messenger->show(noticeText(services, pending), kFailureUpdateDuration, failureUpdateAction(services, pending));
    markFailureUpdateShown(services, pending);
}

// The messenger takes one Bar instead of separate arguments, so the action is built once and split
// into its label and its callback.
void showFailureUpdate(PlayerMessenger* messenger, ScreenServices& services, const PendingFix& pending) {
    if (!messenger)
        return;
    SnackBar::Action action = failureUpdateAction(services, pending);
    PlayerMessenger::Bar bar;
    bar.text = noticeText(services, pending);
    bar.actionLabel = action.label;
    bar.action = std::move(action.onPressed);
    bar.duration = kFailureUpdateDuration;
    messenger->show(std::move(bar));
    markFailureUpdateShown(services, pending);
}

void markFailureUpdateShown(ScreenServices& services, const PendingFix& pending) {
    if (FailureFixes* fixes = services.failureFixes())
        fixes->shown(pending.fix);
    // Sent even when there is no FailureFixes to inform. The code field ties the notice to the
    // failure that led to it.
    services.analytics().track(QStringLiteral("update_notice_shown"),
                               nlohmann::ordered_json{{"targetVersion", latestVersion(services).toStdString()},
                                                      {"required", false},
                                                      {"trigger", "failure"},
                                                      {"code", pending.fix.code.toStdString()}});
}

SnackBar::Action failureUpdateAction(ScreenServices& services, const PendingFix& pending) {
    // The release service goes only with the container: while it is there,
    // so are the services.
    QPointer<ReleaseService> release(services.releaseService());
    // A raw pointer is enough because the handler uses it only after finding the release service
    // alive. The code is copied, since `pending` may be gone by the time the button is pressed.
    ScreenServices* target = &services;
    const QString code = pending.fix.code;
    return {UiText::update(), [release, target, code] {
                // The task belongs to the release service, not to the notice, so the update goes
                // on after the snack bar closes.
                if (release)
                    release->tasks().start(startUpdate(*target, false, code), "failure update");
            }};
}

}  // namespace orvelle
