/*
 * Takes the platform layer through start, repeated start, stop, repeated stop and restart, and
 * checks what each step leaves set in the process. It calls pw_uninit first, so the started flag
 * is down whatever ran earlier in the same process.
 */
#include "engine/runtime/pw_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/runtime/list.h"
#include "engine/runtime/pw_test_util.h"
#include "engine/runtime/urgent_file.h"

TEST(PwInit, StartsOnceAndStops) {
    pwtest::TempDir dir;
    ASSERT_EQ(0, pw_uninit());
    EXPECT_EQ(0, pw_is_inited());
    ASSERT_EQ(0, pw_init(dir.file("log.cfg").c_str()));
    EXPECT_EQ(1, pw_is_inited());
    char path[1024];
    pw_get_urgent_file_path(path, sizeof(path));
    EXPECT_EQ(dir.file("de_urgent_file.txt"), path);
    // File-creation mask 002.
    mode_t old = umask(0);
    // umask can only be read by setting it, so the mask is swapped for 0 and put straight back.
    umask(old);
    EXPECT_EQ(002u, old);
    // The list node pool is usable.
    LIST list;
    list_init(&list);
    int value = 1;
    EXPECT_EQ(0, list_push(&list, &value));
    list_clear(&list);

    // A second start does nothing (the urgent file's folder stays).
    ASSERT_EQ(0, pw_init("/elsewhere/log.cfg"));
    pw_get_urgent_file_path(path, sizeof(path));
    EXPECT_EQ(dir.file("de_urgent_file.txt"), path);

    ASSERT_EQ(0, pw_uninit());
    EXPECT_EQ(0, pw_is_inited());
    EXPECT_EQ(0, pw_uninit());
    ASSERT_EQ(0, pw_init(dir.file("again.cfg").c_str()));
    EXPECT_EQ(1, pw_is_inited());
    pw_uninit();
}
