// Reporter channels against fake hubs on 127.0.0.1: heads, envelopes, one
// packet in flight, replies good and bad, retries, resets and the close.
#include "engine/services/reporter.h"

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/services/reporter_test_util.h"
#include "engine/services/services_errcode.h"
#include "platform/device_facts.h"

namespace {

using namespace reptest;

// Five fake hubs, one per channel, accepting everything unless a test says
// otherwise.
class Reporter : public ReporterEngineTest {
  protected:
    // Each FakeHub listens from its constructor on, so all five ports are known before SetUp
    // writes them into the settings. FakeHub can't be copied or moved; the braces build each
    // element in place.
    FakeHub hubs_[REPORTER_CHANNEL_COUNT] = {FakeHub(accept_all), FakeHub(accept_all), FakeHub(accept_all),
                                             FakeHub(accept_all), FakeHub(accept_all)};
    // Channels count from 1 and the array from 0. Nothing checks the range, so pass 1 to 5 only.
    FakeHub& hub(int32_t channel) { return hubs_[channel - 1]; }
    uint16_t hub_port(int32_t channel) override { return hub(channel).port(); }

    // Builds a 20-byte header and then the fields, all little-endian. The length at offset 8
    // counts what follows offset 12: the zero u32, the zero u16, the code and the fields. Ten
    // field bytes give a length of 18 and a command of 30 bytes. The sequence sits at offset 4 and
    // the code at offset 18, where the tests read them back.
    static Bytes plain_command(uint32_t sequence, uint16_t code, const Bytes& fields) {
        Bytes c;
        put32(&c, REPORTER_HUB_MAGIC);
        put32(&c, sequence);
        put32(&c, static_cast<uint32_t>(8 + fields.size()));
        put32(&c, 0);
        put16(&c, 0);
        put16(&c, code);
        c.insert(c.end(), fields.begin(), fields.end());
        return c;
    }

    // Queues a hub command on a channel; its plain form.
    Bytes queue_hub(int32_t channel, uint16_t code, const Bytes& fields) {
        Bytes plain;
        // Sequence, packing and queueing happen in one step on the engine thread, so commands
        // queued one after another get rising numbers in queue order. An ASSERT in here leaves
        // only the lambda; the caller still gets whatever plain holds by then.
        socktest::on_engine([&] {
            plain = plain_command(reporter_next_sequence(), code, fields);
            char* packet = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, reporter_make_hub_packet(channel, plain.data(), static_cast<uint32_t>(plain.size()), &packet,
                                                  &length));
            // The sequence handed over is read back from the command, so the queue entry and the
            // packet carry the same number. The packet is not freed here: the queue has taken it.
            ASSERT_EQ(0, reporter_enqueue(channel, code, packet, length, nullptr, le32(&plain[4])));
        });
        return plain;
    }

    // Queues an embedded-report command (payload: u32 length after it, code,
    // fields); its payload.
    Bytes queue_emb(uint32_t code, const Bytes& fields) {
        Bytes payload;
        // The length counts the code and the fields but not itself: 40 field bytes give 44 in a
        // payload of 48 bytes.
        put32(&payload, static_cast<uint32_t>(4 + fields.size()));
        put32(&payload, code);
        payload.insert(payload.end(), fields.begin(), fields.end());
        socktest::on_engine([&] {
            const uint32_t sequence = reporter_next_sequence();
            char* packet = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, reporter_make_emb_packet(sequence, 1, payload.data(), static_cast<uint32_t>(payload.size()), 0,
                                                  &packet, &length));
            ASSERT_EQ(0, reporter_enqueue(REPORTER_CHANNEL_EMB_HUB, code, packet, length, nullptr, sequence));
        });
        return payload;
    }

    // The length is that of the body as sent, so for a hub command it is the enciphered size, not
    // the plain one. The comparison is exact, so header order and spelling count too.
    std::string expected_head(int32_t channel, size_t length) {
        return "POST http://127.0.0.1:" + std::to_string(hub_port(channel)) +
               "/ HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
               "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
    }
};

// Queues three sizes on each of channels 1 to 4, then checks every captured request from the
// outside in: head, rewritten length, deciphered header, fields. Decipherment is done by OpenSSL
// in the test helpers, not by the code under test.
TEST_F(Reporter, HubPacketsDecipherWithTheHubKeyOnEveryHubChannel) {
    // Lengths after offset 12 of 8 (padded to 16), 16 (a whole further block) and 100.
    const size_t field_sizes[] = {0, 8, 92};
    for (size_t n : field_sizes) {
        // A channel sends in queue order, so its request number i carries field_sizes[i]. The
        // check below relies on that.
        for (int32_t channel = REPORTER_CHANNEL_SHUB; channel <= REPORTER_CHANNEL_EMULE_HUB; ++channel) {
            // The seed is made of channel and size, which lets the check rebuild the same bytes
            // without keeping them.
            queue_hub(channel, static_cast<uint16_t>(2000 + channel),
                      pwtest::random_bytes(n, static_cast<unsigned>(channel + n)));
        }
    }
    int32_t channel = REPORTER_CHANNEL_SHUB;
    for (channel = REPORTER_CHANNEL_SHUB; channel <= REPORTER_CHANNEL_EMULE_HUB; ++channel) {
        ASSERT_TRUE(hub(channel).wait_requests(3)) << channel;
        const auto requests = hub(channel).requests();
        for (size_t i = 0; i < 3; ++i) {
            const Request& r = requests[i];
            const size_t plain_after_12 = 8 + field_sizes[i];
            // Padding adds 1 to 16 bytes, so a full last block still gains one more. The sizes 8,
            // 16 and 100 become 16, 32 and 112, which makes bodies of 28, 44 and 124 bytes.
            const size_t enciphered = 12 + (plain_after_12 / 16 + 1) * 16;
            EXPECT_EQ(expected_head(channel, enciphered), r.head);
            ASSERT_EQ(enciphered, r.body.size());
            EXPECT_EQ(enciphered - 12, le32(&r.body[8]));  // the length field rewritten
            Bytes plain;
            ASSERT_TRUE(hub_decipher(r.body, &plain)) << channel << " " << i;
            EXPECT_EQ(54u, le32(&plain[0]));
            // hub_decipher puts the plain length back at offset 8, so this compares the amount
            // deciphered, not the field as it was sent.
            EXPECT_EQ(plain_after_12, le32(&plain[8]));
            EXPECT_EQ(2000 + channel, le16(&plain[18]));
            EXPECT_EQ(pwtest::random_bytes(field_sizes[i], static_cast<unsigned>(channel + field_sizes[i])),
                      Bytes(plain.begin() + 20, plain.end()));
        }
        // A request is recorded before its answer goes out, so the channel may still be busy when
        // wait_requests returns. Idle also means that no retry is pending.
        EXPECT_TRUE(channel_idle(channel));
    }
}

// Sends one payload that shrinks under gzip and one that does not, and checks the flag, the length
// and the recovered payload of each envelope.
TEST_F(Reporter, EmbeddedPayloadIsGzippedOnlyWhenThatMakesItSmaller) {
    const Bytes text = pwtest::sample_text(900);
    // Random bytes do not deflate, and the gzip header and trailer would make them longer, so this
    // payload has to go out as it is.
    const Bytes noise = pwtest::random_bytes(300, 5);
    const Bytes p1 = queue_emb(2101, text);
    const Bytes p2 = queue_emb(2103, noise);
    ASSERT_TRUE(hub(5).wait_requests(2));
    const auto requests = hub(5).requests();
    Envelope e;
    ASSERT_TRUE(open_envelope(requests[0].body, &e));
    EXPECT_EQ(expected_head(5, requests[0].body.size()), requests[0].head);
    EXPECT_EQ(1000u, e.magic);
    EXPECT_EQ(1u, e.count);
    EXPECT_EQ(1u, e.compressed);
    EXPECT_LT(e.raw.size(), p1.size());
    // The 8 are the count and the compressed flag at offsets 12 and 16, which lie between the
    // length field and the data.
    EXPECT_EQ(e.raw.size() + 8, e.length);  // offset 8: the compressed length plus 8
    EXPECT_EQ(p1, e.payload);
    // This overwrites e, so the first packet's sequence is read from its raw request further down.
    ASSERT_TRUE(open_envelope(requests[1].body, &e));
    EXPECT_EQ(0u, e.compressed);
    EXPECT_EQ(p2.size() + 8, e.length);
    EXPECT_EQ(p2, e.payload);
    EXPECT_EQ(e.sequence, le32(&requests[0].body[4]) + 1);  // one counter for every command
    EXPECT_TRUE(channel_idle(5));
}

// With a proxy in use the connection goes to the proxy, while the request line and the
// X-Online-Host header still name the hub.
TEST_F(Reporter, CarrierProxyHeadNamesTheHubAndGoesToTheProxy) {
    FakeHub proxy(accept_all);
    device_facts_set_wap_proxy_other("127.0.0.1");
    device_facts_set_wap_proxy_port(proxy.port());
    pw_clear_wap_proxy();
    // The proxy's address and port are set before the network type turns it on, and all of it
    // before the packet is queued, since the channel connects soon after that.
    pw_set_network_type(PW_NET_TYPE_WIFI | PW_NET_TYPE_WAP_PROXY);
    queue_hub(REPORTER_CHANNEL_STAT_HUB, 3009, Bytes(30, 7));
    ASSERT_TRUE(proxy.wait_requests(1));
    // This is the hub's own port, not the proxy's: the two differ, so a head that named the proxy
    // would fail the comparison.
    const std::string host = "127.0.0.1:" + std::to_string(hub_port(REPORTER_CHANNEL_STAT_HUB));
    const Request r = proxy.requests()[0];
    EXPECT_EQ("POST http://" + host + "/ HTTP/1.1\r\nX-Online-Host: " + host +
                  "\r\nContent-Length: " + std::to_string(r.body.size()) +
                  "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
              r.head);
    EXPECT_EQ(0u, hub(REPORTER_CHANNEL_STAT_HUB).request_count());
    EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_STAT_HUB));
    // The test changed these settings itself and puts them back itself. The channel is idle by
    // now, so no packet is left that could see the change half done.
    pw_set_network_type(PW_NET_TYPE_NONE);
    pw_clear_wap_proxy();
    device_facts_reset();
}

TEST_F(Reporter, OnePacketInFlightPerChannelInQueueOrderOnOneConnection) {
    std::atomic<int> answered{0};
    // The responder runs on the fake's thread and holds a reference to answered, a local of this
    // test. Waiting for the channel to go idle keeps it from being called after the test body
    // ends.
    hub(2).set_responder([&](const Request& r, size_t i) {
        std::this_thread::sleep_for(100ms);  // slow: the next packet must wait for this answer
        // i is the number of requests recorded earlier. A second packet sent too early on another
        // connection would arrive with i at 1 while answered is still 0.
        EXPECT_EQ(static_cast<int>(i), answered.load());
        answered++;
        return accept_all(r, i);
    });
    std::vector<uint32_t> sequences;
    // The command returned by queue_hub is a temporary that lives to the end of the full
    // expression, long enough for le32 to read the sequence at offset 4.
    for (int i = 0; i < 4; ++i) sequences.push_back(le32(&queue_hub(2, 3009, Bytes(10, uint8_t(i)))[4]));
    ASSERT_TRUE(hub(2).wait_requests(4));
    EXPECT_TRUE(channel_idle(2));
    const auto requests = hub(2).requests();
    for (size_t i = 0; i < 4; ++i) {
        Bytes plain;
        ASSERT_TRUE(hub_decipher(requests[i].body, &plain));
        EXPECT_EQ(sequences[i], le32(&plain[4]));
        EXPECT_EQ(1, requests[i].connection);  // the next packet goes on the same connection
        if (i > 0) {
            // The answer takes at least 100 ms; 10 ms are left for the time between reading the
            // request and stamping it.
            EXPECT_GE(requests[i].at - requests[i - 1].at, 90ms);
        }
    }
    // The other channels are not held up by channel 2.
    EXPECT_EQ(0u, hub(1).request_count());
}

TEST_F(Reporter, ReplySplitIntoManySegmentsIsPutTogether) {
    hub(5).set_responder([](const Request& r, size_t i) {
        Answer a = accept_all(r, i);
        // Copied before the clear, which would otherwise destroy the string being cut up.
        const std::string whole = a.segments.at(0);
        a.segments.clear();
        // The reply has a head of 39 bytes and a body of 36, so it goes out as 75 sends with 2 ms
        // between them.
        for (char c : whole) a.segments.push_back(std::string(1, c));  // the head's end comes late
        return a;
    });
    queue_emb(2101, Bytes(40, 1));
    queue_emb(2103, Bytes(40, 2));
    ASSERT_TRUE(hub(5).wait_requests(2));
    EXPECT_TRUE(channel_idle(5));
    // Taking a partial reply for a whole one would be a failure and bring a further request.
    EXPECT_EQ(2u, hub(5).request_count());  // each accepted at its first try
}

TEST_F(Reporter, RefusedStatusIsTriedTwiceThenDroppedAndTheNextPacketGoes) {
    // The hub refuses every packet whose fields are 1s.
    hub(1).set_responder([](const Request& r, size_t i) {
        Bytes plain;
        // Offset 20 is the first field byte; the size check comes first because a command without
        // fields ends there. Telling packets by content rather than by index keeps the first one
        // refused on its retry as well.
        if (hub_decipher(r.body, &plain) && plain.size() > 20 && plain[20] == 1) {
            Answer a;
            a.segments.push_back(http_reply(Bytes(12, 0), "HTTP/1.1 503 Busy"));
            return a;
        }
        return accept_all(r, i);
    });
    const Bytes first = queue_hub(1, 2005, Bytes(20, 1));
    const Bytes second = queue_hub(1, 2005, Bytes(20, 2));
    ASSERT_TRUE(hub(1).wait_requests(3));
    EXPECT_TRUE(channel_idle(1));
    const auto requests = hub(1).requests();
    ASSERT_EQ(3u, requests.size());
    Bytes plain;
    ASSERT_TRUE(hub_decipher(requests[0].body, &plain));
    EXPECT_EQ(first, plain);
    // The refused packet went back to the tail: the queue's head goes after the retry delay.
    ASSERT_TRUE(hub_decipher(requests[1].body, &plain));
    EXPECT_EQ(second, plain);
    // The 20 ms allow for timer and scheduling differences around the 200 ms delay.
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(retry_delay_ms_ - 20));
    EXPECT_EQ(2, requests[1].connection);  // a failure closes the connection
    // Its second and last try.
    ASSERT_TRUE(hub_decipher(requests[2].body, &plain));
    EXPECT_EQ(first, plain);
    // The second packet was accepted and its connection stayed open, so the retry travels on it.
    EXPECT_EQ(2, requests[2].connection);
    // Two more delays, 400 ms here, give a third try time to show up if there were one.
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_delay_ms_ * 2));
    EXPECT_EQ(3u, hub(1).request_count());
}

// Runs malformed replies one after another against channel 5. Each case must cost exactly two
// requests and leave the channel idle for the next.
TEST_F(Reporter, GarbageAndOverlongRepliesAreBadRepliesTriedTwice) {
    struct Case {
        const char* name;
        std::function<std::string(const Request&)> reply;
    };
    const std::vector<Case> cases = {
        {"no head end", [](const Request&) { return std::string(1500, 'x'); }},
        {"status in a header",
         [](const Request&) {
             // The status must come from the first line. A search for the 200 text through the
             // whole head would accept this reply.
             return std::string("HTTP/1.1 404 No\r\nX: HTTP/1.1 200 \r\n\r\n") + std::string(12, '\0');
         }},
        {"reply of 2,049 bytes",
         [](const Request&) {
             Bytes body(12, 0);
             const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
             put32(&body, 0);
             // The head has 19 bytes and the body header 12, so l is 2018. The body already holds
             // 4 bytes after its header, hence l - 4 bytes of filler, and the total is 2049, one
             // above the limit.
             const uint32_t l = static_cast<uint32_t>(2049 - head.size() - 12);
             for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(l >> (8 * i));
             return head + std::string(body.begin(), body.end()) + std::string(l - 4, 'y');
         }},
        {"bytes beyond the declared length",
         [](const Request& r) { return accept_all(r, 0).segments.at(0) + "trailing"; }},
    };
    for (const Case& c : cases) {
        FakeHub& h = hub(REPORTER_CHANNEL_EMB_HUB);
        // The same hub serves all the cases and its requests pile up, so each case counts from
        // here.
        const size_t before = h.request_count();
        // The lambda refers to the current case. The idle check at the end of the loop body makes
        // sure that its packet is finished before the responder changes.
        h.set_responder([&](const Request& r, size_t) {
            Answer a;
            a.segments.push_back(c.reply(r));
            return a;
        });
        queue_emb(2101, Bytes(8, 3));
        ASSERT_TRUE(h.wait_requests(before + 2)) << c.name;
        EXPECT_TRUE(channel_idle(REPORTER_CHANNEL_EMB_HUB)) << c.name;
        EXPECT_EQ(before + 2, h.request_count()) << c.name;
    }
}

// The first reply is well formed and carries the right sequence; only its code, 2007, does not
// answer command 3009. Unlike a malformed reply, this costs the packet its second try.
TEST_F(Reporter, RejectedReplyCodeDropsThePacketAtOnce) {
    hub(2).set_responder([](const Request& r, size_t i) {
        Bytes plain;
        hub_decipher(r.body, &plain);
        Answer a;
        a.segments.push_back(hub_reply(le32(&plain[4]), i == 0 ? 2007 : 3010, hub_fields()));
        return a;
    });
    queue_hub(2, 3009, Bytes(16, 1));
    queue_hub(2, 3009, Bytes(16, 2));
    ASSERT_TRUE(hub(2).wait_requests(2));
    EXPECT_TRUE(channel_idle(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_delay_ms_ * 2));
    EXPECT_EQ(2u, hub(2).request_count());  // no second try of the rejected one
}

TEST_F(Reporter, LargestReplyIsReadIntoAGrownBuffer) {
    hub(5).set_responder([](const Request& r, size_t) {
        Envelope e;
        open_envelope(r.body, &e);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
        // The head string is there only for its size, 41 bytes, which stays the same for any
        // four-digit length. That gives 1991 / 4 = 497 fields, a body of 2004 bytes and a reply of
        // 2045. One field more would make 2049 and break the limit.
        std::vector<uint32_t> fields(((2048 - head.size() - 16) / 4), 0);
        Answer a;
        a.segments.push_back(emb_reply(e.sequence, 2102, fields));
        return a;
    });
    queue_emb(2101, Bytes(8, 1));
    ASSERT_TRUE(hub(5).wait_requests(1));
    EXPECT_TRUE(channel_idle(5));
    EXPECT_EQ(1u, hub(5).request_count());
    // The buffer keeps its grown size after the reply is done, so it can still be seen once the
    // channel is idle.
    EXPECT_GT(channel_state(5).recv_size, REPORTER_RECV_BUFFER_SIZE);
}

TEST_F(Reporter, UnreachableHubTriesTwiceThenGoesIdle) {
    hub(3).stop();  // nothing listens on its port any more
    queue_hub(3, 4003, Bytes(24, 1));
    // The pending retry lasts about 200 ms and is polled every 10 ms. It has to be caught before
    // the idle check, which would wait it out. It also shows that the first connect failed and was
    // not taken as final.
    EXPECT_TRUE(wait_engine([] {
        REPORTER_TEST_CHANNEL s{};
        reporter_test_channel(3, &s);
        return s.retry_pending == 1;
    }));
    EXPECT_TRUE(channel_idle(3));
    EXPECT_EQ(0u, channel_state(3).has_socket);
}

TEST_F(Reporter, ResetConnectionsMakesTheNextPacketOpenANewConnection) {
    queue_hub(4, 5003, Bytes(10, 1));
    ASSERT_TRUE(hub(4).wait_requests(1));
    // The fake keeps the connection; the channel closes its socket once its queue is empty.
    EXPECT_TRUE(channel_idle(4));
    queue_emb(2101, Bytes(4, 1));
    ASSERT_TRUE(hub(5).wait_requests(1));
    socktest::on_engine([] { reporter_reset_connections(); });
    queue_hub(4, 5003, Bytes(10, 2));
    queue_emb(2103, Bytes(4, 2));
    ASSERT_TRUE(hub(4).wait_requests(2));
    ASSERT_TRUE(hub(5).wait_requests(2));
    // connections() counts accepted sockets. Both second requests have been read by now, so the
    // connections that carried them are already counted.
    EXPECT_EQ(2, hub(4).connections());
    EXPECT_EQ(2, hub(5).connections());
}

TEST_F(Reporter, IntervalReplyChangesTheOnlineInterval) {
    hub(5).set_responder([](const Request& r, size_t) {
        Envelope e;
        open_envelope(r.body, &e);
        Answer a;
        // The sixth field holds the interval. The command was 2101, so the 4102 reply takes effect
        // without matching the command's code.
        a.segments.push_back(emb_reply(e.sequence, 4102, {0, 0, 0, 0, 0, 1234}));
        return a;
    });
    uint32_t before = 0;
    socktest::on_engine([&] { before = reporter_get_online_interval(); });
    EXPECT_EQ(600u, before);
    queue_emb(2101, Bytes(4, 1));
    ASSERT_TRUE(hub(5).wait_requests(1));
    // The hub records the request before it answers, so the new value may arrive later and has to
    // be polled for.
    EXPECT_TRUE(wait_engine([] { return reporter_get_online_interval() == 1234; }));
}

TEST_F(Reporter, StopWithAPacketInFlightReleasesEverything) {
    // The stalled answer sends nothing and keeps the connection open, which leaves the first
    // packet waiting for its reply and the second in the queue.
    hub(2).set_responder([](const Request&, size_t) { return Answer{{}, false, true}; });
    queue_hub(2, 3009, Bytes(16, 1));
    queue_hub(2, 3011, Bytes(16, 2));
    ASSERT_TRUE(hub(2).wait_requests(1));
    const REPORTER_TEST_CHANNEL s = channel_state(2);
    EXPECT_EQ(1u, s.in_flight);
    EXPECT_EQ(1u, s.queued);
    stop_reporter();  // waits until the cancelled receive has torn the channel down
    EXPECT_EQ(0u, channel_state(2).has_socket);
    // The reporter runs again for the enqueue below and for TearDown, which stops it once more.
    ASSERT_EQ(0, start_reporter());
    int32_t ret = -100;
    socktest::on_engine([&] {
        char* packet = nullptr;
        // The packet comes from pw_malloc because the queue releases it with its own allocator.
        // The test must not free it after the call, even though the call fails.
        pw_malloc(8, reinterpret_cast<void**>(&packet));
        ret = reporter_enqueue(9, 1, packet, 8, nullptr, 0);  // released with the error
    });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ret);
}

// ---- the reply reader on its own ----

std::string with_body(const std::string& head, const Bytes& body) {
    return head + std::string(body.begin(), body.end());
}

// Builds the 12-byte header, the code and fields numbered from 1. Five fields give a length of 24
// and 36 bytes in all. length_delta changes only the length field, not the bytes, so the two can
// be made to disagree.
Bytes emb_body(uint32_t code, size_t fields, int32_t length_delta = 0) {
    Bytes b;
    put32(&b, 1000);
    put32(&b, 1);
    put32(&b, static_cast<uint32_t>(4 + 4 * fields + length_delta));
    put32(&b, code);
    for (size_t i = 0; i < fields; ++i) put32(&b, static_cast<uint32_t>(i + 1));
    return b;
}

TEST(ReporterReply, TableOfRepliesGivesStatusesWithoutCrashing) {
    // Content-Length says 1 while the bodies are longer, and such replies are still accepted: the
    // reader goes by the length inside the body.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    Bytes hub_ok_plain;
    put32(&hub_ok_plain, 54);
    put32(&hub_ok_plain, 9);
    // Left at 0 because hub_encipher writes the real value. The 8 bytes after offset 12 become one
    // block of 16, so hub_ok has 28 bytes.
    put32(&hub_ok_plain, 0);
    put32(&hub_ok_plain, 0);
    put16(&hub_ok_plain, 0);
    put16(&hub_ok_plain, 2006);
    const Bytes hub_ok = hub_encipher(hub_ok_plain);
    Bytes bad_pad = hub_ok;
    // In ECB a changed cipher byte garbles its whole block. The last block holds the padding, so
    // the padding check fails.
    bad_pad.back() ^= 0x5A;
    Bytes short_hub = hub_ok;
    short_hub.resize(short_hub.size() - 3);
    // 25 bytes remain, so the length becomes 13. With the length made to match, the reply gets
    // past the length check and fails only because 13 is not a multiple of 16.
    for (int i = 0; i < 4; ++i) short_hub[8 + i] = static_cast<uint8_t>((short_hub.size() - 12) >> (8 * i));
    struct Case {
        const char* name;
        int32_t channel;
        std::string reply;
        int32_t status;
        uint32_t code;
    };
    // Two kinds of failure are kept apart. A bad status line or a length that disagrees with the
    // bytes gives REPORTER_ERR_BAD_REPLY; a body of the right length whose code can't be read or
    // accepted gives REPORTER_ERR_BAD_REPLY_CODE. Twelve zero bytes are the second kind: their
    // length of 0 is true, but no code follows.
    const std::vector<Case> cases = {
        {"embedded accepted", 5, with_body(ok, emb_body(2102, 5)), 0, 2102},
        {"user actions accepted", 5, with_body(ok, emb_body(9102, 5)), 0, 9102},
        {"interval", 5, with_body(ok, emb_body(4102, 6)), 0, 4102},
        {"interval without its sixth field", 5, with_body(ok, emb_body(4102, 5)), REPORTER_ERR_BAD_REPLY_CODE, 0},
        {"unknown code", 5, with_body(ok, emb_body(2007, 5)), REPORTER_ERR_BAD_REPLY_CODE, 0},
        {"body without a code", 5, with_body(ok, Bytes(12, 0)), REPORTER_ERR_BAD_REPLY_CODE, 0},
        {"hub accepted", 1, with_body(ok, hub_ok), 0, 2006},
        {"hub body that does not decipher", 2, with_body(ok, bad_pad), REPORTER_ERR_BAD_REPLY_CODE, 0},
        {"hub body not whole blocks", 2, with_body(ok, short_hub), REPORTER_ERR_BAD_REPLY_CODE, 0},
        {"channel 0", 0, with_body(ok, emb_body(2102, 5)), REPORTER_ERR_BAD_CHANNEL, 0},
        {"channel 6", 6, with_body(ok, emb_body(2102, 5)), REPORTER_ERR_BAD_CHANNEL, 0},
        {"status 500", 5, with_body("HTTP/1.1 500 X\r\n\r\n", emb_body(2102, 5)), REPORTER_ERR_BAD_REPLY, 0},
        {"HTTP/1.0", 5, with_body("HTTP/1.0 200 OK\r\n\r\n", emb_body(2102, 5)), REPORTER_ERR_BAD_REPLY, 0},
        {"length beyond the bytes", 5, with_body(ok, emb_body(2102, 5, 4)), REPORTER_ERR_BAD_REPLY, 0},
        {"bytes beyond the length", 5, with_body(ok, emb_body(2102, 5, -4)), REPORTER_ERR_BAD_REPLY, 0},
        {"no body", 5, ok, REPORTER_ERR_BAD_REPLY, 0},
        {"empty", 5, "", REPORTER_ERR_BAD_REPLY, 0},
        {"length field near 2^32", 5, with_body(ok, emb_body(2102, 5, -12)), REPORTER_ERR_BAD_REPLY, 0},
    };
    for (const Case& c : cases) {
        // The reader gets a writable pointer and the case is const, so each call works on a copy.
        std::string copy = c.reply;
        REPORTER_REPLY reply{};
        EXPECT_EQ(c.status, reporter_read_reply(c.channel, copy.data(), static_cast<uint32_t>(copy.size()), &reply))
            << c.name;
        // A failed read must leave the code at the 0 it was set to.
        EXPECT_EQ(c.code, reply.code) << c.name;
    }
    std::string interval = with_body(ok, emb_body(4102, 6));
    REPORTER_REPLY reply{};
    ASSERT_EQ(0, reporter_read_reply(5, interval.data(), static_cast<uint32_t>(interval.size()), &reply));
    // emb_body numbers its fields from 1, so the sixth one holds 6. Another value would mean that
    // the wrong field was read.
    EXPECT_EQ(6u, reply.interval);
}

// Checks when a reply's full size can be told from the bytes received so far, and where the limits
// of buffer and reply lie.
TEST(ReporterReply, LengthIsKnownOnceHeadAndBodyHeaderAreIn) {
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string whole = with_body(ok, emb_body(2102, 5));
    uint32_t head = 0;
    uint32_t total = 0;
    // Growing prefixes: more wanted until the body's third field is in.
    for (size_t n = 0; n < ok.size() + 12; ++n) {
        EXPECT_EQ(REPORTER_REPLY_MORE,
                  reporter_reply_length(whole.data(), static_cast<uint32_t>(n), 1024, &head, &total))
            << n;
    }
    // With 19 bytes of head and 12 of body header in, the length field of 24 can be read: 19 + 12
    // + 24 = 55 bytes in all.
    ASSERT_EQ(0, reporter_reply_length(whole.data(), static_cast<uint32_t>(ok.size() + 12), 1024, &head, &total));
    EXPECT_EQ(ok.size(), head);
    EXPECT_EQ(whole.size(), total);
    // A full buffer (its last byte kept free) without the head's end.
    const std::string junk(1023, 'j');
    // At 1023 of 1024 bytes there is no room left to find the head's end, so this is an error; at
    // 1022 one more byte may still come.
    EXPECT_EQ(REPORTER_ERR_BAD_REPLY, reporter_reply_length(junk.data(), 1023, 1024, &head, &total));
    EXPECT_EQ(REPORTER_REPLY_MORE, reporter_reply_length(junk.data(), 1022, 1024, &head, &total));
    // 2,048 bytes in all is the most.
    Bytes body = emb_body(2102, 0);
    // 2048 - 19 - 12 = 2017 goes into the length field. Only the field matters: the string itself
    // has 35 bytes, and the total is worked out from what it declares.
    const uint32_t fits = static_cast<uint32_t>(2048 - ok.size() - 12);
    for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(fits >> (8 * i));
    std::string longest = with_body(ok, body);
    ASSERT_EQ(0, reporter_reply_length(longest.data(), static_cast<uint32_t>(longest.size()), 1024, &head, &total));
    // The total may exceed the 1024 bytes of the buffer passed in, which tells the caller how far
    // to grow it.
    EXPECT_EQ(2048u, total);
    for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>((fits + 1) >> (8 * i));
    longest = with_body(ok, body);
    EXPECT_EQ(REPORTER_ERR_BAD_REPLY,
              reporter_reply_length(longest.data(), static_cast<uint32_t>(longest.size()), 1024, &head, &total));
}

// Compares the reporter's cipher with OpenSSL's in both directions, so an error made alike in
// encryption and decryption can't hide.
TEST(ReporterEnvelope, HubCipherMatchesOpenSSLBothWays) {
    // The sizes sit around the block edges: 12 leaves nothing to encipher but padding, 27 ends one
    // byte short of a block, and 28 fills one and needs another. 12, 13 and 27 all become 28
    // bytes, 28 becomes 44.
    for (size_t n : {12u, 13u, 27u, 28u, 44u, 300u}) {
        Bytes plain = pwtest::random_bytes(n, static_cast<unsigned>(n));
        Bytes ours(plain);
        ours.resize(reporter_hub_enciphered_length(static_cast<uint32_t>(n)));
        // length carries the plain size in and the enciphered size out. The work is done in place,
        // so the buffer was first enlarged to the final size.
        uint32_t length = static_cast<uint32_t>(n);
        ASSERT_EQ(0, reporter_hub_encrypt(ours.data(), &length, static_cast<uint32_t>(ours.size())));
        ASSERT_EQ(ours.size(), length);
        EXPECT_EQ(hub_encipher(plain), ours) << n;
        Bytes theirs = hub_encipher(plain);
        length = static_cast<uint32_t>(theirs.size());
        ASSERT_EQ(0, reporter_hub_decrypt(theirs.data(), &length));
        theirs.resize(length);
        Bytes expect = plain;
        // The random bytes at offset 8 are replaced by the real length after offset 12, 0 for n =
        // 12. The key comes from the first 8 bytes and is not touched by this.
        for (int i = 0; i < 4; ++i) expect[8 + i] = static_cast<uint8_t>((n - 12) >> (8 * i));
        EXPECT_EQ(expect, theirs) << n;
    }
    uint8_t small[20] = {};
    uint32_t length = 20;
    // The 8 bytes after the header pad to 16, so 28 bytes would be needed and the buffer has 20.
    EXPECT_EQ(-1, reporter_hub_encrypt(small, &length, 20));  // no room for the padding
    // 15 bytes after the header are not whole blocks.
    length = 27;
    uint8_t odd[27] = {};
    EXPECT_EQ(-1, reporter_hub_decrypt(odd, &length));
}

// ---- the real delays ----

class ReporterE2E : public Reporter {
  protected:
    void SetUp() override {
        // Set before the base SetUp, which starts the reporter and hands it this delay. Set
        // afterwards, it would reach the reporter only at its next start.
        retry_delay_ms_ = REPORTER_RETRY_DELAY_MS;
        Reporter::SetUp();
    }
};

TEST_F(ReporterE2E, StallingHubTimesOutTwiceFiveSecondsApart) {
    hub(2).set_responder([](const Request&, size_t) { return Answer{{}, false, true}; });
    queue_hub(2, 3009, Bytes(16, 1));
    // The second request is due after about 15 seconds, beyond the default wait of 10.
    ASSERT_TRUE(hub(2).wait_requests(2, 40000ms));
    const auto requests = hub(2).requests();
    // A 10-second receive time-out, then 5 seconds before the second try.
    EXPECT_GE(requests[1].at - requests[0].at, 14500ms);
    // The second try also has to run into its 10-second time-out before the channel is idle, so
    // the default wait would be too tight.
    EXPECT_TRUE(channel_idle(2, 20000ms));
    EXPECT_EQ(2u, hub(2).request_count());
}

TEST_F(ReporterE2E, RefusingHubIsTriedAgainAfterFiveSeconds) {
    hub(1).set_responder([](const Request&, size_t) {
        Answer a;
        a.segments.push_back(http_reply(Bytes(12, 0), "HTTP/1.1 403 Forbidden"));
        return a;
    });
    queue_hub(1, 2005, Bytes(16, 1));
    ASSERT_TRUE(hub(1).wait_requests(2, 15000ms));
    const auto requests = hub(1).requests();
    EXPECT_GE(requests[1].at - requests[0].at, 4900ms);
    // The refusal arrives at once, so the gap is the retry delay alone. The upper bound shows that
    // the channel did not sit out the receive time-out first.
    EXPECT_LT(requests[1].at - requests[0].at, 7000ms);
    EXPECT_TRUE(channel_idle(1));
}

}  // namespace
