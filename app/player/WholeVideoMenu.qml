import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The whole-video run menu: the run's state and lead, then one row per
// action the run offers now.
Item {
    id: root

    property WholeVideoMenuSheet sheet

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 8

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Label {
            objectName: "wholeVideoRow"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 8
            text: root.sheet.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            opacity: 0.72
        }
        Repeater {
            model: root.sheet.actions
            ItemDelegate {
                id: row
                required property var modelData
                required property int index
                objectName: "wholeVideoAction"
                Layout.fillWidth: true
                leftPadding: 20
                rightPadding: 20
                Accessible.name: modelData.label
                onClicked: root.sheet.choose(index)
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        textFormat: Text.PlainText
                        text: row.modelData.icon === "pause" ? "\u23f8" : "\u25b6"
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.label
                        textFormat: Text.PlainText
                    }
                }
            }
        }
    }
}
