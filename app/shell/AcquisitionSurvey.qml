import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The acquisition survey inside its adaptive sheet: the hint, the ten sources
// as chips, the detail and wanted fields once a source is chosen, the status
// line and the buttons. Every decision is the form's.
Item {
    id: root
    objectName: "acquisitionSurvey"

    property AcquisitionSurveyForm form
    readonly property color errorColor: Material.color(Material.Red, Material.Shade700)

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 8

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 0

        Label {
            objectName: "acquisitionHint"
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: root.form.hintText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: root.Material.hintTextColor
        }

        Flow {
            objectName: "acquisitionSources"
            Layout.fillWidth: true
            Layout.preferredWidth: column.width
            Layout.maximumWidth: column.width
            Layout.topMargin: 12
            spacing: 8

            Repeater {
                model: root.form.chips
                Button {
                    required property var modelData
                    objectName: "acquisition-" + modelData.id
                    text: (modelData.selected ? "\u2713 " : "") + modelData.label
                    checkable: false
                    checked: modelData.selected
                    highlighted: modelData.selected
                    flat: !modelData.selected
                    enabled: !root.form.busy
                    topInset: 0
                    bottomInset: 0
                    onClicked: root.form.choose(modelData.id)
                }
            }
        }

        Label {
            visible: root.form.showDetail
            Layout.fillWidth: true
            Layout.topMargin: 16
            text: root.form.detailQuestion
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        TextField {
            id: detailField
            objectName: "acquisition-detail"
            visible: root.form.showDetail
            Layout.fillWidth: true
            Layout.topMargin: 6
            placeholderText: root.form.detailHint
            maximumLength: root.form.textLimit
            readOnly: root.form.busy
            text: root.form.detail
            onTextEdited: root.form.detail = text
            EnterKey.type: Qt.EnterKeyNext
            onAccepted: wantedField.forceActiveFocus()
        }

        Label {
            visible: root.form.hasSelection
            Layout.fillWidth: true
            Layout.topMargin: root.form.showDetail ? 12 : 16
            text: root.form.wantedLabel
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        TextField {
            id: wantedField
            objectName: "acquisition-wanted"
            visible: root.form.hasSelection
            Layout.fillWidth: true
            Layout.topMargin: 6
            placeholderText: root.form.wantedHint
            maximumLength: root.form.textLimit
            readOnly: root.form.busy
            text: root.form.wanted
            onTextEdited: root.form.wanted = text
            EnterKey.type: Qt.EnterKeyDone
            onAccepted: root.form.saveDetails()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            spacing: 8

            // Read out when it changes: its text is its accessible name.
            Label {
                objectName: "acquisitionStatus"
                Layout.fillWidth: true
                text: root.form.statusText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: root.form.statusIsError ? root.errorColor : root.Material.hintTextColor
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                objectName: "acquisition-skip"
                visible: !root.form.hasSelection && root.form.skippable
                flat: true
                text: root.form.skipText
                enabled: !root.form.busy
                onClicked: root.form.skip()
            }
            Button {
                objectName: "acquisition-close"
                visible: !root.form.hasSelection && !root.form.skippable
                flat: true
                text: root.form.closeText
                onClicked: root.form.closeSheet()
            }
            Button {
                objectName: "acquisition-done"
                visible: root.form.hasSelection
                flat: true
                text: root.form.doneText
                enabled: !root.form.busy
                onClicked: root.form.done()
            }
            Button {
                objectName: "acquisition-save"
                visible: root.form.hasSelection
                highlighted: true
                text: root.form.saveText
                enabled: !root.form.busy
                onClicked: root.form.saveDetails()
            }
        }
    }
}
