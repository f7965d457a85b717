// nimbera-share: finds the Wi-Fi share hosts on the local network, lists a
// folder of each and, when asked, downloads one shared file through the
// download engine. It drives the application's Wi-Fi share module as a screen
// would: search, folder list, download task.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/FZAppData.h"
#include "core/FZWirelessShareData.h"
#include "core/NSNotification_FZ.h"
#include "detect/FZLogicWirelessShare.h"
#include "detect/FZWirelessShareInterface.h"
#include "engine/runtime/ozr_settings.h"
#include "ozr_api.h"
#include "platform/app_environment.h"
#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// Parses the command line, starts the download engine, searches for share hosts, prints a folder
// of each and may fetch one file. The share module answers through notifications, which observers
// store in Reply objects, while runUntil turns the main run loop until the awaited reply or a
// timeout comes. Host and file lists are read from a global data object, not from the
// notifications. A download is followed by polling the engine's tasks by file name. Observers go
// first at the end, then the module, then the engine.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Serves two cases: --help prints it on stdout with status 0, and usage() prints it on stderr
// after the complaint. The defaults in brackets are plain text, so a changed default has to be
// changed here as well.
const char* const kUsage =
    "Usage: nimbera-share [options]\n"
    "Finds the Wi-Fi share hosts on the local network (SSDP, then the download\n"
    "engine's scan of the subnet), lists a folder of each and downloads a file.\n"
    "\n"
    "  --ssdp ADDRESS:PORT     where the discovery goes (239.255.255.250:1900)\n"
    "  --wait SECONDS          how long to wait for answers (5)\n"
    "  --scan FIRST-LAST:PORT  the engine's scan: addresses and port (the subnet, 5162)\n"
    "  --path PATH             the folder to list (/)\n"
    "  --password TEXT         the hosts' password\n"
    "  --get NAME              download the file of that name from the folder\n"
    "  --host N                the host to download from (0)\n"
    "  -d, --dir FOLDER        the download folder (.)\n"
    "  --data-dir FOLDER       the download engine's data folder\n"
    "  --set KEY=VALUE         an engine setting\n"
    "\n"
    "Exit status: 0 done, 1 no host or the download failed, 2 bad usage.\n";

struct Options {
    FZWirelessShareSearchTarget target;
    // Stays at its own defaults unless --scan is given. That option fills both addresses, in host
    // byte order, and sets the first and last port to the same number.
    FZLogicWirelessShare::ScanRange scan;
    std::string path = "/";
    // Tells "no password given" from an empty one: --password '' stores an empty string, while
    // leaving the option out stores nothing.
    std::optional<std::string> password;
    // Empty means list and do not download, which is why --get refuses an empty name.
    std::string get;
    // Index into the list of hosts as run() prints it, counted from 0.
    uint32_t host = 0;
    std::string dir = ".";
    std::string dataDir;
    // Kept as a list in command-line order, not as a map, so a key given twice is passed to the
    // engine twice, the later value last.
    std::vector<std::pair<std::string, std::string>> settings;
};

// Returns the exit status so that a branch of parseArgs can report and leave in one statement.
int usage(const std::string& text) {
    std::fprintf(stderr, "nimbera-share: %s\n%s", text.c_str(), kUsage);
    return kExitUsage;
}

bool parseAddress(const std::string& text, uint32_t* address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *address = ntohl(a.s_addr);
    return true;
}

bool parsePort(const std::string& text, uint32_t* port) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "80x" is refused. Zero is refused as
    // well, and a number too big for long is clamped by strtol and then fails the upper limit.
    if (text.empty() || *end != '\0' || v <= 0 || v > 65535) return false;
    *port = static_cast<uint32_t>(v);
    return true;
}

// Returns 0 to go on, -1 after --help, or the usage status. A repeated option overwrites the
// earlier value, except --set, which collects.
int parseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves the loop's index past it. It does not look at the
        // content, so in "--get --wait" the file name is "--wait".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--ssdp") {
            uint32_t port = 0;
            if (!value(&v)) return usage("--ssdp needs ADDRESS:PORT");
            const size_t colon = v.rfind(':');
            // The address is parsed just to check it, since the search target stores the group as
            // text.
            uint32_t ignored = 0;
            if (colon == std::string::npos || !parseAddress(v.substr(0, colon), &ignored) ||
                !parsePort(v.substr(colon + 1), &port))
                return usage("--ssdp needs ADDRESS:PORT, not '" + v + "'");
            o->target.group = v.substr(0, colon);
            o->target.port = static_cast<uint16_t>(port);
        } else if (a == "--wait") {
            if (!value(&v)) return usage("--wait needs seconds");
            char* end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            // Written as a negated range so that "nan", which strtod accepts, fails too: every
            // comparison with it is false. "inf" fails the upper limit.
            if (v.empty() || *end != '\0' || !(s > 0 && s <= 600)) return usage("--wait needs 0 to 600 seconds");
            o->target.answerWait = s;
        } else if (a == "--scan") {
            if (!value(&v)) return usage("--scan needs FIRST-LAST:PORT");
            const size_t dash = v.find('-');
            const size_t colon = v.rfind(':');
            uint32_t port = 0;
            if (dash == std::string::npos || colon == std::string::npos || colon < dash ||
                !parseAddress(v.substr(0, dash), &o->scan.firstIp) ||
                !parseAddress(v.substr(dash + 1, colon - dash - 1), &o->scan.lastIp) ||
                !parsePort(v.substr(colon + 1), &port) || o->scan.lastIp < o->scan.firstIp)
                return usage("--scan needs FIRST-LAST:PORT, not '" + v + "'");
            o->scan.firstPort = o->scan.lastPort = port;
        } else if (a == "--path") {
            if (!value(&o->path) || o->path.empty()) return usage("--path needs a folder path");
        } else if (a == "--password") {
            if (!value(&v)) return usage("--password needs a text");
            o->password = v;
        } else if (a == "--get") {
            if (!value(&o->get) || o->get.empty()) return usage("--get needs a file name");
        } else if (a == "--host") {
            uint32_t n = 0;
            // Borrows parsePort's range check. Since that refuses 0, the number is shifted up by
            // one first: host 0 is checked as "1", and -1 becomes "0" and is refused.
            if (!value(&v) || !parsePort(std::to_string(std::atol(v.c_str()) + 1), &n))
                return usage("--host needs a number");
            // Undoes the shift, so the index lies between 0 and 65534.
            o->host = n - 1;
        } else if (a == "-d" || a == "--dir") {
            if (!value(&o->dir) || o->dir.empty()) return usage("--dir needs a folder");
        } else if (a == "--data-dir") {
            if (!value(&o->dataDir) || o->dataDir.empty()) return usage("--data-dir needs a folder");
        } else if (a == "--set") {
            if (!value(&v)) return usage("--set needs KEY=VALUE");
            // Splits at the first equals sign, so the value may contain more of them: "a=b=c" sets
            // a to "b=c". An empty value passes, an empty key does not.
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return usage("--set needs KEY=VALUE, not '" + v + "'");
            o->settings.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            return usage("unknown option " + a);
        }
    }
    return 0;
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    // realpath fails for a path that does not exist, so an empty result means "no such folder" to
    // run().
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Runs the main run loop until the condition holds or the time passes.
bool runUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The loop runs before the first test, so even a wait of 0 seconds handles pending work
        // once.
        RunLoop::main().runUntilIdle();
        if (done()) return true;
        // Checked after the condition, so a reply that arrives in the last pass still counts as
        // success.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The last reply of a name.
struct Reply {
    bool arrived = false;
    // Null means success, which describe() prints as "ok". Read it only once arrived is set.
    std::shared_ptr<NSError> error;
};

std::string describe(const std::shared_ptr<NSError>& e) {
    return e ? e->localizedDescription() + " (" + e->domain() + " " + std::to_string(e->code()) + ")" : "ok";
}

int run(const Options& opt) {
    // Checked before anything is started, so a wrong folder needs no cleanup.
    const std::string dir = absolute(opt.dir);
    if (dir.empty()) {
        std::fprintf(stderr, "nimbera-share: %s: the download folder does not exist\n", opt.dir.c_str());
        return kExitFailed;
    }
    AppEnvironment::Options envOptions;
    // runUntil measures its timeouts on the real steady clock, so the environment must not run on
    // a virtual one.
    envOptions.virtualClock = false;
    AppEnvironment env(envOptions);
    const std::string data = opt.dataDir.empty() ? env.root() + "/engine" : opt.dataDir;
    // Creates the last folder of the path, for the owner alone. The result is not checked, because
    // a folder left from an earlier run is a normal case.
    mkdir(data.c_str(), 0700);
    for (const auto& kv : opt.settings) ozr_settings_set_str(kv.first.c_str(), kv.second.c_str());
    if (int32_t rc = ozr_init(data.c_str(), static_cast<uint32_t>(data.size())); rc != 0) {
        std::fprintf(stderr, "nimbera-share: the download engine does not start (%d)\n", rc);
        return kExitFailed;
    }
    // The same pairs are passed again, in the same order, now that the engine has started.
    for (const auto& kv : opt.settings) ozr_settings_set_str(kv.first.c_str(), kv.second.c_str());
    ozr_set_download_path(dir.c_str(), static_cast<uint32_t>(dir.size()));
    const int32_t net = ozr_open_network(-1);
    // Waits up to 30 seconds for state 2 after a result of 0 or -1. The outcome is ignored, so the
    // search goes ahead even if the network has not opened.
    if (net == 0 || net == -1) runUntil([] { return ozr_get_network_state() == 2; }, 30);
    auto app = qe_globalClassObject<FZAppData>();
    app->strOzrDownloadPath = dir;

    FZLogicWirelessShare::setSearchTarget(opt.target);
    FZLogicWirelessShare::setScanRange(opt.scan);
    auto module = std::make_shared<FZLogicWirelessShare>();
    // The observers below hold the addresses of these objects, so they must stay in place until
    // the observers are removed.
    Reply searched, listed, created;
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    // The Reply's address is also the observer's key, which lets removeObserver find it at the
    // end. A new notification overwrites the previous one.
    auto watch = [&](const char* name, Reply* reply) {
        centre.addObserver(
            reply,
            [reply](const NSNotification& n) {
                reply->arrived = true;
                reply->error = NSNotification_FZ::parameter(n).objectAs<NSError>();
            },
            name);
    };
    watch(kFZNotificationRefreshWirelessShareHostFinish, &searched);
    watch(kFZNotificationRefreshWirelessShareTask, &listed);
    watch(kFZNotificationCreateWirelessShareTask, &created);

    int status = kExitDone;
    module->reqSearchWirelessShareHost();
    // Allows two minutes beyond the answer time, so --wait 10 gives 130 seconds. On a timeout the
    // search is stopped and the hosts found so far are still used.
    if (!runUntil([&] { return searched.arrived; }, opt.target.answerWait + 120)) module->stopSearchWirelessShareHost();
    auto share = qe_globalClassObject<FZWirelessShareData>();
    // A copy, not a reference, because the run loop turns again inside the loop over the hosts and
    // the shared list could change meanwhile.
    const auto hosts = share->marWirelessShareHostList;
    if (searched.error) std::printf("search: %s\n", describe(searched.error).c_str());
    if (hosts.empty()) {
        std::printf("no share host found\n");
        status = kExitFailed;
    }
    std::vector<std::shared_ptr<FZWirelessShareFileCellData>> chosen;
    for (uint32_t i = 0; i < hosts.size(); ++i) {
        const auto& h = hosts[i];
        std::printf("host %u: %s:%u \"%s\" files=%u password=%s\n", i, h->strIpAddr.c_str(), h->uPort,
                    h->strHostName.c_str(), h->uFileNum, h->bHasPassword ? "yes" : "no");
        // Clears the previous host's answer. Without this, the wait below would end at once from
        // the second host on.
        listed = Reply();
        module->reqRefreshWirelessShareTask(i, opt.path, opt.password);
        if (!runUntil([&] { return listed.arrived; }, 120)) {
            std::printf("  folder %s: no answer\n", opt.path.c_str());
            continue;
        }
        if (listed.error) {
            std::printf("  folder %s: %s\n", opt.path.c_str(), describe(listed.error).c_str());
            continue;
        }
        std::printf("  folder %s: %zu entries\n", opt.path.c_str(), share->marWirelessShareFileList.size());
        for (const auto& e : share->marWirelessShareFileList) {
            // An entry with neither a link nor a size is shown as a folder. An empty file that has
            // a link is still listed as a file.
            if (e->strDownloadURL.empty() && e->ullTaskSize == 0)
                std::printf("    dir  %s\n", e->strTaskName.c_str());
            else
                std::printf("    file %s %llu\n", e->strTaskName.c_str(),
                            static_cast<unsigned long long>(e->ullTaskSize));
        }
        // Copied now because the shared list is read anew for each host. If the chosen host does
        // not exist or did not answer, the copy stays empty and --get reports that the name is not
        // in the folder.
        if (i == opt.host) chosen = share->marWirelessShareFileList;
    }
    // Shows the listing before a download that may take minutes, also when stdout is a pipe and
    // therefore fully buffered.
    std::fflush(stdout);

    if (!opt.get.empty() && status == kExitDone) {
        // Assumes failure from here on; the success branch alone sets it back, so the error
        // branches just print.
        status = kExitFailed;
        uint32_t index = UINT32_MAX;
        // Does not stop at a match, so of several entries with the same name the last is taken.
        for (uint32_t i = 0; i < chosen.size(); ++i)
            if (chosen[i]->strTaskName == opt.get) index = i;
        if (index == UINT32_MAX) {
            std::printf("get %s: not in the folder\n", opt.get.c_str());
        } else if (std::shared_ptr<NSError> e = module->reqCreateWirelessShareTask(index, &chosen)) {
            std::printf("get %s: %s\n", opt.get.c_str(), describe(e).c_str());
        } else if (!runUntil([&] { return created.arrived; }, 120) || created.error) {
            std::printf("get %s: %s\n", opt.get.c_str(), created.arrived ? describe(created.error).c_str() : "no task");
        } else {
            // The task of that name: wait until the engine has the whole file.
            const std::string name = FZWirelessShareSafeFileName(chosen[index]->strTaskName);
            OZR_TASK_INFO done{};
            const bool finished = runUntil(
                [&] {
                    uint32_t ids[256];
                    // Goes in as the array's capacity and is then used as the number of ids, so it
                    // must be reset at each poll.
                    uint32_t n = 256;
                    if (ozr_get_all_task_ids(ids, &n) != 0) return false;
                    for (uint32_t k = 0; k < n; ++k) {
                        OZR_TASK_INFO info{};
                        // A task whose details cannot be read is skipped, and the next poll, about
                        // 10 ms later, asks again.
                        if (ozr_get_task_info(ids[k], &info) != 0) continue;
                        // The length is bounded by the field's size, so a name that fills the
                        // field without a terminator is not read past its end.
                        if (std::string(info.file_name, strnlen(info.file_name, sizeof info.file_name)) != name)
                            continue;
                        // Repeated at every poll while the task waits or is paused, so a start
                        // that is refused now is tried again.
                        if (info.state == OZR_TASK_STATE_WAITING || info.state == OZR_TASK_STATE_PAUSED)
                            ozr_start_task(ids[k]);
                        if (info.state == OZR_TASK_STATE_SUCCESS || info.state == OZR_TASK_STATE_FAILED) {
                            // Saved outside the lambda because info ends with this pass. It holds
                            // real data only when runUntil returned true.
                            done = info;
                            return true;
                        }
                    }
                    return false;
                },
                600);
            if (finished && done.state == OZR_TASK_STATE_SUCCESS) {
                std::printf("downloaded %s (%llu bytes)\n", (dir + "/" + name).c_str(),
                            static_cast<unsigned long long>(done.file_size));
                status = kExitDone;
            } else {
                // Tells a task that ended in failure from one still unfinished after 600 seconds.
                std::printf("get %s: the download %s\n", opt.get.c_str(), finished ? "failed" : "did not end");
            }
        }
    }
    std::fflush(stdout);
    // The observers write into local Reply objects, so they must be gone before the run loop turns
    // again and before this function returns.
    centre.removeObserver(&searched);
    centre.removeObserver(&listed);
    centre.removeObserver(&created);
    module.reset();
    // One more turn of the run loop handles work still queued after the module's release, while
    // the engine is still up. Keep this before ozr_uninit.
    runUntil([] { return false; }, 0);
    ozr_uninit();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // A negative result is the help case and ends with status 0. A positive one is already the
    // exit status, and 0 goes on to run().
    if (int rc = parseArgs(argc, argv, &opt)) return rc < 0 ? kExitDone : rc;
    return run(opt);
}
