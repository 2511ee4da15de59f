import QtQml.Models
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvelle

// The application's menus as a bar at the top of the window, with the
// application below it. The bar stands in a popup of its own above every
// dialog and sheet, so it stays usable over their dimmed layer; it hides in
// full screen. Its keys work everywhere in the application.
Item {
    id: frame
    objectName: "macMenuBar"

    required property MacMenuBar bar
    property var palette
    default property alias content: holder.data

    readonly property bool shown: !DesktopWindow.nativeFullscreen
    readonly property var items: frame.bar.items
    // Above every dialog, sheet and page.
    readonly property real barZ: 1000
    readonly property real barHeight: 36

    Binding { target: frame.bar; property: "view"; value: frame }

    Item {
        id: holder
        anchors.fill: parent
        anchors.topMargin: frame.shown ? frame.barHeight : 0
    }

    Popup {
        id: barPopup
        objectName: "menuBarPopup"
        parent: Overlay.overlay
        x: 0
        y: 0
        z: frame.barZ
        width: frame.width
        height: frame.barHeight
        padding: 0
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        visible: frame.shown
        // The popup stands outside the root's items: it takes their look.
        Material.theme: frame.Material.theme
        Material.background: frame.Material.background
        Material.foreground: frame.Material.foreground
        Material.accent: frame.Material.accent
        enter: Transition {}
        exit: Transition {}
        background: Rectangle { color: frame.palette ? frame.palette.surface : "white" }

        contentItem: MenuBar {
            id: menuBar
            objectName: "menuBarItems"
            // A click on the bar takes no focus, so the focus goes back to
            // where it was (the player's keys) when the menu closes.
            focusPolicy: Qt.NoFocus
            delegate: MenuBarItem {
                id: barItem
                property bool openAtPress: false
                property bool asking: false
                implicitHeight: frame.barHeight
                focusPolicy: Qt.NoFocus
                // A menu closed by Escape with the pointer over its title
                // leaves the bar believing it open, so the next click on the
                // title only "closes" it. A click that found the menu closed
                // and left it closed asks the bar once more.
                onPressed: openAtPress = menu !== null && menu.visible
                onTriggered: {
                    if (asking) {
                        asking = false
                        return
                    }
                    const wasOpen = openAtPress
                    openAtPress = false
                    Qt.callLater(function() {
                        if (!wasOpen && barItem.menu && !barItem.menu.visible) {
                            barItem.asking = true
                            barItem.triggered()
                        }
                    })
                }
            }

            Menu {
                objectName: "menuApp"
                z: frame.barZ + 1
                title: frame.items.menuApp.text
                MenuItem { objectName: "about"; text: frame.items.about.text; onTriggered: frame.bar.pick("about") }
                MenuItem { objectName: "checkForUpdates"; text: frame.items.checkForUpdates.text; onTriggered: frame.bar.pick("checkForUpdates") }
                MenuSeparator {}
                MenuItem { objectName: "settings"; text: frame.items.settings.text; onTriggered: frame.bar.pick("settings") }
                MenuItem { objectName: "account"; text: frame.items.account.text; onTriggered: frame.bar.pick("account") }
                MenuSeparator {}
                MenuItem { objectName: "hide"; text: frame.items.hide.text; onTriggered: frame.bar.pick("hide") }
                MenuSeparator {}
                MenuItem { objectName: "quit"; text: frame.items.quit.text; onTriggered: frame.bar.pick("quit") }
            }
            Menu {
                objectName: "menuFile"
                z: frame.barZ + 1
                title: frame.items.menuFile.text
                MenuItem { objectName: "open"; text: frame.items.open.text; onTriggered: frame.bar.pick("open") }
                Menu {
                    id: recentMenu
                    objectName: "openRecent"
                    z: frame.barZ + 2
                    title: frame.items.openRecent.text
                    Instantiator {
                        model: frame.bar.recent
                        delegate: MenuItem {
                            id: recentItem
                            required property int index
                            required property string modelData
                            objectName: "recent" + index
                            text: modelData
                            // A file's path, shown as it is: the item's own
                            // label would read markup in it.
                            contentItem: Label {
                                objectName: "recentName"
                                // The bar doubles each "&" for the item's
                                // mnemonics; this label has none.
                                text: recentItem.text.replace(/&&/g, "&")
                                textFormat: Text.PlainText
                                font: recentItem.font
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                                color: recentItem.enabled ? recentItem.Material.foreground
                                                          : recentItem.Material.hintTextColor
                            }
                            onTriggered: frame.bar.openRecent(index)
                        }
                        onObjectAdded: (index, object) => recentMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => recentMenu.removeItem(object)
                    }
                    MenuSeparator {
                        visible: frame.bar.recent.length > 0
                        height: visible ? implicitHeight : 0
                    }
                    MenuItem {
                        objectName: "clearRecent"
                        text: frame.items.clearRecent.text
                        enabled: frame.items.clearRecent.enabled
                        onTriggered: frame.bar.pick("clearRecent")
                    }
                }
                MenuSeparator {}
                MenuItem {
                    objectName: "exportSubtitles"
                    text: frame.items.exportSubtitles.text
                    enabled: frame.items.exportSubtitles.enabled
                    onTriggered: frame.bar.pick("exportSubtitles")
                }
                MenuSeparator {}
                MenuItem { objectName: "closeWindow"; text: frame.items.closeWindow.text; onTriggered: frame.bar.pick("closeWindow") }
            }
            Menu {
                objectName: "menuPlayback"
                z: frame.barZ + 1
                title: frame.items.menuPlayback.text
                MenuItem {
                    objectName: "togglePlay"
                    text: frame.items.togglePlay.text
                    enabled: frame.items.togglePlay.enabled
                    onTriggered: frame.bar.pick("togglePlay")
                }
                MenuItem {
                    objectName: "back10"
                    text: frame.items.back10.text
                    enabled: frame.items.back10.enabled
                    onTriggered: frame.bar.pick("back10")
                }
                MenuItem {
                    objectName: "forward10"
                    text: frame.items.forward10.text
                    enabled: frame.items.forward10.enabled
                    onTriggered: frame.bar.pick("forward10")
                }
                MenuSeparator {}
                MenuItem { objectName: "fullscreen"; text: frame.items.fullscreen.text; onTriggered: frame.bar.pick("fullscreen") }
            }
            Menu {
                objectName: "menuSubtitles"
                z: frame.barZ + 1
                title: frame.items.menuSubtitles.text
                MenuItem {
                    objectName: "translation"
                    text: frame.items.translation.text
                    enabled: frame.items.translation.enabled
                    onTriggered: frame.bar.pick("translation")
                }
                MenuItem {
                    objectName: "panel"
                    text: frame.items.panel.text
                    enabled: frame.items.panel.enabled
                    onTriggered: frame.bar.pick("panel")
                }
                MenuSeparator {}
                MenuItem {
                    objectName: "subtitleSettings"
                    text: frame.items.subtitleSettings.text
                    enabled: frame.items.subtitleSettings.enabled
                    onTriggered: frame.bar.pick("subtitleSettings")
                }
            }
            Menu {
                objectName: "menuWindow"
                z: frame.barZ + 1
                title: frame.items.menuWindow.text
                MenuItem { objectName: "minimize"; text: frame.items.minimize.text; onTriggered: frame.bar.pick("minimize") }
                MenuItem { objectName: "zoom"; text: frame.items.zoom.text; onTriggered: frame.bar.pick("zoom") }
                MenuSeparator {}
                MenuItem { objectName: "bringAllToFront"; text: frame.items.bringAllToFront.text; onTriggered: frame.bar.pick("bringAllToFront") }
            }
            Menu {
                objectName: "menuHelp"
                z: frame.barZ + 1
                title: frame.items.menuHelp.text
                MenuItem { objectName: "shortcuts"; text: frame.items.shortcuts.text; onTriggered: frame.bar.pick("shortcuts") }
                MenuItem { objectName: "faq"; text: frame.items.faq.text; onTriggered: frame.bar.pick("faq") }
                MenuItem { objectName: "contactSupport"; text: frame.items.contactSupport.text; onTriggered: frame.bar.pick("contactSupport") }
            }
        }
    }

    // The items' keys, also in full screen and while a dialog or sheet is open.
    Instantiator {
        model: ["settings", "hide", "quit", "open", "exportSubtitles", "closeWindow", "fullscreen", "translation", "panel",
                "minimize", "shortcuts"]
        delegate: Shortcut {
            required property string modelData
            sequence: frame.items[modelData].keys
            context: Qt.ApplicationShortcut
            enabled: frame.items[modelData].enabled
            onActivated: frame.bar.pick(modelData)
        }
    }
}
