import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The About dialog's content, 360 wide: the version line (once known), the
// copy button, the update button and the three links.
ColumnLayout {
    id: content
    objectName: "aboutContent"

    required property DesktopAbout about

    function t(source, values) {
        UiLocale.locale
        return UiLocale.tr(source, values === undefined ? [] : values)
    }

    Component.onCompleted: about.view = content

    implicitWidth: 360
    width: 360
    spacing: 4

    TextEdit {
        objectName: "aboutVersion"
        visible: content.about.versionLine !== ""
        Layout.fillWidth: true
        text: content.about.versionLine
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: content.Material.foreground
        selectionColor: content.Material.accent
    }
    Button {
        objectName: "aboutCopy"
        flat: true
        enabled: content.about.versionLine !== ""
        text: "\u2398  " + content.t("复制版本信息")
        onClicked: content.about.copyVersion()
    }
    Button {
        objectName: "aboutCheck"
        flat: true
        enabled: !content.about.checking
        text: content.about.checking ? content.t("正在检查…") : content.t("检查更新")
        onClicked: content.about.check()
    }
    Flow {
        Layout.fillWidth: true
        spacing: 4
        Button {
            objectName: "aboutFaq"
            flat: true
            text: content.t("常见问题")
            onClicked: content.about.openFaq()
        }
        Button {
            objectName: "aboutPrivacy"
            flat: true
            text: content.t("隐私政策")
            onClicked: content.about.openPrivacy()
        }
        Button {
            objectName: "aboutTerms"
            flat: true
            text: content.t("用户协议")
            onClicked: content.about.openTerms()
        }
    }
}
