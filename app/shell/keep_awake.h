#pragma once
// Keeps the computer from idling into sleep while whole-video runs prepare
// subtitles in the background.
//
//  - KeepAwake: the switch; `set` answers whether the asked state now holds.
//  - DbusKeepAwake: the switch over D-Bus: an idle inhibitor of logind on
//    the system bus (held as the descriptor logind hands out), else the
//    session's screen saver inhibition (held as its cookie).
//  - DesktopKeepAwakeHost: the desktop's host for background work, which
//    switches keep-awake on with each progress report and off at the stop.

#include "app/core/desktop_background_host.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

#include <memory>
#include <optional>

namespace orvelle {

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Asks for the computer to be kept awake (true) or let go (false); true
    // when that state now holds. Asking for the present state costs nothing.
    virtual bool set(bool awake) = 0;

    // The platform's switch, holding nothing.
    static std::unique_ptr<KeepAwake> platform();
};

class DbusKeepAwake : public KeepAwake {
public:
    static constexpr const char* kWho = "Orvelle";
    static constexpr const char* kWhy = "Orvelle: preparing subtitles";

    // `system` is asked first (logind), `session` second (the screen saver);
    // a bus that is not connected is skipped.
    DbusKeepAwake(QDBusConnection system, QDBusConnection session);

    bool set(bool awake) override;
    bool held() const { return _inhibitor.has_value() || _cookie.has_value(); }

private:
    bool _inhibit();
    bool _release();

    QDBusConnection _system;
    QDBusConnection _session;
    // logind's inhibitor lasts as long as this descriptor stays open.
    std::optional<QDBusUnixFileDescriptor> _inhibitor;
    // The screen saver's cookie.
    std::optional<uint> _cookie;
    bool _failureLogged = false;
};

// Keeps no progress, text or callback of its own: the run list's reports only
// switch keep-awake, and its pause and expiry hooks are never called here.
class DesktopKeepAwakeHost : public DesktopBackgroundHost {
public:
    explicit DesktopKeepAwakeHost(std::unique_ptr<KeepAwake> keepAwake) : _keepAwake(std::move(keepAwake)) {}

    // Completes with true whether or not the switch held: a failed switch
    // leaves the computer free to sleep and the next report tries again.
    QCoro::Task<bool> progress(QString title, std::optional<QString> actionLabel, int percent, QString text,
                               QString subtitle) override;
    void stop() override;
    void result(QString, QString, QString) override {}
    void requestNotifications() override {}
    void foreground() override {}
    void setPauseHook(std::function<void()>) override {}
    void setExpiryHook(std::function<void()>) override {}

private:
    std::unique_ptr<KeepAwake> _keepAwake;
};

}  // namespace orvelle
