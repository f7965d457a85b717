// Base record of every source.
#include "engine/kernel/resource.h"

#include <cstring>

#include "engine/runtime/errcode.h"

// Initialises, updates and reads the base fields shared by the source records of the different
// protocols. resource_init has to run first, because it wipes the record and sets the type and
// retry limit; it clears sizeof(RESOURCE) bytes, so a protocol's own fields after the base stay as
// they were. The setters answer ERR_INVALID_ARGUMENT for a null record.
int32_t resource_init(RESOURCE* res, uint32_t type) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(res, 0, sizeof(*res));
    res->type = type;
    res->max_retry = RESOURCE_DEFAULT_MAX_RETRY;
    return 0;
}

int32_t resource_uninit(RESOURCE* res) {
    (void)res;
    return 0;
}

uint32_t resource_get_type(const RESOURCE* res) { return res != nullptr ? res->type : 0; }
// A null record reads as 0, which is also RESOURCE_STATE_NEW, so callers cannot tell the two
// apart.
uint32_t resource_get_state(const RESOURCE* res) { return res != nullptr ? res->state : 0; }

int32_t resource_set_state(RESOURCE* res, uint32_t state) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->state = state;
    return 0;
}

uint32_t resource_get_level(const RESOURCE* res) { return res != nullptr ? res->level : 0; }

int32_t resource_set_level(RESOURCE* res, uint32_t level) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->level = level;
    return 0;
}

int32_t resource_set_err_code(RESOURCE* res, uint32_t err_code) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->err_code = err_code;
    return 0;
}

int32_t resource_set_max_retry(RESOURCE* res, uint32_t max_retry) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->max_retry = max_retry;
    return 0;
}

uint32_t resource_inc_bad_data_count(RESOURCE* res) {
    if (res == nullptr) return 0;
    res->bad_data_count += 1;
    return res->bad_data_count;
}
