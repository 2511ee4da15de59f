#pragma once
// The one way both libmpv players of the program (the screen's and the hidden
// capture player) make, wake and end a core: created in the C locale, options
// from a table (names this libmpv does not know are left out), wake-ups
// drained on the owner's thread, registered in the native player registry,
// and terminated off the UI thread, since ending a core waits for its threads
// (a stalled network read among them).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

struct mpv_handle;

namespace orvelle {

struct MpvOption {
    const char* name;
    QString value;
};

// A core that could not be made or started; `code` is libmpv's error code.
class MpvStartError : public std::runtime_error {
public:
    MpvStartError(const QString& message, int code) : std::runtime_error(message.toStdString()), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

// Creates and initialises a core with `options` set before initialisation.
// Throws MpvStartError.
mpv_handle* createMpvCore(std::span<const MpvOption> options);

// Sets `options` on a running core as properties, leaving out names this
// libmpv does not know; refusals are logged.
void setMpvProperties(mpv_handle* core, std::span<const MpvOption> options);

// Calls `drain` on `owner`'s thread whenever libmpv has events for it, and
// registers the core as `owner`'s in the native player registry. A queued
// call to a deleted owner is dropped by Qt.
void attachMpvCore(mpv_handle* core, QObject* owner, void (*drain)(QObject* owner));

// Clears the wake-ups and the registration of `owner`'s core, then ends it on
// a thread of its own; `done` runs on the UI thread once it has ended.
void detachMpvCore(mpv_handle* core, const QObject* owner);
void terminateMpvCore(mpv_handle* core, std::function<void()> done = {});

// A shared core that is terminated off the UI thread when its last holder
// lets go (the screen's player and its render context both hold it).
std::shared_ptr<mpv_handle> shareMpvCore(mpv_handle* core);

}  // namespace orvelle
