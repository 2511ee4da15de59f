/*
 * Offers the interface texts as static functions of a class that cannot be created, so a caller
 * names a text by function and holds no object. Plain labels take no argument; the group near the
 * end builds a text from values such as a window phase, a number of seconds or a
 * WholeVideoProgress. Some of those take raw numbers and others a text already formatted, and the
 * parameter type tells which. Two return an optional, which a caller must test before showing
 * anything. The texts come back as values, so one already on screen does not follow a change of
 * language and has to be asked for again.
 */
#pragma once
// The catalogue of interface texts. Every member holds its text in the
// source form (Simplified Chinese) and returns it through `tr`, so a text is
// written in one place and translated in one table (ui_texts.table).

#include "app/core/base/segment_status.h"
#include "app/core/base/whole_video_progress.h"
#include "app/core/base/window_phase.h"

#include <QString>

#include <optional>

namespace orvelle {

// A status line under the captions: an error flag, the text, and whether the
// window is known to have nothing to show.
struct CaptionStatus {
    // Both flags default to false, so a status built from a text alone counts as an ordinary
    // message.
    bool error = false;
    QString text;
    // Kept apart from `error`: having nothing to show need not be a failure, so test the two flags
    // separately.
    bool noCaptions = false;

    // Compares all three members, so two statuses with the same text but a different flag are
    // unequal. A member added later joins the comparison by itself.
    friend bool operator==(const CaptionStatus&, const CaptionStatus&) = default;
};

class UiText {
public:
    // There is no state to construct; call the members as UiText::menuOpen().
    UiText() = delete;

    // The port of the browser sign-in's loopback listener.
    static constexpr int loginListenerPort = 47823;
    // The most home sites that can be pinned.
    static constexpr int maxPinnedHomeSites = 24;

    // Menu bar
    static QString menuAbout();
    static QString menuAccount();
    // One of a pair with menuAiOn. Neither takes the current state, so the caller picks which of
    // the two to show.
    static QString menuAiOff();
    static QString menuAiOn();
    // Takes no number, like menuForward10 and seekTen, so the text cannot follow a seek step that
    // is changed elsewhere; change them together.
    static QString menuBack10();
    static QString menuBringAllToFront();
    static QString menuCheckForUpdates();
    static QString menuClearRecent();
    static QString menuCloseWindow();
    static QString menuContactSupport();
    // The caller chooses between this and menuExitFullScreen from the window's state. The shell
    // has its own pair, fullscreen and exitFullscreen, so a new wording may be needed in both
    // places.
    static QString menuEnterFullScreen();
    static QString menuExitFullScreen();
    static QString menuExportSubtitles();
    static QString menuFile();
    static QString menuForward10();
    static QString menuHelp();
    static QString menuHide();
    static QString menuHideOthers();
    static QString menuHidePanel();
    static QString menuKeyboardShortcuts();
    static QString menuMinimize();
    static QString menuOpen();
    static QString menuOpenRecent();
    static QString menuPause();
    static QString menuPlay();
    static QString menuPlayback();
    static QString menuQuit();
    static QString menuServices();
    static QString menuSettings();
    static QString menuShowAll();
    static QString menuShowPanel();
    static QString menuSignIn();
    static QString menuSubtitles();
    // Not the entry that subtitleSettings shares: that one is noted below as having the text of
    // menuSubtitles, so check which of the two a screen uses before rewording.
    static QString menuSubtitleSettings();
    static QString menuWindow();
    static QString menuZoom();

    // Desktop shell: library page, drop zone, settings, help, updates, dialogs
    static QString about();
    static QString account();
    static QString accountPage();
    static QString adBlock();
    static QString appearance();
    static QString appearanceDark();
    static QString appearanceLight();
    // The other aspect names, aspectFill and aspectFit, stand in the player group below; look in
    // both places when the choices change.
    static QString aspectStretch();
    static QString audioTrack();
    static QString autoTranslate();
    static QString browserSection();
    static QString cancelSignIn();
    static QString checkForUpdates();
    static QString contactSupport();
    static QString continueWatching();
    static QString dropAnywhere();
    static QString dropFormats();
    static QString editHomeSites();
    static QString exitFullscreen();
    static QString faq();
    static QString followSystem();
    static QString fullscreen();
    static QString gotIt();
    static QString later();
    static QString library();
    // Each of the three modes has its own function and none takes a mode value, so a new mode
    // needs a new member and a new branch in the callers that choose.
    static QString modeBilingual();
    static QString modeSource();
    static QString modeTranslated();
    static QString moreLanguages();
    static QString mute();
    static QString newVersionBadge();
    static QString noTranslationTasks();
    static QString openLocal();
    static QString pickFileFailed();
    static QString pickNotMediaFile();
    static QString playPause();
    static QString privacyPolicy();
    static QString searchEngine();
    static QString seekTen();
    static QString shortcuts();
    static QString signedInAs();
    static QString subtitleLanguage();
    static QString targetLanguageChangeLater();
    static QString targetLanguageQuestion();
    static QString termsOfService();
    static QString toggleCaptions();
    static QString translationPanel();
    static QString translationTasks();
    static QString uiLanguage();
    static QString upToDate();
    static QString update();
    static QString updateCheckFailed();
    static QString updateNow();
    static QString updateRequired();
    static QString view();
    static QString volume();

    // Player screen
    static QString aspect();
    static QString aspectFill();
    static QString aspectFit();
    static QString audioRecognition();
    static QString backToPage();
    // Three members have nearly the same name: this one, captionsHiddenStatus and
    // captionsHiddenHint. They are separate functions, so rewording one does not by itself reword
    // the others.
    static QString captionsHidden();
    // A fixed text, as is captionsReadyPressPlay; the caller decides whether the variant that
    // mentions playing applies.
    static QString captionsReady();
    static QString captionsReadyPressPlay();
    static QString captionsShown();
    static QString chooseFile();
    static QString detectingVideo();
    static QString durationLabel();
    static QString fileInfo();
    static QString fileName();
    static QString fileSize();
    static QString fingerprinting();
    static QString hideCaptions();
    static QString importSubtitleFile();
    static QString leaveAndStop();
    // The title needs no value, while leaveWholeVideoBody, which goes with it, needs the
    // percentage and so stands with the texts built from values.
    static QString leaveWholeVideoTitle();
    static QString locked();
    // signInToTranslate, in the sign-in group, is a separate member with a similar name; check
    // which one a screen calls before changing either.
    static QString loginToTranslate();
    static QString more();
    static QString noAudioTrack();
    static QString off();
    static QString openSlow();
    static QString pauseWholeVideo();
    static QString playbackError();
    static QString rememberedAudioMissing();
    static QString rememberedTrackMissing();
    static QString remoteNotTranslatable();
    static QString resolution();
    static QString resumeWholeVideo();
    static QString retryWholeVideoGaps();
    static QString sampleCaptions();
    static QString settings();
    static QString showCaptions();
    static QString showTranslation();
    static QString sidecarSubtitles();
    static QString signInFailed();
    static QString sourceOnlyNow();
    static QString speed();
    static QString startOver();
    static QString startTranslation();
    static QString startWholeVideo();
    static QString statusIdentity();
    static QString stayHere();
    static QString subtitlePosition();
    static QString trackUnavailable();
    static QString videoUndecodable();
    static QString videoUndecodableHint();
    static QString wholeVideoContinuesInBackground();
    static QString wholeVideoDesktop();
    static QString wholeVideoHint();
    static QString wholeVideoShort();

    // Caption controls and subtitle panel
    static QString autoDetectHint();
    static QString captionsHiddenStatus();
    static QString checkingSources();
    static QString missingSource();
    static QString previewCue();
    static QString sameLanguageHint();
    static QString sourceLanguage();
    static QString sourceSize();
    static QString subtitleSize();
    static QString translationSource();

    // Translation status and whole-video mode
    static QString captionsSlow();
    static QString drmTrackRetry();
    static QString inlineNoVideo();
    static QString inlineWaitAd();
    static QString inlineWaitPlay();
    static QString liveStreamUnsupported();
    static QString localFileMissing();
    static QString localSourceUnavailable();
    static QString pageVideoError();
    static QString prepFindAudio();
    // The status texts from here on are fixed and take no window or segment. Where a phase or a
    // SegmentStatus is at hand, windowStatus and segmentStatus do the choosing instead.
    static QString statusExtracting();
    static QString statusFailed();
    static QString statusGap();
    static QString statusNoSpeech();
    static QString statusRecognizing();
    static QString statusTranslating();
    static QString statusUploading();
    static QString subtitlesSwitch();
    static QString translating();
    static QString wholeVideo();
    // Takes no count. When gaps remain to be told, wholeVideoDoneDetail takes their number and
    // wholeVideoDoneText the whole progress.
    static QString wholeVideoDone();

    // Sign-in and account
    static QString appleNoEmail();
    static QString appleUnavailableHere();
    static QString continueToDelete();
    static QString deleteAccount();
    static QString emailSignIn();
    static QString googleNoAccount();
    static QString googleUnavailable();
    static QString retry();
    static QString signIn();
    static QString signingIn();
    static QString signInOffline();
    static QString signInToTranslate();
    static QString signOut();

    // Home sites
    static QString add();
    static QString addSite();
    static QString addSiteHint();
    static QString addSiteInvalid();
    static QString homeSitesAuto();
    static QString homeSitesHidden();
    static QString homeSitesPinned();
    static QString homeSitesPinnedEmpty();
    static QString homeSitesRecent();
    static QString homeSitesSuggested();

    // Texts that share an entry or whose wording is ours
    static QString subtitleSettings();     // same text as menuSubtitles
    static QString signInHint();           // settings page, signed out
    static QString deleteAccountDetail();  // account deletion confirmation

    // Texts built from values
    static QString chip(std::optional<WindowPhase> phase);
    // `phase` and `reason` are optional independently of each other, so a caller without one of
    // them passes nullopt. An empty QString is a present reason, not a missing one.
    static QString windowStatus(int index, std::optional<WindowPhase> phase,
                                const std::optional<QString>& reason);
    // Nothing when the window has no status to show (ready).
    static std::optional<CaptionStatus> captionStatus(std::optional<WindowPhase> phase,
                                                      const std::optional<QString>& reason);
    // The status is required here, unlike the phase in chip and windowStatus, so a caller without
    // one has to decide for itself what to show.
    static QString segmentStatus(SegmentStatus status);
    static QString captionsHiddenHint();
    // Expects a duration that is already worded; leadBy is the one that takes bare seconds.
    static QString leadOfPlayback(const QString& durationText);
    // Whole seconds only: a double passed here is cut to an integer by the implicit conversion, so
    // 12.9 arrives as 12.
    static QString leadBy(qint64 seconds);
    // Expects a finished clock text, of the kind _clock makes from seconds, such as "01:35".
    static QString nextCueAt(const QString& clockText);
    // Takes raw seconds, unlike nextCueAt, so the caller does not format the time first.
    static QString audioEndedAt(double seconds);
    static QString resumedFrom(const QString& durationText);
    // Takes the label to display, not a language code. Such a label can run in another direction
    // than the sentence around it, which is the case _isolate exists for.
    static QString detectedAs(const QString& languageLabel);
    static QString videoAlreadyInLanguage(const QString& languageLabel);
    // nullopt means there is no estimate, which differs from an estimate of 0 seconds; do not pass
    // 0 for an unknown time.
    static QString prepRecognize(int index, std::optional<int> estimateSeconds);
    // As with the estimate above, nullopt stands for an unknown percentage and 0 for a download
    // that has a known progress of nothing.
    static QString prepDownload(int index, std::optional<int> percent);
    static QString wholeVideoPercent(int percent);
    // `others` defaults to 0, so a caller that knows of no others can leave it out.
    static QString wholeVideoNotice(const WholeVideoProgress& preparer, int others = 0);
    // This and the two functions after it read the same kind of progress object. Pass them the
    // same one when their texts appear together, or the reason and the detail may disagree.
    static QString wholeVideoStopReason(const WholeVideoProgress& preparer);
    static QString wholeVideoStopNotice(const WholeVideoProgress& preparer);
    static QString wholeVideoStoppedDetail(const WholeVideoProgress& preparer);
    // Needs only the number of gaps, so it can be used where no WholeVideoProgress is at hand.
    static QString wholeVideoDoneDetail(int gaps);
    static QString wholeVideoDoneText(const WholeVideoProgress& preparer);
    // The caller supplies `detail` ready made, so it must be a translated text before it gets
    // here.
    static QString wholeVideoRowText(const WholeVideoProgress& preparer, const QString& detail);
    // Nothing once the preparation is done.
    static std::optional<QString> wholeVideoChip(const WholeVideoProgress& preparer);
    // The percentage is fixed into the text at the call; a dialog that stays open while the work
    // goes on has to ask again to show a newer one.
    static QString leaveWholeVideoBody(int percent);
    static QString newVersion(const QString& version);
    static QString fixesLastFailure(const QString& version);
    static QString fixesMissingSubtitles(const QString& version);
    // `minimumVersion` empty: no minimum is known.
    static QString updateRequiredDetail(const QString& currentVersion, const QString& minimumVersion);
    // Expects the time already formatted for display, not a timestamp.
    static QString staleAccount(const QString& timeOfDay);
    static QString nativeSignInRetry(const QString& provider);
    static QString nativeSignInFailed(const QString& provider);
    // Takes no port: the listener's port is the constant loginListenerPort, not a value chosen at
    // run time.
    static QString loginPortInUse();
    // Takes no limit: the number of sites that can be pinned is the constant maxPinnedHomeSites.
    static QString homeSitesFull();

    // The maintenance notice. Not looked up in the table: Chinese for the two
    // Chinese locales, English for every other.
    static QString maintenanceText();

    // Whole seconds (floored) as a clock text: 95.9 gives "01:35".
    static QString _clock(double seconds);
    // The text between Unicode directional isolates (U+2068 ... U+2069), so a
    // language label keeps its own direction inside an Arabic sentence.
    static QString _isolate(const QString& text);
};

}  // namespace orvelle
