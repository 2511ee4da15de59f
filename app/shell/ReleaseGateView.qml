import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The release gate around the desktop shell: the shell, or while an update is
// required the page that asks for it. Nothing leads from that page back to
// the shell: it takes the keys and pointer buttons that would go back.
ReleaseGate {
    id: gate
    objectName: "releaseGate"

    property var palette
    default property alias content: holder.data

    function t(source, values) {
        UiLocale.locale
        return UiLocale.tr(source, values === undefined ? [] : values)
    }

    // The page takes the keys, so none reaches what stood behind it.
    onForcedChanged: if (gate.forced) forcedPage.forceActiveFocus()

    Item {
        id: holder
        anchors.fill: parent
        visible: !gate.forced
        enabled: !gate.forced
    }

    Rectangle {
        id: forcedPage
        objectName: "forcedUpdatePage"
        anchors.fill: parent
        visible: gate.forced
        color: gate.palette ? gate.palette.surface : "white"

        // Going back, by key or by the pointer's back button, does nothing here.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape || event.key === Qt.Key_Backspace || event.key === Qt.Key_Back)
                event.accepted = true
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onPressed: (mouse) => forcedPage.forceActiveFocus()
        }

        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(420, parent.width - 64)
            spacing: 0

            BrandMark {
                Layout.alignment: Qt.AlignHCenter
                size: 64
                palette: gate.palette
            }
            Item { implicitHeight: 24 }
            Label {
                objectName: "forcedUpdateTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: gate.palette ? gate.palette.onSurface : "black"
                text: gate.t("需要更新才能继续使用")
            }
            Item { implicitHeight: 12 }
            Label {
                objectName: "forcedUpdateDetail"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: gate.palette ? gate.palette.onSurfaceVariant : "gray"
                text: gate.forcedDetail
            }
            Item { implicitHeight: 32 }
            Button {
                objectName: "forcedUpdateButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                topInset: 0
                bottomInset: 0
                highlighted: true
                text: gate.t("立即更新")
                onClicked: gate.startForcedUpdate()
            }
        }
    }
}
