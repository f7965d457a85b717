// eMule module and tasks; the task's life answers "not built" until it is.
#include "engine/p2p/emule_module.h"

#include <cstring>

#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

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
