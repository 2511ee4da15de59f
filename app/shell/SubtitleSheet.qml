import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvelle

// The subtitle sheet shown by showSubtitleSheet: the subtitle panel against
// the right edge of the window, 360 wide and as tall as the window, sliding
// in from the right. A press on the barrier beside it, Escape and the panel's
// own close close it.
Popup {
    id: sheet
    objectName: "subtitleSheet"

    property AppDialog appDialog
    // The barrier's label.
    property string title
    property Item body
    // The app's colour roles; the plain dialog colour without them.
    property var appPalette: typeof appState !== "undefined" && appState ? appState.palette : null
    // How far the sheet stands out to the right, in widths: 1 hidden, 0 in place.
    property real slide: 0

    SubtitleSheetFrame {
        id: frame
    }

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    margins: 0
    padding: 0
    width: frame.width
    height: parent ? parent.height : 0
    x: (parent ? parent.width - width : 0) + slide * width
    y: 0

    enter: Transition {
        NumberAnimation { property: "slide"; from: 1; to: 0; duration: 220; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "slide"; from: 0; to: 1; duration: 180; easing.type: Easing.InCubic }
    }

    Overlay.modal: Rectangle {
        objectName: "subtitleSheetBarrier"
        color: sheet.Material.backgroundDimColor
        Accessible.role: Accessible.Button
        Accessible.name: sheet.title
    }

    // Rounded on the left only: a rounded shape one radius wider than the
    // sheet, its right corners cut off at the sheet's right edge.
    background: Item {
        objectName: "subtitleSheetSurface"
        clip: true
        Rectangle {
            readonly property color surface: sheet.appPalette ? sheet.appPalette.surfaceContainerHigh
                                                           : sheet.Material.dialogColor
            width: parent.width + frame.radius
            height: parent.height
            radius: frame.radius
            antialiasing: true
            color: Qt.rgba(surface.r, surface.g, surface.b, frame.surfaceOpacity)
        }
    }

    contentItem: Item {
        id: holder
    }

    Binding {
        when: sheet.body !== null
        target: sheet.body
        property: "parent"
        value: holder
    }
    Binding {
        when: sheet.body !== null
        target: sheet.body
        property: "width"
        value: holder.width
    }
    Binding {
        when: sheet.body !== null
        target: sheet.body
        property: "height"
        value: holder.height
    }
}
