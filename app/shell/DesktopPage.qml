import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvelle

// A page shown by showDesktopPage: 600 x (window height - 64, 320..640),
// rounded, at least 32 px from the window's edges, the page filling it.
Popup {
    id: page

    property AppDialog appDialog
    property string title
    property Item body

    SheetFrame {
        id: frame
        windowHeight: page.parent ? page.parent.height : 0
    }

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    margins: frame.pageInset
    padding: 0
    width: frame.pageWidth
    height: frame.pageHeight

    background: Rectangle {
        objectName: "pageShape"
        radius: frame.radius
        antialiasing: true
        color: page.Material.dialogColor
    }

    contentItem: Item {
        id: holder
        clip: true
    }

    Binding {
        when: page.body !== null
        target: page.body
        property: "parent"
        value: holder
    }
    Binding {
        when: page.body !== null
        target: page.body
        property: "anchors.fill"
        value: holder
    }
}
