import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

// The rows of the keyboard shortcuts dialog: the description on the left,
// the keys in an outlined key cap on the right. 360 wide; no taller than the
// window leaves room for, scrolling beyond that.
Flickable {
    id: list
    objectName: "shortcutsList"

    property var rows: []

    implicitWidth: 360
    // The dialog's title and close button keep about 190 px of the window.
    implicitHeight: Math.max(60, Math.min(column.implicitHeight, (Window.height > 0 ? Window.height : 600) - 190))
    contentWidth: width
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { }

    ColumnLayout {
        id: column
        width: list.width
        spacing: 8

        Repeater {
            model: list.rows
            RowLayout {
                required property var modelData
                objectName: "shortcutRow"
                Layout.fillWidth: true
                spacing: 12
                Label {
                    objectName: "shortcutDescription"
                    Layout.fillWidth: true
                    text: modelData.description
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Rectangle {
                    implicitWidth: keyText.implicitWidth + 12
                    implicitHeight: keyText.implicitHeight + 6
                    radius: 4
                    color: "transparent"
                    border.width: 1
                    border.color: list.Material.hintTextColor
                    Label {
                        id: keyText
                        objectName: "shortcutKeys"
                        anchors.centerIn: parent
                        text: modelData.keys
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
