#pragma once
// The process-wide registry of live libmpv players: the player screen's and
// the hidden extraction players. libmpv calls a player's wake-up callback from
// its own threads; at exit every callback is cleared first, so that none fires
// into objects that are being torn down.

#include <memory>

struct mpv_handle;

namespace orvelle {

// One registered native player.
class NativeWakeup {
public:
    virtual ~NativeWakeup() = default;
    // Clears the player's wake-up callback. May throw; the registry skips that player.
    virtual void clearWakeup() = 0;
};

class NativePlayers {
public:
    // Registers `player` (any object that stands for the player) over its
    // libmpv handle; a later registration of the same player replaces the
    // earlier one. A player without a handle is ignored.
    static void track(const void* player, mpv_handle* handle);
    // Stores `wakeup` for `player` (replacing an earlier one) and answers it.
    static std::shared_ptr<NativeWakeup> trackWakeup(const void* player, std::shared_ptr<NativeWakeup> wakeup);
    // Removes the player's entry and answers it, or nothing when it was not there.
    static std::shared_ptr<NativeWakeup> untrack(const void* player);
    // Clears the wake-up callback of every live player and answers how many
    // were cleared without an error. The registry itself stays as it is.
    static int detachAll();
    // The number of registered players.
    static int liveCount();
};

}  // namespace orvelle
