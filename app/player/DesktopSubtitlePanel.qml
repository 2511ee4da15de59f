import QtQuick
import Orvelle

// The desktop subtitle panel: the caption inspector fed by the panel's state,
// with the subtitle export controls at its foot. DesktopSubtitlePanelState
// holds every rule; this file only connects the two.
DesktopCaptionInspector {
    id: root
    objectName: "desktopSubtitlePanel"

    required property DesktopSubtitlePanelState panel
    // The app's colour roles, for the export controls.
    property var appPalette: typeof appState !== "undefined" && appState ? appState.palette : null

    settings: panel.settings
    presets: panel.presets
    targetLanguage: panel.targetLanguage
    sourceLanguage: panel.sourceLanguage
    detectedLanguage: panel.detectedLanguage
    sourceLabel: panel.sourceLabel
    offsetKey: panel.offsetKey
    message: panel.message
    captionsOn: panel.captionsOn
    canToggle: panel.canToggle
    canPickSource: panel.canPickSource
    statusLine: panel.statusLine
    cards: panel.cards

    exportControls: SubtitleExportControls {
        controls: root.panel.exportControls
        palette: root.appPalette
    }

    onToggled: (on) => panel.toggle(on)
    onTargetLanguageChosen: (language) => panel.chooseTarget(language)
    onSourceLanguageChosen: (language) => panel.chooseSource(language)
    onControl: (name, option) => panel.control(name, option)
    onCloseRequested: panel.close()
    onPickSourceRequested: panel.pickSource()
}
