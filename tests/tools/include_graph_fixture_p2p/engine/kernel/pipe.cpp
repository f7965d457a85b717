// A kernel module that calls a p2p module by name.
#include "engine/kernel/pipe.h"
#include "engine/p2p/peer.h"
