#include "engine/manager/scheduler.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/manager/task_store.h"
#include "engine/manager/task_store_test_hooks.h"
#include "engine/manager/task_table.h"
#include "engine/runtime/errcode.h"

namespace {

char g_dir[512];
const char* data_dir() { return g_dir; }

// The reading of a task's record that a start takes once and hands to the
// completeness check and the engine task's creation.
class SchedulerSnapshot : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"scheduler_test"};
    std::string dir, dl;

    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
        std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
        dl = dir + "/dl";
        ::mkdir(dl.c_str(), 0755);
        task_store_set_path_source(data_dir);
        task_store_reset();
        task_table_uninit();
        ASSERT_EQ(task_table_init(), 0);
        ASSERT_EQ(task_table_load(), 0);
    }

    void TearDown() override {
        task_table_uninit();
        task_store_reset();
        ASSERT_TRUE(test_util::remove_dir(dir));
    }

    // Adds a URL task; referrer and cookie may be empty.
    uint32_t add(const std::string& url, const std::string& name, const std::string& referrer,
                 const std::string& cookie) {
        OZR_CREATE_TASK_PARAM p{};
        p.directory = dl.c_str();
        p.directory_length = static_cast<uint32_t>(dl.size());
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.file_name = name.c_str();
        p.file_name_length = static_cast<uint32_t>(name.size());
        if (!referrer.empty()) {
            p.referrer = referrer.c_str();
            p.referrer_length = static_cast<uint32_t>(referrer.size());
        }
        if (!cookie.empty()) {
            p.cookie = cookie.c_str();
            p.cookie_length = static_cast<uint32_t>(cookie.size());
        }
        p.create_paused = 1;
        uint32_t id = 0;
        EXPECT_EQ(0, task_table_add(&p, &id, 0));
        return id;
    }

    // The task table as a fresh start finds it: records read from the store.
    void reload() {
        ASSERT_EQ(0, task_table_flush());
        task_table_uninit();
        task_store_reset();
        ASSERT_EQ(0, task_table_init());
        ASSERT_EQ(0, task_table_load());
    }
};

TEST_F(SchedulerSnapshot, HoldsEveryFieldTheStartNeedsBeforeAndAfterAReload) {
    const std::string url = "http://127.0.0.1:9/files/clip.mp4";
    const uint32_t id = add(url, "clip.mp4", "http://127.0.0.1:9/page.html", "Cookie: session=42");
    ASSERT_NE(0u, id);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as created" : "after a reload");
        TASK_HANDLE* t = task_table_find(id);
        ASSERT_NE(nullptr, t);
        SCHED_TASK_SNAPSHOT s;
        EXPECT_EQ(0, scheduler_read_task(t, &s));
        EXPECT_EQ(0, s.read_status);
        EXPECT_EQ(dl, s.dir);
        EXPECT_EQ("clip.mp4", s.name);
        EXPECT_EQ(url, s.url);
        EXPECT_EQ("http://127.0.0.1:9/page.html", s.referrer);
        EXPECT_EQ("Cookie: session=42", s.cookie);
        EXPECT_TRUE(s.torrent.empty());
        EXPECT_TRUE(s.indexes.empty());
        EXPECT_FALSE(s.has_cid);
        if (pass == 0) {
            ASSERT_NO_FATAL_FAILURE(reload());
        }
    }
}

TEST_F(SchedulerSnapshot, OnlyACookieHeaderReachesTheEngine) {
    const uint32_t id = add("http://127.0.0.1:9/a.bin", "a.bin", "", "session=42");
    TASK_HANDLE* t = task_table_find(id);
    ASSERT_NE(nullptr, t);
    SCHED_TASK_SNAPSHOT s;
    EXPECT_EQ(0, scheduler_read_task(t, &s));
    EXPECT_TRUE(s.cookie.empty()) << s.cookie;
    EXPECT_TRUE(s.referrer.empty()) << s.referrer;
}

TEST_F(SchedulerSnapshot, BadArgumentsAreRefused) {
    SCHED_TASK_SNAPSHOT s;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, scheduler_read_task(nullptr, &s));
    const uint32_t id = add("http://127.0.0.1:9/a.bin", "a.bin", "", "");
    EXPECT_EQ(ERR_INVALID_ARGUMENT, scheduler_read_task(task_table_find(id), nullptr));
    EXPECT_EQ(0, task_snapshot_is_complete(nullptr, s));
}

// A task's file counts as complete only with its full size and without the
// download file beside it, judged from the snapshot alone.
TEST_F(SchedulerSnapshot, CompletenessComesFromTheSnapshot) {
    const uint32_t id = add("http://127.0.0.1:9/b.bin", "b.bin", "", "");
    TASK_HANDLE* t = task_table_find(id);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, task_table_set_file_size(t, 1000));
    SCHED_TASK_SNAPSHOT s;
    ASSERT_EQ(0, scheduler_read_task(t, &s));
    const std::string path = dl + "/b.bin";
    const struct {
        const char* what;
        size_t size;  // 0: no file
        bool vx;
        int32_t complete;
    } cases[] = {
        {"no file", 0, false, 0},
        {"a shorter file", 999, false, 0},
        {"a longer file", 1001, false, 0},
        {"the full size beside its download file", 1000, true, 0},
        {"the full size alone", 1000, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        std::remove((path + ".vx").c_str());
        if (c.size > 0) {
            ASSERT_TRUE(test_util::write_file(path, std::string(c.size, 'x')));
        }
        if (c.vx) {
            ASSERT_TRUE(test_util::write_file(path + ".vx", std::string("v")));
        }
        EXPECT_EQ(c.complete, task_snapshot_is_complete(t, s));
        EXPECT_EQ(c.complete, task_file_is_complete(t));
    }
    // a snapshot without the folder or name never finds a file
    SCHED_TASK_SNAPSHOT empty;
    EXPECT_EQ(0, task_snapshot_is_complete(t, empty));
}

}  // namespace
