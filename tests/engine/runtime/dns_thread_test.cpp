/*
 * Drives the DNS cache directly, then name lookups through a running engine thread. The cache
 * tests pass the time in as a plain millisecond number, so they step past a lifetime without
 * sleeping, and they read the cache's slot count to see whether slots are reused. The engine tests
 * post a request, wait until the handler has run on the engine thread, and then compare the code,
 * the address count and the first address.
 */
#include "engine/runtime/dns_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/errcode.h"

namespace {

using namespace enginetest;

// The stored length includes the terminating NUL, so "h" has length 2, and the name must fit the
// entry's array together with it. A nonzero error sets the count to 0, which makes the entry a
// remembered failure whatever address was passed.
DNS_CACHE_ENTRY make_entry(const std::string& host, uint32_t address, uint32_t at_ms, uint32_t ttl_ms = DNS_TTL_MS,
                           int32_t error = 0) {
    DNS_CACHE_ENTRY e{};
    std::memcpy(e.host, host.c_str(), host.size() + 1);
    e.host_len = static_cast<uint32_t>(host.size() + 1);
    e.addresses[0] = address;
    e.ttl_ms[0] = ttl_ms;
    e.resolved_at_ms = at_ms;
    e.count = error != 0 ? 0 : 1;
    e.error = error;
    return e;
}

int32_t put_entry(DNS_CACHE* c, const DNS_CACHE_ENTRY& e, uint32_t now) { return dns_cache_put(c, &e, now); }

// A nonzero code of any kind gives false, so a refused argument and a plain miss look alike here.
// A hit also counts as a use of the entry, which the eviction tests rely on to change the order.
bool cached(DNS_CACHE* c, const std::string& host, uint32_t now, uint32_t* address = nullptr) {
    DNS_CACHE_ENTRY out{};
    if (dns_cache_get(c, host.c_str(), static_cast<uint32_t>(host.size() + 1), now, &out) != 0) return false;
    if (address != nullptr) *address = out.addresses[0];
    return true;
}

class DnsCache : public ::testing::Test {
  protected:
    void SetUp() override { dns_cache_clear(&cache_); }
    DNS_CACHE cache_;
};

TEST_F(DnsCache, HitMatchesWholeNamesOnly) {
    ASSERT_EQ(0, put_entry(&cache_, make_entry("abc.example", 7, 1000), 1000));
    uint32_t a = 0;
    EXPECT_TRUE(cached(&cache_, "abc.example", 1001, &a));
    EXPECT_EQ(7u, a);
    EXPECT_FALSE(cached(&cache_, "abc.exampl", 1001));
    EXPECT_FALSE(cached(&cache_, "abc.example.org", 1001));
    EXPECT_FALSE(cached(&cache_, "other", 1001));
}

TEST_F(DnsCache, NullArgumentsAndOverlongHosts) {
    DNS_CACHE_ENTRY out{};
    EXPECT_EQ(ERR_INVALID_ARGUMENT, dns_cache_get(nullptr, "a", 2, 0, &out));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, dns_cache_get(&cache_, nullptr, 2, 0, &out));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, dns_cache_get(&cache_, "a", 2, 0, nullptr));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, dns_cache_put(&cache_, nullptr, 0));
    DNS_CACHE_ENTRY bad = make_entry("x", 1, 0);
    bad.host_len = 200;  // longer than the entry's text
    EXPECT_EQ(ERR_INVALID_ARGUMENT, dns_cache_put(&cache_, &bad, 0));
    // With its NUL this name takes exactly DNS_HOST_MAX bytes, the longest that is accepted; one
    // more character is not found.
    const std::string longest(DNS_HOST_MAX - 1, 'h');
    ASSERT_EQ(0, put_entry(&cache_, make_entry(longest, 3, 0), 0));
    EXPECT_TRUE(cached(&cache_, longest, 1));
    EXPECT_FALSE(cached(&cache_, longest + "h", 1));
}

TEST_F(DnsCache, EntriesExpireAfterTheirLifetime) {
    ASSERT_EQ(0, put_entry(&cache_, make_entry("gone.invalid", 0, 1000, DNS_FAILURE_TTL_MS, ERR_DNS_NOT_FOUND), 1000));
    DNS_CACHE_ENTRY out{};
    // The length 13 is 12 characters plus the NUL. Stored at 1000, the entry is still found at
    // 6000 and gone at 6001, so the last millisecond of a lifetime still counts as valid.
    ASSERT_EQ(0, dns_cache_get(&cache_, "gone.invalid", 13, 6000, &out));
    EXPECT_EQ(ERR_DNS_NOT_FOUND, out.error);
    EXPECT_EQ(0u, out.count);
    EXPECT_EQ(-1, dns_cache_get(&cache_, "gone.invalid", 13, 6001, &out));
}

TEST_F(DnsCache, UnexpiredEntryIsNotReplacedExpiredOneIs) {
    ASSERT_EQ(0, put_entry(&cache_, make_entry("h", 1, 0, 100), 0));
    // The first entry lives from 0 to 100, so this put at 50 returns 0 but leaves address 1 in
    // place. By 200 it has expired and the third put takes over its slot.
    ASSERT_EQ(0, put_entry(&cache_, make_entry("h", 2, 50, 100), 50));
    uint32_t a = 0;
    EXPECT_TRUE(cached(&cache_, "h", 60, &a));
    EXPECT_EQ(1u, a);
    ASSERT_EQ(0, put_entry(&cache_, make_entry("h", 3, 200, 100), 200));
    EXPECT_TRUE(cached(&cache_, "h", 210, &a));
    EXPECT_EQ(3u, a);
    EXPECT_EQ(1u, cache_.used);  // the expired slot was reused
}

TEST_F(DnsCache, FullCacheEvictsLeastRecentlyUsed) {
    // All entries carry the same time, so only the order of use can tell them apart when one has
    // to go.
    for (uint32_t i = 0; i < DNS_CACHE_SIZE; ++i)
        ASSERT_EQ(0, put_entry(&cache_, make_entry("host" + std::to_string(i), i, 10), 10));
    EXPECT_EQ(DNS_CACHE_SIZE, cache_.used);
    EXPECT_TRUE(cached(&cache_, "host0", 20));  // host0 becomes the most recent
    ASSERT_EQ(0, put_entry(&cache_, make_entry("newcomer", 99, 30), 30));
    EXPECT_TRUE(cached(&cache_, "newcomer", 31));
    EXPECT_TRUE(cached(&cache_, "host0", 31));
    EXPECT_FALSE(cached(&cache_, "host1", 31));  // the least recently used went
    // Finding all the others shows that the newcomer pushed out exactly one entry.
    for (uint32_t i = 2; i < DNS_CACHE_SIZE; ++i) EXPECT_TRUE(cached(&cache_, "host" + std::to_string(i), 31));
}

TEST_F(DnsCache, FullCacheEvictsAnExpiredEntryFirst) {
    for (uint32_t i = 0; i < DNS_CACHE_SIZE; ++i) {
        // Only host17 gets the short lifetime, so it is the one expired entry at 9000. By order of
        // use alone, host0 would have been evicted instead.
        const uint32_t ttl = i == 17 ? DNS_FAILURE_TTL_MS : DNS_TTL_MS;
        ASSERT_EQ(0, put_entry(&cache_, make_entry("host" + std::to_string(i), i, 10, ttl), 10));
    }
    EXPECT_TRUE(cached(&cache_, "host17", 20));  // recently used, but about to expire
    ASSERT_EQ(0, put_entry(&cache_, make_entry("newcomer", 99, 9000), 9000));
    EXPECT_FALSE(cached(&cache_, "host17", 9001));
    EXPECT_TRUE(cached(&cache_, "host0", 9001));  // least recently used, but still valid
    EXPECT_TRUE(cached(&cache_, "newcomer", 9001));
}

// ---- the thread, through the engine ----

class DnsThread : public EngineTest {
  protected:
    // Looks host up through the engine; returns the handler's code.
    int32_t lookup(const std::string& host, uint32_t* count, uint32_t* address) {
        Recorder rec;
        uint32_t addresses[4] = {};
        DNS_REQ req{const_cast<char*>(host.c_str()), static_cast<uint32_t>(host.size() + 1), addresses, 4};
        // The recorder runs the hook under its lock before it wakes the waiter, so the count is
        // already set when wait_for returns.
        rec.hook = [&](const MSG_INFO* info, const Call&) { *count = static_cast<DNS_REQ*>(info->op_param)->count; };
        post(info_for(&rec, DEVICE_TYPE_NONE, DEVICE_OP_DNS, 0, &req), 1, 30000);
        EXPECT_TRUE(rec.wait_for(1, std::chrono::milliseconds(20000)));
        *address = addresses[0];
        auto calls = rec.calls();
        // -100 stands for a handler that was not called within the wait.
        return calls.empty() ? -100 : calls[0].code;
    }
};

TEST_F(DnsThread, ResolvesLocalNames) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        uint32_t count = 0, address = 0;
        EXPECT_EQ(0, lookup(host, &count, &address)) << host;
        EXPECT_EQ(1u, count) << host;
        // Addresses come back in network byte order, hence the conversion of the loopback
        // constant.
        EXPECT_EQ(htonl(INADDR_LOOPBACK), address) << host;
    }
}

TEST_F(DnsThread, UnresolvableNameIsCachedAsFailure) {
    // Starting from 9 shows that the 0 expected below was really written.
    uint32_t count = 9, address = 0;
    EXPECT_EQ(ERR_DNS_NOT_FOUND, lookup("no-such-host.nimbera-test.invalid", &count, &address));
    EXPECT_EQ(0u, count);
    count = 9;
    // A failure served from the cache completes with code 0 and no addresses, unlike the first
    // lookup, so a caller has to check the count as well as the code.
    EXPECT_EQ(0, lookup("no-such-host.nimbera-test.invalid", &count, &address));  // from the cache
    EXPECT_EQ(0u, count);
}

}  // namespace
