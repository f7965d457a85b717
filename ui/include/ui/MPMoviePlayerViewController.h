// Movie player stand-in: nothing is decoded on Linux. The player keeps its
// content URL and its playback state; the controller shows a black screen
// with the file's name. The end of playback (the media's end or the user's
// "Done") is made by a test through finishPlaybackForTest(), which posts the
// playback-did-finish notification with the player as its object, as the
// platform does.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "ui/UIViewController.h"

inline constexpr const char* MPMoviePlayerPlaybackDidFinishNotification = "MPMoviePlayerPlaybackDidFinishNotification";

enum MPMoviePlaybackState {
    MPMoviePlaybackStateStopped = 0,
    MPMoviePlaybackStatePlaying = 1,
    MPMoviePlaybackStatePaused = 2,
};

class MPMoviePlayerController : public NSObject {
  public:
    explicit MPMoviePlayerController(std::string contentURL) : contentURL_(std::move(contentURL)) {}

    const std::string& contentURL() const { return contentURL_; }
    MPMoviePlaybackState playbackState() const { return state_; }
    void play() { state_ = MPMoviePlaybackStatePlaying; }
    void pause() {
        if (state_ == MPMoviePlaybackStatePlaying) state_ = MPMoviePlaybackStatePaused;
    }
    void stop() { state_ = MPMoviePlaybackStateStopped; }

    // Test hook: playback ends; the notification is posted on this thread.
    void finishPlaybackForTest();

  private:
    std::string contentURL_;
    MPMoviePlaybackState state_ = MPMoviePlaybackStateStopped;
};

class MPMoviePlayerViewController : public UIViewController {
  public:
    explicit MPMoviePlayerViewController(const std::string& contentURL)
        : moviePlayer_(std::make_shared<MPMoviePlayerController>(contentURL)) {}

    const std::shared_ptr<MPMoviePlayerController>& moviePlayer() const { return moviePlayer_; }
    void loadView() override;

  private:
    std::shared_ptr<MPMoviePlayerController> moviePlayer_;
};
