// libFuzzer harness: the offline-space binary reply readers (every command's
// body reader, then the envelope opener on the same bytes).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/mem_allocator.h"
#include "engine/services/ostrel_cmd.h"

// Offers one input to the reply readers in turn, all working against a single store that starts
// with tasks 1 to 3, so low ids in the input can match a task. What one reader leaves in the store
// is what the next one sees, until the store is cleared at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const auto n = static_cast<uint32_t>(size);
    OSTREL_TASK_STORE store;
    for (uint64_t id = 1; id <= 3; ++id) {
        OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
        e->info.task_id = id;
        // A refused entry is still the caller's and is freed here; an accepted one stays with the
        // store.
        if (ostrel_task_append(&store, e) != 0) ostrel_task_free(e);
    }
    OSTREL_LOGIN_REPLY login{};
    OSTREL_LIST_REPLY list{};
    OSTREL_EXPIRED_REPLY expired{};
    OSTREL_DELAY_REPLY delay{};
    OSTREL_COMMIT_REPLY commit{};
    OSTREL_FLUX_REPLY flux{};
    OSTREL_CMD_BT_SENT sent{};
    int32_t trailing = 0;
    ostrel_cmd_read_login(data, n, &login);
    ostrel_cmd_read_task_list(data, n, &store, &list);
    ostrel_cmd_read_expired_list(data, n, 1, &store, &expired);
    ostrel_cmd_read_delete(data, n);
    ostrel_cmd_read_delay(data, n, &delay);
    ostrel_cmd_read_batch_query(data, n, &store, &trailing);
    OSTREL_TASK_ENTRY* entry = nullptr;
    // The commit readers hand the new entry to the caller only on 0, and it never joins this
    // store.
    if (ostrel_cmd_read_commit(data, n, &commit, &entry) == 0) ostrel_task_free(entry);
    entry = nullptr;
    if (ostrel_cmd_read_commit_bt(data, n, &sent, &commit, &entry) == 0) ostrel_task_free(entry);
    ostrel_cmd_read_take_off_flux(data, n, &flux);
    std::vector<uint8_t> packet(data, data + size);
    OSTREL_CMD_HEADER header{};
    const uint8_t* body = nullptr;
    uint32_t body_len = 0;
    uint8_t* owned = nullptr;
    // The opener gets a copy because libFuzzer requires its input to stay unchanged.
    if (ostrel_cmd_open_reply(packet.data(), n, &header, &body, &body_len, &owned) == 0) {
        ostrel_cmd_read_task_list(body, body_len, &store, &list);
        // Freed only after the list read, since body may point into this buffer.
        pw_free(owned);
    }
    ostrel_task_clear(&store);
    return 0;
}
