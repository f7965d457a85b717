/*
 * Holds the process's one player library table in an atomic pointer and forwards the bridge's
 * static calls to it. Each forwarding call loads the pointer once and tests that copy, so a table
 * taken away meanwhile cannot become a null call. The release store pairs with the acquire load:
 * whoever sees the pointer also sees the entries filled in before it was installed.
 */
#include "player/FZPlayerBridge.h"

#include <atomic>

namespace {

// Read on the library's render threads for every picture: one atomic word.
std::atomic<const FZPlayerLibrary*> g_player_library{nullptr};

}  // namespace

void FZPlayerBridge::installLibrary(const FZPlayerLibrary* library) {
    g_player_library.store(library, std::memory_order_release);
}

const FZPlayerLibrary* FZPlayerBridge::installedLibrary() { return g_player_library.load(std::memory_order_acquire); }

std::shared_ptr<FZPlayerBridge> FZPlayerBridge::create() {
    const FZPlayerLibrary* library = installedLibrary();
    return library ? library->createBridge() : nullptr;
}

void FZPlayerBridge::setRefusedAudioCodecs(bool refuse) {
    if (const FZPlayerLibrary* library = installedLibrary()) library->setRefusedAudioCodecs(refuse);
}

bool FZPlayerBridge::refusedAudioCodecs() {
    const FZPlayerLibrary* library = installedLibrary();
    return library && library->refusedAudioCodecs();
}

int32_t FZPlayerBridge::outputPixelFormat() {
    const FZPlayerLibrary* library = installedLibrary();
    return library ? library->outputPixelFormat() : 0;
}
