import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// A sheet's list of choices, sized to its rows: the checked row carries a
// check mark; a tap closes the sheet with the row's value.
Flickable {
    id: list
    objectName: "choiceList"

    property var rows: []
    property AppDialog appDialog

    implicitWidth: 480
    implicitHeight: column.implicitHeight
    contentWidth: width
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { }

    ColumnLayout {
        id: column
        width: list.width
        spacing: 0
        Repeater {
            model: list.rows
            ItemDelegate {
                required property var modelData
                objectName: "choice-" + modelData.value
                Layout.fillWidth: true
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        text: modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "checkMark"
                        textFormat: Text.PlainText
                        visible: modelData.checked
                        text: "\u2713"
                        color: list.Material.accent
                        font.pixelSize: 18
                    }
                }
                onClicked: if (list.appDialog) list.appDialog.close(modelData.value)
            }
        }
    }
}
