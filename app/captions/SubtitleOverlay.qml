import QtQuick
import Orvelle

// The caption over the video: the status strip above the caption box at the
// user's height and sideways offset. Every measure comes from `overlayModel`
// (a SubtitleOverlayModel the player owns and feeds); this view only places
// what the model computed and tells it the size of the area it covers.
Item {
    id: overlay

    required property SubtitleOverlayModel overlayModel
    readonly property SubtitleOverlayModel m: overlayModel

    Binding { target: overlay.m; property: "areaWidth"; value: overlay.width }
    Binding { target: overlay.m; property: "areaHeight"; value: overlay.height }

    // A new height glides into place; during a drag the caption follows at once.
    property real placedBottom: m.bottomDistance
    Behavior on placedBottom {
        enabled: !overlay.m.dragging
        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
    }

    Item {
        id: placement
        objectName: "captionPlacement"
        visible: overlay.m.areaUsable && (overlay.m.plateShown || overlay.m.statusStrip.shown)
        x: overlay.m.sideMargin
        width: Math.max(0, overlay.width - 2 * overlay.m.sideMargin)
        height: column.implicitHeight
        anchors.bottom: parent.bottom
        anchors.bottomMargin: overlay.placedBottom

        Column {
            id: column
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.horizontalCenterOffset: overlay.m.offsetPixels
            spacing: overlay.m.spacing

            Rectangle {
                id: strip
                objectName: "captionStatusStrip"
                readonly property real f: overlay.m.statusStrip.fontPixels
                visible: overlay.m.statusStrip.shown
                anchors.horizontalCenter: parent.horizontalCenter
                width: stripText.width + 1.5 * f
                height: stripText.height + 0.6 * f
                radius: 6
                color: "#EB140E04"
                opacity: overlay.m.statusStrip.hidden ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 600 } }

                Text {
                    id: stripText
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, Math.max(0, placement.width - 1.5 * strip.f))
                    text: overlay.m.statusStrip.text
                    color: overlay.m.statusStrip.textColor
                    font.pixelSize: strip.f
                    font.weight: 600
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 1.35 * strip.f
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
            }

            Rectangle {
                id: plate
                objectName: "captionPlate"
                visible: overlay.m.plateShown
                anchors.horizontalCenter: parent.horizontalCenter
                width: overlay.m.plateWidth
                height: overlay.m.plateHeight
                radius: overlay.m.plateRadius
                color: Qt.rgba(0, 0, 0, overlay.m.boxOpacity)
                border.width: overlay.m.bordered ? 1 : 0
                border.color: Qt.rgba(1, 1, 1, 0.7)

                Column {
                    anchors.centerIn: parent
                    Repeater {
                        model: overlay.m.lines
                        OutlinedCaptionText {
                            required property var modelData
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.text
                            fontSize: modelData.fontSize
                            color: modelData.color
                            fontWeight: modelData.fontWeight
                            lineHeight: modelData.lineHeight
                            strength: modelData.strength
                            outline: modelData.outline
                            outlineOpacity: modelData.outlineOpacity
                            shadow: modelData.shadow
                            shadowOpacity: modelData.shadowOpacity
                            baseFont: overlay.m.baseFont
                            textDirection: overlay.m.textDirection
                            textScale: overlay.m.textScale
                        }
                    }
                }

                CaptionGestureArea {
                    objectName: "captionGestures"
                    anchors.fill: parent
                    model: overlay.m
                    enabled: overlay.m.tappable
                }
            }
        }
    }
}
