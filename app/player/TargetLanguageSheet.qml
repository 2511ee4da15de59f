import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window
import Orvelle

// The first-run question: a note, the suggested languages (the selected one
// highlighted with a check mark; a tap selects), the "more languages" row
// with a chevron, and the filled start button. The list takes the height of
// its rows, and shrinks and scrolls when the sheet runs out of room, so the
// button stays in view.
Item {
    id: root
    objectName: "targetLanguageSheet"

    property TargetLanguageSheet sheet

    SheetFrame {
        id: frame
        windowHeight: root.Window.height
    }

    implicitWidth: frame.sheetWidth
    // The sheet's title row and bottom corner take about 72 px of its limit.
    implicitHeight: Math.min(column.implicitHeight, Math.max(160, frame.heightLimit - 80))

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        spacing: 8

        Label {
            objectName: "targetLanguageNote"
            Layout.fillWidth: true
            text: root.sheet.note
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: root.Material.hintTextColor
        }

        ListView {
            id: choices
            objectName: "targetLanguageChoices"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: -24
            Layout.rightMargin: -24
            Layout.preferredHeight: contentHeight
            Layout.minimumHeight: 48
            implicitHeight: contentHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }
            model: root.sheet.rows

            delegate: ItemDelegate {
                id: choice
                required property var modelData
                objectName: "targetLanguageChoice"
                width: ListView.view.width
                leftPadding: 24
                rightPadding: 24
                highlighted: modelData.selected
                onClicked: root.sheet.select(modelData.code)
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        objectName: "targetLanguageLabel"
                        Layout.fillWidth: true
                        text: choice.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: root.Material.foreground
                    }
                    Label {
                        objectName: "targetLanguageCheck"
                        visible: choice.modelData.selected
                        text: "\u2713"
                        textFormat: Text.PlainText
                        color: root.Material.accent
                    }
                }
            }

            footer: ItemDelegate {
                id: more
                objectName: "moreLanguages"
                width: ListView.view.width
                leftPadding: 24
                rightPadding: 24
                onClicked: root.sheet.moreLanguages(root)
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        Layout.fillWidth: true
                        text: root.sheet.moreText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                    Label {
                        text: "\u203A"
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        color: root.Material.hintTextColor
                    }
                }
            }
        }

        Button {
            objectName: "startTranslating"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: root.sheet.startText
            highlighted: true
            onClicked: root.sheet.start()
        }
    }
}
