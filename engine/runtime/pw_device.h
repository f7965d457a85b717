// Device and system facts that the engine reports to the service, and the
// local date and time.
#pragma once

#include <ctime>
#include <cstdint>

// "%s_%s" of the device model and the system version; -1 for a null buffer
// or a length below 64.
int32_t pw_get_os_version(char* buffer, uint32_t length);
// The device's user-visible name; -1 for a null buffer or length 0.
int32_t pw_get_device_name(char* buffer, uint32_t length);
// "%s%d" of the device model and 2 when the physical memory exceeds
// 300,000,000 bytes, else 1; -1 for a null buffer or length 0.
int32_t pw_get_device_model(char* buffer, uint32_t length);
// Pixels of the main screen's application area (computed once); 0 x 0 when
// the screen has no scale.
int32_t pw_get_screen_size(int32_t* width, int32_t* height);
// The hardware machine name mapped to a device class (0 unknown).
int32_t pw_get_device_class(void);
// The device class of a machine name.
int32_t pw_device_class_of(const char* machine_name);
// The 15-character device identifier (terminated), derived once from the
// machine's identity; "123456789012345" when none can be read.
const char* pw_get_device_id(void);
// The device identifier of a machine identity text (15 decimal digits).
void pw_device_id_from_machine_id(const char* machine_id, char out[16]);
int32_t pw_is_darwin_10_3(void);
int32_t pw_get_local_datetime(int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                              int32_t* second, int32_t* millisecond);
// The same for a given moment (seconds since 1970 and microseconds).
int32_t pw_local_datetime_of(time_t seconds, int64_t microseconds, int32_t* year, int32_t* month, int32_t* day,
                             int32_t* hour, int32_t* minute, int32_t* second, int32_t* millisecond);
// Forgets every cached fact (tests, and a host that changed the facts).
void pw_device_clear_cache(void);
