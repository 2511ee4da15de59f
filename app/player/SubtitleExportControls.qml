import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import Orvelle

// The export control of the caption inspector: the SRT/VTT choice and the
// export button in one row, the outcome or a hint under it, and the save
// dialog the export asks for. SubtitleExportControls holds every behaviour.
Column {
    id: root
    objectName: "subtitleExportControls"

    required property SubtitleExportControlsState controls
    // The app's colour roles; Material's own colours without them.
    property var palette: null

    spacing: 4

    Row {
        width: root.width
        spacing: 8

        ComboBox {
            focusPolicy: Qt.NoFocus
            id: formatBox
            objectName: "exportFormat"
            width: root.controls.formatWidth
            enabled: !root.controls.busy
            textRole: "text"
            valueRole: "value"
            model: [{ text: "SRT", value: "srt" }, { text: "VTT", value: "vtt" }]
            currentIndex: root.controls.format === "vtt" ? 1 : 0
            onActivated: root.controls.format = currentValue
        }

        // A tonal button: the container colour of the primary role.
        Button {
            focusPolicy: Qt.NoFocus
            id: exportButton
            objectName: "exportButton"
            width: Math.max(0, root.width - formatBox.width - parent.spacing)
            enabled: root.controls.canExport
            flat: false
            Material.background: root.palette ? root.palette.primaryContainer
                                              : Qt.rgba(Material.accentColor.r, Material.accentColor.g,
                                                        Material.accentColor.b, 0.18)
            Material.foreground: root.palette ? root.palette.onPrimaryContainer : Material.accentColor
            contentItem: Row {
                spacing: 6
                anchors.centerIn: parent
                Item {
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    BusyIndicator {
                        objectName: "exportProgress"
                        anchors.fill: parent
                        padding: 0
                        running: root.controls.busy
                        visible: root.controls.busy
                    }
                    Label {
                        objectName: "exportIcon"
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        visible: !root.controls.busy
                        text: "\u2913"
                        font.pixelSize: 16
                        color: exportButton.Material.foreground
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.controls.buttonText
                    color: exportButton.Material.foreground
                    elide: Text.ElideRight
                }
            }
            onClicked: root.controls.exportSubtitles()
        }
    }

    Label {
        objectName: "exportLine"
        textFormat: Text.PlainText
        width: root.width
        visible: text !== ""
        text: root.controls.line
        font.pixelSize: 11
        wrapMode: Text.Wrap
        opacity: 0.8
    }

    Component {
        id: saveDialog
        FileDialog {
            id: dialog
            objectName: "exportSaveDialog"
            property SaveFileRequest request
            fileMode: FileDialog.SaveFile
            nameFilters: request ? request.nameFilters : []
            // A folder and a whole location: a bare name would come back as
            // no local file at all.
            currentFolder: request ? request.folder : ""
            selectedFile: request ? request.suggestedLocation : ""
            acceptLabel: request ? request.acceptText : ""
            onAccepted: if (request) request.choose(selectedFile)
            onRejected: if (request) request.cancel()
            Component.onDestruction: if (request) request.cancel()
            // Return saves, as in every save dialog. The dialog is modal, so
            // only a shortcut of the application reaches it; taking the focus
            // first ends an edit of the name, which the dialog then takes.
            // The focus goes to the window's root, from where the player
            // takes it back: left in the panel, the panel's own Esc would
            // take the player's.
            property Shortcut saveKey: Shortcut {
                sequences: ["Return", "Enter"]
                context: Qt.ApplicationShortcut
                enabled: dialog.visible
                onActivated: {
                    if (root.Window.contentItem)
                        root.Window.contentItem.forceActiveFocus()
                    dialog.accept()
                }
            }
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
        target: root.controls
        function onSaveDialogRequested(request) {
            const dialog = saveDialog.createObject(root, { request: request })
            if (!dialog)
                return
            request.take()
            dialog.open()
            if (typeof appState !== "undefined" && appState && appState.palette)
                appState.palette.dressDialog(dialog)
        }
    }
}
