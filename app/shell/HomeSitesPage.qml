import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The home-sites page over the window: the pinned sites (reorderable by
// their handles), the add row, the automatic fill switches and the hidden
// sites. Everything is read from the model, which follows the settings.
Page {
    id: page

    required property HomeSitesPageModel model
    readonly property var texts: model.texts
    readonly property color mutedColor: Material.hintTextColor

    width: parent ? parent.width : 0
    height: parent ? parent.height : 0

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "homeSitesBack"
                text: "\u2190"
                Accessible.name: page.texts.back
                onClicked: page.model.back()
            }
            Label {
                objectName: "homeSitesTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.texts.title
                font.pixelSize: 18
                elide: Text.ElideRight
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 0

            Label {
                objectName: "pinnedHeader"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.margins: 16
                text: page.texts.pinned
                font.bold: true
            }

            ListView {
                id: pinnedList
                objectName: "pinnedList"
                Layout.fillWidth: true
                Layout.preferredHeight: contentHeight
                visible: count > 0
                interactive: false
                model: page.model.pinned

                delegate: Item {
                    id: slot
                    required property var modelData
                    required property int index
                    width: pinnedList.width
                    height: 56
                    objectName: "pinnedRow"

                    Rectangle {
                        id: row
                        width: slot.width
                        height: slot.height
                        color: handle.pressed ? Material.listHighlightColor : "transparent"
                        z: handle.pressed ? 1 : 0

                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            spacing: 8

                            Label {
                                textFormat: Text.PlainText
                                text: "\u2261"
                                font.pixelSize: 22
                                Layout.preferredWidth: 32
                                horizontalAlignment: Text.AlignHCenter
                                MouseArea {
                                    id: handle
                                    objectName: "dragHandle"
                                    anchors.fill: parent
                                    cursorShape: Qt.SizeVerCursor
                                    // The page scrolls by dragging too; a drag begun here is a reorder.
                                    preventStealing: true
                                    Accessible.role: Accessible.Button
                                    Accessible.name: page.texts.drag
                                    property real startY: 0
                                    onPressed: (mouse) => startY = mapToItem(slot, mouse.x, mouse.y).y
                                    onPositionChanged: (mouse) => row.y = mapToItem(slot, mouse.x, mouse.y).y - startY
                                    // The drop place comes from the release itself, moves or not.
                                    onReleased: (mouse) => {
                                        const dy = mapToItem(slot, mouse.x, mouse.y).y - startY
                                        const to = slot.index + Math.round(dy / slot.height)
                                        row.y = 0
                                        page.model.move(slot.index, Math.max(0, Math.min(pinnedList.count - 1, to)))
                                    }
                                    onCanceled: row.y = 0
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    objectName: "pinnedName"
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: slot.modelData.name
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Label {
                                    objectName: "pinnedHost"
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: slot.modelData.host
                                    color: page.mutedColor
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                            }
                            ToolButton {
                                objectName: "removeButton"
                                text: "\u2715"
                                Accessible.name: page.texts.remove
                                ToolTip.visible: hovered
                                ToolTip.text: page.texts.remove
                                onClicked: page.model.remove(slot.modelData.host)
                            }
                        }
                    }
                }
            }

            Label {
                objectName: "pinnedEmpty"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: pinnedList.count === 0
                text: page.texts.pinnedEmpty
                color: page.mutedColor
                wrapMode: Text.Wrap
            }

            ItemDelegate {
                id: addRow
                objectName: "addSiteRow"
                Layout.fillWidth: true
                enabled: page.model.canAdd
                onClicked: page.model.openAddSite(addRow)
                contentItem: ColumnLayout {
                    spacing: 2
                    Label {
                        textFormat: Text.PlainText
                        text: "+  " + page.texts.addSite
                        color: addRow.enabled ? Material.accentColor : page.mutedColor
                    }
                    Label {
                        objectName: "addSiteLimit"
                        textFormat: Text.PlainText
                        visible: !page.model.canAdd
                        text: page.texts.full
                        color: page.mutedColor
                    }
                }
            }

            Label {
                objectName: "autoHeader"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.margins: 16
                text: page.texts.auto
                font.bold: true
            }

            SwitchDelegate {
                objectName: "recentSwitch"
                Layout.fillWidth: true
                text: page.texts.recent
                checked: page.model.showRecent
                onToggled: page.model.showRecent = checked
            }

            SwitchDelegate {
                objectName: "suggestedSwitch"
                Layout.fillWidth: true
                text: page.texts.suggested
                checked: page.model.showPresets
                onToggled: page.model.showPresets = checked
            }

            Loader {
                Layout.fillWidth: true
                active: page.model.hidden.length > 0
                sourceComponent: ColumnLayout {
                    spacing: 0
                    Label {
                        objectName: "hiddenHeader"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        Layout.margins: 16
                        text: page.texts.hidden
                        font.bold: true
                    }
                    Repeater {
                        model: page.model.hidden
                        delegate: RowLayout {
                            required property var modelData
                            objectName: "hiddenRow"
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 8
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: modelData.name
                                    elide: Text.ElideRight
                                }
                                Label {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: modelData.host
                                    color: page.mutedColor
                                    elide: Text.ElideRight
                                }
                            }
                            Button {
                                objectName: "restoreButton"
                                flat: true
                                text: page.texts.restore
                                onClicked: page.model.restore(modelData.host)
                            }
                        }
                    }
                }
            }
        }
    }
}
