import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The rows of the file information sheet: each label in the small label
// style above its value, which can be selected and copied.
ColumnLayout {
    id: list
    objectName: "fileInfoRows"

    property var rows: []

    implicitWidth: 440
    spacing: 0

    Repeater {
        model: list.rows
        delegate: ColumnLayout {
            required property var modelData
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: 2
            Label {
                id: rowLabel
                textFormat: Text.PlainText
                text: modelData.label
                font.pixelSize: 12
                opacity: 0.7
            }
            TextEdit {
                objectName: "fileInfoValue"
                Layout.fillWidth: true
                text: modelData.value
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: rowLabel.color
            }
        }
    }
    Item { implicitHeight: 16 }
}
