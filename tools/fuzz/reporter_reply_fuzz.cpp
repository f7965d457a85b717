// libFuzzer harness: the reporter's reply reader (the reply's length as it
// arrives, then the whole reply on each channel, hub replies deciphered).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/services/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const auto n = static_cast<uint32_t>(size);
    std::vector<char> buffer(data, data + size);
    uint32_t head = 0;
    uint32_t total = 0;
    // As it arrives into the first receive buffer, and into a larger one.
    for (uint32_t capacity : {REPORTER_RECV_BUFFER_SIZE, REPORTER_REPLY_MAX + 1}) {
        for (uint32_t received = 0; received <= n && received < capacity; received += received < 64 ? 1 : 97) {
            reporter_reply_length(buffer.data(), received, capacity, &head, &total);
        }
    }
    for (int32_t channel = 0; channel <= REPORTER_CHANNEL_COUNT + 1; ++channel) {
        std::vector<char> copy(buffer);
        REPORTER_REPLY reply{};
        reporter_read_reply(channel, copy.data(), n, &reply);
    }
    std::vector<uint8_t> body(data, data + size);
    uint32_t length = n;
    reporter_hub_decrypt(body.data(), &length);
    return 0;
}
