// The messages of an offline-task creation the service refused, shared by the
// screens that create tasks (the offline space, the browser, its resource
// list), and those of a refused cloud play of an offline file. Main thread.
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

// Shows the message of a refused cloud play of an offline file (-1 701; 3
// 714; 4 715; 33 712; others 709) and answers true; codes 1 and 2 (the
// transcoding is not finished) show nothing and answer false, for the caller
// to tell the member in its own way.
inline bool showOstrelVodOpenError(int64_t code) {
    switch (code) {
        case 1:
        case 2:
            return false;
        case -1:
            FZMessageDescription::showDescriptionByCode(701);
            break;
        case 3:
            FZMessageDescription::showDescriptionByCode(714);
            break;
        case 4:
            FZMessageDescription::showDescriptionByCode(715);
            break;
        case 33:
            FZMessageDescription::showDescriptionByCode(712);
            break;
        default:
            FZMessageDescription::showDescriptionByCode(709);
            break;
    }
    return true;
}
