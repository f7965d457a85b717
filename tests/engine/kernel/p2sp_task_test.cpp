// The P2SP task and the download task head on a running engine thread:
// argument checks, creation from a URL, a content id or a state file, the
// status pass, stop and release, and the source sinks.
#include "engine/kernel/p2sp_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task_test_hooks.h"
#include "engine/runtime/encoding.h"
#include "engine/kernel/res_query.h"
#include "engine/manager/oz_engine.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/services/reporter.h"
#include "engine/services/reporter_task_report.h"
#include "engine/services/reporter_test_hooks.h"

namespace {

using enginetest::on_engine;

// Fixture that runs the task with its real neighbour modules on the engine thread. Tests fill a
// record with param(), pass it through create() and then look at the task's fields inside
// on_engine(), since the task belongs to that thread. Tasks made through create() are released by
// TearDown, so a test leaves them in whatever state it ended with.
class P2spTask : public kerneltest::KernelFileTest {
  protected:
    P2spTask() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    // The base goes first, then the settings, then the modules in the order they are brought up;
    // after_stop() undoes them in exactly the reverse order. A module added here needs its uninit
    // at the mirrored place there.
    void before_start() override {
        KernelFileTest::before_start();
        // Every hub on a closed port of this machine.
        const int closed = test_util::free_port();
        // Each name gives two keys, for example res_query_setting.shub_addr and
        // res_query_setting.shub_port. All of them point at the same loopback port, so a query
        // that does go out stays on this machine.
        for (const char* name : {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"}) {
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), closed);
        }
        settings_set_int("res_query_setting.cmd_retry_times", 0);
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, ftp_pipe_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        ASSERT_EQ(0, p2sp_task_module_init());
    }
    void after_stop() override {
        p2sp_task_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        ftp_pipe_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        KernelFileTest::after_stop();
    }
    // The query module is started through on_engine(), so it has to wait until the base SetUp has
    // the engine thread running. The other modules are initialised in before_start() instead.
    void SetUp() override {
        KernelFileTest::SetUp();
        // the engine's hooks, as its start installs them (reports, task lookups)
        engine_host_install(oz_engine_host());
        on_engine([] { ASSERT_EQ(0, res_query_module_init()); });
    }
    // The order matters: p2sp_task_delete() only starts a release, so the live count has to reach
    // zero before the query module and then the engine are taken down under the tasks. The host
    // hooks are cleared last, which keeps them in place while the base shuts down.
    void TearDown() override {
        for (P2SP_TASK* t : tasks_) release(t);
        EXPECT_TRUE(kerneltest::wait_engine([] { return p2sp_task_test_live_count() == 0; }));
        on_engine([] { res_query_module_uninit(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        KernelFileTest::TearDown();
        engine_host_clear();
    }

    // A creation record for folder (the test's own by default).
    P2SP_TASK_CREATE_PARAM param(const std::string& url, const std::string& name) {
        // The record holds bare pointers, so the texts must outlive this call. A deque keeps
        // references to its elements valid when more are pushed at the end; a vector would move
        // the strings when it grows and leave earlier records, and the references taken here,
        // dangling.
        texts_.push_back(url);
        const std::string& u = texts_.back();
        texts_.push_back(name);
        const std::string& n = texts_.back();
        texts_.push_back(path());
        const std::string& p = texts_.back();
        P2SP_TASK_CREATE_PARAM r{};
        r.path = p.c_str();
        r.path_len = static_cast<uint32_t>(p.size());
        // An empty name or URL leaves the pointer null and the length 0 from the zeroed record, so
        // the task code sees a value that was not given rather than an empty text.
        if (!n.empty()) {
            r.name = n.c_str();
            r.name_len = static_cast<uint32_t>(n.size());
        }
        if (!u.empty()) {
            r.url = u.c_str();
            r.url_len = static_cast<uint32_t>(u.size());
        }
        return r;
    }
    using Creator = int32_t (*)(const P2SP_TASK_CREATE_PARAM*, P2SP_TASK**);
    // Runs one of the creation functions on the engine thread. The start value -100 would show
    // that fn never ran. Only a task returned with 0 is kept in tasks_ for TearDown and handed to
    // the caller; on an error *out becomes null even if fn did set a task, so a test that needs
    // that pointer has to call the function itself.
    int32_t create(Creator fn, const P2SP_TASK_CREATE_PARAM& p, P2SP_TASK** out) {
        int32_t ret = -100;
        P2SP_TASK* t = nullptr;
        on_engine([&] { ret = fn(&p, &t); });
        if (t != nullptr && ret == 0) tasks_.push_back(t);
        if (out != nullptr) *out = ret == 0 ? t : nullptr;
        return ret;
    }
    // Stops and deletes on the engine thread; the task goes when its data side closed.
    void release(P2SP_TASK* t) {
        // The result of the stop is ignored because a test may have stopped the task already, in
        // which case it is TASK_ERR_NOT_RUNNING. The delete must answer OZ_ERR_RELEASE_PENDING:
        // the memory is still in use after this call, and p2sp_task_test_live_count() tells when
        // it is gone.
        on_engine([&] {
            p2sp_task_stop(t);
            EXPECT_EQ(OZ_ERR_RELEASE_PENDING, p2sp_task_delete(t));
        });
    }
    void forget(P2SP_TASK* t) { tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), t), tasks_.end()); }
    std::string file(const std::string& name) const { return path() + name; }

    std::deque<std::string> texts_;
    std::vector<P2SP_TASK*> tasks_;
};

// The two ids differ from the first byte on, so a content id stored or compared where the global
// one belongs makes a check fail.
const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kGcid[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
const uint8_t kZero[20] = {};

// Calls the argument check directly instead of a creation function, so no task may exist at the
// end. Each record is meant to carry the one mistake its expected code names.
TEST_F(P2spTask, ArgumentErrorsAreRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* what;
        uint32_t kind;
        std::string url, name;
        int32_t expect;
    };
    // The prefix has 17 characters, so with 1010 more the URL is 1027 long.
    const std::string long_url = "http://127.0.0.1/" + std::string(1010, 'a');
    const Case cases[] = {
        {"empty URL", P2SP_CREATE_NEW_BY_URL, "", "", TASK_ERR_BAD_URL},
        {"URL of 1024 characters", P2SP_CREATE_NEW_BY_URL, long_url, "", TASK_ERR_BAD_URL},
        {"name with a slash", P2SP_CREATE_NEW_BY_URL, "http://127.0.0.1/a", "../up.bin", TASK_ERR_BAD_NAME},
        {"name that is a parent folder", P2SP_CREATE_NEW_BY_URL, "http://127.0.0.1/a", "..", TASK_ERR_BAD_NAME},
        {"name with a control character", P2SP_CREATE_NEW_BY_URL, "http://127.0.0.1/a",
         "a\x01"
         "b",
         TASK_ERR_BAD_NAME},
        {"continue without files", P2SP_CREATE_CONTINUE_BY_URL, "http://127.0.0.1/a", "none.bin",
         TASK_ERR_CANNOT_CONTINUE},
        {"continue without a name", P2SP_CREATE_CONTINUE_BY_URL, "http://127.0.0.1/a", "", TASK_ERR_BAD_NAME},
        {"continue by cid without files", P2SP_CREATE_CONTINUE_BY_CID, "", "none.bin", TASK_ERR_CANNOT_CONTINUE},
        {"by cid without a cid", P2SP_CREATE_NEW_BY_CID, "", "a.bin", TASK_ERR_CID_MISSING},
        {"by cid without a name", P2SP_CREATE_NEW_BY_CID, "", "", TASK_ERR_BAD_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P2SP_TASK_CREATE_PARAM p = param(c.url, c.name);
        // The name is three bytes: a, the byte 1, and b. Its literal in the table is split in two
        // because a hex escape takes in every hex digit that follows, and an unsplit \x01b would
        // be the single character 0x1B.
        if (c.name.find('\x01') != std::string::npos) p.name_len = 3;
        // The case without a name gets a valid cid, so that the name is the only thing wrong with
        // it and TASK_ERR_BAD_NAME cannot be hidden by a missing cid.
        if (c.kind == P2SP_CREATE_NEW_BY_CID && c.expect != TASK_ERR_CID_MISSING) p.cid = kCid;
        // The check takes the kind by pointer, so it gets a copy and the constant table stays as
        // it is.
        uint32_t kind = c.kind;
        EXPECT_EQ(c.expect, p2sp_task_check_create_args(&kind, &p));
    }
    // Lengths that are not the texts' own.
    P2SP_TASK_CREATE_PARAM p = param("http://127.0.0.1/a", "a.bin");
    uint32_t kind = P2SP_CREATE_NEW_BY_URL;
    // The text has 18 characters and the record now claims 21. Each later check starts from a
    // fresh record, so this wrong length does not carry over.
    p.url_len += 3;
    EXPECT_EQ(TASK_ERR_BAD_URL, p2sp_task_check_create_args(&kind, &p));
    p = param("http://127.0.0.1/a", "a.bin");
    p.ref = "r";
    p.ref_len = 1024;
    EXPECT_EQ(TASK_ERR_BAD_URL, p2sp_task_check_create_args(&kind, &p));
    p = param("http://127.0.0.1/a", "a.bin");
    p.path_len += 1;
    EXPECT_EQ(TASK_ERR_PATH_MISSING, p2sp_task_check_create_args(&kind, &p));
    p.path = nullptr;
    EXPECT_EQ(TASK_ERR_PATH_MISSING, p2sp_task_check_create_args(&kind, &p));
    // A folder of 511 characters has no room for its "/".
    const std::string long_path = "/" + std::string(510, 'd');
    // The slash and 510 letters make 511 characters, matching path_len, and there is no closing
    // slash. Name and cid are valid and the kind is changed to creation by cid, which needs no
    // URL, so only the folder can be the reason for the refusal.
    p = param("", "a.bin");
    p.path = long_path.c_str();
    p.path_len = 511;
    p.cid = kCid;
    kind = P2SP_CREATE_NEW_BY_CID;
    EXPECT_EQ(TASK_ERR_PATH_MISSING, p2sp_task_check_create_args(&kind, &p));
    EXPECT_EQ(0u, p2sp_task_test_live_count());
}

// For a name such as half.bin the folder can hold three files: half.bin is the finished download,
// half.bin.vx the data of an unfinished one and half.bin.vx.cfg its state. A new task is refused
// by the first, while continuing needs the other two together.
TEST_F(P2spTask, FilesInTheFolderDecideBetweenNewContinueAndRefusal) {
    ASSERT_TRUE(test_util::write_file(file("done.bin"), "x"));
    P2SP_TASK* t = nullptr;
    EXPECT_EQ(TASK_ERR_FILE_EXISTS, create(p2sp_task_create_new_by_url, param("http://127.0.0.1:9/d", "done.bin"), &t));
    // A stray state file without its data file is deleted and creation goes on.
    ASSERT_TRUE(test_util::write_file(file("stray.bin.vx.cfg"), "junk"));
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://127.0.0.1:9/s", "stray.bin"), &t));
    EXPECT_FALSE(std::filesystem::exists(file("stray.bin.vx.cfg")));
    // Continuing with only the data file: 4199, and the lone file is gone.
    ASSERT_TRUE(test_util::write_file(file("half.bin.vx"), "data"));
    EXPECT_EQ(TASK_ERR_CANNOT_CONTINUE,
              create(p2sp_task_create_continue_by_url, param("http://127.0.0.1:9/h", "half.bin"), &t));
    EXPECT_FALSE(std::filesystem::exists(file("half.bin.vx")));
}

TEST_F(P2spTask, NewByUrlHasItsOriginAloneUntilOriginOnlyModeEnds) {
    P2SP_TASK* t = nullptr;
    P2SP_TASK_CREATE_PARAM p = param("http://127.0.0.1:9/dir/movie.mp4", "movie.mp4");
    const std::string cookie = "Cookie: a=1\r\n";
    p.cookie = cookie.c_str();
    p.cookie_len = static_cast<uint32_t>(cookie.size());
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, p, &t));
    on_engine([&] {
        EXPECT_EQ(DOWNLOAD_TASK_P2SP, t->head.type);
        EXPECT_EQ(TASK_STATUS_IDLE, t->head.status);
        EXPECT_EQ(P2SP_CREATE_NEW_BY_URL, t->creation_kind);
        EXPECT_EQ(0u, t->created_with_id);
        ASSERT_NE(nullptr, t->data_manager.origin_res);
        // Both managers point at the same resource object, so a change to the origin has to reach
        // both of them.
        EXPECT_EQ(t->head.connect_manager.origin, t->data_manager.origin_res);
        EXPECT_STREQ("Cookie: a=1\r\n",
                     http_resource_get_cookie(reinterpret_cast<HTTP_RESOURCE*>(t->data_manager.origin_res)));
        EXPECT_EQ(1u, connect_manager_is_origin_only(&t->head.connect_manager));
        // The scheme is written in capitals here and in small letters at creation; the comparison
        // must treat them as equal.
        EXPECT_EQ(1, p2sp_task_url_equals(t, "HTTP://127.0.0.1:9/dir/movie.mp4"));
        EXPECT_EQ(0, p2sp_task_cid_equals(t, kCid));
        EXPECT_EQ(0, p2sp_task_set_origin_only(t, 0));
        EXPECT_EQ(0u, connect_manager_is_origin_only(&t->head.connect_manager));
        // The allowed path is idle, running, stopped. Starting twice, stopping twice and a status
        // pass after the stop are each refused with their own code and do not move the status.
        EXPECT_EQ(0, p2sp_task_start(t));
        EXPECT_EQ(TASK_STATUS_RUNNING, t->head.status);
        EXPECT_NE(0u, t->head.start_time);
        EXPECT_EQ(TASK_ERR_NOT_IDLE, p2sp_task_start(t));
        EXPECT_EQ(0, p2sp_task_stop(t));
        EXPECT_EQ(TASK_STATUS_STOPPED, t->head.status);
        EXPECT_EQ(TASK_ERR_NOT_RUNNING, p2sp_task_stop(t));
        EXPECT_EQ(TASK_ERR_NOT_RUNNING, p2sp_task_update_status(t));
    });
    // A second task on a private origin is a LAN task.
    P2SP_TASK* lan = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://192.168.7.9:9/a.bin", "a.bin"), &lan));
    on_engine([&] { EXPECT_EQ(1u, lan->lan_origin); });
}

TEST_F(P2spTask, HashedUrlGivesTheIdsSizeAndNameBeforeAnyServerAnswers) {
    // The path carries the cid, the gcid, the size and, as its last segment, the file name. The
    // size is hexadecimal: 100000 means 0x100000, which is 1048576 bytes, not one hundred
    // thousand.
    const std::string hashed = "http://127.0.0.1:9/seg/" + test_util::hex(kCid, 20) + "/" + test_util::hex(kGcid, 20) +
                               "/100000/more/film.mkv";
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param(hashed, ""), &t));
    on_engine([&] {
        // The task was asked for by URL, yet the ids found in the path turn it into a creation by
        // content id. Code that branches on creation_kind must not assume it matches the function
        // that was called.
        EXPECT_EQ(P2SP_CREATE_NEW_BY_CID, t->creation_kind);
        EXPECT_EQ(1u, t->created_with_id);
        EXPECT_EQ(1u, t->cid_known);
        EXPECT_EQ(1u, t->gcid_known);
        EXPECT_EQ(0x100000u, data_manager_get_file_size(&t->data_manager));
        uint8_t cid[20];
        EXPECT_EQ(0, p2sp_task_get_cid(t, cid));
        EXPECT_EQ(0, std::memcmp(cid, kCid, 20));
        EXPECT_EQ(1, p2sp_task_gcid_equals(t, kGcid));
        EXPECT_STREQ("film.mkv", t->data_manager.file.user_file_name);
    });
    // A URL whose last segment is no plain file name names no file.
    const std::string parent =
        "http://127.0.0.1:9/seg/" + test_util::hex(kCid, 20) + "/" + test_util::hex(kGcid, 20) + "/100000/more/..";
    // With no name in the record the last segment has to supply one, and here that is "..", which
    // would point out of the folder.
    EXPECT_EQ(TASK_ERR_BAD_NAME, create(p2sp_task_create_new_by_url, param(parent, ""), nullptr));
}

TEST_F(P2spTask, LinkOfTheServiceIsDecodedToItsUrl) {
    // The real URL sits between two marker characters on each side, which decoding must strip
    // along with the slash added after the encoded text. The 33 bytes here become 44 base64
    // characters, so the buffer of 128 has ample room.
    const std::string inner = "AAhttp://127.0.0.1:9/linked.binZZ";
    char b64[128];
    ASSERT_EQ(0, base64_encode(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), b64));
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param(std::string("kelvash://") + b64 + "/", "linked.bin"), &t));
    on_engine([&] { EXPECT_EQ(1, p2sp_task_url_equals(t, "http://127.0.0.1:9/linked.bin")); });
    // The percent sign is not in the base64 alphabet, so this link cannot be decoded and is
    // refused as a bad URL.
    EXPECT_EQ(TASK_ERR_BAD_URL, create(p2sp_task_create_new_by_url, param("kelvash://%%%%", "x.bin"), nullptr));
}

TEST_F(P2spTask, ByCidAndGcidIsInPlayAndCdnMode) {
    P2SP_TASK_CREATE_PARAM p = param("", "clip.mp4");
    p.cid = kCid;
    p.gcid = kGcid;
    p.size = 5000000;
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_by_cid_gcid, p, &t));
    on_engine([&] {
        EXPECT_EQ(P2SP_CREATE_NEW_BY_CID, t->creation_kind);
        EXPECT_EQ(1u, t->created_with_id);
        EXPECT_EQ(1u, data_manager_get_vod_mode(&t->data_manager));
        EXPECT_EQ(1u, t->head.connect_manager.cdn_on);
        EXPECT_EQ(5000000u, data_manager_get_file_size(&t->data_manager));
        // No file name yet: the data manager chooses it when the file opens.
        char buf[8];
        uint32_t len = sizeof(buf);
        // Two answers are accepted: no name yet, or a name that does not fit. The name clip.mp4
        // has 8 characters and needs 9 bytes with its terminator, one more than the buffer has, so
        // success would be wrong in either case.
        const int32_t ret = p2sp_task_get_file_name(t, buf, &len);
        EXPECT_TRUE(ret == TASK_ERR_BAD_NAME || ret == TASK_ERR_BUFFER_TOO_SMALL) << ret;
    });
    // By cid without a gcid: the content id alone.
    p = param("", "other.bin");
    // The bytes of kGcid serve here as an ordinary content id. The fresh record has no gcid, and
    // created_with_id stays 0 although the cid is known: the cid alone does not set that flag.
    p.cid = kGcid;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_cid, p, &t));
    on_engine([&] {
        EXPECT_EQ(1u, t->cid_known);
        EXPECT_EQ(0u, t->gcid_known);
        EXPECT_EQ(0u, t->created_with_id);
    });
}

// The task is never started. The test writes each data manager status into the task by hand and
// runs a single status pass, so the mapping is checked without any transfer.
TEST_F(P2spTask, StatusFollowsTheDataManager) {
    P2SP_TASK_CREATE_PARAM p = param("", "s.bin");
    p.cid = kCid;
    p.size = 1 << 20;
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_cid, p, &t));
    struct Case {
        uint32_t data_status, status, failure;
    };
    const Case cases[] = {
        {DM_STATUS_RUNNING, TASK_STATUS_RUNNING, 0},
        {DM_STATUS_PLAY_WAIT, TASK_STATUS_FINISHING, 0},
        {DM_STATUS_FINISHED, TASK_STATUS_SUCCESS, 0},
        {DM_STATUS_OPEN_FAILED, TASK_STATUS_FAILED, DM_STATUS_OPEN_FAILED},
        {DM_STATUS_GCID_MISMATCH, TASK_STATUS_FAILED, DM_STATUS_GCID_MISMATCH},
    };
    on_engine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.data_status);
            // The real status is put back after each case, so that the later release works on the
            // data manager's true state and not on an invented one.
            const uint32_t saved = t->data_manager.status;
            t->data_manager.status = c.data_status;
            // The pass refuses a task that is not running, and the case before may have left it
            // finished or failed, so the status is set again each time. The 77 proves that the
            // pass writes the failure code itself, also when it has to be 0.
            t->head.status = TASK_STATUS_RUNNING;
            t->head.failure_code = 77;
            EXPECT_EQ(0, p2sp_task_update_status(t));
            EXPECT_EQ(c.status, t->head.status);
            EXPECT_EQ(c.failure, t->head.failure_code);
            EXPECT_EQ(1u << 20, t->head.file_size);
            if (c.status == TASK_STATUS_SUCCESS || c.status == TASK_STATUS_FAILED) {
                EXPECT_EQ(1u, t->head.report_words_b[0]);
                EXPECT_EQ(1u, t->head.report_words_b[1]);
            }
            t->data_manager.status = saved;
        }
        t->head.status = TASK_STATUS_IDLE;
        EXPECT_EQ(TASK_ERR_NOT_RUNNING, p2sp_task_update_status(t));
        EXPECT_EQ(TASK_ERR_NULL_TASK, p2sp_task_update_status(nullptr));
        EXPECT_EQ(TASK_ERR_NULL_TASK, p2sp_task_on_file_opened(nullptr, 1));
        // Reporting a failed open is itself a successful call: it returns 0, and the failure shows
        // only in file_state.
        EXPECT_EQ(0, p2sp_task_on_file_opened(t, 0));
        EXPECT_EQ(TASK_FILE_FAILED, t->head.file_state);
    });
}

TEST_F(P2spTask, IdleWithoutSourcesFailsWithTheNoDataMask) {
    P2SP_TASK_CREATE_PARAM p = param("", "idle.bin");
    p.cid = kCid;
    p.size = 1 << 20;
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_cid, p, &t));
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_start(t));
        t->head.connect_manager.idle = 1;  // what the passes decide after the idle period
        EXPECT_EQ(0, p2sp_task_update_status(t));
        EXPECT_EQ(TASK_STATUS_FAILED, t->head.status);
        // The failure code is a set of bits, so it is tested bit by bit. The top bit must be set,
        // the code must hold something other than the plain P2SP_FAIL_NO_DATA, and 0x04000000 must
        // stay clear for a task that never had a server.
        EXPECT_NE(P2SP_FAIL_NO_DATA, t->head.failure_code);
        EXPECT_EQ(0x80000000u, t->head.failure_code & 0x80000000u);
        EXPECT_EQ(0u, t->head.failure_code & 0x04000000u);  // no server source at all
        // Failed stays failed until stopped.
        EXPECT_EQ(TASK_ERR_NOT_RUNNING, p2sp_task_update_status(t));
    });
}

// A URL whose server never answers: the size stays unknown (0), and nothing
// written is not "everything written", so the idle period still ends the task.
TEST_F(P2spTask, IdleWithTheSizeUnknownFailsToo) {
    P2SP_TASK* t = nullptr;
    // The top-level domain .invalid is reserved and never resolves, so no server can supply a
    // size.
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://dead.example.invalid/gone.bin", "gone.bin"), &t));
    on_engine([&] {
        ASSERT_EQ(0, p2sp_task_start(t));
        ASSERT_EQ(0u, t->head.file_size);
        t->head.connect_manager.idle = 1;
        EXPECT_EQ(0, p2sp_task_update_status(t));
        EXPECT_EQ(TASK_STATUS_FAILED, t->head.status);
        EXPECT_EQ(0x80000000u, t->head.failure_code & 0x80000000u);
    });
}

TEST_F(P2spTask, SilentLanOriginWithAnErrorFailsAfterFiveMinutes) {
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://192.168.7.9:9/lan.bin", "lan.bin"), &t));
    on_engine([&] {
        ASSERT_EQ(1u, t->lan_origin);
        ASSERT_EQ(0, p2sp_task_start(t));
        // All five queries stay unasked for a LAN origin.
        for (uint32_t st : {t->shub_state, t->phub_state, t->tracker_state, t->cdn_manager_state, t->partner_cdn_state})
            EXPECT_EQ(P2SP_QUERY_STOPPED, st);
        RESOURCE* origin = t->data_manager.origin_res;
        ASSERT_NE(nullptr, origin);
        // Silent, but not for long enough: still running.
        t->lan_active_time -= 290;
        origin->err_code = 7;
        EXPECT_EQ(0, p2sp_task_update_status(t));
        EXPECT_EQ(TASK_STATUS_RUNNING, t->head.status);
        t->lan_active_time -= 20;
        EXPECT_EQ(0, p2sp_task_update_status(t));
        EXPECT_EQ(TASK_STATUS_FAILED, t->head.status);
        // The origin's own error becomes the task's failure code unchanged, without the no-data
        // bits used when a task has no sources.
        EXPECT_EQ(7u, t->head.failure_code);
    });
}

TEST_F(P2spTask, SinksAddMirrorsAndPeersOnlyWithWhatThePeersNeed) {
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://127.0.0.1:9/f.bin", "f.bin"), &t));
    on_engine([&] {
        // A sink whose task is null accepts the call and adds nothing. The count of 2 checked
        // below confirms it: one origin and the one mirror added through the real sink.
        DOWNLOAD_TASK_SINK gone{nullptr, -1};
        const std::string mirror = "http://127.0.0.1:10/f.bin";
        EXPECT_EQ(0, download_task_add_server_res(&gone, mirror.c_str(), mirror.size(), nullptr, 0, 0, 0));
        EXPECT_EQ(0, download_task_add_server_res(&t->query_sink, mirror.c_str(), mirror.size(), nullptr, 0, 0, 0));
        EXPECT_EQ(2u, t->head.connect_manager.res_count);
        EXPECT_EQ(CM_ERR_SERVER_KNOWN,
                  download_task_add_server_res(&t->query_sink, mirror.c_str(), mirror.size(), nullptr, 0, 0, 0));
        // No gcid from the hub and none known: no peer.
        const char peer_id[17] = "0123456789abcdef";
        EXPECT_EQ(-1, download_task_add_peer_res(&t->query_sink, peer_id, nullptr, 0, 0, 0x0100007F, 1, 2, 0, 1));
        // A redirect names a new origin.
        const std::string moved = "http://127.0.0.1:11/f.bin";
        // The second-to-last argument is 1 here and 0 for the mirrors above; it marks the server
        // as the task's origin. The task then answers to the new URL.
        EXPECT_EQ(0, download_task_add_server_res(&t->query_sink, moved.c_str(), moved.size(), nullptr, 0, 1, 0));
        EXPECT_EQ(1, p2sp_task_url_equals(t, moved.c_str()));
        // An origin for a task that is not P2SP.
        DOWNLOAD_TASK other{};
        // This is a bare task head with only its type filled in, not a P2SP task. The type has to
        // be checked before an origin is set, since the fields of a P2SP task do not exist behind
        // this object.
        other.type = DOWNLOAD_TASK_EMULE;
        DOWNLOAD_TASK_SINK sink{&other, -1};
        EXPECT_EQ(TASK_ERR_NULL_TASK,
                  download_task_add_server_res(&sink, moved.c_str(), moved.size(), nullptr, 0, 1, 0));
        OZ_OSTREL_SPEED_INFO info{};
        EXPECT_EQ(TASK_ERR_NO_SPEED_INFO, download_task_get_ostrel_speed_info(&t->head, -1, &info));
        EXPECT_EQ(0u, info.valid);
    });
}

// The URL ends in a slash and no name is given, so neither of them offers a file name that could
// hide what the server suggested.
TEST_F(P2spTask, ServerSuggestedNamesNameOnlyFilesOfTheFolder) {
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://127.0.0.1:9/", ""), &t));
    on_engine([&] {
        auto* origin = reinterpret_cast<HTTP_RESOURCE*>(t->data_manager.origin_res);
        ASSERT_NE(nullptr, origin);
        char name[600];
        for (const char* bad : {"../../escape.bin", "..", "sub/dir.bin", "a\\b.bin"}) {
            SCOPED_TRACE(bad);
            ASSERT_EQ(0, http_resource_set_disposition_name(origin, bad, std::strlen(bad)));
            // Either no name, or the last component alone.
            if (p2sp_task_get_server_file_name(t, name, sizeof(name)) == 1) {
                const std::string got = name;
                EXPECT_EQ(std::string::npos, got.find_first_of("/\\")) << got;
                EXPECT_NE("..", got);
                EXPECT_NE(".", got);
            } else {
                // The buffer is shared by all the rounds, so a refusal must empty it; otherwise a
                // name from an earlier round would still be there.
                EXPECT_STREQ("", name);
            }
        }
        ASSERT_EQ(0, http_resource_set_disposition_name(origin, "good.bin", 8));
        EXPECT_EQ(1, p2sp_task_get_server_file_name(t, name, sizeof(name)));
        EXPECT_STREQ("good.bin", name);
    });
}

// The origin's cookie and the server's own file name belong to HTTP servers:
// an FTP origin takes no cookie and suggests no name, though its URL names a file.
TEST_F(P2spTask, FtpOriginTakesNoCookieAndSuggestsNoName) {
    P2SP_TASK* t = nullptr;
    P2SP_TASK_CREATE_PARAM p = param("ftp://127.0.0.1:9/dir/movie.mp4", "");
    const std::string cookie = "Cookie: a=1\r\n";
    p.cookie = cookie.c_str();
    p.cookie_len = static_cast<uint32_t>(cookie.size());
    // The cookie in the record is no reason to refuse: creation still succeeds for an FTP origin.
    // That origin is not an HTTP_RESOURCE, so code that handles cookies or suggested names has to
    // look at its type before casting.
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, p, &t));
    on_engine([&] {
        RESOURCE* origin = t->data_manager.origin_res;
        ASSERT_NE(nullptr, origin);
        EXPECT_EQ(RESOURCE_TYPE_FTP, origin->type);
        // The buffer starts with a character in it, so the empty text checked below can only come
        // from the call.
        char name[600] = "x";
        EXPECT_EQ(0, p2sp_task_get_server_file_name(t, name, sizeof(name)));
        EXPECT_STREQ("", name);
    });
}

TEST_F(P2spTask, UnusableStateFileFailsCreationAndTheTaskIsFreedLater) {
    ASSERT_TRUE(test_util::write_file(file("bad.bin.vx"), std::string(1000, 'x')));
    ASSERT_TRUE(test_util::write_file(file("bad.bin.vx.cfg"), "not a state file"));
    int32_t ret = -100;
    P2SP_TASK* t = nullptr;
    const P2SP_TASK_CREATE_PARAM p = param("http://127.0.0.1:9/bad.bin", "bad.bin");
    // Called directly because create() would hide the task that comes back with an error. Such a
    // task is not in tasks_ and must not be released by the caller: it frees itself, and the wait
    // below sees the live count fall to zero without a stop or delete.
    on_engine([&] { ret = p2sp_task_create_continue_by_url(&p, &t); });
    EXPECT_NE(0, ret);
    EXPECT_NE(nullptr, t);  // handed out: it goes when its data side has closed
    EXPECT_TRUE(kerneltest::wait_engine([] { return p2sp_task_test_live_count() == 0; }));
    EXPECT_FALSE(std::filesystem::exists(file("bad.bin.vx.cfg")));
}

}  // namespace

namespace {

// The end of a play hands the download's report, with the player's
// statistics, to the reporter's embedded-report channel.
TEST_F(P2spTask, APlayEndQueuesTheDownloadReport) {
    P2SP_TASK* t = nullptr;
    ASSERT_EQ(0, create(p2sp_task_create_new_by_url, param("http://127.0.0.1:9/dir/movie.mp4", "movie.mp4"), &t));
    on_engine([&] {
        // Host and port are set before reporter_init(), and the port is a free one on this
        // machine, so the report has no real server to reach.
        settings_set_str("reporter_setting.emb_hub_report_host", "127.0.0.1");
        settings_set_int("reporter_setting.emb_hub_report_port", test_util::free_port());
        ASSERT_EQ(0, reporter_init());
        REPORTER_TEST_CHANNEL before{};
        ASSERT_EQ(0, reporter_test_channel(REPORTER_CHANNEL_EMB_HUB, &before));
        uint32_t stat[REPORTER_PLAY_STAT_COUNT] = {3};
        ASSERT_EQ(0, p2sp_task_start(t));
        t->head.update_time = static_cast<uint32_t>(std::time(nullptr));
        t->head.start_time = t->head.update_time - 10;  // ten seconds of download
        EXPECT_EQ(0, p2sp_task_report_play(t, stat));
        REPORTER_TEST_CHANNEL after{};
        ASSERT_EQ(0, reporter_test_channel(REPORTER_CHANNEL_EMB_HUB, &after));
        // The sum is compared because the channel may already have taken the report from its queue
        // to send it. If both counts were 0 before, either one queued or one in flight is right
        // afterwards.
        EXPECT_EQ(before.queued + before.in_flight + 1, after.queued + after.in_flight);
        // A null task gives ERR_INVALID_ARGUMENT here, not the TASK_ERR_NULL_TASK that the status
        // pass returns.
        EXPECT_EQ(ERR_INVALID_ARGUMENT, p2sp_task_report_play(nullptr, stat));
        reporter_uninit();
    });
}

}  // namespace
