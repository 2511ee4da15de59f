/*
 * Keeps one process-wide menu value. A player calls publish, which stamps the owner, and setValue
 * stores the value and emits changed only if the menu differs or the owner clears it.
 */
#include "app/core/desktop_player_commands.h"

namespace orvelle {

bool DesktopPlayerCommands::sameMenu(const std::optional<DesktopPlayerCommands>& other) const {
    return other && other->owner == owner && other->playing == playing && other->fullscreen == fullscreen &&
           other->translating == translating && other->panelOpen == panelOpen &&
           bool(other->toggleTranslation) == bool(toggleTranslation) &&
           bool(other->togglePanel) == bool(togglePanel) && bool(other->exportSubtitles) == bool(exportSubtitles);
}

void DesktopPlayerCommands::publish(const QObject* owner, std::optional<DesktopPlayerCommands> commands) {
    DesktopPlayerCommandsNotifier& slot = desktopPlayerCommands();
    if (!commands) {
        // A player that goes after another one has published finds a different owner here, so the
        // newer menu stays.
        if (slot.value() && slot.value()->owner == owner)
            slot.setValue(std::nullopt);
        return;
    }
    commands->owner = owner;
    // A skipped value leaves the earlier function objects in place, so they must keep working
    // across rebuilds.
    if (!commands->sameMenu(slot.value()))
        slot.setValue(std::move(commands));
}

void DesktopPlayerCommandsNotifier::setValue(std::optional<DesktopPlayerCommands> value) {
    _value = std::move(value);
    emit changed();
}

DesktopPlayerCommandsNotifier& desktopPlayerCommands() {
    static DesktopPlayerCommandsNotifier* notifier = new DesktopPlayerCommandsNotifier;
    return *notifier;
}

}  // namespace orvelle
