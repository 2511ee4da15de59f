#pragma once
// What the open player offers the menus: its play, seek, full-screen,
// translation, panel, subtitle-settings and export commands with the state
// their labels follow. The player publishes a value after each rebuild and
// clears its own value when it goes; the menu bar reads the current value
// and shows every item whose command is missing as disabled.

#include <QObject>

#include <functional>
#include <optional>

namespace orvelle {

struct DesktopPlayerCommands {
    // The player that published this value.
    const QObject* owner = nullptr;
    std::function<void()> togglePlay;
    bool playing = false;
    // Seeks by whole seconds from the current position (negative: back).
    std::function<void(int seconds)> seekBy;
    bool fullscreen = false;
    std::function<void()> toggleFullscreen;
    // A translation session exists for the open media.
    bool translating = false;
    bool panelOpen = false;
    std::function<void()> openSubtitleSettings;
    // Absent when translation can be neither started nor stopped.
    std::function<void()> toggleTranslation;
    // Absent in full screen.
    std::function<void()> togglePanel;
    // Absent in full screen, without translated cues or without a sign-in.
    std::function<void()> exportSubtitles;

    // Same owner, the same four flags and the same optional commands present.
    // The commands that are always there are not compared: a value that only
    // brings fresh function objects is the same menu.
    bool sameMenu(const std::optional<DesktopPlayerCommands>& other) const;

    // The only way a player changes the published value. Without `commands`
    // the owner clears its own value and leaves another player's in place; a
    // value that is the same menu as the current one is not taken, so nothing
    // is rebuilt.
    static void publish(const QObject* owner, std::optional<DesktopPlayerCommands> commands);
};

// The process-wide value, empty at start; `changed` runs whenever it is set.
class DesktopPlayerCommandsNotifier : public QObject {
    Q_OBJECT
public:
    const std::optional<DesktopPlayerCommands>& value() const { return _value; }
    void setValue(std::optional<DesktopPlayerCommands> value);

signals:
    void changed();

private:
    std::optional<DesktopPlayerCommands> _value;
};

DesktopPlayerCommandsNotifier& desktopPlayerCommands();

}  // namespace orvelle
