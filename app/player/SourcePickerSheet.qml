import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The caption source picker: one row per source, the notice row in small
// type and not tappable. Track and file names come from the media: plain
// text only.
Item {
    id: root

    property SourcePickerSheet sheet

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 8

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Repeater {
            model: root.sheet.rows
            ItemDelegate {
                id: row
                required property var modelData
                required property int index
                objectName: modelData.info ? "sourceNotice" : "sourceRow"
                Layout.fillWidth: true
                leftPadding: 24
                rightPadding: 24
                enabled: modelData.enabled
                hoverEnabled: !modelData.info
                Accessible.name: modelData.label
                onClicked: root.sheet.choose(index)
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        visible: row.modelData.file
                        text: "📄"
                        textFormat: Text.PlainText
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "sourceLabel"
                            Layout.fillWidth: true
                            text: row.modelData.label
                            textFormat: Text.PlainText
                            wrapMode: row.modelData.info ? Text.Wrap : Text.NoWrap
                            elide: row.modelData.info ? Text.ElideNone : Text.ElideRight
                            font.pixelSize: row.modelData.info ? 12 : 15
                            opacity: row.modelData.info ? 0.7 : 1
                        }
                        Label {
                            objectName: "sourceDetail"
                            visible: row.modelData.detail !== ""
                            Layout.fillWidth: true
                            text: row.modelData.detail
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            opacity: 0.7
                        }
                    }
                }
            }
        }
    }
}
