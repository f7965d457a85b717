// Helpers of the member login exchange tests: code run on the task-manager
// thread, a recorder standing in for the member client's receivers, the
// member servers' fake (tests/fakes/member_fake.py) as a child process, a
// running download manager with its network open, and the protocol pointed
// at the fake.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "engine/manager/download_manager.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/socket_test_util.h"
#include "engine/services/member_proto.h"
#include "engine/services/member_proto_test_hooks.h"
#include "engine/services/member_test_util.h"
#include "ozr_api.h"
#include "platform/log.h"

namespace membertest {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- the task-manager thread ----

// Runs fn on the task-manager thread and waits for it.
inline void on_tm(const std::function<void()>& fn) {
    struct Frame {
        OZR_CALL_HEAD head;
        const std::function<void()>* fn;
    } frame{};
    frame.fn = &fn;
    OZR_FUNCTION handler = [](void* arg) -> int32_t {
        auto* f = static_cast<Frame*>(arg);
        (*f->fn)();
        f->head.result = 0;
        pw_sem_post(&f->head.sem);
        return 0;
    };
    ASSERT_EQ(0, ozr_sync_call(handler, &frame, &frame, &frame.head.result));
}

inline MEMBER_PROTO_TEST_STATE proto_state() {
    MEMBER_PROTO_TEST_STATE s{};
    on_tm([&] { member_proto_test_state(&s); });
    return s;
}

// Polls a condition (every 10 ms, bounded).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- the download manager ----

// Starts the download manager on a data folder, bound to 127.0.0.1, with its
// network open (wifi) and its engine running: the member exchanges are HTTP
// jobs of that engine.
inline void start_manager(const std::string& data) {
    ASSERT_EQ(0, ozr_init(data.c_str(), static_cast<uint32_t>(data.size())));
    ASSERT_NO_FATAL_FAILURE(enginetest::loopback_store());
    const int32_t opened = ozr_open_network(0);
    ASSERT_TRUE(opened == 0 || opened == -1) << opened;
    ASSERT_TRUE(eventually([] { return ozr_get_network_state() == 2; }));
    ASSERT_EQ(0, ozr_set_net_type(PW_NET_TYPE_WIFI));
    ASSERT_TRUE(eventually([] { return pw_get_network_type() == PW_NET_TYPE_WIFI; }));
    int32_t ready = 0;
    ASSERT_TRUE(eventually([&] {
        on_tm([&] { ready = dm_engine_ready(); });
        return ready == 1;
    }));
}

// Closes the download manager's network (the engine stops with it).
inline void close_network() {
    on_tm([] { dm_close_network(0); });
}

// ---- the member client's receivers ----

struct ClientEvent {
    std::string kind;  // "login", "session_login", "take_session", "user_info", "ping", "picture"
    int32_t code = 0;
    uint8_t verdict = 0;
    bool has_reply = false;
    MEMBER_REPLY reply{};
    std::string folder;
    std::string file;
    bool in_call = false;  // arrived while the test's own call was running
};

class ClientRecorder {
  public:
    ClientRecorder() { current() = this; }
    ~ClientRecorder() { current() = nullptr; }
    ClientRecorder(const ClientRecorder&) = delete;
    ClientRecorder& operator=(const ClientRecorder&) = delete;

    static const MEMBER_PROTO_CLIENT* table() {
        static const MEMBER_PROTO_CLIENT t = {
            [](int32_t code, const MEMBER_REPLY* r) { add("login", code, 0, r); },
            [](int32_t code, const MEMBER_REPLY* r) { add("session_login", code, 0, r); },
            [](const MEMBER_REPLY* r) { add("take_session", 0, 0, r); },
            [](const MEMBER_REPLY* r) { add("user_info", 0, 0, r); },
            [](int32_t code, uint8_t verdict) { add("ping", code, verdict, nullptr); },
            [](const char* folder, const char* file) {
                ClientEvent e;
                e.kind = "picture";
                e.folder = folder;
                e.file = file;
                push(e);
            },
        };
        return &t;
    }

    // Marks the events that arrive while a call of the test runs.
    void set_in_call(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        in_call_ = on;
    }
    bool wait_for(const std::string& kind, size_t n = 1, std::chrono::milliseconds timeout = 15000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return count_locked(kind) >= n; });
    }
    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(kind);
    }
    std::vector<ClientEvent> events(const std::string& kind = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ClientEvent> out;
        for (const auto& e : events_) {
            if (kind.empty() || e.kind == kind) out.push_back(e);
        }
        return out;
    }
    ClientEvent last(const std::string& kind) {
        const auto all = events(kind);
        return all.empty() ? ClientEvent{} : all.back();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

  private:
    static ClientRecorder*& current() {
        static ClientRecorder* r = nullptr;
        return r;
    }
    static void add(const char* kind, int32_t code, uint8_t verdict, const MEMBER_REPLY* r) {
        ClientEvent e;
        e.kind = kind;
        e.code = code;
        e.verdict = verdict;
        e.has_reply = r != nullptr;
        if (r != nullptr) e.reply = *r;
        push(e);
    }
    static void push(ClientEvent e) {
        ClientRecorder* self = current();
        if (self == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        e.in_call = self->in_call_;
        self->events_.push_back(e);
        self->cv_.notify_all();
    }
    size_t count_locked(const std::string& kind) const {
        size_t n = 0;
        for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ClientEvent> events_;
    bool in_call_ = false;
};

// ---- the fake member servers ----

inline std::string member_fake_script() { return std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/member_fake.py"; }

// The fake as a child process with one port per server name; killed on
// destruction. Its configuration and request log live in a folder of its own.
class MemberFake {
  public:
    explicit MemberFake(const std::vector<std::string>& names) : dir_("nimbera_member_fake") {
        set_config(Json::object());
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string script = member_fake_script(), config = dir_.file("config.json"), log = dir_.file("log");
            std::vector<const char*> argv = {"python3", script.c_str(), "serve", config.c_str(), log.c_str()};
            for (const auto& n : names) argv.push_back(n.c_str());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        for (const auto& n : names) {
            unsigned port = 0;
            if (out != nullptr && std::fscanf(out, "%u", &port) == 1) ports_[n] = static_cast<uint16_t>(port);
        }
        if (out != nullptr) std::fclose(out);
    }
    ~MemberFake() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    MemberFake(const MemberFake&) = delete;
    MemberFake& operator=(const MemberFake&) = delete;

    uint16_t port(const std::string& name) const {
        auto it = ports_.find(name);
        return it == ports_.end() ? 0 : it->second;
    }
    bool ready() const { return !ports_.empty() && ports_.begin()->second != 0; }
    // Read again by the fake for every request; replaced whole, so that the
    // fake never reads a file half written.
    void set_config(const Json& config) {
        const std::string path = dir_.file("config.json");
        test_util::write_file(path + ".tmp", config.dump());
        std::rename((path + ".tmp").c_str(), path.c_str());
    }
    // One record per request received, in order.
    std::vector<Json> log() const {
        std::vector<Json> out;
        std::istringstream s(test_util::read_text(dir_.file("log")));
        for (std::string line; std::getline(s, line);) {
            if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
        }
        return out;
    }
    // The requests of one server (and of one command code when given).
    std::vector<Json> requests(const std::string& server, int code = -1) const {
        std::vector<Json> out;
        for (const Json& j : log()) {
            if (j.value("server", "") != server) continue;
            if (code >= 0 && j.value("code", -1) != code) continue;
            out.push_back(j);
        }
        return out;
    }

  private:
    test_util::TempDir dir_;
    pid_t pid_ = -1;
    std::map<std::string, uint16_t> ports_;
};

// Points the member client at the fake's "main", "portal", "vip" (under
// vip_host) and "vip_portal" servers, with the RSA key's public half.
inline void point_at_fake(const MemberFake& fake, const RsaKey& key, const char* vip_host) {
    ozr_settings_set_str("member.main_server_host", "127.0.0.1");
    ozr_settings_set_int("member.main_server_port", fake.port("main"));
    ozr_settings_set_str("member.portal_server_host", "127.0.0.1");
    ozr_settings_set_int("member.portal_server_port", fake.port("portal"));
    ozr_settings_set_str("member.vip_main_server_host", vip_host);
    ozr_settings_set_int("member.vip_main_server_port", fake.port("vip"));
    ozr_settings_set_str("member.vip_portal_server_host", "127.0.0.1");
    ozr_settings_set_int("member.vip_portal_server_port", fake.port("vip_portal"));
    ozr_settings_set_str("member.rsa_modulus", key.modulus().c_str());
    ozr_settings_set_str("member.rsa_exponent", key.exponent().c_str());
}

// The user the fake knows: alice.
constexpr uint64_t kUserId = 4200000001ull;

// The fake's configuration for alice and her password text: her login
// record, portrait and member record, a VIP answer (of the yearly kind or
// not), empty server lists and every server replying.
inline Json alice_config(const std::string& password, const RsaKey& key, const MemberFake& fake, bool yearly_vip) {
    return Json{
        {"password", password},
        {"rsa", {{"n", key.modulus()}, {"d", key.private_exponent()}}},
        {"login",
         {{"user_id", kUserId},
          {"user_name", "alice"},
          {"account_number", 777},
          {"account_kind", 1},
          {"session_id", "SESSION-0123456789"},
          {"jump_key", std::string(300, 'J')},
          {"portrait_url", "http://127.0.0.1:" + std::to_string(fake.port("pic")) + "/face/50x50/alice.jpg"}}},
        {"lists", {{"3", Json::array()}, {"4", Json::array()}}},
        {"user_info", {{"nickname", "Ally"}, {"growth", 1500}, {"level", 7}, {"order", 3}}},
        {"ping", {{"verdict", 0}}},
        {"vip", std::string("ret=0&isvip=1&isyear=") + (yearly_vip ? "1" : "0") +
                    "&level=3&grow=900&payname=Gold&daily=80&expire=20351231&vas_type=3"},
        {"portrait", "JPEG-BYTES-OF-ALICE"},
        {"servers", Json::object()},
    };
}

// Every log message of the test, whatever its level.
class LogCapture {
  public:
    LogCapture() {
        level_ = log_get_level();
        log_set_level(LOG_LEVEL_DEBUG);
        log_set_sink(
            [](int32_t, const char* module, const char* message, void* user) {
                auto* self = static_cast<LogCapture*>(user);
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->text_ += std::string(module) + ": " + message + "\n";
            },
            this);
    }
    ~LogCapture() {
        log_set_sink(nullptr, nullptr);
        log_set_level(level_);
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
    int32_t level_ = 0;
};

// ---- the engine with the protocol ----

inline std::string& system_path() {
    static std::string path;
    return path;
}

// A download manager on a folder of the test (its "ozr.cfg" included) with
// the network open, and the protocol pointed at the fake's servers: "main" (the configured login server), "portal",
// "vip" (the configured VIP-information server) and "vip_portal", with further servers "main2", "main3", "vip2" and
// "pic" for lists and the portrait.
class MemberExchangeTest : public ::testing::Test {
  protected:
    test_util::TempDir dir_{"nimbera_member"};
    MemberFake fake_{{"main", "portal", "vip", "vip_portal", "main2", "main3", "vip2", "pic"}};
    RsaKey key_{512};
    ClientRecorder rec_;
    Json config_;
    uint32_t timeout_s_ = 3;
    uint32_t short_window_ms_ = 0;
    uint32_t long_window_ms_ = 0;
    bool init_with_folder_ = true;
    const std::string kPassword = "0123456789abcdef0123456789abcdef";  // what the member client hands over
    const std::string kPeer = "00AABBCCDDEE003V";

    std::string port_text(const std::string& server) const { return std::to_string(fake_.port(server)); }

    void SetUp() override {
        ASSERT_TRUE(fake_.ready());
        ASSERT_TRUE(key_.ok());
        system_path() = dir_.path();
        ASSERT_NO_FATAL_FAILURE(start_manager(dir_.path()));
        point_at_fake(fake_, key_, "localhost");
        config_ = alice_config(kPassword, key_, fake_, false);
        config_["lists"] = Json{{"3", Json::array({Json::array({"127.0.0.1", fake_.port("main2")})})},
                                {"4", Json::array({Json::array({"127.0.0.1", fake_.port("vip2")})})}};
        configure();
        ASSERT_EQ(0, start_proto());
    }

    void TearDown() override {
        stop_proto();
        ozr_uninit();
    }

    // The download manager's own protocol context is set up again for the test.
    int32_t start_proto() {
        int32_t ret = -100;
        on_tm([&] {
            member_proto_uninit();
            member_proto_test_set_client(ClientRecorder::table());
            member_proto_test_set_windows(short_window_ms_, long_window_ms_);
            member_proto_set_path_source([]() -> const char* { return system_path().c_str(); });
            const std::string folder = init_with_folder_ ? dir_.path() : "";
            ret = member_proto_init(member_proto_context(), folder.c_str(), uint32_t(folder.size()), timeout_s_);
        });
        return ret;
    }

    // Stops the protocol and waits until the transport has let go of every exchange.
    void stop_proto() {
        on_tm([] {
            member_proto_uninit();
            member_proto_test_set_client(nullptr);
            member_proto_test_set_windows(0, 0);
            member_proto_set_path_source(nullptr);
        });
        EXPECT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
    }

    void configure() { fake_.set_config(config_); }
    // The behaviours of a server: a script, then a default.
    void script(const std::string& server, const Json& behaviours, const Json& fallback = Json{{"action", "reply"}}) {
        config_["servers"][server] = Json{{"script", behaviours}, {"default", fallback}};
        configure();
    }

    MEMBER_LOGIN_PARAM login_param(const std::string& name = "alice") const {
        MEMBER_LOGIN_PARAM p{};
        std::snprintf(p.user_name, sizeof p.user_name, "%s", name.c_str());
        p.user_name_len = uint32_t(std::strlen(p.user_name));
        p.business_type = 42;
        std::snprintf(p.password, sizeof p.password, "%s", kPassword.c_str());
        p.password_len = uint32_t(kPassword.size());
        std::memcpy(p.peer_id, kPeer.data(), 16);
        p.peer_id_len = 16;
        return p;
    }

    // Starts a login by name; the call's result. Receivers called during the
    // call are marked.
    int32_t login(bool short_window = false, const std::string& name = "alice") {
        const MEMBER_LOGIN_PARAM p = login_param(name);
        int32_t ret = -100;
        rec_.set_in_call(true);
        on_tm([&] { ret = member_proto_login(&p, short_window ? 1 : 0); });
        rec_.set_in_call(false);
        return ret;
    }

    int32_t session_login(const std::string& session, uint64_t user_id) {
        MEMBER_SESSION_LOGIN_PARAM p{};
        std::snprintf(p.session_id, sizeof p.session_id, "%s", session.c_str());
        p.session_id_len = uint32_t(session.size());
        p.business_type = 43;
        std::memcpy(p.peer_id, kPeer.data(), 16);
        p.peer_id_len = 16;
        p.user_id = user_id;
        int32_t ret = -100;
        on_tm([&] { ret = member_proto_session_login(&p); });
        return ret;
    }

    MEMBER_SESSION session_of(const MEMBER_REPLY& r) const {
        MEMBER_SESSION s{};
        s.user_id = r.user_id;
        std::memcpy(s.session_id, r.session_id, r.session_id_len);
        s.session_id_len = r.session_id_len;
        return s;
    }

    // The login's outcome (waits for it).
    ClientEvent login_result(const std::string& kind = "login") {
        EXPECT_TRUE(rec_.wait_for(kind)) << "no " << kind << " result";
        return rec_.last(kind);
    }

    MEMBER_PROTOCOL context() {
        MEMBER_PROTOCOL c{};
        on_tm([&] { c = *member_proto_context(); });
        return c;
    }
};

}  // namespace membertest
