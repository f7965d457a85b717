// nimbera: downloads the links given on the command line through the download
// manager's public task API, one progress line per task.
//
//   nimbera [options] LINK...
//
// Tasks live in the download manager's task store under the data folder; an
// interrupted run (Ctrl-C) pauses and saves its tasks, and the same command
// run again resumes them where they stopped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/manager/oz_api.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/p2p/p2p_errcode.h"
#include "ozr_api.h"

#ifndef NIMBERA_VERSION
#define NIMBERA_VERSION "0.1.0"
#endif

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char kUsage[] =
    "Usage: nimbera [options] LINK...\n"
    "Downloads each LINK (http, https, ftp and ed2k links, magnet links and .torrent\n"
    "files) into the current folder.\n"
    "\n"
    "Options:\n"
    "  -d, --dir DIR        download into DIR instead of the current folder\n"
    "      --data-dir DIR   keep the task list in DIR (default: $XDG_DATA_HOME/nimbera,\n"
    "                       else ~/.local/share/nimbera)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Ctrl-C pauses the downloads and saves them; the same command run again resumes them.\n"
    "\n"
    "Exit status: 0 every download finished, 1 some download failed, 2 bad usage,\n"
    "130 interrupted (the downloads are paused).\n";

// ---- signals and wake-ups ----

int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;

void poke() {
    const char c = 1;
    ssize_t n = ::write(g_wake[1], &c, 1);
    (void)n;
}

void on_signal(int) {
    const int saved = errno;
    g_interrupted = 1;
    // a second Ctrl-C ends the program at once
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    poke();
    errno = saved;
}

// Runs on the download manager's thread: only wakes the main loop.
void on_task_changed(uint32_t, const OZR_TASK_INFO*) { poke(); }

// Waits up to ms milliseconds for a wake-up, then drains the pipe.
void wait_wake(int ms) {
    pollfd p{g_wake[0], POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
        char buf[64];
        while (::read(g_wake[0], buf, sizeof buf) > 0) {
        }
    }
}

// ---- texts ----

std::string size_text(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

std::string time_text(uint64_t seconds) {
    char buf[32];
    if (seconds >= 100 * 3600) return "--:--";
    if (seconds >= 3600) {
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    }
    return buf;
}

// Why a call of the task API or a task failed, for a person.
std::string reason_of(int64_t code) {
    switch (code) {
        case OZR_ERR_INVALID_URL:
            return "not a valid link";
        case OZR_ERR_UNSUPPORTED_LINK:
            return "this kind of link is not supported";
        case OZR_ERR_INVALID_TORRENT_PATH:
        case BT_ERR_FILE_MISSING:
        case BT_ERR_BAD_DATA:
        case BT_ERR_BAD_READ:
            return "the torrent file cannot be read";
        case OZR_ERR_NO_SUBFILE:
        case OZR_ERR_SUBFILE_LIST:
            return "no file of the torrent can be chosen";
        case OZR_ERR_INVALID_PATH:
            return "the download folder is missing or unusable";
        case OZR_ERR_FILE_EXISTS:
            return "a file of that name is already in the download folder";
        case OZR_ERR_NO_FILE_NAME:
            return "no file name can be taken from the link";
        case OZR_ERR_STORE_FULL:
        case OZR_ERR_QUEUE_TOO_LONG:
            return "the task list is full";
        case OZ_ERR_PATH_HOOK:
        case OZ_ERR_BAD_TASK_KIND:
        case OZ_ERR_TASK_KIND_UNSUPPORTED:
            return "downloads of this kind are not supported yet";
        case ERR_INVALID_ARGUMENT:
            return "the link is too long or malformed";
        default:
            break;
    }
    if (code >= 400 && code < 600) return "the server answered HTTP " + std::to_string(code);
    return "error " + std::to_string(code);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

enum class Kind { Url, Magnet, Ed2k, Torrent, Bad };

Kind kind_of(const std::string& link) {
    const std::string l = lower(link);
    if (starts_with(l, "http://") || starts_with(l, "https://") || starts_with(l, "ftp://")) return Kind::Url;
    if (starts_with(l, "magnet:")) return Kind::Magnet;
    if (starts_with(l, "ed2k://")) return Kind::Ed2k;
    if (ends_with(l, ".torrent") && l.find("://") == std::string::npos) return Kind::Torrent;
    return Kind::Bad;
}

// Why a task failed. A task that got no data at all carries bit 31, with
// the link's own server's last error in the low 16 bits.
std::string failure_text(uint32_t code) {
    if ((code & 0x80000000u) != 0) {
        const uint32_t origin = code & 0xFFFFu;
        std::string r = "no server or peer sent any data";
        if (origin >= 400 && origin < 600) {
            r += ": the server answered HTTP " + std::to_string(origin);
        } else if (origin > 0 && origin < 134) {
            r += std::string(": ") + std::strerror(static_cast<int>(origin));
        } else if (origin != 0) {
            r += ": the server failed with error " + std::to_string(origin);
        }
        return r;
    }
    if (code == 0) return "download failed";
    std::string r = reason_of(code);
    if (r.rfind("error ", 0) == 0) return "download failed (" + r + ")";
    return r;
}

std::string fixed_text(const char* s, size_t cap) { return std::string(s, ::strnlen(s, cap)); }

// ---- folders ----

bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::string();
    return buf;
}

// Creates the folder and its missing parents (private to the user).
bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

std::string default_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nimbera";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/nimbera";
    return std::string();
}

// ---- tasks ----

struct Task {
    std::string link;
    uint32_t id = 0;
    bool finished = false;
    bool ok = false;
    bool drawn = false;     // its final line is out
    bool reported = false;  // its failure is told
    OZR_TASK_INFO info{};
    uint32_t speed = 0;
};

std::string name_of(const Task& t) {
    std::string n = fixed_text(t.info.file_name, sizeof t.info.file_name);
    return n.empty() ? t.link : n;
}

std::string progress_line(const Task& t) {
    const uint64_t size = t.info.file_size;
    const uint64_t got = t.info.downloaded_size;
    std::string line = name_of(t) + "  ";
    if (size > 0) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * static_cast<double>(got) / static_cast<double>(size));
        line += size_text(got) + " / " + size_text(size) + "  " + pct;
    } else {
        line += size_text(got) + " / ?";
    }
    switch (t.info.state) {
        case OZR_TASK_STATE_SUCCESS:
            return line + "  done";
        case OZR_TASK_STATE_FAILED:
            return line + "  failed";
        case OZR_TASK_STATE_PAUSED:
            return line + "  paused";
        case OZR_TASK_STATE_WAITING:
            return line + "  waiting";
        default:
            break;
    }
    line += "  " + size_text(t.speed) + "/s";
    if (size > got && t.speed > 0) {
        line += "  " + time_text((size - got) / t.speed) + " left";
    } else {
        line += "  --:-- left";
    }
    return line;
}

// The torrent file a magnet link's metadata becomes: "<info hash>.torrent"
// in dir. 0, or the status for a link that is not a magnet link.
int32_t magnet_torrent_path(const std::string& link, const std::string& dir, std::string* torrent) {
    OZR_MAGNET_LINK_INFO info{};
    if (ozr_parse_magnet_link(link.c_str(), &info) != 0) return OZR_ERR_INVALID_URL;
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : info.info_hash) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    *torrent = dir + "/" + hex + ".torrent";
    return 0;
}

// A magnet link's torrent: an engine task of its own fetches the metadata
// from the peers of the link's trackers and of the DHT and leaves the
// torrent file in dir (kept there: a second run finds it). Runs before the
// download manager starts the engine for its tasks. Waits until the file is
// there, the fetch fails or the program is interrupted; 0 or the status.
int32_t fetch_magnet_torrent(const std::string& link, const std::string& dir) {
    std::string torrent;
    int32_t rc = magnet_torrent_path(link, dir, &torrent);
    if (rc != 0 || is_file(torrent)) return rc;
    const std::string folder = dir + "/";
    const uint32_t none[1] = {0};  // a magnet task chooses its files itself
    std::fprintf(stderr, "nimbera: %s: fetching the torrent from peers\n", link.c_str());
    uint32_t id = 0;
    bool made = false;
    while (rc == 0 && !is_file(torrent)) {
        if (g_interrupted) {
            rc = kExitInterrupted;
            break;
        }
        OZ_TASK_STATUS s{};
        if (!made || oz_get_task_info(id, &s) != 0) {
            // (again when an engine restart took the task)
            rc = oz_create_bt_task(link.c_str(), static_cast<uint32_t>(link.size()), folder.c_str(),
                                   static_cast<uint32_t>(folder.size()), none, 1, 2, &id);
            if (rc == 0) rc = oz_start_task(id);
            made = rc == 0;
        } else if (s.status == 4) {
            rc = static_cast<int32_t>(s.failure_code);
        }
        wait_wake(200);
    }
    if (made) {
        oz_stop_task(id);
        oz_delete_task(id);
    }
    return rc;
}

// Creates the link's task in dir, or finds the stored one and starts it again.
// 0, or the status of the call that failed.
int32_t open_task(Task* t, const std::string& dir) {
    OZR_CREATE_TASK_PARAM p{};
    std::string torrent;
    switch (kind_of(t->link)) {
        case Kind::Url:
            p.kind = OZR_TASK_CREATE_BY_URL;
            break;
        case Kind::Magnet: {
            // the download manager keeps torrent files: the link's own was fetched first
            const int32_t rc = magnet_torrent_path(t->link, dir, &torrent);
            if (rc != 0) return rc;
            if (!is_file(torrent)) return OZR_ERR_INVALID_TORRENT_PATH;
            p.kind = OZR_TASK_CREATE_BY_TORRENT;
            p.torrent_path = torrent.c_str();
            p.torrent_path_length = static_cast<uint32_t>(torrent.size());
            break;
        }
        case Kind::Ed2k:
            p.kind = OZR_TASK_CREATE_BY_ED2K;
            break;
        case Kind::Torrent:
            if (!is_file(t->link)) return OZR_ERR_INVALID_TORRENT_PATH;
            torrent = absolute(t->link);
            p.kind = OZR_TASK_CREATE_BY_TORRENT;
            p.torrent_path = torrent.c_str();
            p.torrent_path_length = static_cast<uint32_t>(torrent.size());
            break;
        case Kind::Bad:
            return OZR_ERR_UNSUPPORTED_LINK;
    }
    if (p.kind != OZR_TASK_CREATE_BY_TORRENT) {
        p.url = t->link.c_str();
        p.url_length = static_cast<uint32_t>(t->link.size());
    }
    p.directory = dir.c_str();
    p.directory_length = static_cast<uint32_t>(dir.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t rc = ozr_create_task(&p, &t->id);
        if (rc == 0) return 0;
        if (rc != OZR_ERR_TASK_EXISTS) return rc;
        // a stored task of the same link
        OZR_TASK_INFO info{};
        rc = ozr_get_task_info(t->id, &info);
        if (rc != 0) return rc;
        std::string stored = fixed_text(info.directory, sizeof info.directory);
        while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
        const std::string file = stored + "/" + fixed_text(info.file_name, sizeof info.file_name);
        const bool elsewhere = stored != dir;
        const bool gone = info.state == OZR_TASK_STATE_SUCCESS && !is_file(file);
        if (attempt == 0 && (elsewhere || gone)) {
            // asked for in another folder, or its finished file was removed:
            // forget the old task (its files stay) and start afresh
            rc = ozr_delete_task(t->id, 0);
            if (rc != 0) return rc;
            continue;
        }
        if (info.state == OZR_TASK_STATE_PAUSED || info.state == OZR_TASK_STATE_FAILED) return ozr_start_task(t->id);
        return 0;
    }
    return OZR_ERR_TASK_EXISTS;
}

struct Options {
    std::string dir;
    std::string data_dir;
    std::vector<std::string> links;
};

// 0, or the exit status to end with.
int parse_args(int argc, char** argv, Options* o) {
    bool only_links = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (only_links || a.empty() || a[0] != '-' || a == "-") {
            o->links.push_back(a);
            continue;
        }
        auto value = [&](const char* name, std::string* out) {
            const std::string eq = std::string(name) + "=";
            if (starts_with(a, eq.c_str())) {
                *out = a.substr(eq.size());
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--") {
            only_links = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "-V" || a == "--version") {
            std::printf("nimbera %s\n", NIMBERA_VERSION);
            return -1;
        } else if (a == "-d" || a == "--dir" || starts_with(a, "--dir=")) {
            if (!value("--dir", &o->dir) || o->dir.empty()) {
                std::fprintf(stderr, "nimbera: %s needs a folder\n", a.c_str());
                return kExitUsage;
            }
        } else if (a == "--data-dir" || starts_with(a, "--data-dir=")) {
            if (!value("--data-dir", &o->data_dir) || o->data_dir.empty()) {
                std::fprintf(stderr, "nimbera: --data-dir needs a folder\n");
                return kExitUsage;
            }
        } else {
            std::fprintf(stderr, "nimbera: unknown option %s\n", a.c_str());
            return kExitUsage;
        }
    }
    if (o->links.empty()) {
        std::fprintf(stderr, "nimbera: no link given\nTry 'nimbera --help'.\n");
        return kExitUsage;
    }
    return 0;
}

// Draws the progress lines: in place on a terminal, else one plain line per
// unfinished task each time.
class Screen {
  public:
    explicit Screen(bool tty) : tty_(tty) {}

    void draw(std::vector<Task>& tasks, bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!tty_) {
            // finished tasks get their last line at once, the others now and then
            for (Task& t : tasks) {
                if (t.id != 0 && t.finished && !t.drawn) {
                    std::printf("%s\n", progress_line(t).c_str());
                    t.drawn = true;
                }
            }
            if (!force && now - last_ < std::chrono::seconds(2)) return;
            last_ = now;
            for (Task& t : tasks) {
                if (t.id != 0 && !t.finished) std::printf("%s\n", progress_line(t).c_str());
            }
            std::fflush(stdout);
            return;
        }
        if (lines_ > 0) std::printf("\033[%dA", lines_);
        lines_ = 0;
        for (Task& t : tasks) {
            if (t.id == 0) continue;
            std::printf("\r\033[K%s\n", progress_line(t).c_str());
            ++lines_;
        }
        std::fflush(stdout);
    }

    // Messages on standard error go below the block of progress lines.
    void detach() { lines_ = 0; }

  private:
    bool tty_;
    int lines_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

void refresh(Task* t) {
    OZR_TASK_INFO info{};
    if (ozr_get_task_info(t->id, &info) != 0) return;
    t->info = info;
    t->speed = 0;
    if (info.state == OZR_TASK_STATE_RUNNING) {
        OZR_RUNNING_TASK_INFO run{};
        if (ozr_get_running_task_info(t->id, &run) == 0) {
            t->speed = run.speed;
            if (run.file_size > 0) t->info.file_size = run.file_size;
            if (run.downloaded_size > t->info.downloaded_size) t->info.downloaded_size = run.downloaded_size;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (int rc = parse_args(argc, argv, &opt)) return rc < 0 ? kExitDone : rc;

    const std::string dir_arg = opt.dir.empty() ? "." : opt.dir;
    const std::string dir = absolute(dir_arg);
    if (dir.empty() || !is_dir(dir)) {
        std::fprintf(stderr, "nimbera: %s: the download folder does not exist\n", dir_arg.c_str());
        return kExitFailed;
    }
    if (dir.size() > 255) {
        std::fprintf(stderr, "nimbera: %s: the download folder's path is over 255 characters\n", dir.c_str());
        return kExitFailed;
    }
    if (opt.data_dir.empty()) opt.data_dir = default_data_dir();
    if (opt.data_dir.empty() || !make_dirs(opt.data_dir)) {
        std::fprintf(stderr, "nimbera: %s: the data folder cannot be made (use --data-dir)\n",
                     opt.data_dir.empty() ? "(no home folder)" : opt.data_dir.c_str());
        return kExitFailed;
    }
    const std::string data = absolute(opt.data_dir);
    // one program at a time keeps the task list of a data folder
    const int lock = ::open((data + "/nimbera.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "nimbera: %s: the data folder is in use by another nimbera\n", data.c_str());
        return kExitFailed;
    }

    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("nimbera: pipe");
        return kExitFailed;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    int32_t rc = ozr_init(data.c_str(), static_cast<uint32_t>(data.size()));
    if (rc != 0) {
        std::fprintf(stderr, "nimbera: %s: the download manager does not start (error %d)\n", data.c_str(),
                     static_cast<int>(rc));
        return kExitFailed;
    }
    // the listing waits for the stored tasks to load
    uint32_t count = 0;
    ozr_get_task_id_by_state(OZR_TASK_STATE_WAITING, nullptr, &count);
    ozr_set_task_notify_callback(on_task_changed);

    std::vector<Task> tasks;
    bool any_failed = false;
    // Magnet links first: their torrent files, by an engine of our own that
    // stops again before the download manager starts its own.
    bool engine_started = false;
    std::vector<int32_t> fetched(opt.links.size(), 0);
    for (size_t i = 0; i < opt.links.size() && !g_interrupted; ++i) {
        std::string torrent;
        if (kind_of(opt.links[i]) != Kind::Magnet || magnet_torrent_path(opt.links[i], dir, &torrent) != 0 ||
            is_file(torrent))
            continue;
        if (!engine_started && oz_is_running() != 1) {
            rc = oz_init(nullptr);
            if (rc != 0) {
                fetched[i] = rc;
                continue;
            }
            engine_started = true;
        }
        fetched[i] = fetch_magnet_torrent(opt.links[i], dir);
    }
    if (engine_started) oz_uninit();
    for (size_t i = 0; i < opt.links.size(); ++i) {
        const std::string& link = opt.links[i];
        Task t;
        t.link = link;
        rc = fetched[i] != 0 ? fetched[i] : open_task(&t, dir);
        if (rc != 0) {
            std::fprintf(stderr, "nimbera: %s: %s\n", link.c_str(), reason_of(rc).c_str());
            any_failed = true;
            continue;
        }
        bool twice = false;
        for (const Task& o : tasks) twice = twice || o.id == t.id;
        if (!twice) tasks.push_back(t);
    }
    if (!tasks.empty()) {
        rc = ozr_open_network(-1);  // -1: already open or opening
        if (rc != 0 && rc != -1) {
            std::fprintf(stderr, "nimbera: the network does not open (%s)\n", reason_of(rc).c_str());
        }
    }

    Screen screen(::isatty(STDOUT_FILENO) == 1);
    size_t left = tasks.size();
    while (left > 0 && !g_interrupted) {
        bool ended = false;
        for (Task& t : tasks) {
            if (t.finished) continue;
            refresh(&t);
            if (t.info.state != OZR_TASK_STATE_SUCCESS && t.info.state != OZR_TASK_STATE_FAILED) continue;
            t.finished = true;
            t.ok = t.info.state == OZR_TASK_STATE_SUCCESS;
            --left;
            ended = true;
        }
        screen.draw(tasks, false);
        if (ended) {
            for (Task& t : tasks) {
                if (!t.finished || t.ok || t.reported) continue;
                t.reported = true;
                std::fflush(stdout);
                std::fprintf(stderr, "nimbera: %s: %s\n", t.link.c_str(), failure_text(t.info.failure_code).c_str());
                screen.detach();
                any_failed = true;
            }
        }
        if (left > 0) wait_wake(500);
    }

    int status = any_failed ? kExitFailed : kExitDone;
    if (g_interrupted && left > 0) {
        // pause what is unfinished; the store keeps it for the next run
        for (Task& t : tasks) {
            if (!t.finished) ozr_pause_task(t.id);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (Task& t : tasks) {
            while (!t.finished && std::chrono::steady_clock::now() < end) {
                refresh(&t);
                if (t.info.state != OZR_TASK_STATE_RUNNING && t.info.state != OZR_TASK_STATE_WAITING) break;
                wait_wake(50);
            }
        }
        screen.draw(tasks, true);
        std::fflush(stdout);
        std::fprintf(stderr, "nimbera: interrupted; %zu download(s) paused, run the same command again to resume\n",
                     left);
        status = kExitInterrupted;
    }
    ozr_uninit();
    return status;
}
