import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The player's more sheet: speed chips, picture-fit chips and the audio
// tracks, each section with a heading only when all of them show. Track
// titles come from the media file: they are shown as plain text and never
// as a button's own text (which would take an "&" as a shortcut mark).
Item {
    id: root

    property PlayerMoreSheet sheet

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 8

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        spacing: 8

        // ---- Speed
        Label {
            objectName: "moreHeading"
            textFormat: Text.PlainText
            visible: root.sheet.headings && root.sheet.showSpeed
            text: root.sheet.speedHeading
            font.pixelSize: 14
            font.weight: Font.Medium
        }
        Flow {
            objectName: "speedChips"
            visible: root.sheet.showSpeed
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: root.sheet.speedChips
                Button {
                    required property var modelData
                    required property int index
                    objectName: "speedChip"
                    text: modelData.label
                    // Chips read as written ("1.25x"), not in capitals.
                    font.capitalization: Font.MixedCase
                    readonly property bool selected: modelData.selected
                    highlighted: selected
                    flat: !modelData.selected
                    onClicked: root.sheet.chooseSpeed(index)
                }
            }
        }
        Item {
            visible: root.sheet.showSpeed
            implicitHeight: 4  // with the column's spacing: 12 px below the speeds
        }

        // ---- Picture
        Label {
            objectName: "moreHeading"
            textFormat: Text.PlainText
            visible: root.sheet.headings && root.sheet.showAspect
            text: root.sheet.aspectHeading
            font.pixelSize: 14
            font.weight: Font.Medium
        }
        Flow {
            objectName: "fitChips"
            visible: root.sheet.showAspect
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: root.sheet.fitChips
                Button {
                    required property var modelData
                    required property int index
                    objectName: "fitChip"
                    text: modelData.label
                    // Chips read as written ("1.25x"), not in capitals.
                    font.capitalization: Font.MixedCase
                    readonly property bool selected: modelData.selected
                    highlighted: selected
                    flat: !modelData.selected
                    onClicked: root.sheet.chooseFit(index)
                }
            }
        }

        // ---- Audio
        Label {
            objectName: "moreHeading"
            textFormat: Text.PlainText
            visible: root.sheet.headings && root.sheet.showAudio
            Layout.topMargin: 4
            text: root.sheet.audioHeading
            font.pixelSize: 14
            font.weight: Font.Medium
        }
        ColumnLayout {
            visible: root.sheet.showAudio
            Layout.fillWidth: true
            Layout.leftMargin: -24
            Layout.rightMargin: -24
            spacing: 0
            Repeater {
                model: root.sheet.showAudio ? root.sheet.audioRows : []
                ItemDelegate {
                    id: track
                    required property var modelData
                    required property int index
                    objectName: "audioRow"
                    Layout.fillWidth: true
                    leftPadding: 24
                    rightPadding: 24
                    Accessible.name: modelData.label
                    onClicked: root.sheet.chooseAudio(index)
                    contentItem: RowLayout {
                        spacing: 12
                        Label {
                            objectName: "audioLabel"
                            Layout.fillWidth: true
                            text: track.modelData.label
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "audioCheck"
                            visible: track.modelData.checked
                            text: "\u2713"
                            textFormat: Text.PlainText
                            color: root.Material.accent
                        }
                    }
                }
            }
        }
    }
}
