import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvelle

// The control layer over the video: a gradient, the top row (leaving full
// screen or room for the library button, the title, the chip, the more
// menu), the play indicator and the bottom bar (the seek bar and the
// buttons). Sizes scale with the page's rule for the layer's width; every
// press runs through `page`, and no button takes the keyboard focus, so the
// player's keys stay with the page.
Item {
    id: ctl
    objectName: "desktopControls"

    required property PlayerScreen screen
    // The width of the library button that the video layer draws over the top row.
    property real libraryButtonWidth: 0
    readonly property PlayerScreen s: screen
    readonly property DesktopPlayerPage p: screen.page
    readonly property PlayerVideoLayer v: screen.videoLayer
    readonly property real k: s.fullscreen, p.controlScale(width)
    // A menu of the bar closed: the page takes the keys back.
    signal menuClosed()

    function glyph(name) {
        switch (name) {
        case "play": return "\u25B6"
        case "pause": return "\u2759\u2759"
        case "replay_10": return "\u21BA"
        case "forward_10": return "\u21BB"
        case "volume_up": return "\u266A"
        case "volume_off": return "\u2715"
        case "cc": return "CC"
        case "cc_off": return "C\u0336C\u0336"
        case "sidebar": return "\u25E8"
        case "sidebar_open": return "\u25A5"
        case "fullscreen": return "\u26F6"
        case "fullscreen_exit": return "\u2922"
        case "back": return "\u2190"
        case "more": return "\u22EE"
        default: return ""
        }
    }

    // The bar's icon button: white with a soft shadow, its tooltip shown;
    // after its action the controls stay another while.
    component BarIcon: ToolButton {
        id: button
        property string art
        property string tip
        property real size: 24
        signal pressedAction()
        focusPolicy: Qt.NoFocus
        flat: true
        padding: 4 * ctl.k
        contentItem: Text {
            text: ctl.glyph(button.art)
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: button.size * ctl.k
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            style: Text.Raised
            styleColor: Qt.rgba(0, 0, 0, 0.54)
        }
        background: Rectangle {
            radius: height / 2
            color: button.hovered ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
        }
        ToolTip.visible: hovered
        ToolTip.text: tip
        ToolTip.delay: 500
        Accessible.name: tip
        onClicked: {
            button.pressedAction()
            ctl.p.afterPress()
        }
    }

    Rectangle {
        anchors.fill: parent
        enabled: false
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.54) }
            GradientStop { position: 0.18; color: "transparent" }
            GradientStop { position: 0.70; color: "transparent" }
            GradientStop { position: 1.0; color: Qt.rgba(0, 0, 0, 0.87) }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top row.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8 * ctl.k
            Layout.rightMargin: 8 * ctl.k
            Layout.topMargin: 6 * ctl.k
            spacing: 0

            BarIcon {
                objectName: "barExitFullscreen"
                visible: ctl.s.fullscreen
                art: "back"
                tip: ctl.p.tips.exitFullscreen
                onPressedAction: ctl.s.setFullscreen(false)
            }
            Item {
                visible: !ctl.s.fullscreen
                implicitWidth: ctl.libraryButtonWidth
                implicitHeight: 1
            }
            Item { implicitWidth: 4 * ctl.k }
            Item {
                Layout.fillWidth: true
                implicitHeight: titleText.implicitHeight
                Text {
                    id: titleText
                    objectName: "controlsTitle"
                    textFormat: Text.PlainText
                    visible: ctl.s.fullscreen
                    width: parent.width
                    text: ctl.s.title
                    color: "white"
                    font.pixelSize: 16 * ctl.k
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    style: Text.Raised
                    styleColor: Qt.rgba(0, 0, 0, 0.54)
                }
            }
            TopBarChip {
                objectName: "barChip"
                visible: ctl.p.chipInBar
                Layout.leftMargin: 8 * ctl.k
                Layout.rightMargin: 8 * ctl.k
                label: ctl.v.chipLabel
                icon: ctl.v.chipIcon
                busy: ctl.v.chipBusy
                tappable: ctl.v.chipTappable
                onTapped: ctl.v.tapChip()
            }
            BarIcon {
                id: moreButton
                objectName: "barMore"
                art: "more"
                tip: ctl.p.tips.more
                onPressedAction: moreMenu.popup(moreButton, 0, moreButton.height)
            }
        }

        // Middle: the play indicator while paused.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            enabled: false
            Text {
                objectName: "playIndicator"
                textFormat: Text.PlainText
                anchors.centerIn: parent
                visible: !ctl.s.playing
                text: ctl.glyph("play")
                color: Qt.rgba(1, 1, 1, 0.54)
                font.pixelSize: 72 * ctl.k
            }
        }

        // Bottom: the seek bar, then the buttons.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16 * ctl.k
            Layout.rightMargin: 8 * ctl.k
            Layout.bottomMargin: 6 * ctl.k
            spacing: 0

            SeekBar {
                id: seekBar
                objectName: "seekBar"
                Layout.fillWidth: true
                Layout.rightMargin: 8 * ctl.k
                implicitHeight: 32
                position: ctl.v.dragTarget >= 0 ? ctl.v.dragTarget : ctl.s.position
                duration: ctl.s.duration
                marks: ctl.s.seekMarks
                accentColor: "#4c8dff"
                // The pending spans pulse only while the controls show: hidden,
                // every step of the pulse would still redraw the whole window.
                animationsEnabled: ctl.s.animationsEnabled && ctl.v.controlsVisible
                onPreviewRequested: seconds => ctl.s.previewSeek(seconds)
                onSeekRequested: seconds => ctl.s.seekFromBar(seconds)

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
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: seekBar.hoverShown ? ctl.s.seekHoverLabel(seekBar.hoverSeconds) : ""
                        color: "white"
                        font.pixelSize: 13
                        wrapMode: Text.NoWrap
                    }
                }
            }

            RowLayout {
                id: buttons
                Layout.fillWidth: true
                spacing: 0

                BarIcon {
                    objectName: "barPlay"
                    size: 30
                    art: ctl.s.playing ? "pause" : "play"
                    tip: ctl.p.tips.play
                    onPressedAction: ctl.p.tapPlay()
                }
                BarIcon {
                    objectName: "barBack10"
                    visible: ctl.p.showsSkip(ctl.width)
                    art: "replay_10"
                    tip: ctl.p.tips.back
                    onPressedAction: ctl.s.seekBy(-10, "button")
                }
                BarIcon {
                    objectName: "barForward10"
                    visible: ctl.p.showsSkip(ctl.width)
                    art: "forward_10"
                    tip: ctl.p.tips.forward
                    onPressedAction: ctl.s.seekBy(10, "button")
                }
                BarIcon {
                    objectName: "barMute"
                    art: ctl.s.muted || ctl.s.volume === 0 ? "volume_off" : "volume_up"
                    tip: ctl.p.tips.mute
                    onPressedAction: ctl.s.toggleMute()
                }
                Slider {
                    id: volumeSlider
                    objectName: "barVolume"
                    visible: ctl.p.showsVolume(ctl.width)
                    focusPolicy: Qt.NoFocus
                    Layout.preferredWidth: 96 * ctl.k
                    from: 0
                    to: 100
                    value: ctl.s.muted ? 0 : ctl.s.volume
                    Accessible.name: ctl.p.volumeAccessible(value)
                    onMoved: {
                        ctl.s.setVolume(value)
                        ctl.p.afterPress()
                    }
                    background: Rectangle {
                        x: volumeSlider.leftPadding
                        y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                        width: volumeSlider.availableWidth
                        height: 3
                        color: Qt.rgba(1, 1, 1, 0.3)
                        Rectangle {
                            width: volumeSlider.visualPosition * parent.width
                            height: parent.height
                            color: "#4c8dff"
                        }
                    }
                    handle: Rectangle {
                        x: volumeSlider.leftPadding + volumeSlider.visualPosition * (volumeSlider.availableWidth - width)
                        y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                        width: 12 * ctl.k
                        height: width
                        radius: width / 2
                        color: "white"
                    }
                }
                Item { implicitWidth: 12 * ctl.k }
                Text {
                    objectName: "barTime"
                    textFormat: Text.PlainText
                    text: ctl.p.timeText(ctl.v.dragTarget >= 0 ? ctl.v.dragTarget : ctl.s.position,
                                           ctl.s.duration)
                    color: "white"
                    font.pixelSize: 13 * ctl.k
                }
                Item { Layout.fillWidth: true }
                BarIcon {
                    objectName: "barCaptions"
                    art: ctl.s.captionFeed.captionsHidden ? "cc_off" : "cc"
                    tip: ctl.s.captionFeed.captionsHidden ? ctl.p.tips.showCaptions : ctl.p.tips.hideCaptions
                    size: 18
                    onPressedAction: ctl.p.tapCaptions()
                }
                ToolButton {
                    id: speedButton
                    objectName: "barSpeed"
                    focusPolicy: Qt.NoFocus
                    flat: true
                    leftPadding: 10 * ctl.k
                    rightPadding: 10 * ctl.k
                    topPadding: 8 * ctl.k
                    bottomPadding: 8 * ctl.k
                    contentItem: Text {
                        objectName: "speedFace"
                        text: ctl.p.speedFace
                        textFormat: Text.PlainText
                        color: "white"
                        font.pixelSize: 13 * ctl.k
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: ctl.p.tips.speed
                    ToolTip.delay: 500
                    onClicked: speedMenu.popup(speedButton, 0, -speedMenu.height)
                }
                BarIcon {
                    objectName: "barPanel"
                    art: ctl.p.panelOpen && !ctl.s.fullscreen ? "sidebar" : "sidebar_open"
                    tip: ctl.p.tips.panel
                    onPressedAction: ctl.p.pressPanel()
                }
                BarIcon {
                    objectName: "barFullscreen"
                    art: ctl.s.fullscreen ? "fullscreen_exit" : "fullscreen"
                    tip: ctl.s.fullscreen ? ctl.p.tips.exitFullscreen : ctl.p.tips.fullscreen
                    onPressedAction: ctl.p.tapFullscreen()
                }
            }
        }
    }

    Menu {
        id: moreMenu
        objectName: "moreMenu"
        onClosed: ctl.menuClosed()
        Instantiator {
            model: ctl.p.moreItems
            delegate: MenuItem {
                required property var modelData
                objectName: "more-" + modelData.value
                text: modelData.text
                height: 48
                focusPolicy: Qt.NoFocus
                onTriggered: ctl.p.chooseMore(modelData.value)
            }
            onObjectAdded: (index, object) => moreMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => moreMenu.removeItem(object)
        }
    }

    Menu {
        id: speedMenu
        objectName: "speedMenu"
        onClosed: ctl.menuClosed()
        Instantiator {
            model: ctl.p.speedItems
            delegate: MenuItem {
                required property var modelData
                objectName: "speed-" + modelData.text
                text: modelData.text
                checkable: true
                checked: modelData.checked
                height: 48
                focusPolicy: Qt.NoFocus
                // Closed first: the choice rebuilds the items, and a menu whose
                // triggered item is gone stays open.
                onTriggered: {
                    const rate = modelData.rate
                    speedMenu.close()
                    ctl.p.chooseSpeed(rate)
                }
            }
            onObjectAdded: (index, object) => speedMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => speedMenu.removeItem(object)
        }
    }
}
