// The bridge on a stream that the download engine serves: the engine runs in
// this process (started through its public API, as the application starts
// it), nginx on 127.0.0.1 is the stream's origin, and the player library
// plays the HTTP address through a play task of the engine. The bridge
// reports the open, pictures and sound arrive, the duration is the clip's,
// and the stream's server host is the origin's (the Host of its requests).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge_test_support.h"
#include "common/test_util.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"

using bridge_test::BridgeTest;

namespace {

class BridgeEngineStreamTest : public BridgeTest {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        const std::string data = tmp.path() + "/data";
        const std::string downloads = tmp.path() + "/dl";
        const std::string cache = tmp.path() + "/cache";
        for (const std::string& d : {data, downloads, cache, tmp.path() + "/www", tmp.path() + "/www/paced"}) {
            ::mkdir(d.c_str(), 0755);
        }
        // The origin hands the stream out slowly: the engine's task is still
        // fetching it (and so still has its origin) while the clip plays.
        nginx = std::make_unique<httptest::Nginx>(tmp.path(), "    location /paced/ { limit_rate 24k; }");
        ASSERT_TRUE(nginx->ready());
        ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
        engineRunning = true;
        // The engine starts with the first task and takes its settings store
        // as it finds it: its sockets stay on the loopback with ports of the
        // system's choice, its servers on a closed port of this machine. The
        // loopback origin stands for the service's download server: the
        // engine keeps the host (and the statistics) of origins on that
        // server only.
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
        ASSERT_EQ(0, settings_set_str("http_resource.offline_download_host", "127.0.0.1"));
        ASSERT_EQ(0, ozr_set_download_path(downloads.c_str(), static_cast<uint32_t>(downloads.size())));
        ASSERT_EQ(0, ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
        ASSERT_EQ(0, ozr_open_network(0));
        ASSERT_TRUE(pollUntil([] { return ozr_get_network_state() == 2; }));
        BridgeTest::SetUp();
    }
    void TearDown() override {
        BridgeTest::TearDown();
        if (engineRunning) {
            EXPECT_EQ(0, ozr_uninit());
        }
        nginx.reset();
    }

    // The clip on the origin, paced; its address.
    std::string serve(const std::string& clip, const std::string& name) {
        if (clip.empty() || !test_util::copy_file(clip, tmp.path() + "/www/paced/" + name)) {
            return "";
        }
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/paced/" + name;
    }

    test_util::TempDir tmp{"bridge_engine_stream"};
    std::unique_ptr<httptest::Nginx> nginx;
    bool engineRunning = false;
};

TEST_F(BridgeEngineStreamTest, PlaysAnEngineStreamAndNamesItsServerHostE2E) {
    // Four seconds of picture and tone, about 200 KB: some eight seconds on
    // one paced connection.
    const std::string url =
        serve(bridge_test::clip("stream.mp4", std::string(bridge_test::kPicture) +
                                                  "-f lavfi -i sine=frequency=1000:sample_rate=44100 "
                                                  "-t 4 " +
                                                  bridge_test::kX264 + "-c:a aac -b:a 96k -movflags +faststart"),
              "movie.mp4");
    ASSERT_FALSE(url.empty());
    EXPECT_FALSE(bridge->GetVodServerHost().has_value()) << "no stream yet";

    ASSERT_EQ(bridge->load(url), 0);
    // The stream is a play task of the engine, fetched from the origin: while
    // it is being fetched, the bridge names the origin's host.
    std::optional<std::string> host;
    ASSERT_TRUE(pollUntil([&] {
        host = bridge->GetVodServerHost();
        return host.has_value();
    }));
    const std::string origin = "127.0.0.1:" + std::to_string(nginx->port());
    EXPECT_EQ(*host, origin) << "the Host of the origin's requests";
    EXPECT_NE(bridge->vodTaskId(), 0u);

    ASSERT_TRUE(waitFor("load", 60.0));
    ASSERT_EQ(codeOf("load"), 0);
    int64_t total = 0;
    EXPECT_EQ(bridge->getTotalTime(&total), 0);
    EXPECT_EQ(total, 4);
    int32_t w = 0, h = 0;
    EXPECT_EQ(bridge->getMovieWidth(&w), 0);
    EXPECT_EQ(bridge->getMovieHeight(&h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    EXPECT_TRUE(bridge->setVideoRect());
    pump->record(true);
    ASSERT_EQ(bridge->play(), 0);
    ASSERT_TRUE(waitFor("play"));
    ASSERT_TRUE(pollUntil([&] { return bridge->haveGetVideoFrame.load(); }, 60.0));
    EXPECT_GT(view->eaglLayer()->presentCount(), 0u);
    // Sound: the 1 kHz tone reaches the output, a quarter of a second of
    // clearly audible samples at least.
    size_t loud = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            for (int16_t s : pump->take()) {
                loud += std::abs(static_cast<int>(s)) > 1000 ? 1 : 0;
            }
            return loud >= 44100 / 2;
        },
        60.0))
        << loud << " loud samples";
    EXPECT_NE(bridge->audioService, nullptr);

    ASSERT_TRUE(waitFor("eof", 60.0));
    EXPECT_EQ(bridge->close(), 0);
    ASSERT_TRUE(waitFor("close"));
}

}  // namespace
