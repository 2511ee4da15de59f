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
    // Asks for the computer to be kept awake (true) or let go (false). Never
    // waits: the switch happens when the system answers. Asking for the
    // present wish again costs nothing.
    virtual void set(bool awake) = 0;

    // The platform's switch, holding nothing.
    static std::unique_ptr<KeepAwake> platform();
};

// Every bus call is asynchronous, so a bus or service that answers late (or
// only at its time-out) never holds the UI thread. One attempt is made per
// change of the wish: while keep-awake stays asked for, a refused inhibition
// is not asked again (and not logged) until it has been let go and asked for
// anew. A refused release is tried again at the next let-go.
class DbusKeepAwake : public KeepAwake {
public:
    static constexpr const char* kWho = "Orvelle";
    static constexpr const char* kWhy = "Orvelle: preparing subtitles";

    // `system` is asked first (logind), `session` second (the screen saver);
    // a bus that is not connected is skipped.
    DbusKeepAwake(QDBusConnection system, QDBusConnection session);
    ~DbusKeepAwake() override;

    void set(bool awake) override;
    bool held() const { return _inhibitor.has_value() || _cookie.has_value(); }
    // A call to a bus is under way.
    bool busy() const { return _calling; }

private:
    // Brings the held state towards the wish, one call at a time.
    void _settle();
    void _inhibitWithLogind();
    void _inhibitWithScreenSaver();
    void _inhibited();
    void _release();

    QDBusConnection _system;
    QDBusConnection _session;
    // Receives the calls' answers; gone with the switch, so a late answer finds nothing.
    std::unique_ptr<QObject> _answers;
    bool _wanted = false;
    // An inhibition was tried for the present wish.
    bool _tried = false;
    bool _calling = false;
    // logind's inhibitor lasts as long as this descriptor stays open.
    std::optional<QDBusUnixFileDescriptor> _inhibitor;
    // The screen saver's cookie.
    std::optional<uint> _cookie;
};

// Keeps no progress, text or callback of its own: the run list's reports only
// switch keep-awake, and its pause and expiry hooks are never called here.
class DesktopKeepAwakeHost : public DesktopBackgroundHost {
public:
    explicit DesktopKeepAwakeHost(std::unique_ptr<KeepAwake> keepAwake) : _keepAwake(std::move(keepAwake)) {}

    // Completes with true at once, whether or not the switch holds: a failed
    // switch leaves the computer free to sleep.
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
