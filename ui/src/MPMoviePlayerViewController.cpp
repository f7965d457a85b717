/*
 * Ends movie playback with a state change and a notification, and builds a black, screen-sized
 * view with the movie's file name in the middle.
 */
#include "ui/MPMoviePlayerViewController.h"

#include "platform/notification_center.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"

void MPMoviePlayerController::finishPlaybackForTest() {
    std::shared_ptr<NSObject> keep = weak_from_this().lock();  // observers may let it go
    // Set before posting, so observers that read the state find the player stopped.
    state_ = MPMoviePlaybackStateStopped;
    NSNotificationCenter::defaultCenter().postNotificationName(MPMoviePlayerPlaybackDidFinishNotification, this);
}

void MPMoviePlayerViewController::loadView() {
    const CGRect bounds = UIScreen::mainScreen()->bounds();
    auto v = std::make_shared<UIView>(bounds);
    v->setBackgroundColor(UIColor::blackColor());
    const std::string& url = moviePlayer_->contentURL();
    // Text after the last slash is shown: "a/b.mp4" gives "b.mp4", and a URL without a slash is
    // shown whole.
    const size_t slash = url.find_last_of('/');
    auto name = std::make_shared<UILabel>(CGRectMake(10, bounds.size.height / 2 - 12, bounds.size.width - 20, 24));
    name->setText(slash == std::string::npos ? url : url.substr(slash + 1));
    name->setTextAlignment(NSTextAlignmentCenter);
    name->setTextColor(UIColor::whiteColor());
    name->setBackgroundColor(UIColor::clearColor());
    v->addSubview(name);
    setView(v);
}
