// The player bridge's tests: media made by ffmpeg once per process, an
// observer that records the results with the thread they arrived on, and a
// fixture with the UI environment, a video view in the key window and the
// audio output on OpenAL Soft's loopback device rendered at real-time speed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "player/FZModularPlayer.h"
#include "player/videoView.h"
#include "ui/UIColor.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace bridge_test {

// A drawn RGBA picture beside the oracle's drawing of the same frame: each
// colour channel within 2 levels, on average and at every pixel.
inline void expectSamePicture(const std::vector<uint8_t>& got, const std::vector<uint8_t>& oracle) {
    ASSERT_EQ(got.size(), oracle.size());
    double sum[3] = {};
    int largest[3] = {};
    for (size_t i = 0; i + 3 < got.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const int e = std::abs(int(got[i + c]) - int(oracle[i + c]));
            sum[c] += e;
            largest[c] = std::max(largest[c], e);
        }
    }
    const double n = static_cast<double>(got.size() / 4);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(sum[c] / n, 2.0) << "channel " << c;
        EXPECT_LE(largest[c], 2) << "channel " << c;
    }
}

// The clips of one process, removed when it exits.
inline const std::string& mediaDir() {
    struct Dir {
        std::string path;
        Dir() {
            const auto d = std::filesystem::temp_directory_path() / ("nimbera_bridge_" + std::to_string(::getpid()));
            std::filesystem::create_directories(d);
            path = d.string();
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

// A clip made once per process by ffmpeg with the arguments (inputs and
// codecs); its path, or "" when ffmpeg failed.
inline std::string clip(const std::string& name, const std::string& args) {
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(name);
    if (it != made.end()) {
        return it->second;
    }
    const std::string path = mediaDir() + "/" + name;
    const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + path;
    const std::string result = std::system(cmd.c_str()) == 0 ? path : "";
    made[name] = result;
    return result;
}

inline constexpr const char* kPicture = "-f lavfi -i testsrc2=size=320x240:rate=25 ";
inline constexpr const char* kX264 = "-c:v libx264 -threads 1 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p ";

inline std::string mp4WithSound() {
    return clip("av.mp4", std::string(kPicture) + "-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 2 " + kX264 +
                              "-c:a aac -b:a 96k");
}
inline std::string mp4WithoutSound() { return clip("v.mp4", std::string(kPicture) + "-t 1 " + kX264); }
inline std::string flvWithSound() {
    return clip("av.flv", std::string(kPicture) + "-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 3 " + kX264 +
                              "-c:a aac -b:a 96k -flvflags add_keyframe_index");
}

struct Result {
    std::string name;
    int64_t code;
    bool onMain;
};

class Recorder : public QivModularPostToUIDelegate {
  public:
    void rspLoadResult(int64_t code) override { note("load", code); }
    void rspPlayResult(int64_t code) override { note("play", code); }
    void rspPauseResult(int64_t code) override { note("pause", code); }
    void rspSeekResult(int64_t code) override { note("seek", code); }
    void rspStopResult(int64_t code) override { note("stop", code); }
    void rspCloseResult(int64_t code) override { note("close", code); }
    void rspEOFResult(int64_t code) override { note("eof", code); }
    void rspPlayerBufferringState(int64_t code) override { note("buffering", code); }

    std::vector<Result> results;  // main thread
    const Result* find(const std::string& name) const {
        for (const auto& r : results) {
            if (r.name == name) {
                return &r;
            }
        }
        return nullptr;
    }

  private:
    void note(const std::string& name, int64_t code) {
        results.push_back({name, code, RunLoop::main().isMainThread()});
    }
};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        ASSERT_NE(audio_test::loopback_open_fn(), nullptr);
        audio_test::loopback_rate.store(44100);
        audio_device_set_opener(audio_test::open_loopback);
        window = std::make_shared<UIWindow>();
        window->setBackgroundColor(UIColor::blackColor());
        window->makeKeyAndVisible();
        view = std::make_shared<videoView>(CGRect{{0, 0}, {320, 240}});
        window->addSubview(view);
        driver.runUntilIdle();
        NSUserDefaults::standardUserDefaults()->removeObjectForKey(kPlayerSubtitleFontSizeKey);
        observer = std::make_shared<Recorder>();
        bridge = FZModularPlayer::create();
        bridge->setVideoRenderObject(view);
        bridge->playerSetObservation(observer);
        bridge->setRenderEnable(true);
    }
    void TearDown() override {
        if (bridge && bridge->qivObjHandle > 0 && !bridge->playerClosing.load()) {
            bridge->close();
        }
        std::weak_ptr<FZModularPlayer> weak = bridge;
        bridge.reset();
        // The bridge goes once the library's close result has come back.
        EXPECT_TRUE(pollUntil([&] { return weak.expired(); }));
        pump.reset();
        audio_device_set_opener(nullptr);
        view.reset();
        window.reset();
        UIDriver::reset();
    }

    bool waitFor(const std::string& name, double seconds = 30.0) {
        return RunLoop::main().runUntil([&] { return observer->find(name) != nullptr; }, seconds);
    }
    // Runs the main loop until a condition set on the library's threads holds
    // (checked every 5 ms), or the real-time deadline passes.
    static bool pollUntil(const std::function<bool()>& done, double seconds = 30.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            RunLoop::main().runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        RunLoop::main().runUntilIdle();
        return true;
    }
    int64_t codeOf(const std::string& name) {
        const Result* r = observer->find(name);
        return r != nullptr ? r->code : -999;
    }

    UIDriver driver;
    std::unique_ptr<audio_test::LoopbackPump> pump = std::make_unique<audio_test::LoopbackPump>();
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<videoView> view;
    std::shared_ptr<Recorder> observer;
    std::shared_ptr<FZModularPlayer> bridge;
};

}  // namespace bridge_test
