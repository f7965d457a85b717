// container_of: the record that holds a member, from the member's address
// and a pointer to that member (`container_of(iface, &CONNECT_MANAGER::iface)`).
// It works for records that are not standard-layout (offsetof is not
// defined for those), as long as they are not polymorphic.
#pragma once

#include <cstddef>
#include <type_traits>

// The member's offset within its record.
template <typename Outer, typename Member>
std::ptrdiff_t member_offset(Member Outer::*field) {
    static_assert(!std::is_polymorphic_v<Outer>, "container_of needs a record without virtual functions");
    // The address arithmetic of a member pointer on suitably aligned storage:
    // nothing is read or written through it.
    alignas(Outer) static const unsigned char probe_storage[sizeof(Outer)] = {};
    const auto* probe = reinterpret_cast<const Outer*>(probe_storage);
    return reinterpret_cast<const unsigned char*>(&(probe->*field)) - probe_storage;
}

template <typename Outer, typename Member>
Outer* container_of(Member* member, Member Outer::*field) {
    if (member == nullptr) return nullptr;
    return reinterpret_cast<Outer*>(reinterpret_cast<unsigned char*>(member) - member_offset(field));
}

template <typename Outer, typename Member>
const Outer* container_of(const Member* member, Member Outer::*field) {
    if (member == nullptr) return nullptr;
    return reinterpret_cast<const Outer*>(reinterpret_cast<const unsigned char*>(member) - member_offset(field));
}
