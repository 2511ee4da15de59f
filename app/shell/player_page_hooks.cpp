/*
 * Fills the player page's hook table with closures over the services and the owner's task scope,
 * and holds the helpers those closures call. The file information, more and subtitle hooks return
 * a task for the page to await, while the settings and shortcuts hooks return nothing and start
 * their work in the owner's scope. The closures keep plain pointers to both, so the services as
 * well as the owner must outlive the hooks. The last hook opens nothing and only collects settings
 * as JSON.
 */
#include "app/shell/player_page_hooks.h"

#include "app/core/base/task_scope.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/caption_preset.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/player_more_sheet.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/settings_page.h"
#include "app/shell/subtitle_sheet.h"

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>

namespace orvelle {

namespace {

QCoro::Task<> showMoreSheet(QQuickItem* context, PlayerMoreRequest request) {
    // Stays empty for a part name other than these three, and the sheet is then asked for no
    // particular part.
    std::optional<PlayerSheetPart> part;
    if (request.part == QLatin1String("aspect"))
        part = PlayerSheetPart::aspect;
    else if (request.part == QLatin1String("audio"))
        part = PlayerSheetPart::audio;
    else if (request.part == QLatin1String("speed"))
        part = PlayerSheetPart::speed;
    // The sheet reports a whole track while the page's callback takes only its id. The callback is
    // moved into the closure and may be empty.
    auto onAudio = [choose = std::move(request.onAudioChoice)](const MpvTrack& track) {
        if (choose)
            choose(track.id);
    };
    // Each moved member is read just once in this call, so the order in which the arguments are
    // evaluated does not matter.
    auto showing = showPlayerMoreSheet(context, std::move(request.audioTracks), request.fit, std::move(onAudio),
                                       std::move(request.applyFit), std::move(request.applySpeed), request.speed,
                                       part, request.player, std::move(request.currentAudioTrack));
    co_await std::move(showing);
}

// Integers are widened to 64 bits. A type without its own case goes out as text, so an unsigned 5
// becomes "5", and an invalid value becomes null.
UiFriction::Json toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong: return value.toLongLong();
    case QMetaType::Double: return value.toDouble();
    case QMetaType::QString: return value.toString().toStdString();
    default: return value.isValid() ? UiFriction::Json(value.toString().toStdString()) : UiFriction::Json();
    }
}

}  // namespace

QCoro::Task<> showFileInfoSheet(QQuickItem* context, QString title, QList<FileInfoRow> rows) {
    QVariantList values;
    for (const FileInfoRow& row : rows)
        values.append(QVariantMap{{QStringLiteral("label"), row.label}, {QStringLiteral("value"), row.value}});
    // The builder holds its own copy of the rows, so it does not depend on this function's locals
    // when the sheet calls it.
    SheetContentBuilder content = [values](AppDialog&, QQmlEngine& engine) -> QQuickItem* {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/FileInfoRows.qml")));
        QObject* object = component.createWithInitialProperties({{QStringLiteral("rows"), values}},
                                                                engine.rootContext());
        auto* item = qobject_cast<QQuickItem*>(object);
        // Null when creation failed and also when the root object is not an item. In the second
        // case the object exists and must be deleted here; deleting null does nothing.
        if (!item) {
            qWarning().noquote() << "file info:" << component.errorString();
            delete object;
        }
        return item;
    };
    auto showing = showAdaptiveSheet(context, std::move(content), std::move(title));
    co_await std::move(showing);
}

DesktopPageHooks desktopPageHooks(ScreenServices& services, TaskScope& owner) {
    DesktopPageHooks hooks;
    hooks.showFileInfo = [](QQuickItem* context, QString title, QList<FileInfoRow> rows) {
        return showFileInfoSheet(context, std::move(title), std::move(rows));
    };
    hooks.showMoreSheet = [](QQuickItem* context, PlayerMoreRequest request) {
        return showMoreSheet(context, std::move(request));
    };
    ScreenServices* where = &services;
    // A page ends when it is closed or its view goes; the owner going only
    // stops awaiting it.
    TaskScope* o = &owner;
    hooks.openSettings = [where, o](QQuickItem* context) {
        o->start(o->guard(showDesktopSettings(context, *where)), "player settings");
    };
    hooks.showShortcuts = [o](QQuickItem* context) {
        QPointer<QQuickItem> at(context);
        // The item is passed as a parameter because parameters are copied into the coroutine's
        // frame. A capture would live in this temporary closure, which is gone once the statement
        // ends, while the coroutine may still be suspended.
        o->start(o->guard([](QPointer<QQuickItem> at) -> QCoro::Task<> {
            if (!at)
                co_return;
            auto showing = showDesktopShortcuts(at.data());
            co_await std::move(showing);
        }(at)),
                 "player shortcuts help");
    };
    hooks.showSubtitleSheet = [where](QQuickItem* context, PlayerPanelCallbacks panel) {
        SubtitleSheetOptions options;
        options.canTurnOn = panel.canTurnOn;
        // The media id serves as the sheet's offset key.
        auto offsetKey = panel.mediaId;
        auto showing = showSubtitleSheet(context, *where, panel.attempt, panel.sourceLanguage, panel.session,
                                         panel.exportSource, panel.title, panel.friction, panel.translating,
                                         panel.languageKey, std::move(offsetKey), panel.languagesChanged,
                                         panel.chooseSource, panel.turnOff, panel.turnOn, panel.sourceChanges.data(),
                                         panel.sourceLabel, std::move(options));
        return showing;
    };
    hooks.frictionSettings = [where](const PlayerScreen& screen) {
        // Starts as an empty object, so a report without settings is {} and not null.
        UiFriction::Json facts = UiFriction::Json::object();
        const QString key = videoLanguageKey(screen.libraryKey());
        for (const auto& [name, value] : frictionSettings(where->settings(), where->captionPresets(), key))
            facts[name.toStdString()] = toJson(value);
        return facts;
    };
    return hooks;
}

}  // namespace orvelle
