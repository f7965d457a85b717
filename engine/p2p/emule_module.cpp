// eMule module and tasks; the task's life answers "not built" until it is.
#include "engine/p2p/emule_module.h"

#include <cstring>

#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/p2p/emule_setting.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

EMULE_SELF g_self;
bool g_self_ready = false;

// Adds a tag made by make; a failed make or add gives its status.
template <typename Make>
int32_t add_tag(ED2K_TAG_LIST* list, Make make) {
    ED2K_TAG* tag = nullptr;
    int32_t rc = make(&tag);
    if (rc != 0) return rc;
    rc = ed2k_tag_list_add(list, tag);
    if (rc != 0) ed2k_tag_destroy(tag);
    return rc;
}

int32_t make_hello_tags(ED2K_TAG_LIST* tags) {
    char nick[SETTINGS_TEXT_SIZE];
    emule_setting_nickname(nick);
    int32_t rc = add_tag(tags, [&](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\x01", nick); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\x11", 60); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\x55", EMULE_MOD_VERSION); });
    if (rc == 0 && emule_setting_enable_kelvash_tag()) {
        char peer_id[32] = {0};
        pw_get_peer_id(peer_id, 17);
        peer_id[16] = '\0';
        rc = add_tag(tags, [&](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\xD2", peer_id); });
    }
    // UDP ports: the Kad port (0) in the high half, the own port in the low.
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xF9", g_self.udp_port); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFA", 0x24024201); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFB", 0xC000); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFE", 16); });
    return rc;
}

}  // namespace

int32_t emule_module_init() { return 0; }
int32_t emule_module_uninit() { return 0; }

int32_t emule_task_create(void*, EMULE_TASK** task) {
    if (task != nullptr) *task = nullptr;
    return ERR_NOT_SUPPORTED;
}

int32_t emule_task_start(EMULE_TASK*) { return ERR_INVALID_ARGUMENT; }
int32_t emule_task_stop(EMULE_TASK*) { return TASK_ERR_NOT_RUNNING; }
int32_t emule_task_destroy(EMULE_TASK*) { return 0; }
int32_t emule_task_update_info(EMULE_TASK*) { return TASK_ERR_NOT_RUNNING; }
int32_t emule_task_pipe_changed(EMULE_TASK*, DATA_PIPE*) { return ERR_NOT_SUPPORTED; }

int32_t emule_task_get_file_name(EMULE_TASK*, char* buffer, uint32_t* length) {
    if (buffer != nullptr && length != nullptr && *length > 0) buffer[0] = '\0';
    return TASK_ERR_BAD_NAME;
}

int32_t emule_task_get_cid(EMULE_TASK*, uint8_t*) { return TASK_ERR_NO_CID; }
int32_t emule_task_has_gcid(EMULE_TASK*, const uint8_t*) { return 0; }

int32_t emule_query_link_info(void* query, const char* ed2k_link) {
    if (query == nullptr || ed2k_link == nullptr) return ERR_INVALID_ARGUMENT;
    size_t len = std::strlen(ed2k_link);
    void* mem = nullptr;
    int32_t ret = pw_malloc(len + 1, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memcpy(mem, ed2k_link, len + 1);
    ED2K_LINK_INFO info;
    ret = emule_parse_ed2k_link(static_cast<char*>(mem), &info);
    emule_ed2k_link_info_free(&info);
    pw_free(mem);
    if (ret != 0) return EMULE_ERR_BAD_LINK;
    return ERR_NOT_SUPPORTED;  // no eMule hub client in this build
}

int32_t emule_task_fail(EMULE_TASK* task, int32_t code) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->status = EMULE_TASK_FAILED;
    task->failure_code = static_cast<uint32_t>(code);
    emule_task_report_stat(task, EMULE_REPORT_FAILED);
    return 0;
}

int32_t emule_task_succeed(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->status = EMULE_TASK_SUCCESS;
    if (task->data_manager != nullptr) task->received_size = emule_data_manager_get_file_size(task->data_manager);
    return 0;
}

int32_t emule_task_set_file_state(EMULE_TASK* task, uint32_t state) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->file_state = state;
    return 0;
}

int32_t emule_task_report_stat(EMULE_TASK*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t emule_task_report_finished(EMULE_TASK*) { return ERR_NOT_SUPPORTED; }
int32_t emule_task_release(EMULE_TASK*) { return ERR_NOT_SUPPORTED; }

int32_t emule_self_init(void) {
    if (g_self_ready) emule_self_uninit();
    g_self.client_id = 0;
    g_self.tcp_port = 0;
    g_self.udp_port = emule_udp_get_port();
    ed2k_tag_list_init(&g_self.hello_tags);
    if (emule_load_user_hash(g_self.user_hash) != 0) {
        if (emule_secure_random(g_self.user_hash, 16) != 0) return -1;
        g_self.user_hash[5] = 14;  // the eMule client mark
        g_self.user_hash[14] = 111;
        emule_store_user_hash(g_self.user_hash);
    }
    const int32_t rc = make_hello_tags(&g_self.hello_tags);
    if (rc != 0) {
        ed2k_tag_list_clear(&g_self.hello_tags, 1);
        return rc;
    }
    g_self_ready = true;
    return 0;
}

int32_t emule_self_uninit(void) {
    if (g_self_ready) ed2k_tag_list_clear(&g_self.hello_tags, 1);
    g_self_ready = false;
    return 0;
}

EMULE_SELF* emule_self(void) { return &g_self; }

int32_t emule_task_add_peer(EMULE_TASK*, uint32_t, uint16_t, uint32_t, uint16_t, const uint8_t*) {
    return ERR_NOT_SUPPORTED;
}
