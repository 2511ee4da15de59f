import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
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

    // The window's snack bar: closes by itself after the snack's own
    // duration; a snack with an action has a button that runs it.
    Rectangle {
        objectName: "shellSnackBar"
        visible: view.shell.snackBar.text !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(snackRow.implicitWidth + 32, parent.width - 32)
        height: snackRow.implicitHeight + 28
        radius: 4
        color: view.palette.snackBar
        Row {
            id: snackRow
            anchors.centerIn: parent
            spacing: 8
            Label {
                id: snackLabel
                objectName: "shellSnackText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, view.width - 64 - (snackAction.visible ? snackAction.width + 8 : 0))
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: view.shell.snackBar.text
                color: view.palette.snackBarContent
            }
            Button {
                id: snackAction
                objectName: "shellSnackAction"
                anchors.verticalCenter: parent.verticalCenter
                visible: view.shell.snackBar.actionLabel !== ""
                flat: true
                text: view.shell.snackBar.actionLabel
                Material.foreground: view.palette.primary
                onClicked: view.shell.snackBar.pressAction()
            }
        }
    }

    Component.onCompleted: view.shell.snackBar.placeIn(view)

    Component {
        id: openDialog
        FileDialog {
            id: dialog
            objectName: "openFileDialog"
            property FilePickRequest request
            fileMode: FileDialog.OpenFile
            Component.onCompleted: if (request && request.nameFilters.length > 0) nameFilters = request.nameFilters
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
            if (typeof appState !== "undefined" && appState && appState.palette)
                appState.palette.dressDialog(dialog)
        }
    }
}
