/*
 * Carries the user from an update check to the download page. A check refreshes the release data
 * and answers with a snack bar, with the dialog for an optional update, or with nothing when the
 * update is required. Accepting the dialog leads to `startUpdate`, which reports the click and
 * opens the page in the browser. View and release service are held weakly over each wait and
 * tested again after it, because either may go while a request or a dialog is pending.
 */
#include "app/shell/update_actions.h"

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/install_facts.h"
#include "app/core/open_external.h"
#include "app/core/service_origin.h"
#include "app/core/snack_bar.h"
#include "app/player/screen_services.h"
#include "app/shell/release_service.h"
#include "app/telemetry/analytics.h"

#include <QPointer>
#include <QQuickItem>

#include <chrono>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString& text) {
    return text.toStdString();
}

void showSnack(QQuickItem* context, const QString& text) {
    SnackBar* bar = SnackBar::of(context);
    if (!bar)
        return;
    // Takes down a message that is still up first, so the answer to the latest check is the one
    // seen.
    bar->hide();
    bar->show(text);
}

}  // namespace

QString updateTargetVersion(const ReleaseService& release) {
    // A demanded minimum goes before the latest release: with a minimum of 2.0 and a latest of 2.3
    // the result is "2.0". With neither known it is empty.
    if (const std::optional<QString> demanded = release.minVersion())
        return *demanded;
    if (const auto& platform = release.appRelease().platformRelease)
        return platform->latest;
    return {};
}

std::optional<QString> releaseNotesFor(const ReleaseTextMap& notes, const QString& locale) {
    if (notes.empty())
        return std::nullopt;
    // The order of wishes outranks the order of the notes. With notes for "de" and "en", the
    // locale "fr" gets the English text; with "de" and "ja" only, it gets the German one, being
    // first. Names must match exactly, so "pt-BR" does not find "pt".
    for (const QString& wanted : {locale, QStringLiteral("en")}) {
        for (const auto& [name, text] : notes) {
            if (name == wanted)
                return text;
        }
    }
    return notes.front().second;
}

QCoro::Task<> checkForUpdate(QQuickItem* context, ScreenServices& services) {
    QPointer<QQuickItem> view(context);
    QPointer<ReleaseService> release(services.releaseService());
    if (!release)
        co_return;
    // Stays set across the wait, so each way out of the refresh has to pass the line that clears
    // it.
    release->setChecking(true);
    bool fresh = false;
    try {
        auto refreshing = release->refresh(std::chrono::milliseconds::zero());
        fresh = co_await std::move(refreshing);
    } catch (...) {
        // A refresh that throws counts as one that brought nothing new. Letting the exception out
        // would skip the reset below and leave the service marked as checking.
        fresh = false;
    }
    if (release)
        release->setChecking(false);
    // Without a view there is nowhere to show the answer; the flag has been cleared before this,
    // so leaving here is harmless to the next check.
    if (!view || !release)
        co_return;
    if (!fresh) {
        showSnack(view, UiText::updateCheckFailed());
        co_return;
    }
    switch (release->need()) {
    case UpdateNeed::none:
        showSnack(view, UiText::upToDate());
        break;
    case UpdateNeed::optional: {
        auto showing = showOptionalUpdate(view, services);
        co_await std::move(showing);
        break;
    }
    case UpdateNeed::required:
        break;  // the release gate shows its page
    }
}

QCoro::Task<> showOptionalUpdate(QQuickItem* context, ScreenServices& services) {
    QPointer<QQuickItem> view(context);
    QPointer<ReleaseService> release(services.releaseService());
    if (!release)
        co_return;
    // Worked out once, before the dialog, so the notice, its title and a later "ignored" event
    // name the same version even if the release data changes while the dialog is open.
    const QString target = updateTargetVersion(*release);
    services.analytics().track(QStringLiteral("update_notice_shown"),
                               Json{{"targetVersion", utf8(target)}, {"required", false}});
    // Without any notes the dialog opens with an empty body.
    const QString notes = releaseNotesFor(release->appRelease().notes, currentUiLocale()).value_or(QString());
    const QString later = UiText::later();
    const QString now = UiText::updateNow();
    AppDialogBuilder builder =
        appAlertDialog(UiText::newVersion(target), notes, [later, now](AppDialog& d) -> QList<AppDialogAction*> {
            // The buttons hold the dialog weakly, so a press handled after it has gone does
            // nothing.
            QPointer<AppDialog> dialog(&d);
            return {new AppDialogAction(later,
                                        [dialog] {
                                            if (dialog)
                                                dialog->close(false);
                                        }),
                    new AppDialogAction(
                        now,
                        [dialog] {
                            if (dialog)
                                dialog->close(true);
                        },
                        /*primary*/ true)};
        });
    auto showing = showAppDialog(view, std::move(builder));
    const std::optional<QVariant> result = co_await std::move(showing);
    // A dialog that ends without a result counts as "later", just like the button that closes it
    // with false.
    const bool update = result && result->toBool();
    // The release service goes only with the container.
    if (!release)
        co_return;
    if (!update) {
        services.analytics().track(QStringLiteral("update_notice_ignored"), Json{{"targetVersion", utf8(target)}});
        co_return;
    }
    // Even after a yes, no download is started once the view that asked has gone.
    if (!view)
        co_return;
    auto starting = startUpdate(services, false);
    co_await std::move(starting);
}

QCoro::Task<> startUpdate(ScreenServices& services, bool required, std::optional<QString> failureCode) {
    ReleaseService* release = services.releaseService();
    if (!release)
        co_return;
    Json props{{"targetVersion", utf8(updateTargetVersion(*release))}, {"required", required}};
    if (failureCode) {
        // These two fields are added only when a failure led here, which sets such clicks apart
        // from those on the ordinary notice.
        props["trigger"] = "failure";
        props["code"] = utf8(*failureCode);
    }
    services.analytics().track(QStringLiteral("update_notice_download_click"), props);
    const QString origin = serviceOrigin();
    // A reference into the service's data; it holds because nothing suspends between here and its
    // last use.
    const auto& platform = release->appRelease().platformRelease;
    // With no release entry for this platform, the root of the service's own site is opened
    // instead.
    const QString page = platform ? platform->url : origin + QLatin1Char('/');
    openExternal(downloadPageWithSource(page, origin));
    co_return;
}

}  // namespace orvelle
