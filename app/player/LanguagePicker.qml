import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Orvelle

// The list of the full language picker: one row per language (its own name
// over its code in the muted colour; the selected row highlighted with a
// check mark) and a divider after the most used ones. A list view, so rows
// are only built as they scroll into view; it fills the room the sheet
// leaves below its title, and scrolls itself.
ListView {
    id: list
    objectName: "languageList"

    property LanguagePicker picker

    SheetFrame {
        id: frame
        windowHeight: list.Window.height
    }

    implicitWidth: frame.sheetWidth
    // The sheet's title row and bottom corner take about 72 px of its limit.
    implicitHeight: Math.max(120, frame.heightLimit - 80)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { }
    model: picker ? picker.rows : []

    delegate: Item {
        id: entry
        required property var modelData
        objectName: modelData.divider ? "languageDivider" : "languageRow"
        width: ListView.view.width
        height: modelData.divider ? 17 : row.implicitHeight

        Rectangle {
            visible: entry.modelData.divider
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: list.Material.dividerColor
        }

        ItemDelegate {
            id: row
            objectName: "languageTap"
            visible: !entry.modelData.divider
            width: parent.width
            leftPadding: 24
            rightPadding: 24
            highlighted: entry.modelData.selected
            onClicked: list.picker.choose(entry.modelData.code)

            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "languageLabel"
                        Layout.fillWidth: true
                        text: entry.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: list.Material.foreground
                    }
                    Label {
                        objectName: "languageCode"
                        Layout.fillWidth: true
                        text: entry.modelData.code
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: list.Material.hintTextColor
                    }
                }
                Label {
                    objectName: "languageCheck"
                    visible: entry.modelData.selected
                    text: "\u2713"
                    textFormat: Text.PlainText
                    color: list.Material.hintTextColor
                }
            }
        }
    }
}
