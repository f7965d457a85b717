// Time to the first picture of the player screen: from the moment the
// file-open screen's part presents a new player screen for a clip served
// over HTTP on 127.0.0.1 (a stream, through the download engine's play
// tasks as cloud videos are), to the first picture its video surface presents;
// beside the time FFmpeg's libraries take from opening the same address to
// the first decoded video frame (avformat_open_input, stream info, decode).
// Paired runs in alternating order; the median with min and max of each and
// the ratio of the medians (aim: at most 1).
//   bench_player_screen [RUNS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"
#include "core/FZLogicCenter.h"
#include "core/FZModularManager.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "platform/run_loop.h"
#include "player/FZModularPlayer.h"
#include "player/PlayerViewController.h"
#include "player/videoView.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicVodSpeedTest.h"
#include "ui/EAGLContext.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns seconds from the steady clock, so a change of the system time during a run cannot
// distort a figure; callers multiply by 1000 where they want milliseconds.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A small HTTP/1.1 server of one file with byte ranges, one connection at a time per thread.
class FileServer {
  public:
    // The constructor does all the setup in the calling thread, so port() is valid and the socket
    // already queues connections when it returns, even before run() reaches its first accept.
    explicit FileServer(std::string data) : data_(std::move(data)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // sin_port stays 0 from the initialiser, which asks the kernel for any free port, so
        // parallel runs of the benchmark do not compete for a fixed one.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads back the address the kernel gave the socket; without this the chosen port would be
        // unknown.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last because run() and serve() read data_ and fd_, which must be in
        // place by then.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag is set first, then on Linux the shutdown wakes a thread blocked
    // in accept, which returns a negative value and ends run(). Without that wake-up the join
    // would wait for the next connection.
    ~FileServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            // Each connection gets a thread of its own, so a long or half-read reply does not keep
            // the next client waiting.
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        // TCP may deliver the request in pieces, so the text is gathered until the blank line that
        // ends the headers. A client that closes or fails before that gets no reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        // Both bounds are inclusive, as in a Range header, and start as the whole file; a request
        // without a range keeps them.
        size_t from = 0, to = data_.size() - 1;
        bool ranged = false;
        if (auto r = req.find("Range: bytes="); r != std::string::npos) {
            ranged = true;
            // 13 is the length of "Range: bytes=". For "Range: bytes=100-199" this gives from =
            // 100 and to = 199, so 100 bytes are sent. For "bytes=100-" a carriage return follows
            // the dash instead of a digit, and to stays at the last byte.
            from = std::strtoull(req.c_str() + r + 13, nullptr, 10);
            const size_t dash = req.find('-', r + 13);
            if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(req[dash + 1]))) {
                to = std::min<size_t>(to, std::strtoull(req.c_str() + dash + 1, nullptr, 10));
            }
        }
        // The sizes are unsigned, so with from above to the length below would wrap; a start past
        // the end becomes the last byte.
        if (from > to) from = to;
        std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        // One connection answers one request, hence the close header. The + 1 is there because to
        // is itself sent.
        head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: " +
                std::to_string(to - from + 1) + "\r\n";
        if (ranged) {
            head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                    std::to_string(data_.size()) + "\r\n";
        }
        head += "\r\n";
        // MSG_NOSIGNAL turns a client that has gone away into an error return; a plain send could
        // raise SIGPIPE and end the whole benchmark. A player or FFmpeg may well close before it
        // has read everything.
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        // send may take fewer bytes than offered, so the position moves by what was accepted and
        // the loop ends at to + 1.
        for (size_t at = from; ok && at <= to;) {
            const ssize_t n = ::send(c, data_.data() + at, std::min<size_t>(64 * 1024, to + 1 - at), MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(c);
    }
    std::string data_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// FFmpeg's libraries: open the address and decode up to the first video frame.
double ffmpegFirstFrame(const std::string& url) {
    // The clock starts before the open, so connecting and probing count as they do for the player
    // screen. Each failure on the way returns -1.
    const auto t0 = Clock::now();
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return -1;
    double result = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const AVCodec* codec = nullptr;
        // Also picks the decoder for the stream. A negative index means no video was found; ctx
        // then stays null and the result stays -1.
        const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        AVCodecContext* ctx = vs >= 0 ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar) >= 0 &&
            avcodec_open2(ctx, codec, nullptr) >= 0) {
            AVPacket* pkt = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            // A decoder may need several packets before it gives a picture, and audio packets are
            // skipped, so reading goes on until the first frame sets result or the input ends.
            while (result < 0 && av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == vs && avcodec_send_packet(ctx, pkt) >= 0 &&
                    avcodec_receive_frame(ctx, frame) >= 0) {
                    result = since(t0);
                }
                // av_read_frame hands over a reference with each packet, which must be dropped
                // before the packet is filled again.
                av_packet_unref(pkt);
            }
            av_frame_free(&frame);
            av_packet_free(&pkt);
        }
        avcodec_free_context(&ctx);
    }
    avformat_close_input(&fmt);
    return result;
}

// Filled by screenFirstPicture, only when the screen reports itself loaded before the wait runs
// out.
std::vector<double> openResults;  // ms from the presentation to the open result

// The download engine on 127.0.0.1 with folders of its own: cloud
// addresses stream through its play tasks.
bool startEngine(const std::filesystem::path& dir) {
    const std::string data = (dir / "ozr").string(), dl = (dir / "dl").string(), cache = (dir / "vod").string();
    for (const std::string& d : {data, dl, cache}) std::filesystem::create_directories(d);
    if (ozr_init(data.c_str(), static_cast<uint32_t>(data.size())) != 0) return false;
    settings_set_int("ptl_setting.tcp_port", 0);
    settings_set_int("ptl_setting.udp_port", 0);
    settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
    if (ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size())) != 0 ||
        ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())) != 0 || ozr_open_network(0) != 0) {
        return false;
    }
    // Polls while the main run loop keeps turning, so work queued there still gets done; false
    // when state 2 is not reached within the limit.
    return RunLoop::main().runUntil([] { return ozr_get_network_state() == 2; }, 30);
}

// The player screen: presented, until its surface has presented a picture;
// then closed and gone.
double screenFirstPicture(const std::shared_ptr<UIViewController>& root, const std::string& url) {
    // The clip is passed through a shared FZPlayData object and not as an argument, so it is reset
    // and filled before the screen is made. The reset keeps values of the previous run out.
    auto play = qe_globalClassObject<FZPlayData>();
    play->resetProperties();
    play->iPlayType = 0;
    play->strNormalUrl = url;
    play->strVideoName = "bench.mp4";
    // Taken before make(), so building the screen is part of the measured time.
    const auto t0 = Clock::now();
    auto screen = PlayerViewController::make();
    root->presentViewController(screen, false);
    double t = -1;
    // A timeout here only leaves out the open figure; the wait for the picture still follows.
    if (RunLoop::main().runUntil([&] { return screen->loaded(); }, 60)) openResults.push_back(since(t0) * 1000);
    if (RunLoop::main().runUntil([&] { return screen->playerVideoView->eaglLayer()->presentCount() > 0; }, 60)) {
        t = since(t0);
    }
    // The steps from here on run after a failure too, so that root can present the next screen and
    // no player is left over from this run.
    screen->closeAction(nullptr);
    RunLoop::main().runUntil([&] { return root->presentedViewController() == nullptr; }, 60);
    auto core = FZSupportCore::shareSupportCore();
    // The weak pointer watches the player without keeping it alive. Once the manager and this
    // function have dropped their references, the loop runs until the last other holder lets go.
    std::weak_ptr<FZPlayerBridge> bridge = core->modularManager->playerModular;
    core->modularManager->setPlayerModular(nullptr);
    screen.reset();
    RunLoop::main().runUntil([&] { return bridge.expired(); }, 60);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi, which max raises to 1; without an argument
    // there are 7 runs.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // The final 0 leaves a value already in the environment alone, so a caller can choose another
    // platform or thread count. Both must be set before the graphics libraries start and read
    // them.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    const auto dir = std::filesystem::temp_directory_path() / ("nimbera_bench_screen_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    // The clip has 10 s at 25 frames per second with a key frame at least every 25 frames. The
    // faststart flag puts the MP4 index ahead of the media data, so a reader need not fetch the
    // end of the file first.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset veryfast -g 25 "
        "-pix_fmt yuv420p -c:a aac -movflags +faststart " +
        clip;
    if (std::system(cmd.c_str()) != 0) {
        std::fputs("bench_player_screen: ffmpeg could not make the clip\n", stderr);
        return 1;
    }
    // The file is served from memory, so disk reads do not enter either side's time.
    std::ifstream in(clip, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    FileServer server(std::move(bytes));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4";
    avformat_network_init();

    FZModularPlayer::installLibrary();
    // Comes before startEngine, which already runs the main loop while it waits for the network.
    RunLoop::main().setMainThread();
    if (!startEngine(dir)) {
        std::fputs("bench_player_screen: the download engine did not start\n", stderr);
        return 1;
    }
    auto core = FZSupportCore::shareSupportCore();
    // screenFirstPicture reaches the player through this manager, so it has to be in place before
    // the first screen is presented.
    core->setModularManager(std::make_shared<FZModularManager>());
    auto centre = std::make_shared<FZLogicCenter>();
    centre->setVodSpeedTestLogic(std::make_shared<FZLogicVodSpeedTest>());
    core->setLogicLayer(centre);
    auto window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    UIApplication::sharedApplication()->launch();

    std::vector<double> screenTimes, ffmpegTimes;
    screenFirstPicture(root, url);  // warm-up: EGL, shaders, caches
    ffmpegFirstFrame(url);
    for (int i = 0; i < runs; ++i) {
        double s = -1, f = -1;
        // Even runs start with the screen and odd ones with FFmpeg, so neither side always profits
        // from what the other has just warmed up. With 7 runs the screen goes first in 4.
        if (i % 2 == 0) {
            s = screenFirstPicture(root, url);
            f = ffmpegFirstFrame(url);
        } else {
            f = ffmpegFirstFrame(url);
            s = screenFirstPicture(root, url);
        }
        // A failure on either side drops the pair, so both series hold the same runs.
        if (s < 0 || f < 0) {
            std::fprintf(stderr, "bench_player_screen: run %d failed (screen %.3f, ffmpeg %.3f)\n", i, s, f);
            continue;
        }
        screenTimes.push_back(s * 1000);
        ffmpegTimes.push_back(f * 1000);
    }
    const bench::Stats s = bench::stats(screenTimes), f = bench::stats(ffmpegTimes);
    std::printf("player screen, open to first picture: median %.1f ms (min %.1f, max %.1f), %zu runs\n", s.median,
                s.min, s.max, screenTimes.size());
    const bench::Stats o = bench::stats(openResults);
    std::printf("  of which to the open result: median %.1f ms (min %.1f, max %.1f)\n", o.median, o.min, o.max);
    std::printf("ffmpeg libraries, open to first frame: median %.1f ms (min %.1f, max %.1f)\n", f.median, f.min, f.max);
    // With a median of 120 ms against 150 ms this prints 0.80. When no run succeeded the medians
    // are 0 and the guard prints 0.00 instead of dividing by zero.
    std::printf("ratio (screen / ffmpeg): %.2f (aim: at most 1)\n", f.median > 0 ? s.median / f.median : 0.0);

    root.reset();
    window.reset();
    core->setLogicLayer(nullptr);
    // The engine is shut down before the folder goes, since its data, download and cache folders
    // lie inside it.
    ozr_uninit();
    std::filesystem::remove_all(dir);
    return 0;
}
