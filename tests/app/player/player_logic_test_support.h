// The player logic's tests: clips made by ffmpeg once per process (two
// definitions of one 90-second video, a clip with AC-3 sound, an .srt),
// nginx on 127.0.0.1 serving them, a cloud-play stand-in that counts the
// subtitle and screenshot requests, a report module that records the events
// it is asked for, and a fixture that gives the logic its own statistics and
// records every reply notification.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "bridge_test_support.h"
#include "cloud/FZLogicVod.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/NSNotification_FZ.h"
#include "engine/kernel/http_test_util.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "player/FZLogicPlayer.h"
#include "player/FZLogicPlayerStatistics.h"
#include "player/FZModularPlayer.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"

namespace logic_test {

inline const char* const kX264Small =
    "-c:v libx264 -preset ultrafast -threads 1 -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p ";

// 90 seconds, key frames every second, no sound.
inline std::string standardClip() {
    return bridge_test::clip("std90.mp4", std::string("-f lavfi -i testsrc2=size=160x120:rate=10 -t 90 ") + kX264Small +
                                              "-movflags +faststart");
}
inline std::string highClip() {
    return bridge_test::clip("high90.mp4", std::string("-f lavfi -i testsrc2=size=320x240:rate=10 -t 90 ") +
                                               kX264Small + "-movflags +faststart");
}
// Two seconds of picture with sound in the codec given (ffmpeg's encoder
// name and options), in Matroska.
inline std::string soundClip(const std::string& codec, const std::string& options) {
    return bridge_test::clip(codec + ".mkv", std::string("-f lavfi -i testsrc2=size=160x120:rate=10 -f lavfi -i "
                                                         "sine=frequency=440:sample_rate=48000 -t 2 ") +
                                                 kX264Small + "-c:a " + codec + " " + options);
}

class CountingVod : public FZLogicVod {
  public:
    void reqGetSubTitle() override { ++subtitleRequests; }
    void reqGetScreenSnpt() override { ++screenshotRequests; }
    int subtitleRequests = 0;
    int screenshotRequests = 0;
};

class RecordingReport : public FZLogicReport {
  public:
    void report(int64_t event) override {
        events.push_back(event);
        promoters.push_back(qe_globalClassObject<FZReportData>()->iActionPromoter);
    }
    std::vector<int64_t> events;
    std::vector<int> promoters;
};

// Runs the main loop until a condition that other threads may change holds
// (checked every 5 ms), or the real-time deadline passes.
inline bool poll(const std::function<bool()>& done, double seconds = 60.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::main().runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunLoop::main().runUntilIdle();
    return true;
}

struct Posted {
    std::string name;
    std::string domain;  // "" for nil
    int64_t code = 0;
    const NSObject* object = nullptr;
};

class PlayerLogicFixture : public ::testing::Test {
  protected:
    explicit PlayerLogicFixture(bool virtualClock) : env(AppEnvironment::Options{virtualClock, ""}) {}

    void SetUp() override {
        RunLoop::main().setMainThread();
        core = FZSupportCore::shareSupportCore();
        core->setModularManager(std::make_shared<FZModularManager>());
        bufferDir = env.root() + "/buffer";
        std::filesystem::create_directories(bufferDir);
        qe_globalClassObject<FZAppData>()->strBufferPath = bufferDir;
        play = qe_globalClassObject<FZPlayData>();
        play->resetProperties();
        FZLogicReport::setClock([] { return 1e6 + RunLoop::main().now(); });
        logic = std::make_shared<FZLogicPlayer>();
        logic->setPlayerStatistics(stats);
        logic->setVodLogic(vod);
        logic->setReportLogic(report);
        for (const char* name : {kFZNotificationPlayerLoad, kFZNotificationPlayerPlay, kFZNotificationPlayerPause,
                                 kFZNotificationPlayerSeek, kFZNotificationPlayerSwitch, kFZNotificationPlayerClose,
                                 kFZNotificationDownloadSubTileFile, "playerStatisticsFinished:"}) {
            NSNotificationCenter::defaultCenter().addObserver(
                this,
                [this](const NSNotification& n) {
                    Posted p{n.name(), "", 0, n.object()};
                    if (auto e = NSNotification_FZ::parameter(n).objectAs<NSError>()) {
                        p.domain = e->domain();
                        p.code = e->code();
                    }
                    posted.push_back(p);
                },
                name);
        }
    }

    void TearDown() override {
        std::weak_ptr<FZModularPlayer> weak = std::dynamic_pointer_cast<FZModularPlayer>(logic->playerModular());
        if (auto bridge = weak.lock(); bridge && bridge->qivObjHandle > 0 && !bridge->playerClosing.load()) {
            logic->close();
        }
        core->modularManager->setPlayerModular(nullptr);
        // The bridge goes once the library's close result has come back.
        EXPECT_TRUE(poll([&] { return weak.expired(); }));
        EXPECT_TRUE(poll([&] { return logic->runningSubtitleDownloads() == 0; }));
        NSNotificationCenter::defaultCenter().removeObserver(this);
        logic.reset();
        FZLogicReport::setClock(nullptr);
    }

    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& p : posted) n += p.name == name ? 1 : 0;
        return n;
    }
    const Posted* last(const std::string& name) const {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it) {
            if (it->name == name) return &*it;
        }
        return nullptr;
    }
    // Runs the main loop until the notification has been posted n times.
    bool waitFor(const std::string& name, size_t n = 1, double seconds = 60.0) {
        return RunLoop::main().runUntil([&] { return count(name) >= n; }, seconds);
    }

    AppEnvironment env;
    std::shared_ptr<FZSupportCore> core;
    std::string bufferDir;
    std::shared_ptr<FZPlayData> play;
    std::shared_ptr<FZLogicPlayerStatistics> stats = std::make_shared<FZLogicPlayerStatistics>();
    std::shared_ptr<CountingVod> vod = std::make_shared<CountingVod>();
    std::shared_ptr<RecordingReport> report = std::make_shared<RecordingReport>();
    std::shared_ptr<FZLogicPlayer> logic;
    std::vector<Posted> posted;
};

// nginx serving a folder of the test's (with ETag and Last-Modified).
class ServedFolder {
  public:
    ServedFolder() : dir_(test_util::make_temp_dir("nimbera_logic_www")) {
        std::filesystem::create_directories(dir_ + "/www");
        nginx_ = std::make_unique<httptest::Nginx>(dir_);
    }
    ~ServedFolder() {
        nginx_.reset();
        test_util::remove_dir(dir_);
    }
    bool ready() const { return nginx_ && nginx_->ready(); }
    // Places a file (a copy) under the served root.
    bool put(const std::string& name, const std::string& from) {
        std::error_code ec;
        std::filesystem::copy_file(from, dir_ + "/www/" + name, std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
    bool write(const std::string& name, const std::string& text) {
        return test_util::write_file(dir_ + "/www/" + name, text);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + name;
    }
    // Stops the server; its port then refuses connections.
    void stop() { nginx_.reset(); }

  private:
    std::string dir_;
    std::unique_ptr<httptest::Nginx> nginx_;
};

}  // namespace logic_test
