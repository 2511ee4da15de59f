/*
 * Maps each player's address to an object that can silence its wake-up callback. track() wraps an
 * mpv handle and passes it to trackWakeup(), which stores it. untrack() takes an entry out, while
 * detachAll() walks the entries and leaves them in place. The map has no lock.
 */
#include "app/extraction/native_players.h"

#include <mpv/client.h>

#include <map>

namespace orvelle {

namespace {

class LibmpvWakeup : public NativeWakeup {
public:
    explicit LibmpvWakeup(mpv_handle* handle) : _handle(handle) {}
    void clearWakeup() override {
        if (_handle)
            mpv_set_wakeup_callback(_handle, nullptr, nullptr);
    }

private:
    // Not owned: untrack the player before its handle is destroyed, or detachAll() would use a
    // dead handle.
    mpv_handle* _handle;
};

// Touched only on the UI thread.
std::map<const void*, std::shared_ptr<NativeWakeup>>& live() {
    static std::map<const void*, std::shared_ptr<NativeWakeup>> players;
    return players;
}

}  // namespace

void NativePlayers::track(const void* player, mpv_handle* handle) {
    if (!player || !handle)
        return;
    trackWakeup(player, std::make_shared<LibmpvWakeup>(handle));
}

std::shared_ptr<NativeWakeup> NativePlayers::trackWakeup(const void* player, std::shared_ptr<NativeWakeup> wakeup) {
    live()[player] = wakeup;
    return wakeup;
}

std::shared_ptr<NativeWakeup> NativePlayers::untrack(const void* player) {
    auto& players = live();
    const auto it = players.find(player);
    if (it == players.end())
        return nullptr;
    auto wakeup = std::move(it->second);
    players.erase(it);
    return wakeup;
}

int NativePlayers::detachAll() {
    int cleared = 0;
    for (const auto& [player, wakeup] : live()) {
        try {
            if (wakeup)
                wakeup->clearWakeup();
            // Skipped when clearWakeup() throws, but reached for a null entry: three entries with
            // one throwing give 2.
            ++cleared;
        } catch (...) {
            // This player is skipped; the others are still detached.
        }
    }
    return cleared;
}

int NativePlayers::liveCount() { return int(live().size()); }

}  // namespace orvelle
