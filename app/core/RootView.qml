import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvelle

// The root of everything App draws: the booting page until the services
// exist, then the application, both inside the maintenance gate.
Item {
    id: root
    anchors.fill: parent

    readonly property var palette: appState.palette

    Material.theme: palette.dark ? Material.Dark : Material.Light
    Material.accent: palette.primary
    Material.primary: palette.primary
    Material.background: palette.surface
    Material.foreground: palette.onSurface

    // Menus, dialogs, sheets and pickers take their look from the window.
    readonly property var hostWindow: Window.window
    onHostWindowChanged: if (hostWindow) palette.dressWindow(hostWindow, root.Material)

    // The video is drawn into the window before the scene: a fill beneath
    // the player would cover it. The player's own view covers the window.
    Rectangle {
        anchors.fill: parent
        visible: !(appState.shell && appState.shell.player)
        color: root.palette.surface
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    // Every page stands inside the maintenance gate, which shows the
    // service's maintenance notices over it.
    MaintenanceGate {
        objectName: "maintenanceGate"
        anchors.fill: parent

        Loader {
            anchors.fill: parent
            sourceComponent: appState.ready && appState.shell ? shell : boot
        }
    }

    Component {
        id: boot
        BootPage {
            palette: root.palette
        }
    }

    // The menus above the application.
    Component {
        id: shell
        MacMenuBarView {
            bar: appState.menuBar
            palette: root.palette
            // The release gate shows the shell, or the page that demands an update.
            ReleaseGateView {
                anchors.fill: parent
                shell: appState.shell
                palette: root.palette
                DesktopShellView {
                    anchors.fill: parent
                    shell: appState.shell
                    palette: root.palette
                }
            }
        }
    }
}
