#include "app/extraction/mpv_handle.h"

#include "app/extraction/mpv_options.h"
#include "app/extraction/native_players.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

#include <mpv/client.h>

#include <clocale>
#include <cstring>
#include <thread>
#include <type_traits>

namespace orvelle {

namespace {

struct Wakeup {
    QObject* owner;
    void (*drain)(QObject*);
};

}  // namespace

mpv_handle* createMpvCore(std::span<const MpvOption> options) {
    // libmpv refuses to start under a locale whose numbers are not C's.
    if (const char* numeric = std::setlocale(LC_NUMERIC, nullptr); !numeric || std::strcmp(numeric, "C") != 0)
        std::setlocale(LC_NUMERIC, "C");
    mpv_handle* core = mpv_create();
    if (!core)
        throw MpvStartError(QStringLiteral("libmpv could not create a player"), MPV_ERROR_NOMEM);
    // libmpv starts its built-in scripts (on-screen controller, web-video
    // helper, statistics overlay, console) whatever "load-scripts" says, each
    // a Lua state on a thread of its own. Our players draw no OSD, take no
    // keys and open no web pages through a downloader, so none of them is
    // ever used: about 3 MB and a thread per script, per player.
    for (const char* builtin : {"osc", "ytdl", "load-stats-overlay", "load-osd-console", "load-auto-profiles"}) {
        if (mpvKnowsOption(QString::fromLatin1(builtin)))
            mpv_set_option_string(core, builtin, "no");
    }
    for (const auto& [name, value] : options) {
        if (!mpvKnowsOption(QString::fromLatin1(name)))
            continue;
        if (const int rc = mpv_set_option_string(core, name, value.toUtf8().constData()); rc < 0)
            qDebug().noquote() << "mpv option" << name << "refused:" << mpv_error_string(rc);
    }
    if (const int rc = mpv_initialize(core); rc < 0) {
        mpv_terminate_destroy(core);
        throw MpvStartError(QStringLiteral("libmpv could not start: ") + QString::fromUtf8(mpv_error_string(rc)), rc);
    }
    return core;
}

void setMpvProperties(mpv_handle* core, std::span<const MpvOption> options) {
    for (const auto& [name, value] : options) {
        if (!mpvKnowsOption(QString::fromLatin1(name)))
            continue;
        if (const int rc = mpv_set_property_string(core, name, value.toUtf8().constData()); rc < 0)
            qDebug().noquote() << "mpv property" << name << "refused:" << mpv_error_string(rc);
    }
}

void attachMpvCore(mpv_handle* core, QObject* owner, void (*drain)(QObject* owner)) {
    // Lives as long as the process may call it: the callback is cleared before
    // the owner goes, but libmpv may hold the pointer until then.
    static_assert(std::is_trivially_destructible_v<Wakeup>);
    auto* wakeup = new Wakeup{owner, drain};
    QObject::connect(owner, &QObject::destroyed, [wakeup] { delete wakeup; });
    mpv_set_wakeup_callback(
        core,
        [](void* context) {
            // On a libmpv thread: the draining runs on the owner's.
            const auto* w = static_cast<const Wakeup*>(context);
            QMetaObject::invokeMethod(w->owner, [owner = w->owner, drain = w->drain] { drain(owner); },
                                      Qt::QueuedConnection);
        },
        wakeup);
    NativePlayers::track(owner, core);
}

void detachMpvCore(mpv_handle* core, const QObject* owner) {
    // libmpv waits for a callback in flight before it returns here, so no
    // wake-up reaches the owner afterwards.
    if (core)
        mpv_set_wakeup_callback(core, nullptr, nullptr);
    NativePlayers::untrack(owner);
}

void terminateMpvCore(mpv_handle* core, std::function<void()> done) {
    if (!core) {
        if (done)
            done();
        return;
    }
    std::thread([core, done = std::move(done)]() mutable {
        mpv_terminate_destroy(core);
        if (!done)
            return;
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(done), Qt::QueuedConnection);
    }).detach();
}

std::shared_ptr<mpv_handle> shareMpvCore(mpv_handle* core) {
    return std::shared_ptr<mpv_handle>(core, [](mpv_handle* h) { terminateMpvCore(h); });
}

}  // namespace orvelle
