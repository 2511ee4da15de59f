/*
 * Puts the subtitle panel into a sheet and keeps telemetry and the friction session informed
 * around it. The caller's callbacks are packed into the panel's inputs, several of them wrapped so
 * that the friction session hears of the action before the caller's code runs. The coroutine then
 * works in a fixed order: report the opening, build the sheet, wait for it to close, wait for the
 * panel's view to be destroyed, report the closing. The friction tracker and the view shown over
 * are held weakly, as either may go while the sheet is up.
 */
#include "app/shell/subtitle_sheet.h"

#include "app/captions/caption_setting_values.h"
#include "app/core/app_dialog.h"
#include "app/core/base/once_signal.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/core/store/app_settings.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/desktop_subtitle_panel.h"
#include "app/player/screen_services.h"
#include "app/telemetry/ui_friction.h"

#include <QCoroSignal>
#include <QPointer>
#include <QQuickItem>

#include <memory>
#include <utility>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The friction snapshot as the tracker takes it: nothing as null.
Json frictionJson(const FrictionEntries& entries) {
    Json out = Json::object();
    for (const auto& [name, value] : entries) {
        // The slot is created before its value is looked at, so an entry without a value still
        // appears, as null, instead of being left out.
        Json& slot = out[name.toStdString()];
        if (value.isNull() || !value.isValid())
            slot = nullptr;
        else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
            slot = value.toLongLong();
        else if (value.typeId() == QMetaType::Double)
            slot = value.toDouble();
        else
            slot = value.toString().toStdString();
    }
    return out;
}

// Takes the place of a missing `start`, so that the panel's start callback has a task to return in
// either case; it finishes at once with no notice.
QCoro::Task<std::optional<QString>> noNotice() { co_return std::nullopt; }

}  // namespace

SubtitleControlReporter subtitleSheetControls(ScreenServices& services,
                                              std::function<std::optional<ControlAttempt>()> attempt,
                                              UiFriction* friction) {
    ScreenServices* svc = &services;
    const QPointer<UiFriction> tracker(friction);
    // `attempt` is kept as a function and asked at every report, so a use is filed under the
    // attempt current at that moment and not the one at the time the sheet opened.
    return [svc, attempt = std::move(attempt), tracker](const QString& action, const std::optional<QString>& value) {
        // Stays empty for every action but "caption_setting". For that one, `value` names the
        // setting, and its level or choice is looked up in the store at report time, so the new
        // value has to be stored before the control is reported.
        CaptionSettingValue setting;
        if (action == QLatin1String("caption_setting") && value)
            setting = captionSettingValue(svc->settings(), *value, svc->captionPresets());
        ControlArgs args;
        if (value)
            args.option = value->toStdString();
        if (setting.level)
            args.level = *setting.level;
        if (setting.choice)
            args.choice = setting.choice->toStdString();
        args.attempt = attempt ? attempt() : std::nullopt;
        svc->analytics().control(action, args);
        // Telemetry has been sent by now; only the friction part falls away once the player's
        // tracker is gone.
        if (!tracker)
            return;
        // A default-made Json is null, which is how a control without an option, or without a
        // recorded value, reaches the tracker.
        const Json option = value ? Json(value->toStdString()) : Json();
        Json recorded;
        // The tracker takes a single value, so a choice goes before a level, while the telemetry
        // above carries both when both are set.
        if (setting.choice)
            recorded = setting.choice->toStdString();
        else if (setting.level)
            recorded = *setting.level;
        tracker->control(action, option, recorded);
    };
}

QCoro::Task<> showSubtitleSheet(QQuickItem* context, ScreenServices& services,
                                std::function<std::optional<ControlAttempt>()> attempt,
                                std::function<std::optional<QString>()> detectedLanguage,
                                std::function<TranslationSession*()> session, QString exportSource,
                                std::function<QString()> title, UiFriction* friction,
                                std::function<bool()> running, QString languageKey,
                                std::function<std::optional<QString>()> offsetKey,
                                std::function<void()> onLanguagesChanged, std::function<void()> pickSource,
                                std::function<void()> stop,
                                std::function<QCoro::Task<std::optional<QString>>()> start, QObject* changes,
                                std::function<std::optional<QString>()> sourceLabel,
                                SubtitleSheetOptions options) {
    // The tracker is the player's; the sheet may outlive it (the player goes
    // while the sheet is up), so every use checks it is still there.
    const QPointer<UiFriction> tracker(friction);
    ScreenServices* svc = &services;
    if (tracker) {
        // Hands over a function and not a finished snapshot, so the settings are read whenever the
        // tracker calls it. It captures the services and a copy of the key, nothing from this
        // coroutine's frame.
        tracker->panelOpened([svc, languageKey] {
            return frictionJson(frictionSettings(svc->settings(), svc->captionPresets(), languageKey));
        });
    }
    {
        ControlArgs args;
        args.attempt = attempt ? attempt() : std::nullopt;
        services.analytics().control(QStringLiteral("settings_open"), args);
        if (tracker)
            tracker->control(QStringLiteral("settings_open"));
    }

    // Held weakly for the close callback, which may run after the view below the sheet has gone;
    // it then does nothing.
    const QPointer<QQuickItem> shownOver(context);
    DesktopSubtitlePanel::Inputs inputs;
    inputs.services = svc;
    inputs.languageKey = languageKey;
    inputs.isTranslating = std::move(running);
    inputs.detectedLanguage = std::move(detectedLanguage);
    inputs.offsetKey = std::move(offsetKey);
    inputs.sourceLabel = std::move(sourceLabel);
    inputs.refresh = changes;
    inputs.canTurnOn = std::move(options.canTurnOn);
    inputs.status = std::move(options.status);
    inputs.session = std::move(session);
    // A copy, because the original is still needed for the reporter, which takes it by move
    // further down. Moving it here would leave the reporter without an attempt.
    inputs.attempt = attempt;
    inputs.exportSource = exportSource;
    inputs.title = std::move(title);
    inputs.onClose = [shownOver] {
        // Takes the top route off the stack, without naming the sheet, so it counts on the sheet
        // being the topmost one.
        if (RouteStack* stack = shownOver ? RouteStack::of(shownOver.data()) : nullptr)
            stack->popTop();
    };
    inputs.onStop = [tracker, stop = std::move(stop)] {
        if (tracker)
            tracker->touched();
        if (stop)
            stop();
    };
    // The session is told of the touch and of the user's start before `start` is called, so the
    // start is on record ahead of anything it sets off.
    inputs.onStart = [tracker, start = std::move(start)]() -> QCoro::Task<std::optional<QString>> {
        if (tracker) {
            tracker->touched();
            tracker->userStart();
        }
        return start ? start() : noNotice();
    };
    inputs.onPickSource = [tracker, pickSource = std::move(pickSource)] {
        if (tracker)
            tracker->touched();
        if (pickSource)
            pickSource();
    };
    inputs.onLanguageChanged = [tracker, svc, languageKey, onLanguagesChanged = std::move(onLanguagesChanged)] {
        // Only the language settings are handed over here, unlike the full set given at opening,
        // and before the caller reacts to the change.
        if (tracker)
            tracker->settings([svc, languageKey] { return frictionJson(frictionLanguages(svc->settings(), languageKey)); });
        if (onLanguagesChanged)
            onLanguagesChanged();
    };
    inputs.onControl = subtitleSheetControls(services, std::move(attempt), friction);

    // The panel calls back into the caller's state until its view is gone,
    // which is after the sheet has settled: the wait below holds the caller
    // until then.
    auto shown = std::make_shared<QPointer<QQuickItem>>();
    // `shown` is a shared pointer to a QPointer because the builder and this coroutine must see
    // the same one: with a plain QPointer the builder would fill its own copy, and the wait at the
    // end would never see a view.
    SheetContentBuilder content = [inputs, shown](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        QQuickItem* view = makeDesktopSubtitlePanelView(engine, new DesktopSubtitlePanel(inputs));
        if (!view)
            return nullptr;
        *shown = view;
        // The panel goes as soon as the sheet has closed, ahead of the frame,
        // so that its view is taken down whole rather than piece by piece.
        QObject::connect(&dialog, &AppDialog::openChanged, view, [view] { view->deleteLater(); });
        return closeOnKey(view);
    };
    AppDialog* dialog = openAppDialog(
        context, sheetFrameBuilder("qrc:/Orvelle/shell/SubtitleSheet.qml", std::move(content), UiText::menuSubtitles()));
    // Without a dialog there is nothing to wait for, and control runs on to the closing report, so
    // an opening is still paired with a closing.
    if (dialog) {
        // Settled however the sheet goes, its view's destruction included.
        QCoro::Task<std::optional<QVariant>> closing = dialog->result();
        co_await std::move(closing);
    }
    // If the view has gone already, the pointer is null and the wait is skipped; waiting for its
    // `destroyed` signal then would never end. Nothing suspends between this test and the
    // connection, so the signal cannot slip through in between.
    if (QQuickItem* view = shown->data()) {
        // Lives in the coroutine's frame across the wait, so it is still there when the view's
        // destruction fires it.
        OnceSignal gone;
        QObject::connect(view, &QObject::destroyed, &gone, [&gone] { gone.fire(); });
        co_await qCoro(&gone, &OnceSignal::fired);
    }
    if (tracker)
        tracker->panelClosed();
}

}  // namespace orvelle
