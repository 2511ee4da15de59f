#pragma once
// Whole-video preparation's failure scenes, recorded on the application's
// failure-scene reporter: one "whole_video" scene per failed window.

#include "app/translation/whole_video_preparer.h"

namespace orvelle {

class FailureSceneReporter;

// A sink for WholeVideoInputs::scenes; none without a reporter.
WholeVideoSceneSink wholeVideoScenes(FailureSceneReporter* reporter);

}  // namespace orvelle
