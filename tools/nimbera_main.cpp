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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ozr_api.h"
#include "ozr_status.h"
#include "platform/log.h"
#include "nimbera_messages.h"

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
    "      --set KEY=VALUE  give the engine setting KEY the value VALUE for this run\n"
    "                       (repeatable), e.g. --set http_pipe.ca_file=/path/ca.pem to\n"
    "                       trust a private certificate authority\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Ctrl-C pauses the downloads and saves them; the same command run again resumes them.\n"
    "A file whose name is taken in the folder is saved under a free name, which is told.\n"
    "\n"
    "Environment: NIMBERA_LOG=info (or error, warn, debug) writes the engine's log with\n"
    "time stamps to standard error; info tells each task's start, sources, end and saved\n"
    "file.\n"
    "\n"
    "Exit status: 0 every download finished, 1 some download failed, 2 bad usage,\n"
    "130 interrupted (the downloads are paused).\n";

// ---- signals and wake-ups ----

int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;
// When the first interrupt came (CLOCK_MONOTONIC, ms; 0: none yet).
std::atomic<int64_t> g_interrupted_at{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "touched in a signal handler");
// Within this time of the first interrupt, another one is the same Ctrl-C
// delivered again: a terminal sends it to the whole process group, and a
// wrapper such as timeout(1) passes it on to the program and then to its
// process group, so one Ctrl-C often arrives twice, microseconds apart.
constexpr int64_t kRepeatGapMs = 1000;

void poke() {
    const char c = 1;
    ssize_t n = ::write(g_wake[1], &c, 1);
    (void)n;
}

// The monotonic clock in ms, never 0 (clock_gettime is async-signal-safe).
int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

// SIGINT and SIGTERM, on whichever thread the kernel picks (several at once
// when one interrupt arrives twice).
void on_signal(int sig) {
    const int saved = errno;
    const int64_t now = monotonic_ms();
    int64_t first = 0;
    if (!g_interrupted_at.compare_exchange_strong(first, now) && now - first >= kRepeatGapMs) {
        // a second Ctrl-C, a moment after the first: the program ends at once
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    g_interrupted = 1;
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

using nimbera::failure_text;
using nimbera::reason_of;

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
    bool reported = false;  // its end (failure, or a changed name) is told
    OZR_TASK_INFO info{};
    uint32_t speed = 0;
    uint32_t connected = 0;   // the most pipes with a source yet, told to the log
    std::string wanted_name;  // the name the link gives its file ("" unknown)
    std::chrono::steady_clock::time_point started{};
};

std::string name_of(const Task& t) {
    std::string n = fixed_text(t.info.file_name, sizeof t.info.file_name);
    return n.empty() ? t.link : n;
}

std::string saved_path(const Task& t) {
    std::string folder = fixed_text(t.info.directory, sizeof t.info.directory);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + fixed_text(t.info.file_name, sizeof t.info.file_name);
}

// ---- widths on a terminal ----

// Columns one character of the terminal takes: 2 for the wide East Asian
// ranges, 0 for combining marks and controls, else 1.
int char_columns(uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    if ((c >= 0x300 && c < 0x370) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
        (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// The characters of a UTF-8 text: (byte offset, columns) each; a byte that
// starts no valid sequence counts as one character of one column.
std::vector<std::pair<size_t, int>> chars_of(const std::string& s) {
    std::vector<std::pair<size_t, int>> out;
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cb & 0x3Fu);
        }
        if (!ok) {
            out.emplace_back(i, 1);
            ++i;
            continue;
        }
        out.emplace_back(i, char_columns(c));
        i += n;
    }
    return out;
}

int columns_of(const std::string& s) {
    int w = 0;
    for (const auto& c : chars_of(s)) w += c.second;
    return w;
}

// The text in at most `width` columns: whole, or "..." and its end (names:
// the end tells the file's kind and number), or its start with keep_start.
std::string fit(const std::string& s, int width, bool keep_start = false) {
    if (columns_of(s) <= width) return s;
    if (width <= 3) return std::string(static_cast<size_t>(width > 0 ? width : 0), '.');
    const auto chars = chars_of(s);
    int used = 3;
    if (keep_start) {
        size_t end = 0;
        for (const auto& c : chars) {
            if (used + c.second > width) break;
            used += c.second;
            end = c.first + 1;
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
        }
        return s.substr(0, end) + "...";
    }
    size_t from = s.size();
    for (size_t k = chars.size(); k-- > 0;) {
        if (used + chars[k].second > width) break;
        used += chars[k].second;
        from = chars[k].first;
    }
    return "..." + s.substr(from);
}

std::string pad_right(const std::string& s, int width) {
    const int w = columns_of(s);
    return w >= width ? s : s + std::string(static_cast<size_t>(width - w), ' ');
}

std::string pad_left(const std::string& s, int width) {
    const int w = columns_of(s);
    return w >= width ? s : std::string(static_cast<size_t>(width - w), ' ') + s;
}

int terminal_columns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// A progress line in columns: name, received, size, percent, and the state
// or the speed and the time left.
struct Fields {
    std::string name, got, size, pct, speed, tail;
};

Fields fields_of(const Task& t) {
    Fields f;
    f.name = name_of(t);
    const uint64_t size = t.info.file_size;
    const uint64_t got = t.info.downloaded_size;
    f.got = size_text(got);
    if (size > 0) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * static_cast<double>(got) / static_cast<double>(size));
        f.size = size_text(size);
        f.pct = pct;
    } else {
        f.size = "?";
    }
    switch (t.info.state) {
        case OZR_TASK_STATE_SUCCESS:
            f.tail = "done";
            return f;
        case OZR_TASK_STATE_FAILED:
            f.tail = "failed";
            return f;
        case OZR_TASK_STATE_PAUSED:
            f.tail = "paused";
            return f;
        case OZR_TASK_STATE_WAITING:
            f.tail = "waiting";
            return f;
        default:
            break;
    }
    f.speed = size_text(t.speed) + "/s";
    if (size > got && t.speed > 0) {
        f.tail = time_text((size - got) / t.speed) + " left";
    } else {
        f.tail = "--:-- left";
    }
    return f;
}

// The plain line (not a terminal): every field in full.
std::string progress_line(const Task& t) {
    const Fields f = fields_of(t);
    std::string line = f.name + "  " + f.got + " / " + f.size;
    if (!f.pct.empty()) line += "  " + f.pct;
    if (!f.speed.empty()) line += "  " + f.speed;
    return line + "  " + f.tail;
}

// The lines of a terminal of `columns` columns: each field's column as wide
// as its widest entry, so that the lines of several tasks line up, and each
// line narrower than the terminal (a line that wraps would break the
// redraw): the names give way first, keeping their ends.
std::vector<std::string> terminal_lines(const std::vector<const Task*>& tasks, int columns) {
    std::vector<Fields> all;
    for (const Task* t : tasks) all.push_back(fields_of(*t));
    int name_w = 0, got_w = 0, size_w = 0, pct_w = 0, speed_w = 0, tail_w = 0;
    for (const Fields& f : all) {
        name_w = std::max(name_w, columns_of(f.name));
        got_w = std::max(got_w, columns_of(f.got));
        size_w = std::max(size_w, columns_of(f.size));
        pct_w = std::max(pct_w, columns_of(f.pct));
        speed_w = std::max(speed_w, columns_of(f.speed));
        tail_w = std::max(tail_w, columns_of(f.tail));
    }
    const int rest_w =
        2 + got_w + 3 + size_w + (pct_w > 0 ? 2 + pct_w : 0) + (speed_w > 0 ? 2 + speed_w : 0) + 2 + tail_w;
    const int room = columns - 1;  // the last column left free: no terminal wraps early
    constexpr int kMinName = 12;
    if (name_w + rest_w > room) name_w = std::max(kMinName, room - rest_w);
    std::vector<std::string> lines;
    for (const Fields& f : all) {
        std::string line =
            pad_right(fit(f.name, name_w), name_w) + "  " + pad_left(f.got, got_w) + " / " + pad_left(f.size, size_w);
        if (pct_w > 0) line += "  " + pad_left(f.pct, pct_w);
        if (speed_w > 0) line += "  " + pad_left(f.speed, speed_w);
        line += "  " + f.tail;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(fit(line, room, true));
    }
    return lines;
}

// A message on standard error, cut to the terminal's width when it is one
// (the link in it gives way, keeping its start and its end).
void message(const std::string& link, const std::string& text) {
    std::string shown = link;
    if (::isatty(STDERR_FILENO) == 1) {
        const int room = terminal_columns(STDERR_FILENO) - 1;
        const int other = columns_of("nimbera: : " + text);
        const int link_room = std::max(room - other, 24);  // a long text keeps some of the link
        if (columns_of(link) > link_room) {
            const int head = link_room > 8 ? (link_room - 3) * 2 / 3 : 0;
            shown = head > 0 ? fit(link, head + 3, true) + fit(link, link_room - head - 3).substr(3)
                             : fit(link, std::max(link_room, 3));
        }
    }
    std::fprintf(stderr, "nimbera: %s: %s\n", shown.c_str(), text.c_str());
}

// ---- the log ----

// Set by a log line: the progress block on the terminal starts anew below it.
std::atomic<bool> g_logged{false};

// Log lines with the time: "HH:MM:SS.mmm [level] module: message".
void log_line(int32_t level, const char* module, const char* text, void*) {
    g_logged.store(true, std::memory_order_relaxed);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    static const char* const names[] = {"off", "error", "warn", "info", "debug"};
    char line[1300];
    int n =
        std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d [%s] %s: %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(tv.tv_usec / 1000), names[level >= 0 && level <= 4 ? level : 4], module, text);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof line)) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
}

constexpr const char* kLog = "nimbera";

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
    message(link, "fetching the torrent from peers");
    uint32_t id = 0;
    bool made = false;
    while (rc == 0 && !is_file(torrent)) {
        if (g_interrupted) {
            rc = kExitInterrupted;
            break;
        }
        int32_t failure = 0;
        if (!made || ozr_get_magnet_fetch_state(id, &failure) != 0) {
            // (again when an engine restart took the task)
            rc = ozr_create_magnet_fetch(link.c_str(), static_cast<uint32_t>(link.size()), folder.c_str(),
                                         static_cast<uint32_t>(folder.size()), &id);
            made = rc == 0;
        } else if (failure != 0) {
            rc = failure;
        }
        wait_wake(200);
    }
    if (made) ozr_delete_magnet_fetch(id);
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
        case Kind::Ed2k: {
            // refused here as a bad magnet link is: the engine would take it and fail the task
            OZR_ED2K_LINK_INFO ed2k{};
            if (ozr_check_ed2k_link(t->link.c_str(), &ed2k) != 0) return OZR_ERR_INVALID_URL;
            p.kind = OZR_TASK_CREATE_BY_ED2K;
            break;
        }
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
    // A torrent is downloaded whole: every file but its pad files, empty and
    // small files included (the download manager's own choice leaves small
    // files out).
    std::vector<uint32_t> selection;
    if (p.kind == OZR_TASK_CREATE_BY_TORRENT) {
        OZR_TORRENT_INFO* info = nullptr;
        if (ozr_open_torrent(torrent.c_str(), 2, &info) == 0 && info != nullptr) {
            static constexpr char kPadding[] = "_____padding_file";
            for (uint32_t i = 0; i < info->file_count && info->files != nullptr; ++i) {
                const TORRENT_FILE_INFO& f = info->files[i];
                const bool padding = f.name != nullptr && std::strncmp(f.name, kPadding, sizeof(kPadding) - 1) == 0;
                if (f.pad == 0 && !padding) selection.push_back(i);
            }
            ozr_release_torrent(info);
        }
        if (!selection.empty()) {
            p.selected_indexes = selection.data();
            p.selected_count = static_cast<uint32_t>(selection.size());
        }
    }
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

// The name the link gives its file: the link's own for a plain or ed2k link,
// the torrent's title for a torrent. "" when it cannot be told.
std::string wanted_name(const std::string& link, const std::string& dir) {
    std::string torrent;
    switch (kind_of(link)) {
        case Kind::Url:
        case Kind::Ed2k: {
            char name[1024] = {};
            uint32_t len = sizeof name - 1;
            if (ozr_parse_link_name(link.c_str(), static_cast<uint32_t>(link.size()), name, &len, nullptr) != 0)
                return std::string();
            return std::string(name, ::strnlen(name, std::min<size_t>(len, sizeof name - 1)));
        }
        case Kind::Magnet:
            if (magnet_torrent_path(link, dir, &torrent) != 0) return std::string();
            break;
        case Kind::Torrent:
            torrent = absolute(link);
            break;
        case Kind::Bad:
            return std::string();
    }
    OZR_TORRENT_INFO* info = nullptr;
    if (torrent.empty() || ozr_open_torrent(torrent.c_str(), 2, &info) != 0 || info == nullptr) return std::string();
    std::string title(info->title, ::strnlen(info->title, sizeof info->title));
    ozr_release_torrent(info);
    return title;
}

struct Options {
    std::string dir;
    std::string data_dir;
    std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in order
    std::vector<std::string> links;
};

int usage_error(const std::string& text) {
    std::fprintf(stderr, "nimbera: %s\nTry 'nimbera --help'.\n", text.c_str());
    return kExitUsage;
}

// 0, or the exit status to end with.
int parse_args(int argc, char** argv, Options* o) {
    bool only_links = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.empty()) return usage_error("an empty argument is not a link");
        if (only_links || a[0] != '-' || a == "-") {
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
            if (!value("--dir", &o->dir) || o->dir.empty()) return usage_error(a + " needs a folder");
        } else if (a == "--data-dir" || starts_with(a, "--data-dir=")) {
            if (!value("--data-dir", &o->data_dir) || o->data_dir.empty())
                return usage_error("--data-dir needs a folder");
        } else if (a == "--set" || starts_with(a, "--set=")) {
            std::string kv;
            if (!value("--set", &kv)) return usage_error("--set needs KEY=VALUE");
            const size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) return usage_error("--set needs KEY=VALUE, not '" + kv + "'");
            std::string key = kv.substr(0, eq);
            std::string val = kv.substr(eq + 1);
            if (key.size() >= OZR_ENGINE_SETTING_TEXT_SIZE || val.size() >= OZR_ENGINE_SETTING_TEXT_SIZE)
                return usage_error("--set " + key + ": a key or value is over 255 characters");
            o->settings.emplace_back(std::move(key), std::move(val));
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (o->links.empty()) return usage_error("no link given");
    return 0;
}

// The settings of --set go into the engine's settings store before an
// engine starts (the store outlives nothing: each engine start makes it
// anew, so they are put in again before each start).
void put_settings(const Options& o) {
    for (const auto& kv : o.settings) ozr_set_engine_setting(kv.first.c_str(), kv.second.c_str());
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
        if (g_logged.exchange(false, std::memory_order_relaxed)) lines_ = 0;
        std::vector<const Task*> shown;
        for (const Task& t : tasks) {
            if (t.id != 0) shown.push_back(&t);
        }
        std::string out;
        if (lines_ > 0) out += "\033[" + std::to_string(lines_) + "A";
        lines_ = 0;
        for (const std::string& line : terminal_lines(shown, terminal_columns(STDOUT_FILENO))) {
            out += "\r\033[K" + line + "\n";
            ++lines_;
        }
        std::fputs(out.c_str(), stdout);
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
            if (run.connected_pipes > t->connected) {
                // more sources than ever before in this run
                t->connected = run.connected_pipes;
                LOG_INFO(kLog, "task %u: %u source(s) connected, %u connecting", t->id, run.connected_pipes,
                         run.connecting_pipes);
            }
        }
    }
}

// What the log tells of a finished task.
void log_end(const Task& t) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.started).count();
    if (t.ok) {
        LOG_INFO(kLog, "task %u: done, %s in %.1f s", t.id, size_text(t.info.file_size).c_str(), seconds);
        LOG_INFO(kLog, "task %u: saved as %s", t.id, saved_path(t).c_str());
    } else {
        LOG_INFO(kLog, "task %u: failed after %.1f s: %s", t.id, seconds, failure_text(t.info.failure_code).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (int rc = parse_args(argc, argv, &opt)) return rc < 0 ? kExitDone : rc;
    // log lines with their time (NIMBERA_LOG sets the level)
    if (log_get_level() > LOG_LEVEL_OFF) log_set_sink(log_line, nullptr);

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

    put_settings(opt);
    int32_t rc = ozr_init(data.c_str(), static_cast<uint32_t>(data.size()));
    if (rc != 0) {
        std::fprintf(stderr, "nimbera: %s: the download manager does not start (%s)\n", data.c_str(),
                     reason_of(rc).c_str());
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
    bool engine_asked = false;   // the engine runs for the fetches (ours or not)
    int32_t engine_started = 0;  // 1: ours, stopped after the fetches
    std::vector<int32_t> fetched(opt.links.size(), 0);
    for (size_t i = 0; i < opt.links.size() && !g_interrupted; ++i) {
        std::string torrent;
        if (kind_of(opt.links[i]) != Kind::Magnet || magnet_torrent_path(opt.links[i], dir, &torrent) != 0 ||
            is_file(torrent))
            continue;
        if (!engine_asked) {
            put_settings(opt);
            rc = ozr_start_engine_alone(&engine_started);
            if (rc != 0) {
                fetched[i] = rc;
                continue;
            }
            engine_asked = true;
        }
        fetched[i] = fetch_magnet_torrent(opt.links[i], dir);
    }
    if (engine_started) ozr_stop_engine_alone();
    for (size_t i = 0; i < opt.links.size(); ++i) {
        const std::string& link = opt.links[i];
        Task t;
        t.link = link;
        rc = fetched[i] != 0 ? fetched[i] : open_task(&t, dir);
        if (rc != 0) {
            message(link, reason_of(rc));
            any_failed = true;
            continue;
        }
        bool twice = false;
        for (const Task& o : tasks) twice = twice || o.id == t.id;
        if (twice) continue;
        t.wanted_name = wanted_name(link, dir);
        t.started = std::chrono::steady_clock::now();
        LOG_INFO(kLog, "task %u: %s into %s", t.id, link.c_str(), dir.c_str());
        tasks.push_back(t);
    }
    if (!tasks.empty()) {
        put_settings(opt);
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
            log_end(t);
        }
        screen.draw(tasks, false);
        if (ended) {
            for (Task& t : tasks) {
                if (!t.finished || t.reported) continue;
                t.reported = true;
                if (t.ok) {
                    // saved under another name than the link's (the name was taken): where it is
                    const std::string name = fixed_text(t.info.file_name, sizeof t.info.file_name);
                    if (name.empty() || t.wanted_name.empty() || name == t.wanted_name) continue;
                    std::fflush(stdout);
                    message(t.link, "saved as " + saved_path(t));
                } else {
                    std::fflush(stdout);
                    message(t.link, failure_text(t.info.failure_code));
                    any_failed = true;
                }
                screen.detach();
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
