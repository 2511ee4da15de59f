import QtQuick
import QtQuick.Controls
import Orvelle

// The player screen's picture area: the video, the pointer surface, the
// feedback bubble, the error banner, the controls that fade, the way back to
// the library and the caption layer. Every behaviour lives in `screen` and
// its two models: the video layer's and the caption feed.
Item {
    id: view
    objectName: "playerView"
    Binding { target: view.s; property: "viewItem"; value: view }

    required property PlayerScreen screen
    readonly property PlayerScreen s: screen
    readonly property PlayerVideoLayer v: screen.videoLayer
    readonly property PlayerCaptionFeed c: screen.captionFeed

    // Artwork of the feedback icons.
    function glyph(name) {
        switch (name) {
        case "fast_forward": return "\u25B6\u25B6"
        case "fast_rewind": return "\u25C0\u25C0"
        case "volume_up": return "\u266A"
        case "volume_off": return "\u2715"
        case "speed": return "\u00BB"
        case "zoom_out_map": return "\u2922"
        case "fit_screen": return "\u25A2"
        case "subtitles": return "\u2261"
        case "subtitles_off": return "\u2260"
        case "swap_horiz": return "\u21C4"
        default: return ""
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    MpvVideoItem {
        id: video
        objectName: "playerVideo"
        anchors.fill: parent
        player: view.s.player
    }

    PlayerGestureArea {
        objectName: "playerGestures"
        anchors.fill: parent
        videoLayer: view.v
    }

    Rectangle {
        id: bubble
        objectName: "feedbackBubble"
        visible: view.v.bubbleVisible
        anchors.horizontalCenter: parent.horizontalCenter
        y: (view.height - height) * 0.275
        radius: 12
        color: Qt.rgba(0, 0, 0, view.v.bubbleDetail !== "" ? 0.72 : 0.54)
        width: bubbleRow.implicitWidth + 36
        height: bubbleRow.implicitHeight + 24

        Row {
            id: bubbleRow
            anchors.centerIn: parent
            spacing: 10
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: view.glyph(view.v.bubbleIcon)
                color: "white"
                font.pixelSize: 26
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "feedbackText"
                    width: Math.min(implicitWidth, 520)
                    text: view.v.bubbleText
                    color: "white"
                    font.pixelSize: 18
                }
                Text {
                    visible: text !== ""
                    width: Math.min(implicitWidth, 520)
                    wrapMode: Text.Wrap
                    text: view.v.bubbleDetail
                    color: Qt.rgba(1, 1, 1, 0.7)
                    font.pixelSize: 13
                }
            }
        }
    }

    Rectangle {
        objectName: "errorBanner"
        visible: view.s.errorText !== ""
        anchors.centerIn: parent
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.72)
        width: Math.min(errorLabel.implicitWidth + 32, view.width - 32)
        height: errorLabel.implicitHeight + 24
        Text {
            id: errorLabel
            anchors.centerIn: parent
            width: parent.width - 32
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            text: view.s.errorText
            color: "white"
            font.pixelSize: 15
        }
    }

    // The controls: they fade out while the video plays and nothing moves,
    // and while hidden they let clicks through to the surface below.
    Item {
        id: controls
        objectName: "playerControls"
        anchors.fill: parent
        opacity: view.v.controlsVisible ? 1 : 0
        enabled: view.v.controlsVisible
        Behavior on opacity { NumberAnimation { duration: 180 } }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 56
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.6) }
            }
            Row {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 16
                ToolButton {
                    text: view.s.playing ? "\u2759\u2759" : "\u25B6"
                    onClicked: view.s.playOrPause()
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    color: "white"
                    text: Math.floor(view.s.position) + " / " + Math.floor(view.s.duration) + " s"
                }
            }
        }

        // The way back to the library, outside full screen.
        Rectangle {
            objectName: "libraryButton"
            visible: !view.s.fullscreen
            x: 8
            y: 6
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.54)
            width: libraryRow.implicitWidth + 24
            height: libraryRow.implicitHeight + 12
            Row {
                id: libraryRow
                anchors.centerIn: parent
                spacing: 6
                Text { text: "\u2190"; color: "white"; font.pixelSize: 20 }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.s.libraryLabel
                    color: "white"
                    font.pixelSize: 14
                }
            }
            TapHandler { onTapped: view.s.backToLibrary() }
            HoverHandler { id: libraryHover }
            ToolTip.visible: libraryHover.hovered
            ToolTip.text: view.s.libraryLabel + " (Backspace)"
        }
    }

    // The caption layer, over the controls: the overlay keeps the caption
    // clear of them by itself.
    SubtitleOverlay {
        objectName: "captionOverlay"
        anchors.fill: parent
        visible: view.c.captionLayerVisible
        overlayModel: view.c.captionModel
    }
}
