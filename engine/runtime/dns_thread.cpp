// DNS resolver thread and its cache of answers.
#include "engine/runtime/dns_thread.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/event_set.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/worker_queues.h"

namespace {

// Resolves host names on a thread of its own and keeps the answers in a small fixed cache.
// dns_thread_submit queues a message; the thread takes it, answers it from the cache or through
// getaddrinfo, and queues it back for dns_thread_collect. Each used cache slot sits in three
// index-linked lists at once: its hash bucket, the order of use and the order of expiry, which
// dns_cache_put keeps in step. A successful dns_thread_start must come before the queue calls, and
// dns_thread_stop joins the thread before it frees what the thread uses.
constexpr uint32_t kThreadStack = 262144;
constexpr int32_t kNoticeSlots = 64;

// ---- cache helpers ----

uint32_t bucket_of(const char* host, uint32_t host_len) {
    uint32_t h = 0;
    // The hash covers the text without its terminating zero. If hashing fails the name goes to
    // bucket 0, which is still correct because find compares the whole host.
    const uint32_t text_len = host_len > 0 ? static_cast<uint32_t>(strnlen(host, host_len)) : 0;
    if (pw_string_hash(host, text_len, &h) != 0) h = 0;
    return h % DNS_CACHE_SIZE;
}

uint32_t expiry_of(const DNS_CACHE_ENTRY* e) { return e->resolved_at_ms + e->ttl_ms[0]; }

// The unsigned difference stays right when the millisecond clock wraps: resolved at 4294967000 and
// asked at 500 gives an age of 796. An age equal to the lifetime is still valid.
bool expired(const DNS_CACHE_ENTRY* e, uint32_t now_ms) { return now_ms - e->resolved_at_ms > e->ttl_ms[0]; }

bool same_host(const DNS_CACHE_ENTRY* e, const char* host, uint32_t host_len) {
    return e->host_len == host_len && std::memcmp(e->host, host, host_len) == 0;
}

// Also returns expired entries; callers check the age themselves.
uint32_t find(const DNS_CACHE* c, const char* host, uint32_t host_len) {
    for (uint32_t i = c->bucket_heads[bucket_of(host, host_len)]; i != DNS_CACHE_NONE; i = c->bucket_next[i])
        if (i < c->used && same_host(&c->entries[i], host, host_len)) return i;
    return DNS_CACHE_NONE;
}

// The entry must be in the list: for one that is not, both links are "none" and the list would
// lose its head and tail. "None" is one past the last index, so it has to be tested before it is
// used as one.
void recent_unlink(DNS_CACHE* c, uint32_t i) {
    const uint32_t p = c->recent_prev[i], n = c->recent_next[i];
    if (p != DNS_CACHE_NONE)
        c->recent_next[p] = n;
    else
        c->recent_head = n;
    if (n != DNS_CACHE_NONE)
        c->recent_prev[n] = p;
    else
        c->recent_tail = p;
    c->recent_prev[i] = c->recent_next[i] = DNS_CACHE_NONE;
}

// The tail is the most recently used end. An entry already in the list must be unlinked first.
void recent_append(DNS_CACHE* c, uint32_t i) {
    c->recent_prev[i] = c->recent_tail;
    c->recent_next[i] = DNS_CACHE_NONE;
    if (c->recent_tail != DNS_CACHE_NONE)
        c->recent_next[c->recent_tail] = i;
    else
        c->recent_head = i;
    c->recent_tail = i;
}

void expiry_unlink(DNS_CACHE* c, uint32_t i) {
    const uint32_t p = c->expiry_prev[i], n = c->expiry_next[i];
    if (p != DNS_CACHE_NONE)
        c->expiry_next[p] = n;
    else
        c->expiry_head = n;
    if (n != DNS_CACHE_NONE)
        c->expiry_prev[n] = p;
    else
        c->expiry_tail = p;
    c->expiry_prev[i] = c->expiry_next[i] = DNS_CACHE_NONE;
}

// After the last entry (searching from the tail) whose expiry is not later
// than the new one's or has passed; at the head when there is none.
void expiry_insert(DNS_CACHE* c, uint32_t i, uint32_t now_ms) {
    const uint32_t mine = expiry_of(&c->entries[i]);
    uint32_t after = c->expiry_tail;
    while (after != DNS_CACHE_NONE) {
        const DNS_CACHE_ENTRY* e = &c->entries[after];
        // The signed difference orders expiries across a clock wrap. Example: at 10000 a failed
        // name expires at 15000; an entry expiring at 3605000 is 3590000 later, so the search
        // steps past it towards the head.
        if (static_cast<int32_t>(expiry_of(e) - mine) <= 0 || expired(e, now_ms)) break;
        after = c->expiry_prev[after];
    }
    // The list is empty or everything in it expires later, so the entry becomes the new head.
    if (after == DNS_CACHE_NONE) {
        c->expiry_prev[i] = DNS_CACHE_NONE;
        c->expiry_next[i] = c->expiry_head;
        if (c->expiry_head != DNS_CACHE_NONE)
            c->expiry_prev[c->expiry_head] = i;
        else
            c->expiry_tail = i;
        c->expiry_head = i;
    } else {
        const uint32_t n = c->expiry_next[after];
        c->expiry_prev[i] = after;
        c->expiry_next[i] = n;
        c->expiry_next[after] = i;
        if (n != DNS_CACHE_NONE)
            c->expiry_prev[n] = i;
        else
            c->expiry_tail = i;
    }
}

// Finds the bucket from the host stored in the slot, so it must run before the slot is
// overwritten. at points to the link that leads to an entry, which lets the head and the inner
// links be changed the same way.
void bucket_unlink(DNS_CACHE* c, uint32_t i) {
    const DNS_CACHE_ENTRY* e = &c->entries[i];
    uint32_t* at = &c->bucket_heads[bucket_of(e->host, e->host_len)];
    while (*at != DNS_CACHE_NONE) {
        if (*at == i) {
            *at = c->bucket_next[i];
            break;
        }
        at = &c->bucket_next[*at];
    }
    c->bucket_next[i] = DNS_CACHE_NONE;
}

// Needs the new host in the slot already, since that chooses the bucket.
void bucket_append(DNS_CACHE* c, uint32_t i) {
    const DNS_CACHE_ENTRY* e = &c->entries[i];
    uint32_t* at = &c->bucket_heads[bucket_of(e->host, e->host_len)];
    while (*at != DNS_CACHE_NONE) at = &c->bucket_next[*at];
    *at = i;
    c->bucket_next[i] = DNS_CACHE_NONE;
}

// The length counts the terminating zero, which must be the first zero in the text: "example.com"
// needs host_len 12, with strnlen giving 11.
bool host_fits(const char* host, uint32_t host_len) {
    return host != nullptr && host_len > 0 && host_len <= DNS_HOST_MAX && strnlen(host, host_len) == host_len - 1;
}

// ---- thread ----

struct DnsThread {
    WORKER_QUEUES wq;
    PW_MUTEX mutex;
    PW_EVENT_SET* set = nullptr;
    PW_RUN_STATE state{PW_RUN_STOPPED};
    PW_THREAD thread{};
    // Used without a lock: the thread has it to itself while running, and start and stop clear it
    // before the thread is created and after it is joined.
    DNS_CACHE cache;
    bool started = false;
};

DnsThread g_dns;

// The entry's IPv6 addresses into the request's room for them.
void give_ipv6(DNS_REQ* req, const DNS_CACHE_ENTRY& entry) {
    // count6 comes in as the room for addresses and goes out as the number given, 0 when there is
    // no buffer.
    if (req->addresses6 == nullptr) {
        req->count6 = 0;
        return;
    }
    const uint32_t n = entry.count6 < req->count6 ? entry.count6 : req->count6;
    std::memcpy(req->addresses6, entry.addresses6, n * 16u);
    req->count6 = n;
}

// Resolves the request's host; the answer goes into the request and the cache.
int32_t resolve(MSG* msg) {
    DNS_REQ* req = static_cast<DNS_REQ*>(msg->info.op_param);
    if (req == nullptr || req->host == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t now = 0;
    pw_time_ms(&now);
    // A name whose length does not fit is still resolved, but is neither looked up in the cache
    // nor stored there.
    const bool cacheable = host_fits(req->host, req->host_len);
    DNS_CACHE_ENTRY entry;
    if (cacheable && dns_cache_get(&g_dns.cache, req->host, req->host_len, now, &entry) == 0) {
        const uint32_t n = entry.count < req->count ? entry.count : req->count;
        if (req->addresses != nullptr) std::memcpy(req->addresses, entry.addresses, n * sizeof(uint32_t));
        req->count = req->addresses != nullptr ? n : 0;
        give_ipv6(req, entry);
        return 0;
    }
    std::memset(&entry, 0, sizeof entry);
    if (cacheable) {
        std::memcpy(entry.host, req->host, req->host_len);
        entry.host_len = req->host_len;
    }
    // Taken before the lookup, so the time the resolver needs counts against the entry's lifetime.
    entry.resolved_at_ms = now;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Both families: the first IPv4 address as before, and the IPv6 ones
    // in the resolver's order (tried after it, or alone).
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo lists each address once per type, and the repeats would
    // use up the IPv6 slots.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int32_t code = 0;
    const struct addrinfo* ai = nullptr;
    if (getaddrinfo(req->host, nullptr, &hints, &res) == 0) {
        for (const struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
            // Only the first IPv4 address is kept, whereas IPv6 addresses are collected up to
            // DNS_MAX_ADDRESSES.
            if (a->ai_family == AF_INET && ai == nullptr) ai = a;
            if (a->ai_family == AF_INET6 && entry.count6 < DNS_MAX_ADDRESSES) {
                std::memcpy(entry.addresses6[entry.count6++],
                            &reinterpret_cast<const struct sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            }
        }
    }
    if (ai != nullptr || entry.count6 != 0) {
        entry.ttl_ms[0] = DNS_TTL_MS;
        // count still holds the caller's room here and is about to become the result, so it is
        // saved first.
        const uint32_t room = req->count;
        req->count = 0;
        if (ai != nullptr) {
            const uint32_t address = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            entry.addresses[0] = address;
            entry.count = 1;
            const uint32_t n = room > 0 && req->addresses != nullptr ? 1 : 0;
            if (n == 1) req->addresses[0] = address;
            req->count = n;
        }
        give_ipv6(req, entry);
        // A caller without room for IPv6 addresses has no address.
        if (ai == nullptr && req->addresses6 == nullptr) code = ERR_DNS_NOT_FOUND;
    } else {
        entry.error = ERR_DNS_NOT_FOUND;
        entry.ttl_ms[0] = DNS_FAILURE_TTL_MS;
        req->count = 0;
        code = ERR_DNS_NOT_FOUND;
    }
    // ai points into this list, so it may be freed only after the address has been copied out.
    if (res != nullptr) freeaddrinfo(res);
    if (cacheable) dns_cache_put(&g_dns.cache, &entry, now);
    return code;
}

void* dns_thread_main(void*) {
    worker_thread_running(&g_dns.state);
    void* value = nullptr;
    for (;;) {
        // One wake-up may stand for several requests, so the inner loop takes messages until none
        // is left before waiting again.
        notice_set_wait(g_dns.set, 1, &value, -1);
        notice_drain_one(g_dns.wq.requests.read_fd);
        for (;;) {
            MSG* msg = nullptr;
            pw_mutex_lock(&g_dns.mutex);
            int32_t ret = worker_take(&g_dns.wq, &msg);
            // Released before resolve, because getaddrinfo can block for long; the lock covers the
            // queue steps alone.
            pw_mutex_unlock(&g_dns.mutex);
            if (ret != 0 || msg == nullptr) break;
            const uint8_t st = msg_state(msg);
            // A message in another state, such as a cancelled one, gets no lookup but is still
            // completed with -1, so that it goes back to its owner.
            const int32_t code = st == MSG_STATE_QUEUED || st == MSG_STATE_RUNNING ? resolve(msg) : -1;
            pw_mutex_lock(&g_dns.mutex);
            worker_complete(&g_dns.wq, code, msg);
            pw_mutex_unlock(&g_dns.mutex);
        }
        // Looked at only after the queue has yielded nothing more, so a stop does not cut off the
        // messages before it.
        if (g_dns.state.load(std::memory_order_acquire) != PW_RUN_RUNNING) break;
    }
    worker_thread_leave(&g_dns.wq, &g_dns.state);
    return nullptr;
}

}  // namespace

void dns_cache_clear(DNS_CACHE* cache) {
    if (cache == nullptr) return;
    std::memset(cache, 0, sizeof(*cache));
    // The memset leaves zeros, and 0 is a valid slot index, so each link has to be set to "none"
    // explicitly.
    for (uint32_t i = 0; i < DNS_CACHE_SIZE; ++i) {
        cache->recent_prev[i] = cache->recent_next[i] = DNS_CACHE_NONE;
        cache->expiry_prev[i] = cache->expiry_next[i] = DNS_CACHE_NONE;
        cache->bucket_heads[i] = cache->bucket_next[i] = DNS_CACHE_NONE;
    }
    cache->recent_head = cache->recent_tail = DNS_CACHE_NONE;
    cache->expiry_head = cache->expiry_tail = DNS_CACHE_NONE;
    cache->used = 0;
}

int32_t dns_cache_get(DNS_CACHE* cache, const char* host, uint32_t host_len, uint32_t now_ms, DNS_CACHE_ENTRY* out) {
    if (cache == nullptr || host == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (host_len == 0 || host_len > DNS_HOST_MAX) return ERR_GENERIC;
    const uint32_t i = find(cache, host, host_len);
    // An expired entry stays in its slot; dns_cache_put reuses it later.
    if (i == DNS_CACHE_NONE || expired(&cache->entries[i], now_ms)) return ERR_GENERIC;
    *out = cache->entries[i];
    // A hit moves to the most recently used end, which keeps it longest from being replaced.
    recent_unlink(cache, i);
    recent_append(cache, i);
    return 0;
}

int32_t dns_cache_put(DNS_CACHE* cache, const DNS_CACHE_ENTRY* entry, uint32_t now_ms) {
    if (cache == nullptr || entry == nullptr) return ERR_INVALID_ARGUMENT;
    if (entry->host_len == 0 || entry->host_len > DNS_HOST_MAX ||
        strnlen(entry->host, entry->host_len) != entry->host_len - 1)
        return ERR_INVALID_ARGUMENT;
    uint32_t slot = find(cache, entry->host, entry->host_len);
    // An expired entry of the same host gives its own slot to the new one, so a host does not
    // appear twice.
    if (slot != DNS_CACHE_NONE && !expired(&cache->entries[slot], now_ms)) return 0;
    bool reused = slot != DNS_CACHE_NONE;
    if (!reused) {
        if (cache->used < DNS_CACHE_SIZE) {
            slot = cache->used++;
        } else {
            reused = true;
            // With all 29 slots used, the soonest to expire is replaced if its time has passed;
            // otherwise the least recently used one goes, although it is still valid.
            slot = cache->expiry_head;
            if (slot == DNS_CACHE_NONE || !expired(&cache->entries[slot], now_ms)) slot = cache->recent_head;
        }
    }
    // All three unlinks come before the copy below, because bucket_unlink needs the old host. A
    // fresh slot is in no list yet and must skip them.
    if (reused) {
        recent_unlink(cache, slot);
        expiry_unlink(cache, slot);
        bucket_unlink(cache, slot);
    }
    cache->entries[slot] = *entry;
    // The lists are joined after the copy, since the expiry and the bucket are computed from the
    // slot's new content.
    recent_append(cache, slot);
    expiry_insert(cache, slot, now_ms);
    bucket_append(cache, slot);
    return 0;
}

int32_t dns_thread_start(int* completion_notice) {
    if (completion_notice == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_dns.started) return ERR_ALREADY_STARTED;
    int32_t ret = worker_queues_init(&g_dns.wq);
    if (ret != 0) return ret;
    pw_mutex_init(&g_dns.mutex);
    ret = event_set_create(kNoticeSlots, &g_dns.set);
    if (ret == 0) ret = event_set_add(g_dns.set, g_dns.wq.requests.read_fd, EVENT_SET_ASK_READ, nullptr);
    // Must happen before the thread exists, as the cache has no lock.
    dns_cache_clear(&g_dns.cache);
    if (ret == 0) {
        g_dns.state.store(PW_RUN_STARTING, std::memory_order_release);
        ret = pw_create_thread(dns_thread_main, kThreadStack, nullptr, &g_dns.thread);
    }
    // Undoes whatever was set up, so that a later start begins from the stopped state; the set may
    // not have been created.
    if (ret != 0) {
        if (g_dns.set != nullptr) event_set_destroy(g_dns.set);
        g_dns.set = nullptr;
        pw_mutex_destroy(&g_dns.mutex);
        worker_queues_destroy(&g_dns.wq);
        g_dns.state.store(PW_RUN_STOPPED, std::memory_order_release);
        return ret;
    }
    worker_thread_wait_started(&g_dns.state);
    g_dns.started = true;
    *completion_notice = g_dns.wq.completions.read_fd;
    return 0;
}

int32_t dns_thread_stop(void) {
    // Makes a stop without a start, or a second stop, harmless.
    if (!g_dns.started) return 0;
    // Messages coming back now are discarded without their handlers (the
    // engine frees them); collecting keeps the thread from waiting for room.
    PW_RUN_STATE* states[1] = {&g_dns.state};
    worker_threads_stop(&g_dns.wq, states, 1);
    // The thread uses the set, the mutex and the queues until it ends, so the join has to come
    // before they are destroyed.
    pw_join_thread(g_dns.thread);
    event_set_destroy(g_dns.set);
    g_dns.set = nullptr;
    pw_mutex_destroy(&g_dns.mutex);
    worker_queues_destroy(&g_dns.wq);
    dns_cache_clear(&g_dns.cache);
    g_dns.started = false;
    return 0;
}

int32_t dns_thread_submit(MSG* msg) { return worker_submit(&g_dns.wq, msg, 1); }

int32_t dns_thread_cancel(MSG* msg, uint8_t new_state) { return worker_withdraw(&g_dns.wq, msg, new_state); }

int32_t dns_thread_collect(MSG** msg) { return worker_collect(&g_dns.wq, msg); }
