import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Orvelle

// The desktop shell: the current tab's player, with a strip as high as the
// title bar above it, or the library page; the shell's snack bar; and the
// Open dialogs the shell asks for.
Item {
    id: view
    objectName: "desktopShell"

    required property DesktopShell shell
    property var palette

    readonly property bool showsPlayer: view.shell.player !== null

    // Keeps the video clear of the transparent title bar; no size in native full screen.
    Rectangle {
        id: strip
        objectName: "titlebarStrip"
        width: parent.width
        height: view.showsPlayer ? DesktopWindow.titlebarInset : 0
        visible: height > 0
        color: view.palette.surface
    }

    Item {
        id: content
        anchors.top: strip.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        // One delegate per content object, so a new player (or the page)
        // gets a view of its own and the old view goes with the old object.
        Repeater {
            model: view.shell.player ? [view.shell.player] : []
            delegate: PlayerView {
                required property var modelData
                screen: modelData
                palette: view.palette
                width: content.width
                height: content.height
            }
        }
        Repeater {
            model: view.shell.library ? [view.shell.library] : []
            delegate: DesktopLibraryView {
                required property var modelData
                page: modelData
                palette: view.palette
                width: content.width
                height: content.height
            }
        }
    }

    // Snack bars close by themselves and carry no action.
    Rectangle {
        objectName: "shellSnackBar"
        visible: view.shell.snackText !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(snackLabel.implicitWidth + 32, parent.width - 32)
        height: snackLabel.implicitHeight + 28
        radius: 4
        color: view.palette.snackBar
        Label {
            id: snackLabel
            objectName: "shellSnackText"
            anchors.centerIn: parent
            width: parent.width - 32
            wrapMode: Text.Wrap
            text: view.shell.snackText
            color: view.palette.snackBarContent
        }
    }

    Component {
        id: openDialog
        FileDialog {
            id: dialog
            objectName: "openFileDialog"
            property FilePickRequest request
            fileMode: FileDialog.OpenFile
            onAccepted: if (request) request.choose(selectedFile)
            onRejected: if (request) request.cancel()
            Component.onDestruction: if (request) request.cancel()
            // However the request was answered, the dialog is done.
            property Connections answered: Connections {
                target: dialog.request
                function onFinished() {
                    dialog.close()
                    dialog.destroy()
                }
            }
        }
    }

    Connections {
        target: view.shell
        function onOpenDialogRequested(request) {
            const dialog = openDialog.createObject(view, { request: request })
            if (!dialog)
                return
            request.take()
            dialog.open()
        }
    }
}
