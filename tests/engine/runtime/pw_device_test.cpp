/*
 * Feeds made-up facts to the device layer through the device_facts setters and checks what
 * pw_device derives from them: version text, model, class, screen size and identifier; local time
 * is checked as well. Facts and the pw_device cache are state shared by the whole process, so the
 * fixture resets both around each test. A test that changes a fact after the derived value was
 * read clears the cache in between wherever that value is kept.
 */
#include "engine/runtime/pw_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/pw_test_util.h"
#include "platform/device_facts.h"

namespace {

class PwDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        device_facts_reset();
        pw_device_clear_cache();
    }
    void TearDown() override {
        device_facts_reset();
        pw_device_clear_cache();
    }
};

// The device identifier of a machine identity as computed by python's hmac.
std::string python_device_id(const pwtest::TempDir& dir, const std::string& machine_id) {
    // The identity is the HMAC key; the first 8 digest bytes, read big-endian, are reduced modulo
    // 10^15 and padded with zeros, so a remainder of 42 would print as 000000000000042.
    pwtest::write_file(dir.file("mid.txt"), machine_id);
    std::string cmd =
        "/usr/bin/python3 -c \"import hmac,hashlib,sys; "
        "d=hmac.new(open(sys.argv[1],'rb').read(), b'nimbera.device_id', hashlib.sha256).digest(); "
        "print('%015d' % (int.from_bytes(d[:8],'big') % 10**15))\" '" +
        dir.file("mid.txt") + "' > '" + dir.file("py.out") + "'";
    if (pwtest::run(cmd) != 0) return "";
    auto v = pwtest::read_file(dir.file("py.out"));
    std::string s(v.begin(), v.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

TEST_F(PwDevice, OsVersionNameAndModel) {
    device_facts_set_model("Phone");
    device_facts_set_system_version("4.3.1");
    device_facts_set_device_name("Kitchen");
    char buf[64];
    ASSERT_EQ(0, pw_get_os_version(buf, sizeof(buf)));
    EXPECT_STREQ("Phone_4.3.1", buf);
    // The size argument must be at least 64 whatever the text needs; "Phone_4.3.1" itself takes
    // only 12 bytes.
    EXPECT_EQ(-1, pw_get_os_version(buf, 63));
    EXPECT_EQ(-1, pw_get_os_version(nullptr, 64));
    ASSERT_EQ(0, pw_get_device_name(buf, sizeof(buf)));
    EXPECT_STREQ("Kitchen", buf);

    // 256,000,000 bytes give the suffix 1 and 536,870,912 give 2. The cache is not cleared between
    // the two calls, so the digit follows the current memory size.
    device_facts_set_memory_size(256ull * 1000 * 1000);
    ASSERT_EQ(0, pw_get_device_model(buf, sizeof(buf)));
    EXPECT_STREQ("Phone1", buf);
    device_facts_set_memory_size(512ull * 1024 * 1024);
    ASSERT_EQ(0, pw_get_device_model(buf, sizeof(buf)));
    EXPECT_STREQ("Phone2", buf);

    // Texts are cached at most 63 characters long.
    pw_device_clear_cache();
    device_facts_set_model(std::string(100, 'm').c_str());
    char wide[128];
    // 63 letters, the digit and the terminator need 65 bytes, which is why the 64-byte buffer is
    // not used here.
    ASSERT_EQ(0, pw_get_device_model(wide, sizeof(wide)));
    EXPECT_EQ(std::string(63, 'm') + "2", wide);
}

TEST_F(PwDevice, LinuxDefaults) {
    char buf[128];
    ASSERT_EQ(0, pw_get_os_version(buf, sizeof(buf)));
    EXPECT_EQ(0, strncmp(buf, "Linux_", 6));
    EXPECT_EQ(0, pw_is_darwin_10_3());
    int32_t w = -1, h = -1;
    ASSERT_EQ(0, pw_get_screen_size(&w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
}

TEST_F(PwDevice, DeviceClassTable) {
    struct Case {
        const char* machine;
        int32_t cls;
    } const cases[] = {
        {"iPhone1,1", 4}, {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10}, {"iPhone4,1", 12}, {"iPod1,1", 5},
        {"iPod2,1", 6},   {"iPod3,1", 8},   {"iPod4,1", 11},  {"iPad1,1", 2},    {"iPad3,1", 3},    {"iPad3,6", 3},
        {"i386", 1},      {"x86_64", 1},    {"iPad2,1", 0},   {"aarch64", 0},    {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cls, pw_device_class_of(c.machine)) << c.machine;
    device_facts_set_machine_name("iPod4,1");
    EXPECT_EQ(11, pw_get_device_class());
}

// Size is points times scale: 320 x 460 at 2.0 gives 640 x 920, and a last field of 0 swaps the
// two. For iPad3,1 the given 1.0 is overruled by 2.0, so 768 x 1004 becomes 1536 x 2008. A zero
// scale yields 0 x 0 but the call still returns 0.
TEST_F(PwDevice, ScreenSize) {
    struct Case {
        const char* machine;
        DEVICE_SCREEN screen;
        int32_t w, h;
    } const cases[] = {
        {"iPhone3,1", {320, 460, 2.0, 1}, 640, 920},
        {"iPhone3,1", {320, 460, 2.0, 0}, 920, 640},
        {"iPad3,1", {768, 1004, 1.0, 1}, 1536, 2008},  // class 3: scale 2.0
        {"iPhone1,1", {320, 460, 0.0, 1}, 0, 0},       // no scale
    };
    for (const Case& c : cases) {
        device_facts_set_machine_name(c.machine);
        device_facts_set_screen(c.screen);
        pw_device_clear_cache();
        int32_t w = -1, h = -1;
        ASSERT_EQ(0, pw_get_screen_size(&w, &h));
        EXPECT_EQ(c.w, w) << c.machine;
        EXPECT_EQ(c.h, h) << c.machine;
    }
}

// System name and kernel release must both match: 10.3.1 under Linux gives 0. The cache is not
// cleared between the calls, yet the answer follows each change of the facts.
TEST_F(PwDevice, DarwinCheck) {
    device_facts_set_system_name("Darwin");
    device_facts_set_kernel_release("10.3.1");
    EXPECT_EQ(1, pw_is_darwin_10_3());
    device_facts_set_kernel_release("10.4.0");
    EXPECT_EQ(0, pw_is_darwin_10_3());
    device_facts_set_system_name("Linux");
    device_facts_set_kernel_release("10.3.1");
    EXPECT_EQ(0, pw_is_darwin_10_3());
}

TEST_F(PwDevice, DeviceIdComesFromTheMachineIdentity) {
    pwtest::TempDir dir;
    const std::string id_a = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    const std::string id_b = "0123456789abcdef0123456789abcdef";
    pwtest::write_file(dir.file("machine-id"), id_a + "\n");
    device_facts_set_machine_id_path(dir.file("machine-id").c_str());
    std::string a = pw_get_device_id();
    EXPECT_EQ(15u, a.size());
    EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789"));
    // The file ends in a newline but Python gets the bare identity, so a match shows that the
    // newline is not part of the key.
    EXPECT_EQ(python_device_id(dir, id_a), a);
    EXPECT_NE("123456789012345", a);

    pwtest::write_file(dir.file("machine-id"), id_b + "\n");
    EXPECT_EQ(a, pw_get_device_id()) << "copied once";
    pw_device_clear_cache();
    std::string b = pw_get_device_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(python_device_id(dir, id_b), b);
}

TEST_F(PwDevice, DeviceIdFallsBackOnTheConstant) {
    pwtest::TempDir dir;
    device_facts_set_machine_id_path(dir.file("absent").c_str());
    EXPECT_STREQ("123456789012345", pw_get_device_id());
    // Without this the constant cached by the first call would satisfy the second check, and the
    // blank file would go unread.
    pw_device_clear_cache();
    pwtest::write_file(dir.file("blank"), std::string(" \n"));
    device_facts_set_machine_id_path(dir.file("blank").c_str());
    EXPECT_STREQ("123456789012345", pw_get_device_id());
}

TEST_F(PwDevice, LocalDatetime) {
    const char* old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    int32_t y, mo, d, h, mi, s, ms;
    // 2023-12-31 23:59:59.999 UTC
    ASSERT_EQ(0, pw_local_datetime_of(1704067199, 999999, &y, &mo, &d, &h, &mi, &s, &ms));
    EXPECT_EQ(2023, y);
    EXPECT_EQ(12, mo);
    EXPECT_EQ(31, d);
    EXPECT_EQ(23, h);
    EXPECT_EQ(59, mi);
    EXPECT_EQ(59, s);
    // 999999 microseconds are cut to 999 milliseconds, not rounded to 1000.
    EXPECT_EQ(999, ms);
    ASSERT_EQ(0, pw_local_datetime_of(1704067200, 0, &y, &mo, &d, &h, &mi, &s, &ms));
    EXPECT_EQ(2024, y);
    EXPECT_EQ(1, mo);
    EXPECT_EQ(1, d);
    ASSERT_EQ(0, pw_get_local_datetime(&y, &mo, &d, &h, &mi, &s, &ms));
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    EXPECT_EQ(tm.tm_year + 1900, y);
    EXPECT_GE(mo, 1);
    EXPECT_LE(mo, 12);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(-1, pw_get_local_datetime(nullptr, &mo, &d, &h, &mi, &s, &ms));
    // An unset TZ is removed again and not set to empty, since the C library treats the two
    // differently; tzset then applies the change.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
