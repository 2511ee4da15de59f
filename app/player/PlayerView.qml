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
            }
            // The timeline: marks ahead of the thumb where captions are ready.
            SeekBar {
                id: seekBar
                objectName: "seekBar"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 72
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                height: 32
                position: view.v.dragTarget >= 0 ? view.v.dragTarget : view.s.position
                duration: view.s.duration
                marks: view.s.seekMarks
                accentColor: "#4c8dff"
                animationsEnabled: view.s.animationsEnabled
                onPreviewRequested: seconds => view.s.previewSeek(seconds)
                onSeekRequested: seconds => view.s.seekFromBar(seconds)

                Rectangle {
                    id: hoverBubble
                    objectName: "seekHoverBubble"
                    visible: seekBar.hoverShown
                    x: seekBar.bubbleX(width)
                    y: seekBar.height - 30 - height
                    radius: 6
                    color: Qt.rgba(0.26, 0.26, 0.26, 0.9)
                    width: hoverText.implicitWidth + 20
                    height: hoverText.implicitHeight + 10
                    Text {
                        id: hoverText
                        objectName: "seekHoverText"
                        anchors.centerIn: parent
                        text: seekBar.hoverShown ? view.s.seekHoverLabel(seekBar.hoverSeconds) : ""
                        color: "white"
                        font.pixelSize: 13
                        wrapMode: Text.NoWrap
                    }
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

    // The translate chip, while the controls are hidden and the current
    // window is still being made.
    TopBarChip {
        objectName: "translateChip"
        visible: view.v.chipShown
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 12
        anchors.rightMargin: 16
        label: view.v.chipLabel
        icon: view.v.chipIcon
        busy: view.v.chipBusy
        tappable: view.v.chipTappable
        onTapped: view.v.tapChip()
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
