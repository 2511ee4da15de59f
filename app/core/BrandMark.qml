import QtQuick

// The brand mark: a rounded square with the icon, drawn at four times its side
// so it stays sharp on dense screens.
Rectangle {
    id: mark
    property real size: 40
    property var palette
    width: size
    height: size
    radius: size / 4
    color: palette ? palette.brandMarkFill : "#1D2731"

    Image {
        anchors.fill: parent
        source: "qrc:/assets/brand/icon-foreground-1024.png"
        sourceSize.width: Math.round(mark.size * 4)
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
