/*
 * Does set arithmetic on data units held as sorted runs, and converts between unit ranges and byte
 * positions. Edits go through small private helpers that take nodes from a shared pool and keep
 * links, head, tail and count in step. The pools and the unit size are process-wide, so the module
 * set-up has to run before lists are filled. Add and delete accept a run as a hint and hand one
 * back, so a sorted sequence of calls need not start at the head each time. Copy and intersect
 * build their result in a local list and move it into place at the end.
 */
#include "engine/runtime/range_list.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/settings.h"

#include <algorithm>

namespace {

// Used when the setting is zero or negative. The byte examples below assume this unit of 16,384
// bytes.
constexpr uint32_t kDefaultUnitSize = 16384;
constexpr int32_t kDefaultNodeNum = 1024;
constexpr int32_t kDefaultListNum = 128;

// While these are null, node_new and range_list_alloc report out of memory.
MPOOL* g_node_pool = nullptr;
MPOOL* g_list_pool = nullptr;
// The byte conversions read this, so a range computed under one unit size names other bytes once
// it changes.
uint32_t g_unit_size = kDefaultUnitSize;

// Ends are computed in 64 bits so that a range reaching the top of the
// 32-bit unit space never wraps around to a small end.
inline uint64_t end_of(const RANGE& r) { return uint64_t(r.index) + r.num; }
// Ends are exclusive: index 10 with num 5 covers units 10 to 14 and ends at 15. Two runs touch
// when one's end equals the other's index. The examples below write this run as [10,15).
inline uint64_t end_of(const RANGE_LIST_NODE* n) { return end_of(n->range); }

// Needs start < end and a difference that fits 32 bits. The links are not touched, so the new
// bounds must keep the run in its sorted place.
inline void set_bounds(RANGE_LIST_NODE* n, uint64_t start, uint64_t end) {
    n->range.index = uint32_t(start);
    n->range.num = uint32_t(end - start);
}

// Gives an unlinked node with its range set. On failure *out stays null and no list has changed.
int32_t node_new(RANGE_LIST_NODE** out, uint64_t start, uint64_t end) {
    *out = nullptr;
    if (g_node_pool == nullptr) return ERR_OUT_OF_MEMORY;
    void* obj = nullptr;
    int32_t ret = mpool_alloc(g_node_pool, &obj);
    if (ret != 0) return errcode_pass_up(ret);
    if (obj == nullptr) return ERR_OUT_OF_MEMORY;
    auto* n = static_cast<RANGE_LIST_NODE*>(obj);
    set_bounds(n, start, end);
    n->next = nullptr;
    n->prev = nullptr;
    *out = n;
    return 0;
}

void node_delete(RANGE_LIST_NODE* n) { mpool_free(g_node_pool, n); }

// Links n before pos (pos null: at the tail).
void link_before(RANGE_LIST* list, RANGE_LIST_NODE* n, RANGE_LIST_NODE* pos) {
    // This branch also serves an empty list: tail is then null, so n becomes head as well as tail.
    if (pos == nullptr) {
        n->prev = list->tail;
        n->next = nullptr;
        if (list->tail != nullptr)
            list->tail->next = n;
        else
            list->head = n;
        list->tail = n;
    } else {
        n->next = pos;
        n->prev = pos->prev;
        if (pos->prev != nullptr)
            pos->prev->next = n;
        else
            list->head = n;
        pos->prev = n;
    }
    list->node_count++;
}

// Unlinks and frees n; returns the node that followed it.
RANGE_LIST_NODE* unlink_free(RANGE_LIST* list, RANGE_LIST_NODE* n) {
    // Read before the node goes back to the pool, which lets callers delete while they walk.
    RANGE_LIST_NODE* next = n->next;
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        list->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        list->tail = n->prev;
    list->node_count--;
    node_delete(n);
    return next;
}

// Moves the runs of src into dst (dst must be empty); src becomes empty.
void adopt(RANGE_LIST* dst, RANGE_LIST* src) {
    *dst = *src;
    // The nodes now belong to dst. src has to forget them, or clearing it would free them a second
    // time.
    src->node_count = 0;
    src->head = src->tail = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- module

int32_t range_module_init() {
    // All settings are read before anything is changed, so a failed read leaves the unit size and
    // the pools as they were.
    int32_t unit = int32_t(kDefaultUnitSize);
    int32_t node_num = kDefaultNodeNum;
    int32_t list_num = kDefaultListNum;
    int32_t ret = settings_get_int("range.data_unit_size", &unit);
    if (ret != 0) return errcode_pass_up(ret);
    ret = settings_get_int("range.min_range_node_num", &node_num);
    if (ret != 0) return errcode_pass_up(ret);
    ret = settings_get_int("range.min_range_list_num", &list_num);
    if (ret != 0) return errcode_pass_up(ret);
    // A unit of zero (or a negative one) would divide by zero in every
    // conversion: such a setting falls back on the default.
    g_unit_size = unit > 0 ? uint32_t(unit) : kDefaultUnitSize;
    // An existing pool is kept, since lists may hold nodes from it: a second call takes over a new
    // unit size but not new counts. Negative counts are passed on as 0.
    if (g_node_pool == nullptr) {
        ret = mpool_create(sizeof(RANGE_LIST_NODE), uint32_t(std::max(node_num, 0)), 0, &g_node_pool);
        if (ret != 0) return errcode_pass_up(ret);
    }
    if (g_list_pool == nullptr) {
        ret = mpool_create(sizeof(RANGE_LIST), uint32_t(std::max(list_num, 0)), 0, &g_list_pool);
        if (ret != 0) return errcode_pass_up(ret);
    }
    return 0;
}

// Lists have to be cleared before this, because node_delete hands nodes to g_node_pool, which is
// null afterwards.
int32_t range_module_uninit() {
    if (g_node_pool != nullptr) mpool_destroy(g_node_pool);
    if (g_list_pool != nullptr) mpool_destroy(g_list_pool);
    g_node_pool = nullptr;
    g_list_pool = nullptr;
    return 0;
}

// ---------------------------------------------------------------- lifetime and access

int32_t range_list_alloc(RANGE_LIST** out) {
    // The header's fields are not filled in here; range_list_init has to run on it before the list
    // is used.
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (g_list_pool == nullptr) return ERR_OUT_OF_MEMORY;
    void* obj = nullptr;
    int32_t ret = mpool_alloc(g_list_pool, &obj);
    if (ret != 0) return errcode_pass_up(ret);
    if (obj == nullptr) return ERR_OUT_OF_MEMORY;
    *out = static_cast<RANGE_LIST*>(obj);
    return 0;
}

// Gives back the header alone. Nodes still linked to it are not freed, so range_list_clear comes
// first.
int32_t range_list_free(RANGE_LIST* list) {
    if (list != nullptr && g_list_pool != nullptr) mpool_free(g_list_pool, list);
    return 0;
}

// Forgets any nodes without freeing them, so it suits a fresh header; a list in use needs
// range_list_clear.
int32_t range_list_init(RANGE_LIST* list) {
    if (list == nullptr) return 0;
    list->node_count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    return 0;
}

int32_t range_list_clear(RANGE_LIST* list) {
    if (list == nullptr) return 0;
    RANGE_LIST_NODE* n = list->head;
    while (n != nullptr) {
        RANGE_LIST_NODE* next = n->next;
        node_delete(n);
        n = next;
    }
    return range_list_init(list);
}

uint32_t range_list_size(const RANGE_LIST* list) { return list != nullptr ? list->node_count : 0; }

int32_t range_list_head(const RANGE_LIST* list, RANGE_LIST_NODE** out) {
    if (out != nullptr) *out = list != nullptr ? list->head : nullptr;
    return 0;
}

int32_t range_list_tail(const RANGE_LIST* list, RANGE_LIST_NODE** out) {
    if (out != nullptr) *out = list != nullptr ? list->tail : nullptr;
    return 0;
}

// The list is not needed, because a node carries its own links. After the tail *out is null.
int32_t range_list_next(const RANGE_LIST*, const RANGE_LIST_NODE* node, RANGE_LIST_NODE** out) {
    if (out != nullptr) *out = node != nullptr ? node->next : nullptr;
    return 0;
}

int32_t range_list_copy(const RANGE_LIST* src, RANGE_LIST* dst) {
    if (src == nullptr || dst == nullptr || src == dst) return 0;
    // Built aside first, so that a failed allocation leaves dst as it was.
    RANGE_LIST tmp{0, nullptr, nullptr};
    for (const RANGE_LIST_NODE* n = src->head; n != nullptr; n = n->next) {
        RANGE_LIST_NODE* c = nullptr;
        int32_t ret = node_new(&c, n->range.index, end_of(n));
        if (ret != 0) {
            range_list_clear(&tmp);
            return ret;
        }
        // The source runs are already sorted and apart, so each copy goes to the tail without
        // merging.
        link_before(&tmp, c, nullptr);
    }
    range_list_clear(dst);
    adopt(dst, &tmp);
    return 0;
}

int32_t range_list_dump(const RANGE_LIST*) { return 0; }
int32_t range_list_trace(const RANGE_LIST*) { return 0; }

// ---------------------------------------------------------------- editing

int32_t range_list_add(RANGE_LIST* list, const RANGE* r, RANGE_LIST_NODE* hint, RANGE_LIST_NODE** out) {
    // *out receives the run that holds r afterwards, which may be larger than r. It stays null for
    // an empty r or a failed allocation.
    if (out != nullptr) *out = nullptr;
    if (list == nullptr || r == nullptr || r->num == 0) return 0;
    const uint64_t r_start = r->index;
    const uint64_t r_end = end_of(*r);

    // Growth at the end skips the walk. The test is strict: with a tail ending at 5, a range
    // starting at 6 is appended, while one starting at 5 touches the tail and must be merged
    // below.
    if (list->head == nullptr || end_of(list->tail) < r_start) {
        RANGE_LIST_NODE* n = nullptr;
        int32_t ret = node_new(&n, r_start, r_end);
        if (ret != 0) return ret;
        link_before(list, n, nullptr);
        if (out != nullptr) *out = n;
        return 0;
    }

    // A hint past r's place would miss runs before it that r touches: step
    // back while the run before the hint reaches r.
    RANGE_LIST_NODE* c = hint != nullptr ? hint : list->head;
    while (c->prev != nullptr && end_of(c->prev) >= r_start) c = c->prev;

    for (; c != nullptr; c = c->next) {
        // The runs before c end short of r, and c begins beyond r's end with a gap, so r stands
        // alone in front of c.
        if (c->range.index > r_end) {
            RANGE_LIST_NODE* n = nullptr;
            int32_t ret = node_new(&n, r_start, r_end);
            if (ret != 0) return ret;
            link_before(list, n, c);
            if (out != nullptr) *out = n;
            return 0;
        }
        if (end_of(c) < r_start) continue;
        // c overlaps or touches r: c grows to cover both, then swallows
        // every following run that it now reaches.
        uint64_t start = std::min<uint64_t>(c->range.index, r_start);
        // Example: runs [0,3), [5,8), [12,14) and r = [3,5). The first run gives start 0 and end
        // 5, the run at 5 touches that and moves end to 8, and 12 lies beyond it, so [0,8) and
        // [12,14) remain.
        uint64_t end = std::max(end_of(c), r_end);
        while (c->next != nullptr && c->next->range.index <= end) {
            end = std::max(end, end_of(c->next));
            unlink_free(list, c->next);
        }
        set_bounds(c, start, end);
        if (out != nullptr) *out = c;
        return 0;
    }
    return 0;  // not reached: the tail check above covers every later r
}

int32_t range_list_add_list(RANGE_LIST* dst, const RANGE_LIST* src) {
    if (dst == nullptr || src == nullptr || dst == src) return 0;
    RANGE_LIST_NODE* hint = nullptr;
    for (const RANGE_LIST_NODE* n = src->head; n != nullptr; n = n->next) {
        // The source runs ascend, so the run returned for one is a good starting place for the
        // next. If an allocation fails, the runs added so far stay in dst.
        int32_t ret = range_list_add(dst, &n->range, hint, &hint);
        if (ret != 0) return ret;
    }
    return 0;
}

int32_t range_list_delete(RANGE_LIST* list, const RANGE* r, RANGE_LIST_NODE* hint, RANGE_LIST_NODE** out) {
    // *out receives a run near the gap as a hint for the next, higher range. It can be null, and
    // the next call then starts at the head.
    if (out != nullptr) *out = nullptr;
    if (list == nullptr || r == nullptr || r->num == 0 || list->head == nullptr) return 0;
    const uint64_t r_start = r->index;
    const uint64_t r_end = end_of(*r);
    if (r_start >= end_of(list->tail)) {
        if (out != nullptr) *out = list->tail;
        return 0;
    }

    // The step back below is strict, unlike the one in range_list_add: a run that ends exactly
    // where r starts shares no unit with it.
    RANGE_LIST_NODE* c = hint != nullptr ? hint : list->head;
    while (c->prev != nullptr && end_of(c->prev) > r_start) c = c->prev;

    RANGE_LIST_NODE* result = nullptr;
    while (c != nullptr) {
        const uint64_t c_start = c->range.index;
        const uint64_t c_end = end_of(c);
        if (c_start >= r_end) {
            result = c->prev;
            break;
        }
        if (c_end <= r_start) {
            c = c->next;
            continue;
        }
        // c starts inside r, so its front goes. With r = [10,20), a run [12,15) vanishes and the
        // walk goes on, [15,25) shrinks to [20,25), and [12,20) vanishes and ends the walk.
        if (c_start > r_start) {
            if (c_end < r_end) {
                c = unlink_free(list, c);
                continue;
            }
            if (c_end > r_end) {
                set_bounds(c, r_end, c_end);
                result = c;
            } else {
                result = c->prev;
                unlink_free(list, c);
            }
            break;
        }
        // c reaches r's end, so no later run is affected. With c = [10,30), deleting [10,30)
        // removes it, [10,15) leaves [15,30), [25,30) leaves [10,25), and [15,20) splits it into
        // [10,15) and [20,30).
        if (c_end >= r_end) {
            if (c_start == r_start && c_end == r_end) {
                result = c->next;
                unlink_free(list, c);
            } else if (c_start == r_start) {
                set_bounds(c, r_end, c_end);
                result = c;
            } else if (c_end == r_end) {
                set_bounds(c, c_start, r_start);
                result = c;
            } else {
                // A hole in the middle needs one more node. It is allocated before c is touched,
                // and a split involves no other run, so a failure leaves the list unchanged. c
                // keeps the right part, the one nearer to a later range.
                RANGE_LIST_NODE* left = nullptr;
                int32_t ret = node_new(&left, c_start, r_start);
                if (ret != 0) return ret;
                link_before(list, left, c);
                set_bounds(c, r_end, c_end);
                result = c;
            }
            break;
        }
        // c starts at or before r and ends inside it.
        if (c_start == r_start) {
            c = unlink_free(list, c);
        } else {
            // The end of c is cut off, but r may reach into the following runs, so the walk
            // continues.
            set_bounds(c, c_start, r_start);
            c = c->next;
        }
    }
    // The walk ran off the end, so the tail is the closest run left; it is null if the list is now
    // empty.
    if (c == nullptr) result = list->tail;
    if (out != nullptr) *out = result;
    return 0;
}

int32_t range_list_delete_list(RANGE_LIST* dst, const RANGE_LIST* src) {
    if (dst == nullptr || src == nullptr) return 0;
    // Walking src while its own nodes are being freed would read freed memory, and a set minus
    // itself is empty.
    if (dst == src) return range_list_clear(dst);
    RANGE_LIST_NODE* hint = nullptr;
    for (const RANGE_LIST_NODE* n = src->head; n != nullptr; n = n->next) {
        // If a split fails for lack of memory, the runs handled before it are already gone from
        // dst.
        int32_t ret = range_list_delete(dst, &n->range, hint, &hint);
        if (ret != 0) return ret;
    }
    return 0;
}

int32_t range_list_trim_to(RANGE_LIST* list, const RANGE_LIST* mask) {
    if (list == nullptr || mask == nullptr || list == mask) return 0;
    // With an empty mask the list keeps all its runs; it is not emptied.
    if (list->head == nullptr || mask->head == nullptr) return 0;

    // First pass: count the runs that cross a gap of the mask and so split,
    // and take their nodes up front, so that the list is either trimmed
    // whole or (out of memory) left unchanged.
    uint32_t splits = 0;
    {
        const RANGE_LIST_NODE* c = list->head;
        const RANGE_LIST_NODE* m = mask->head;
        // c_start marks the part of c not yet matched, while the nodes stay unchanged. With list
        // [0,10) and mask [2,4), [6,8), the cut at 4 leaves a rest that meets [6,8), so one split
        // is counted; after the cut at 8 no mask run is left.
        uint64_t c_start = c->range.index;
        while (c != nullptr && m != nullptr) {
            const uint64_t c_end = end_of(c);
            if (end_of(m) <= c_start) {
                m = m->next;
            } else if (c_end <= m->range.index) {
                c = c->next;
                if (c != nullptr) c_start = c->range.index;
            } else if (c_end > end_of(m)) {
                // cut at the mask run's end; the rest goes on against the
                // next mask run, needing a node only when it overlaps it.
                c_start = end_of(m);
                m = m->next;
                if (m != nullptr && m->range.index < c_end) splits++;
            } else {
                c = c->next;
                if (c != nullptr) c_start = c->range.index;
            }
        }
    }
    RANGE_LIST spare{0, nullptr, nullptr};
    for (uint32_t i = 0; i < splits; i++) {
        RANGE_LIST_NODE* n = nullptr;
        // The range is a placeholder that set_bounds overwrites when the node is used.
        int32_t ret = node_new(&n, 0, 1);
        if (ret != 0) {
            range_list_clear(&spare);
            return ret;
        }
        link_before(&spare, n, nullptr);
    }

    RANGE_LIST_NODE* c = list->head;
    const RANGE_LIST_NODE* m = mask->head;
    while (c != nullptr) {
        // Nothing past the last mask run may stay.
        if (m == nullptr) {
            c = unlink_free(list, c);
            continue;
        }
        const uint64_t c_start = c->range.index;
        const uint64_t c_end = end_of(c);
        const uint64_t m_start = m->range.index;
        const uint64_t m_end = end_of(m);
        if (m_end <= c_start) {
            m = m->next;
        } else if (c_end <= m_start) {
            c = unlink_free(list, c);
        } else if (c_end > m_end) {
            // c_end was read before this cut, so it still marks where the uncut run ended. In the
            // example above c becomes [2,4) and a spare node takes the rest as [6,10), which the
            // next round cuts to [6,8).
            set_bounds(c, std::max(c_start, m_start), m_end);
            m = m->next;
            if (m != nullptr && m->range.index < c_end) {
                RANGE_LIST_NODE* n = spare.head;
                spare.head = n->next;
                if (spare.head == nullptr) spare.tail = nullptr;
                spare.node_count--;
                set_bounds(n, m->range.index, c_end);
                link_before(list, n, c->next);
                c = n;
            } else {
                c = c->next;
            }
        } else {
            set_bounds(c, std::max(c_start, m_start), c_end);
            c = c->next;
        }
    }
    range_list_clear(&spare);  // empty unless the two passes disagree
    return 0;
}

int32_t range_list_intersect(const RANGE_LIST* a, const RANGE_LIST* b, RANGE_LIST* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return ERR_GENERIC;
    // Built aside, so that out may be one of the inputs and a failed
    // allocation leaves out as it was.
    RANGE_LIST tmp{0, nullptr, nullptr};
    const RANGE_LIST_NODE* na = a->head;
    const RANGE_LIST_NODE* nb = b->head;
    RANGE_LIST_NODE* hint = nullptr;
    while (na != nullptr && nb != nullptr) {
        const uint64_t a_end = end_of(na);
        const uint64_t b_end = end_of(nb);
        if (b_end <= na->range.index) {
            nb = nb->next;
        } else if (nb->range.index >= a_end) {
            na = na->next;
        } else {
            const uint64_t start = std::max(na->range.index, nb->range.index);
            const uint64_t end = std::min(a_end, b_end);
            RANGE piece{uint32_t(start), uint32_t(end - start)};
            int32_t ret = range_list_add(&tmp, &piece, hint, &hint);
            if (ret != 0) {
                range_list_clear(&tmp);
                return ret;
            }
            // The run that ends first cannot meet anything further in the other list; the longer
            // one may, so it stays. [0,10) against [2,4) and [8,12) gives [2,4), then [8,10).
            if (a_end > b_end)
                nb = nb->next;
            else
                na = na->next;
        }
    }
    range_list_clear(out);
    adopt(out, &tmp);
    return 0;
}

// ---------------------------------------------------------------- queries

uint32_t range_list_total(const RANGE_LIST* list) {
    uint32_t total = 0;
    if (list == nullptr) return 0;
    // Runs share no unit, so the plain sum counts each unit once.
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) total += n->range.num;
    return total;
}

int32_t range_list_overlaps(const RANGE_LIST* list, const RANGE* r) {
    if (list == nullptr || r == nullptr || r->num == 0) return 0;
    const uint64_t r_end = end_of(*r);
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        // The runs are sorted, so once one starts at or past r's end no later run can overlap.
        if (n->range.index >= r_end) return 0;
        if (end_of(n) > r->index) return 1;
    }
    return 0;
}

int32_t range_list_contains(const RANGE_LIST* list, const RANGE* r) {
    if (list == nullptr || r == nullptr || r->num == 0) return 0;
    const uint64_t r_end = end_of(*r);
    // Runs never touch, so a covered range lies within a single run, and the first run ending
    // after r's first unit settles the answer. With [0,4) and [5,9), the range [3,6) is not
    // contained, as unit 4 is missing.
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        if (n->range.index > r->index) return 0;
        if (end_of(n) > r->index) return end_of(n) >= r_end ? 1 : 0;
    }
    return 0;
}

// Tells how far the run holding r's first unit reaches: 0 past r's end, 1 up to r's end or short
// of it, 2 when that unit is not in the list. With a run [10,20), r = [12,15) gives 0, [12,20) and
// [12,25) give 1, and [8,12) gives 2. An empty r gives 0.
int32_t range_list_cover_state(const RANGE_LIST* list, const RANGE* r) {
    if (r == nullptr || r->num == 0) return 0;
    if (list == nullptr) return 2;
    const uint64_t r_end = end_of(*r);
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        if (end_of(n) <= r->index) continue;
        if (n->range.index >= r_end || n->range.index > r->index) return 2;
        return end_of(n) > r_end ? 0 : 1;
    }
    return 2;
}

int32_t range_list_contains_list(const RANGE_LIST* list, const RANGE_LIST* other) {
    // The empty set is part of any set, so this is tested first and gives 1 even when list is
    // null.
    if (other == nullptr || other->head == nullptr) return 1;
    if (list == nullptr || list->head == nullptr) return 0;
    for (const RANGE_LIST_NODE* n = other->head; n != nullptr; n = n->next) {
        if (!range_list_contains(list, &n->range)) return 0;
    }
    return 1;
}

int32_t range_list_includes(const RANGE_LIST* a, const RANGE_LIST* b) {
    if (b == nullptr || b->head == nullptr) return 1;
    if (a == nullptr || a->head == nullptr) return 0;
    // Against a single run only the outer limits of b matter, not the gaps inside it.
    if (a->node_count == 1) {
        return b->head->range.index >= a->head->range.index && end_of(b->tail) <= end_of(a->head) ? 1 : 0;
    }
    // Both lists ascend, so na moves forward only and one pass is enough, where
    // range_list_contains_list starts at the head for each run.
    const RANGE_LIST_NODE* na = a->head;
    for (const RANGE_LIST_NODE* nb = b->head; nb != nullptr; nb = nb->next) {
        while (na != nullptr && end_of(na) <= nb->range.index) na = na->next;
        if (na == nullptr || na->range.index > nb->range.index || end_of(na) < end_of(nb)) return 0;
    }
    return 1;
}

int32_t range_list_overlap_of_node(RANGE* out, const RANGE_LIST* list, const RANGE_LIST_NODE* node) {
    if (out == nullptr) return 0;
    *out = RANGE{0, 0};
    if (list == nullptr || node == nullptr || node->range.num == 0) return 0;
    // Reports the overlap with the first matching run; a node that spans several runs yields just
    // the lowest piece.
    for (const RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        if (range_overlaps(&n->range, &node->range)) {
            range_intersect(out, &n->range, &node->range);
            return 0;
        }
        if (n->range.index >= end_of(node)) break;
    }
    return 0;
}

int32_t range_list_find_from(const RANGE_LIST* list, uint32_t unit, RANGE_LIST_NODE** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (list == nullptr) return 0;
    for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
        // A run that begins before unit is passed over even when it contains unit.
        if (n->range.index >= unit) {
            *out = n;
            break;
        }
    }
    return 0;
}

uint32_t range_list_longest(const RANGE_LIST* list, RANGE_LIST_NODE** out) {
    RANGE_LIST_NODE* best = nullptr;
    if (list != nullptr) {
        for (RANGE_LIST_NODE* n = list->head; n != nullptr; n = n->next) {
            // The comparison is strict, so the earliest of equally long runs wins.
            if (best == nullptr || n->range.num > best->range.num) best = n;
        }
    }
    if (out != nullptr) *out = best;
    return best != nullptr ? best->range.num : 0;
}

uint32_t range_list_random(const RANGE_LIST* list, RANGE_LIST_NODE** out) {
    if (out != nullptr) *out = nullptr;
    if (list == nullptr || list->node_count == 0) return 0;
    // The draw picks a run by its position in the list, so its length carries no weight.
    uint32_t pick = uint32_t(pw_rand()) % list->node_count;
    RANGE_LIST_NODE* n = list->head;
    while (pick > 0 && n->next != nullptr) {
        n = n->next;
        pick--;
    }
    if (out != nullptr) *out = n;
    return n->range.num;
}

// ---------------------------------------------------------------- single ranges

int32_t range_overlaps(const RANGE* a, const RANGE* b) {
    // an empty range shares no unit with anything
    if (a == nullptr || b == nullptr || a->num == 0 || b->num == 0) return 0;
    if (a->index < b->index) return end_of(*a) > b->index ? 1 : 0;
    return a->index < end_of(*b) ? 1 : 0;
}

int32_t range_intersect(RANGE* out, const RANGE* a, const RANGE* b) {
    if (out == nullptr) return 0;
    *out = RANGE{0, 0};
    if (a == nullptr || b == nullptr) return 0;
    // Ranges that merely touch share no unit and leave *out at {0, 0}.
    if (end_of(*a) <= b->index || end_of(*b) <= a->index) return 0;
    const uint64_t start = std::max(a->index, b->index);
    const uint64_t end = std::min(end_of(*a), end_of(*b));
    out->index = uint32_t(start);
    out->num = uint32_t(end - start);
    return 0;
}

// ---------------------------------------------------------------- conversions

uint32_t range_unit_size() { return g_unit_size; }

// A partly filled last unit counts: 40,000 bytes are 2 full units and a rest, hence 3.
uint64_t range_units_for_bytes(uint64_t bytes) {
    // (bytes + unit - 1) / unit without overflow near the top of u64
    return bytes / g_unit_size + (bytes % g_unit_size != 0 ? 1 : 0);
}

uint64_t range_unit_to_pos(uint32_t unit_index) { return uint64_t(unit_index) * g_unit_size; }

uint64_t range_byte_length(const RANGE* r, uint64_t file_size) {
    if (r == nullptr) return 0;
    const uint64_t length = uint64_t(r->num) * g_unit_size;
    // A file_size of 0 turns the clipping off. In a file of 40,000 bytes, unit 2 begins at 32,768
    // and so holds 7,232 bytes.
    if (file_size != 0 && end_of(*r) * g_unit_size > file_size) {
        const uint64_t start = range_unit_to_pos(r->index);
        // a range that starts past the file end holds no bytes of it
        return start < file_size ? file_size - start : 0;
    }
    return length;
}

int32_t range_from_bytes_cover(RANGE* out, uint64_t pos, uint64_t len, uint64_t file_size) {
    if (out == nullptr) return 0;
    *out = RANGE{0, 0};
    if (pos >= file_size) return 0;
    // Comparing with the bytes that remain avoids forming pos + len, which could overflow.
    if (len > file_size - pos) len = file_size - pos;
    const uint64_t index = pos / g_unit_size;
    out->index = uint32_t(index);
    if (len == 0) {
        // no bytes: nothing on a unit boundary, else the unit holding pos
        out->num = pos % g_unit_size == 0 ? 0 : 1;
        return 0;
    }
    // Counts each unit the bytes touch. In a 40,000-byte file, pos 20,000 and len 20,000 start in
    // unit 1 and end in unit 2 (39,999 / 16,384), giving {1, 2}.
    out->num = uint32_t((pos + len - 1) / g_unit_size - index + 1);
    return 0;
}

int32_t range_from_bytes_inner(RANGE* out, uint64_t pos, uint64_t len, uint64_t file_size) {
    if (out == nullptr) return 0;
    *out = RANGE{0, 0};
    if (pos >= file_size) return 0;
    if (len > file_size - pos) len = file_size - pos;
    const uint64_t index = range_units_for_bytes(pos);
    // Keeps just the whole units: the start rounds up and the end down, except that bytes running
    // to the file end include its short last unit. In a 40,000-byte file, pos 20,000 with len
    // 20,000 gives {2, 1}; with len 15,000 the end rounds down to 2 and num is 0.
    const uint64_t end = pos + len == file_size ? range_units_for_bytes(file_size) : (pos + len) / g_unit_size;
    out->index = uint32_t(index);
    out->num = end > index ? uint32_t(end - index) : 0;
    return 0;
}
