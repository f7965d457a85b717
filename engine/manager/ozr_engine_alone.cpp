// The public calls that use the engine without the download manager: its
// settings store, the ed2k link reader and a magnet link's metadata fetch by
// an engine task of its own.
#include <cstring>

#include "engine/manager/oz_api.h"
#include "engine/manager/task_table.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/settings.h"
#include "ozr_api.h"

static_assert(OZR_ENGINE_SETTING_TEXT_SIZE == SETTINGS_TEXT_SIZE, "the public limit is the store's");

namespace {

constexpr uint32_t kTaskFailed = 4;  // OZ_TASK_STATUS.status of a failed task

bool usable_text(const char* text) {
    return text != nullptr && text[0] != '\0' && std::strlen(text) < OZR_ENGINE_SETTING_TEXT_SIZE;
}

}  // namespace

int32_t ozr_set_engine_setting(const char* key, const char* value) {
    if (!usable_text(key) || value == nullptr || std::strlen(value) >= OZR_ENGINE_SETTING_TEXT_SIZE)
        return ERR_INVALID_ARGUMENT;
    const int32_t rc = settings_init();  // nothing when the store exists
    if (rc != 0) return rc;
    return settings_set_str(key, value);
}

int32_t ozr_check_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* info) { return oz_parse_ed2k_link(link, info); }

int32_t ozr_start_engine_alone(int32_t* started) {
    if (started == nullptr) return ERR_INVALID_ARGUMENT;
    *started = 0;
    if (oz_is_running() == 1) return 0;
    const int32_t rc = oz_init(nullptr);
    if (rc == 0) *started = 1;
    return rc;
}

int32_t ozr_stop_engine_alone(void) { return oz_uninit(); }

int32_t ozr_create_magnet_fetch(const char* link, uint32_t link_length, const char* folder, uint32_t folder_length,
                                uint32_t* fetch_id) {
    if (link == nullptr || link_length == 0 || folder == nullptr || folder_length == 0 || fetch_id == nullptr)
        return ERR_INVALID_ARGUMENT;
    const uint32_t none[1] = {0};  // a magnet task chooses its files itself
    uint32_t id = 0;
    int32_t rc = oz_create_bt_task(link, link_length, folder, folder_length, none, 1, TASK_ENCODING_MODE_DEFAULT, &id);
    if (rc != 0) return rc;
    rc = oz_start_task(id);
    if (rc != 0) {
        oz_delete_task(id);
        return rc;
    }
    *fetch_id = id;
    return 0;
}

int32_t ozr_get_magnet_fetch_state(uint32_t fetch_id, int32_t* failure_code) {
    if (failure_code == nullptr) return ERR_INVALID_ARGUMENT;
    *failure_code = 0;
    OZ_TASK_STATUS s{};
    const int32_t rc = oz_get_task_info(fetch_id, &s);
    if (rc != 0) return rc;
    if (s.status == kTaskFailed) *failure_code = static_cast<int32_t>(s.failure_code);
    return 0;
}

int32_t ozr_delete_magnet_fetch(uint32_t fetch_id) {
    oz_stop_task(fetch_id);
    return oz_delete_task(fetch_id);
}
