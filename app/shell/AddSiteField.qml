import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The add-site dialog's content: one address field with its hint, and the
// error text while the last submission named no site. Enter submits.
ColumnLayout {
    id: root

    required property AddSiteDialogState dialogState

    implicitWidth: 360
    spacing: 4

    TextField {
        id: field
        objectName: "addSiteInput"
        Layout.fillWidth: true
        placeholderText: root.dialogState.hint
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        focus: true
        onTextEdited: root.dialogState.text = text
        onAccepted: root.dialogState.submit()
        // Focus once the dialog is up: before that the field is not shown.
        onVisibleChanged: if (visible) Qt.callLater(() => field.forceActiveFocus())
    }

    Label {
        objectName: "addSiteError"
        textFormat: Text.PlainText
        Layout.fillWidth: true
        visible: root.dialogState.invalid
        text: root.dialogState.errorText
        color: Material.color(Material.Red, Material.Shade400)
        wrapMode: Text.Wrap
    }
}
