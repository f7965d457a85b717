// Facts about a peer resource (a RESOURCE of type 101, a peer of the
// service's own network) that the file record's byte statistics need.
//
// The peer pipe module owns the peer resource record and defines these
// accessors. Until it is linked, file_info.cpp carries weak stand-ins that
// answer like a peer of kind 0 without capability bits (kind 5 and
// capability 0 for a resource of another type, as the real ones do).
#pragma once

#include <cstdint>

#include "engine/kernel/resource.h"

// The peer kind from the hub (1, 2, 3, 7 ...; 4 for a peer that connected to
// us); 5 for a resource of another type.
uint32_t p2p_resource_get_kind(const RESOURCE* res);
// The peer capability byte (bit 0: behind NAT, bit 2, bit 4: CDN server,
// bit 6: takes reliable UDP); 0 for a resource of another type.
uint8_t p2p_resource_get_capability(const RESOURCE* res);

// Sets what the weak stand-ins above answer for a peer resource (tests). Has
// no effect once the peer pipe module defines the real accessors.
void file_info_set_peer_stand_in(uint32_t kind, uint8_t capability);
