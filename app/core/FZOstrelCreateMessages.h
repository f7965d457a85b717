// The messages of an offline-task creation the service refused, shared by the
// screens that create tasks (the offline space, the browser, its resource
// list). Main thread.
#pragma once

#include <cstdint>

#include "core/FZMessageDescription.h"

// Shows the message of the refusal's code (102409 716; 107538 and -19 717;
// 11 and -15 718; 7 721), nothing for -24 (no offline logic), and otherCode
// for any other code.
inline void showOstrelCreateError(int64_t code, int otherCode) {
    switch (code) {
        case 102409:
            FZMessageDescription::showDescriptionByCode(716);
            break;
        case 107538:
        case -19:
            FZMessageDescription::showDescriptionByCode(717);
            break;
        case 11:
        case -15:
            FZMessageDescription::showDescriptionByCode(718);
            break;
        case 7:
            FZMessageDescription::showDescriptionByCode(721);
            break;
        case -24:
            break;
        default:
            FZMessageDescription::showDescriptionByCode(otherCode);
            break;
    }
}
