import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
    readonly property DesktopPlayerPage p: screen.page
    // The app's colours (the side panel's box); none: dark defaults.
    property var palette
    Binding { target: view.p; property: "windowWidth"; value: view.width }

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

    // The keys of the player, over the whole page; the page takes the focus
    // when it is first shown.
    DesktopPlayerShortcuts {
        id: keys
        objectName: "playerShortcuts"
        anchors.fill: parent
        page: view.p
        focus: view.p.active

        // The video column: the picture and everything over it, and the
        // player's own snack bars.
        Item {
            id: column
            objectName: "videoColumn"
            height: parent.height
            width: view.p.panelDocked && view.p.panelShown ? parent.width - view.p.dockedPanelWidth : parent.width
            clip: true

            // The cursor hides with the controls; the wheel sets the volume.
            HoverHandler {
                cursorShape: view.v.controlsVisible ? Qt.ArrowCursor : Qt.BlankCursor
            }
            WheelHandler {
                target: null
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: event => {
                    const dy = event.angleDelta.y !== 0 ? event.angleDelta.y : event.pixelDelta.y
                    if (dy !== 0)
                        view.p.wheel(dy)
                }
            }

            // Once libmpv has drawn a frame it paints the whole picture area,
            // black borders included; a fill beneath would be one more
            // full-window pass per frame that nobody sees.
            Rectangle {
                anchors.fill: parent
                color: "black"
                visible: !video.hasFrame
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
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: view.glyph(view.v.bubbleIcon)
                        color: "white"
                        font.pixelSize: 26
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            objectName: "feedbackText"
                            textFormat: Text.PlainText
                            width: Math.min(implicitWidth, 520)
                            text: view.v.bubbleText
                            color: "white"
                            font.pixelSize: 18
                        }
                        Text {
                            textFormat: Text.PlainText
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

            // The picture cannot be decoded: the sound plays on, and this
            // says why the video area stays black. Touches pass through.
            Column {
                objectName: "undecodableNotice"
                visible: view.s.pictureUndecodable && !view.v.controlsVisible
                enabled: false
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -parent.height * 0.06
                spacing: 10
                // A camera, crossed out.
                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 36
                    height: 36
                    Rectangle {
                        x: 2; y: 10; width: 22; height: 16; radius: 3
                        color: "transparent"; border.color: "white"; border.width: 2
                    }
                    Rectangle {
                        x: 25; y: 13; width: 9; height: 10; radius: 1
                        color: "white"
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 44; height: 2.5; rotation: 45
                        color: "white"
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: view.s.undecodableTitle
                    color: "white"
                    font.pixelSize: 15
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, 420)
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: view.s.undecodableHint
                    color: Qt.rgba(1, 1, 1, 0.7)
                    font.pixelSize: 13
                }
            }

            // The error banner: red, across the top of the video, with a
            // close button that clears the error.
            Rectangle {
                objectName: "errorBanner"
                visible: view.s.errorText !== ""
                anchors.top: parent.top
                anchors.topMargin: 56
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                radius: 10
                color: Qt.rgba(0.83, 0.18, 0.18, 0.9)
                height: Math.max(errorLabel.implicitHeight, bannerClose.height) + 20
                Text {
                    id: errorLabel
                    textFormat: Text.PlainText
                    anchors.left: parent.left
                    anchors.right: bannerClose.left
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    wrapMode: Text.Wrap
                    text: view.s.errorText
                    color: "white"
                    font.pixelSize: 15
                }
                Text {
                    id: bannerClose
                    objectName: "errorBannerClose"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: "\u2715"
                    color: "white"
                    font.pixelSize: 16
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: view.s.closeErrorBanner()
                    }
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

                DesktopControls {
                    anchors.fill: parent
                    screen: view.s
                    libraryButtonWidth: libraryButton.width
                    onMenuClosed: Qt.callLater(() => { if (view.p.active) keys.forceActiveFocus() })
                }

                // The way back to the library, outside full screen.
                Rectangle {
                    id: libraryButton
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
                        Text { text: "\u2190"; color: "white"; font.pixelSize: 20; textFormat: Text.PlainText }
                        Text {
                            textFormat: Text.PlainText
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

            // Snack bars stand above the control bar.
            Rectangle {
                objectName: "playerSnackBar"
                visible: view.p.messenger.shown
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: view.p.barHeight(column.width) + 8
                width: view.p.messenger.barWidth > 0 ? Math.min(view.p.messenger.barWidth, parent.width - 24)
                                                     : parent.width - 24
                height: snackRow.implicitHeight + 20
                radius: 4
                color: view.palette ? view.palette.snackBar : "#323232"
                RowLayout {
                    id: snackRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    Label {
                        objectName: "playerSnackText"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: view.p.messenger.text
                        color: view.palette ? view.palette.snackBarContent : "white"
                    }
                    Button {
                        objectName: "playerSnackAction"
                        visible: text !== ""
                        flat: true
                        focusPolicy: Qt.NoFocus
                        text: view.p.messenger.actionLabel
                        onClicked: view.p.messenger.act()
                    }
                }
            }
        }

        // The side panel's box: beside the video in a wide window, over its
        // right edge in a narrow one, never in full screen.
        Rectangle {
            id: panelBox
            objectName: "panelBox"
            readonly property bool docked: view.p.panelDocked
            visible: view.p.panelShown
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            width: docked ? view.p.dockedPanelWidth : view.p.overlayPanelWidth
            color: view.palette ? view.palette.surface : "#1c1b1f"
            Behavior on width { enabled: !panelBox.docked; NumberAnimation { duration: 200 } }
            Rectangle {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 1
                color: view.palette ? view.palette.outlineVariant : "#49454f"
            }
            // Raised over the video: a shadow along its left edge.
            Rectangle {
                visible: !panelBox.docked
                anchors.right: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 8
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.3) }
                }
            }
            // The box keeps the pointer from reaching the video under it.
            MouseArea {
                anchors.fill: parent
                onWheel: wheel => wheel.accepted = true
            }
            PlayerSidePanel {
                objectName: "sidePanel"
                anchors.fill: parent
                anchors.leftMargin: 1
                screen: view.s
            }
        }
    }
}
