// Streams through the download engine, beside the ffmpeg program on the same
// server in the same run:
//  - time to first picture: from qiv_open of an FLV on nginx (127.0.0.1) to the
//    first picture's render callback, read through an engine play task into
//    the stream layer's ring; beside `ffmpeg -i URL -frames:v 1 -f null -`
//    (process start to exit). Aim: no later than ffmpeg.
//  - seek latency: from qiv_seek to 20 s to the first picture from the key
//    frame before it; beside `ffmpeg -ss 20 -i URL -frames:v 1 -f null -`,
//    whose figure also holds its open (an upper bound for its seek).
// Runs alternate between the two sides; each run plays a URL of its own (a
// query string), so that every player run starts a fresh engine task. Figures
// are the median with min and max, and the ratio of the medians.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "engine/runtime/settings.h"
#include "ozr_api.h"
#include "qiv_api.h"

namespace {

using Clock = std::chrono::steady_clock;
// An odd count gives a true middle value: index 3 of 7 sorted figures.
constexpr int kRuns = 7;
// Serves as the picture width, as the row stride when a frame number is read, and through kWidth /
// 10 as the 64-pixel width of one block. The generated clip and frame_number must agree on it.
constexpr int kWidth = 640;
constexpr int kFps = 25;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Binding with port 0 lets the kernel pick a port, and getsockname tells which. The socket is
// closed again so that nginx can bind the number; -1 means that no port was found.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// A completed connect shows that something listens on the port, which makes it usable both for
// polling and as a final check.
bool connectable(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    return ok;
}

pid_t start_nginx(const std::string& dir, int port) {
    // With daemon and master process off, nginx stays in the forked process itself, so the pid
    // returned here is the one that main later signals and waits for.
    std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
    // The temporary paths are moved into the benchmark's folder, so nginx needs no write access to
    // its system-wide default folders.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + t + "_temp_path " + dir + "/tmp_" + t + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + dir + "/www;\n  }\n}\n";
    FILE* f = std::fopen((dir + "/nginx.conf").c_str(), "w");
    if (f == nullptr) return -1;
    std::fputs(conf.c_str(), f);
    std::fclose(f);
    const pid_t pid = fork();
    // The child becomes nginx. If that fails, _exit leaves at once without running the exit
    // handlers or flushing the output buffers copied from the parent.
    if (pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
              (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to 200 times 25 ms, about 5 s. The pid is returned even if the port never answers,
    // so the caller has to test the port again.
    for (int i = 0; i < 200 && !connectable(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return pid;
}

struct Figures {
    std::vector<double> v;
    // Sorts v in place, which print relies on to read the smallest and largest from its ends. An
    // empty series gives 0.
    double median() {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print(const char* name) {
        // Must come before front and back are read, as it does the sorting.
        const double m = median();
        std::printf("  %-34s median %8.1f ms  min %8.1f  max %8.1f\n", name, m, v.empty() ? 0 : v.front(),
                    v.empty() ? 0 : v.back());
    }
};

// The picture's frame number: ten blocks across, bit k white when set.
int32_t frame_number(const uint8_t* y, int32_t height) {
    int32_t n = 0;
    // Samples the middle row at the centre of each block, x = 32 + 64k. Frame 500 has bits 2, 4,
    // 5, 6, 7 and 8 set: 4 + 16 + 32 + 64 + 128 + 256. The threshold of 128 lies between the
    // clip's dark 16 and bright 235, so coding noise does not flip a bit.
    for (int k = 0; k < 10; ++k)
        if (y[size_t(height / 2) * kWidth + kWidth / 20 + k * (kWidth / 10)] > 128) n |= 1 << k;
    return n;
}

// Meeting point of the player's callbacks and main: the callbacks change the fields under m and
// notify cv, and main sleeps in wait until its condition holds.
struct Player {
    std::mutex m;
    std::condition_variable cv;
    // Stays -1 until the open callback reports, so main can tell "no answer yet" from a result of
    // 0 or above.
    int32_t open_code = -1;
    int32_t last_frame = -1;
    int32_t pictures = 0;
    int64_t audio_clock = 0;

    static void on_open(void* user, int32_t, int32_t code) {
        auto* p = static_cast<Player*>(user);
        std::lock_guard<std::mutex> l(p->m);
        p->open_code = code;
        p->cv.notify_all();
    }
    static void on_frame(void* user, void* record, float) {
        auto* p = static_cast<Player*>(user);
        auto* f = static_cast<qiv_video_frame*>(record);
        // A record without picture data does not count as a picture.
        if (f->data == nullptr) return;
        std::lock_guard<std::mutex> l(p->m);
        // The length covers a 4:2:0 picture, one and a half bytes per pixel. For 640x360 that is
        // 345600 bytes; two thirds of it is the 230400-byte luma plane, and dividing by 640 gives
        // the height of 360.
        p->last_frame = frame_number(static_cast<const uint8_t*>(f->data), f->length * 2 / 3 / kWidth);
        ++p->pictures;
        p->cv.notify_all();
    }
    // The sound output takes everything at once and has no clock of its own
    // (the pictures keep to the player's wall clock).
    template <int32_t Slot>
    static void on_audio(void*, void* record, float) {
        // The callback's arguments do not say which request it serves, so the slot is a template
        // argument and every registration gets its own instance. Slots without a line here leave
        // the record untouched.
        auto* r = static_cast<qiv_audio_request*>(record);
        if (Slot == QIV_RDR_AUDIO_WRITE) r->write_result = 0;
        if (Slot == QIV_RDR_AUDIO_GET_CLOCK) r->time = -1;
        if (Slot == QIV_RDR_AUDIO_GET_QUEUED) r->queued = 0;
        if (Slot == QIV_RDR_AUDIO_IS_FULL) r->full = 0;
    }
    template <typename Pred>
    bool wait(Pred pred, int seconds) {
        // The condition is evaluated with m held, so callers read the fields in it without
        // locking. It is tested before sleeping, so an event that came earlier is not missed, and
        // the result is false only if it still fails at the timeout.
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(seconds), pred);
    }
};

// The time includes starting the shell and the process. A non-zero exit gives -1, which main
// leaves out of the series.
double run_ffmpeg(const std::string& args) {
    const auto t0 = Clock::now();
    const int rc = std::system(("ffmpeg -nostdin -v error " + args + " -frames:v 1 -f null - >/dev/null 2>&1").c_str());
    return rc == 0 ? ms_since(t0) : -1;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_stream_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) return 1;
    const std::string dir = made;
    for (const char* sub : {"/www", "/data", "/dl", "/cache"}) mkdir((dir + sub).c_str(), 0755);
    const std::string flv = dir + "/www/movie.flv";
    char args[1024];
    // The filter paints bit k of frame number N into block k, the pattern that frame_number
    // decodes. 40 s at 25 frames per second make 1000 frames, which fit in ten bits. The fixed
    // interval of 50, without scene-cut key frames, puts key frames at 0, 50, 100 and so on,
    // including frame 500 at 20 s; the keyframe index in the FLV lists their positions for
    // seeking.
    std::snprintf(args, sizeof args,
                  "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=%dx360:r=%d:d=40,"
                  "geq=lum='if(mod(floor(N/pow(2\\,floor(X/%d)))\\,2)\\,235\\,16)':cb=128:cr=128\" "
                  "-f lavfi -i sine=f=440:sample_rate=44100:d=40 -c:v libx264 -preset veryfast -g 50 "
                  "-keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest "
                  "-flvflags add_keyframe_index '%s'",
                  kWidth, kFps, kWidth / 10, flv.c_str());
    if (std::system(args) != 0) {
        std::printf("ffmpeg could not make the media\n");
        return 1;
    }
    const int port = free_port();
    const pid_t nginx = start_nginx(dir, port);
    // Tests the port once more because start_nginx returns a pid even when its wait ran out.
    if (nginx <= 0 || !connectable(port)) {
        std::printf("nginx did not start\n");
        return 1;
    }
    const std::string data = dir + "/data", dl = dir + "/dl", cache = dir + "/cache";
    if (ozr_init(data.c_str(), static_cast<uint32_t>(data.size())) != 0) return 1;
    settings_set_int("ptl_setting.tcp_port", 0);
    settings_set_int("ptl_setting.udp_port", 0);
    settings_set_str("ptl_setting.bind_addr", "127.0.0.1");
    uint32_t n = 0;
    ozr_get_task_id_by_state(0, nullptr, &n);
    ozr_set_download_path(dl.c_str(), static_cast<uint32_t>(dl.size()));
    ozr_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size()));
    ozr_open_network(0);
    // Gives the network up to 500 times 20 ms, about 10 s, to reach state 2.
    for (int i = 0; i < 500 && ozr_get_network_state() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qiv_init_video_rendering(1);
    if (qiv_init(reinterpret_cast<const char*>(static_cast<intptr_t>(-1))) != QIV_OK) return 1;

    Figures first_ours, first_ffmpeg, seek_ours, seek_ffmpeg;
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/movie.flv";
    for (int run = 0; run < kRuns; ++run) {
        const std::string url = base + "?run=" + std::to_string(run);
        const double f = run_ffmpeg("-i '" + url + "'");
        if (f >= 0) first_ffmpeg.v.push_back(f);
        const double s = run_ffmpeg("-ss 20 -i '" + url + "'");
        if (s >= 0) seek_ffmpeg.v.push_back(s);

        // The callbacks get a pointer to this local, so it has to outlive the instance; the
        // polling at the end of the run is what waits for that.
        Player p;
        int32_t h = 0;
        // Retries for up to about 5 s. If no instance was made, h is still 0 and the loop ends,
        // leaving the figures collected so far to be printed.
        for (int i = 0; i < 500 && qiv_create_instance(&h) != QIV_OK; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (h == 0) break;
        // Callbacks are registered before qiv_open, so that neither the open result nor the first
        // picture can arrive unnoticed.
        qiv_set_event_callback(h, QIV_EVT_OPEN, &Player::on_open, &p);
        qiv_set_render_callback(h, QIV_RDR_VIDEO_FRAME, &Player::on_frame, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_OPEN, &Player::on_audio<QIV_RDR_AUDIO_OPEN>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_CLOSE, &Player::on_audio<QIV_RDR_AUDIO_CLOSE>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_WRITE, &Player::on_audio<QIV_RDR_AUDIO_WRITE>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_FLUSH, &Player::on_audio<QIV_RDR_AUDIO_FLUSH>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_RESUME, &Player::on_audio<QIV_RDR_AUDIO_RESUME>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_PAUSE, &Player::on_audio<QIV_RDR_AUDIO_PAUSE>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_GET_CLOCK, &Player::on_audio<QIV_RDR_AUDIO_GET_CLOCK>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_GET_QUEUED, &Player::on_audio<QIV_RDR_AUDIO_GET_QUEUED>, &p);
        qiv_set_render_callback(h, QIV_RDR_AUDIO_IS_FULL, &Player::on_audio<QIV_RDR_AUDIO_IS_FULL>, &p);
        // Started after the registrations, so only opening, playing and delivering the picture are
        // timed.
        const auto t0 = Clock::now();
        qiv_open(h, url.c_str());
        // Waits for any result and then accepts only 0, so a failed open ends the wait at once
        // instead of using up the 30 s.
        if (p.wait([&] { return p.open_code >= 0; }, 30) && p.open_code == 0) {
            qiv_play(h);
            if (p.wait([&] { return p.pictures > 0; }, 30)) first_ours.v.push_back(ms_since(t0));
            // At this point playback is near the start of the clip. The range accepted below, 450
            // to 520, is 18 s to 20.8 s of the clip, so pictures still arriving from before the
            // seek do not end the wait.
            const auto t1 = Clock::now();
            qiv_seek(h, 20);
            // The key frame at or before 20 s is frame 500 (a key frame every 2 s).
            if (p.wait([&] { return p.last_frame >= 450 && p.last_frame <= 520; }, 30))
                seek_ours.v.push_back(ms_since(t1));
        }
        qiv_close(h);
        // The handle is polled until its state can no longer be read, for up to about 5 s, so that
        // the old instance is gone before the next run starts.
        for (int i = 0; i < 500; ++i) {
            int32_t st = 0;
            if (qiv_get_play_state(h, &st) != QIV_OK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::printf("Engine stream (%d runs, FLV %dx360 40 s on nginx at 127.0.0.1):\n", kRuns, kWidth);
    first_ours.print("first picture, player");
    first_ffmpeg.print("first picture, ffmpeg");
    // Both medians are in milliseconds, so the ratio has no unit; with no ffmpeg figure the guard
    // prints 0.00 instead of dividing by zero.
    std::printf("  ratio player / ffmpeg: %.2f\n",
                first_ffmpeg.median() > 0 ? first_ours.median() / first_ffmpeg.median() : 0.0);
    seek_ours.print("seek to 20 s, player");
    seek_ffmpeg.print("seek to 20 s, ffmpeg (-ss 20)");
    std::printf("  ratio player / ffmpeg: %.2f\n",
                seek_ffmpeg.median() > 0 ? seek_ours.median() / seek_ffmpeg.median() : 0.0);
    // Taken down from the user to the supplier: the player reads through the engine, the engine
    // reads from nginx, and the files of both lie in the folder that is removed last.
    qiv_uninit();
    ozr_uninit();
    kill(nginx, SIGTERM);
    // Collects the ended child, so it does not linger as a zombie, and makes sure nginx has
    // finished before its folder is deleted.
    waitpid(nginx, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
