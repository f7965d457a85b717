#include "engine/manager/task_record.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

std::vector<uint8_t> put(const std::vector<uint8_t>& block, uint16_t kind, const std::vector<uint8_t>& data,
                         int32_t* status = nullptr) {
    uint8_t* out = nullptr;
    uint32_t len = 0;
    int32_t rc = task_extra_put(block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()), kind,
                                data.data(), static_cast<uint16_t>(data.size()), &out, &len);
    if (status)
        *status = rc;
    else
        EXPECT_EQ(rc, 0);
    if (rc != 0) return {};
    std::vector<uint8_t> r(out, out + len);
    pw_free(out);
    return r;
}

uint16_t count_of(const std::vector<uint8_t>& b) { return static_cast<uint16_t>(b[6] | (b[7] << 8)); }

TEST(TaskRecord, StateReadsDeletedFlagFirst) {
    TASK_RECORD_FIXED f{};
    f.flags = 0x0041;  // torrent-less URL task, state 4
    EXPECT_EQ(task_record_state(&f), 4u);
    f.flags |= TASK_FLAG_DELETED;
    EXPECT_EQ(task_record_state(&f), 5u);
    EXPECT_EQ(task_record_type(&f), 1u);
}

TEST(TaskRecord, ExtraBlockChecks) {
    std::vector<uint8_t> cookie = put({}, TASK_EXTRA_COOKIE, {'a', '=', '1'});
    const uint8_t want[] = {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 3, 0, 'a', '=', '1'};
    ASSERT_EQ(cookie.size(), sizeof(want));
    EXPECT_EQ(std::memcmp(cookie.data(), want, sizeof(want)), 0);
    EXPECT_EQ(task_extra_check(cookie.data(), static_cast<uint32_t>(cookie.size())), 0);

    struct {
        const char* what;
        std::vector<uint8_t> block;
    } bad[] = {
        {"twelve bytes", {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"bad marker", {0, 0, 0xFE, 0xFF, 0, 0, 1, 0, 0, 0, 1, 0, 'x'}},
        {"record past end", {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 9, 0, 'x'}},
        {"kind 3 not 4 bytes", {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 3, 0, 1, 0, 'x'}},
        {"count too high", {0, 0, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 1, 0, 'x'}},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(task_extra_check(c.block.data(), static_cast<uint32_t>(c.block.size())), OZR_ERR_COOKIE) << c.what;
        int32_t rc = 0;
        put(c.block, 3, {1, 2, 3, 4}, &rc);
        EXPECT_EQ(rc, OZR_ERR_COOKIE) << c.what;
    }
}

TEST(TaskRecord, ExtraRecordsOverwriteMatchesAndAppendOthers) {
    auto b = put({}, TASK_EXTRA_COOKIE, {'c'});
    b = put(b, TASK_EXTRA_OSTREL_MODE, {1, 0, 0, 0});
    b = put(b, TASK_EXTRA_OSTREL_MODE, {2, 0, 0, 0});  // same kind: overwritten
    EXPECT_EQ(count_of(b), 2);
    const uint8_t* d = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(task_extra_find(b.data(), static_cast<uint32_t>(b.size()), TASK_EXTRA_OSTREL_MODE, &d, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(d[0], 2);

    std::vector<uint8_t> head(40, 7);
    auto res = [&](const std::string& url, const std::string& tail) {
        std::vector<uint8_t> r = head;
        r.insert(r.end(), url.begin(), url.end());
        r.push_back(0);
        r.insert(r.end(), tail.begin(), tail.end());
        return r;
    };
    b = put(b, TASK_EXTRA_SERVER_RESOURCE, res("http://a.invalid/", "ref"));
    b = put(b, TASK_EXTRA_SERVER_RESOURCE, res("http://b.invalid/", "ref"));        // another URL: appended
    b = put(b, TASK_EXTRA_SERVER_RESOURCE, res("http://a.invalid/", "Cookie: x"));  // same: overwritten
    EXPECT_EQ(count_of(b), 4);
    std::vector<uint8_t> six(12, 1), six2(12, 2);
    b = put(b, 6, six);
    b = put(b, 6, six2);
    b = put(b, 6, six);
    EXPECT_EQ(count_of(b), 6);
    EXPECT_EQ(task_extra_check(b.data(), static_cast<uint32_t>(b.size())), 0);
    int32_t rc = 0;
    put(b, TASK_EXTRA_CACHE_STATE, {1, 2, 3}, &rc);  // kind 4 is 12 bytes
    EXPECT_EQ(rc, OZR_ERR_COOKIE);
    put({}, TASK_EXTRA_COOKIE, std::vector<uint8_t>(5112, 'x'), &rc);  // block above 5,119 bytes
    EXPECT_EQ(rc, OZR_ERR_COOKIE);
}

}  // namespace
