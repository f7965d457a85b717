// Dispatcher: the ranges a task still needs, handed to its pipes.
#include "engine/kernel/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/kernel/correct_manager.h"
#include "engine/kernel/dispatcher_test_hooks.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"

namespace {

static_assert(sizeof(void*) >= 8, "a re-fetch mark packs a RANGE into a pointer");

struct Settings {
    uint32_t interval_s = 2;
    uint32_t min_block = 16;  // units: one receive of the HTTP and FTP pipes
    uint32_t min_alloc_items = 128;
    uint32_t vod_once_alloc_time = 10;
    uint32_t vod_first_wait_time = 3;
    uint32_t max_wait_time = 15;
};

Settings g_settings;
MAP g_handles;  // handle -> DISPATCHER (timers carry the handle, never the pointer)
bool g_handles_ready = false;
uint32_t g_next_handle = 0;
uint32_t (*g_clock)(void) = nullptr;

constexpr uint32_t kSlowSpeed = 2048;     // bytes/s: at or below, a pipe is slow in play mode
constexpr uint32_t kCdnSlowSpeed = 4096;  // what a slow CDN pipe counts as
constexpr RANGE kEmpty{0, 0};

uint32_t now_ms() { return g_clock != nullptr ? g_clock() : pw_now_ms(); }

uint32_t elapsed(uint32_t now, uint32_t since) {
    const int32_t diff = static_cast<int32_t>(now - since);
    return diff > 0 ? static_cast<uint32_t>(diff) : 0;
}

uint32_t read_setting(const char* key, uint32_t def) {
    int32_t value = static_cast<int32_t>(def);
    settings_get_int(key, &value);
    return value > 0 ? static_cast<uint32_t>(value) : def;
}

// A range list owned by a scope.
struct Ranges {
    RANGE_LIST l{};
    Ranges() { range_list_init(&l); }
    ~Ranges() { range_list_clear(&l); }
    Ranges(const Ranges&) = delete;
    Ranges& operator=(const Ranges&) = delete;
    bool empty() const { return l.head == nullptr; }
    uint32_t units() const { return range_list_total(&l); }
};

uint64_t range_end(const RANGE& r) { return uint64_t(r.index) + r.num; }

// The smallest piece handed out: one receive of the HTTP and FTP pipes.
uint32_t least_block() { return std::max<uint32_t>(1, g_settings.min_block); }

// The far part of a run for a pipe that takes it beside the run's owner,
// who works through the run from its start: cut where both end at once at
// their speeds (the second half when a speed is unknown or the run has no
// owner), never below one dispatch block, and the whole run when it is no
// longer than that. The taker streams forward through its part while the
// owner works toward it; a slow owner leaves nearly all of it to the taker.
RANGE far_part(const RANGE& run, uint32_t owner_speed = 0, uint32_t taker_speed = 0) {
    const uint32_t least = least_block();
    if (run.num <= least) return run;
    uint64_t n = run.num / 2;
    if (owner_speed != 0 && taker_speed != 0)
        n = uint64_t(run.num) * taker_speed / (uint64_t(owner_speed) + taker_speed);
    n = std::clamp<uint64_t>(n, least, run.num);
    return RANGE{run.index + run.num - static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
}

void* pack(const RANGE& r) { return reinterpret_cast<void*>((uint64_t(r.index) << 32) | r.num); }
RANGE unpack(void* p) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return RANGE{static_cast<uint32_t>(uint64_t(v) >> 32), static_cast<uint32_t>(v & 0xFFFFFFFFu)};
}

void* handle_key(uint32_t handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }

DISPATCHER* by_handle(uint32_t handle) {
    if (!g_handles_ready) return nullptr;
    void* value = nullptr;
    map_find(&g_handles, handle_key(handle), &value);
    return static_cast<DISPATCHER*>(value);
}

uint32_t handle_of(DISPATCHER* d) {
    if (!g_handles_ready) return 0;
    for (MAP_NODE* n = g_handles.header.left; n != &g_handles.header; n = map_next(&g_handles, n)) {
        auto* pair = static_cast<PAIR*>(n->data);
        if (pair->value == d) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pair->key));
    }
    return 0;
}

// ---- the pass's view of the pipes ----

enum PipeClass { kPerRange, kStreaming, kNonSeekable, kPartial, kUnused };

struct PipeRec {
    DATA_PIPE* pipe;
    CONNECT_MANAGER* cm;
    bool server;   // from a server list (HTTP, FTP)
    bool cdn;      // from the CDN list
    bool busy;     // keeps its current range, or took work in this pass
    bool dropped;  // refused a range in this pass
    bool has_mark;
    RANGE mark;  // the error block it fetches again
    PipeClass cls;
};

// A range boundary of a pass: where a needed run ends (no pipe), or where a
// busy pipe's current range ends (that pipe).
struct DispatchItem {
    uint64_t pos;
    uint32_t is_run_end;
    PipeRec* pipe;
};

// The item pool: one array that every pass reuses (it grows as needed).
std::vector<DispatchItem>& item_pool() {
    static std::vector<DispatchItem> items;
    return items;
}

std::vector<PipeRec>& scratch() {
    static std::vector<PipeRec> recs;
    return recs;
}

bool overlaps_list(const RANGE_LIST* list, const RANGE& r) { return range_list_overlaps(list, &r) != 0; }

bool flags_per_range(const DATA_PIPE* p) { return p->flag_a != 0 && p->flag_b != 0; }

PipeClass server_class(const DATA_PIPE* p) {
    if (p->flag_a == 0) return kNonSeekable;
    return p->flag_b != 0 ? kPerRange : kStreaming;
}

uint32_t file_units(DISPATCHER* d) {
    const uint64_t size = d->data_ops.get_file_size(d->data_ops.user_data);
    const uint64_t units = range_units_for_bytes(size);
    return units > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
}

// R: the need ranges, else the priority ranges. *moved: the data side said
// its need ranges were used up or its window moved.
void wanted_ranges(DISPATCHER* d, RANGE_LIST* out, bool* need_pending, bool* moved) {
    range_list_clear(out);
    const int32_t rc_need = d->data_ops.get_need_ranges(d->data_ops.user_data, out);
    *need_pending = out->head != nullptr;
    int32_t rc_prio = 0;
    if (out->head == nullptr) rc_prio = d->data_ops.get_priority_ranges(d->data_ops.user_data, out);
    *moved = rc_need == 1 || rc_prio == 1;
}

void reset_first(DISPATCHER* d) {
    d->first_pos = DISPATCHER_NO_POS;
    d->first_time = DISPATCHER_NO_TIME;
}

void reset_bookkeeping(DISPATCHER* d) {
    range_list_clear(&d->assigned);
    range_list_clear(&d->multi_assigned);
    reset_first(d);
}

// Calls f(pipe, cm, server, cdn) for every downloading pipe of one manager:
// connected and connecting server pipes, connected and connecting peer
// pipes, CDN pipes.
template <class F>
void each_downloading(CONNECT_MANAGER* cm, bool servers_only, F&& f) {
    struct Source {
        LIST* list;
        bool server;
        bool cdn;
    };
    const Source sources[] = {{&cm->server_pipes, true, false},
                              {&cm->server_connecting, true, false},
                              {&cm->peer_pipes, false, false},
                              {&cm->peer_connecting, false, false},
                              {&cm->cdn_pipes, false, true}};
    for (const Source& s : sources) {
        if (servers_only && !s.server) continue;
        for (LIST_NODE* p = s.list->sentinel.next; p != &s.list->sentinel; p = p->next) {
            auto* pipe = static_cast<DATA_PIPE*>(p->data);
            if (pipe->state == PIPE_STATE_DOWNLOADING) f(pipe, cm, s.server, s.cdn);
        }
    }
}

// The same over the task's manager and its sub-managers in file index order.
template <class F>
void each_task_pipe(CONNECT_MANAGER* cm, bool servers_only, F&& f) {
    each_downloading(cm, servers_only, f);
    MAP* subs = &cm->subs;
    for (MAP_NODE* n = subs->header.left; n != &subs->header; n = map_next(subs, n))
        each_downloading(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value), servers_only, f);
}

// Every downloading pipe of the task's managers.
bool gather(DISPATCHER* d, std::vector<PipeRec>& recs, bool servers_only) {
    recs.clear();
    if (d->cm == nullptr) return false;
    each_task_pipe(d->cm, servers_only, [&](DATA_PIPE* pipe, CONNECT_MANAGER* cm, bool server, bool cdn) {
        recs.push_back(PipeRec{pipe, cm, server, cdn, false, false, false, kEmpty, kUnused});
    });
    return true;
}

// The speed of the pipe at work where a run begins (its owner: its current
// range holds the run's first unit or ends just before it), other than
// `taker`; 0 when there is none.
uint32_t owner_speed(DISPATCHER* d, const RANGE& run, const DATA_PIPE* taker) {
    uint32_t speed = 0;
    if (d->cm == nullptr) return 0;
    each_task_pipe(d->cm, false, [&](DATA_PIPE* pipe, CONNECT_MANAGER*, bool, bool) {
        const RANGE cur = pipe->cur_range;
        if (pipe != taker && cur.num > 0 && cur.index <= run.index && run.index <= range_end(cur))
            speed = std::max(speed, pipe->speed);
    });
    return speed;
}

uint32_t pipe_speed(const PipeRec& rec) {
    uint32_t speed = rec.pipe->speed;
    const bool cdn = rec.pipe->resource != nullptr && rec.pipe->resource->level == RESOURCE_LEVEL_CDN;
    if (cdn && speed <= kSlowSpeed) speed = kCdnSlowSpeed;
    return speed;
}

// Play mode: the units a pipe fetches in "dispatcher.vod_once_alloc_time"
// seconds at its speed, less what its current range still holds; at least 1.
uint32_t vod_allotment(const PipeRec& rec) {
    const uint64_t units = uint64_t(pipe_speed(rec)) * g_settings.vod_once_alloc_time / range_unit_size();
    const uint64_t held = rec.pipe->cur_range.num;
    const uint64_t left = units > held ? units - held : 0;
    return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(left, 0xFFFFFFFFu), 1));
}

// The end game's pick for `taker` among runs every one of which has an
// owner: the run that would end last at its owner's speed (an owner of
// unknown speed counts as fast as the taker), and its far part for the
// taker; {0,0} when there is no run.
RANGE end_game_pick(DISPATCHER* d, const RANGE_LIST* runs, const DATA_PIPE* taker) {
    RANGE best{0, 0};
    uint64_t best_speed = 1;
    uint32_t best_owner = 0;
    const uint64_t taker_speed = std::max<uint32_t>(taker->speed, 1);
    for (const RANGE_LIST_NODE* n = runs->head; n != nullptr; n = n->next) {
        const uint32_t owner = owner_speed(d, n->range, taker);
        const uint64_t speed = owner != 0 ? owner : taker_speed;
        // n->range.num / speed > best.num / best_speed, without division.
        if (best.num == 0 || uint64_t(n->range.num) * best_speed > uint64_t(best.num) * speed) {
            best = n->range;
            best_speed = speed;
            best_owner = owner;
        }
    }
    if (best.num == 0) return best;
    return far_part(best, best_owner, taker->speed);
}

enum class Mode { kNormal, kVod, kOrigin };

// One pass over the pipes (normal, play and origin-only cases).
class Pass {
  public:
    Pass(DISPATCHER* d, Mode mode) : d_(d), mode_(mode), recs_(scratch()), items_(item_pool()), now_(now_ms()) {
        items_.clear();
    }

    int32_t run() {
        bool moved = false;
        wanted_ranges(d_, &R_.l, &need_pending_, &moved);
        range_list_clear(&d_->assigned);
        range_list_clear(&d_->multi_assigned);
        range_list_clear(&d_->vod_assigned);
        range_list_clear(&d_->vod_assigned2);
        d_->total = 0;
        if (mode_ == Mode::kVod) {
            if (moved) {
                dispatcher_vod_changed(d_);
                reset_first(d_);
            }
        } else {
            reset_first(d_);
        }
        if (mode_ == Mode::kOrigin) {
            // While need ranges are pending, the origin's pipes keep what they have.
            if (need_pending_) return 0;
        }
        if (R_.empty()) {
            map_clear(&d_->refetch);
            return 0;
        }
        r_first_ = R_.l.head->range.index;
        if (mode_ == Mode::kVod && d_->first_pos != static_cast<int32_t>(r_first_)) reset_first(d_);
        if (!gather(d_, recs_, mode_ == Mode::kOrigin)) return 0;
        if (mode_ == Mode::kOrigin) {
            recs_.erase(std::remove_if(recs_.begin(), recs_.end(),
                                       [&](const PipeRec& r) {
                                           return d_->data_ops.is_origin_resource(d_->data_ops.user_data,
                                                                                  r.pipe->resource) != 1;
                                       }),
                        recs_.end());
        }
        if (mode_ == Mode::kVod) point_cdn_pipes();
        classify();
        if (mode_ != Mode::kOrigin) give_error_blocks();
        range_list_copy(&R_.l, &rest_.l);
        range_list_delete_list(&rest_.l, &fetching_.l);
        if (mode_ != Mode::kOrigin) {
            range_list_delete_list(&rest_.l, &fetching_errors_.l);
            give_partial();
        }
        if (!ends_early()) {
            order_idle();
            chunk_ = std::max(g_settings.min_block, R_.units() / std::max<uint32_t>(1, taking_part()));
            continue_busy();
            hand_out_rest();
            if (mode_ == Mode::kOrigin) {
                copy_busy_ranges();
            } else {
                end_game();
            }
        }
        if (mode_ == Mode::kVod) d_->total = taking_part();
        note_busy_ranges();
        keep_marks();
        return 0;
    }

  private:
    bool used_class(const PipeRec& r) const { return r.cls == kPerRange || r.cls == kStreaming || r.cls == kPartial; }

    // Play mode: while need ranges are pending, a manager's only CDN pipe is
    // pointed at the first needed unit.
    void point_cdn_pipes() {
        if (!need_pending_) return;
        for (PipeRec& rec : recs_) {
            if (!rec.cdn || list_size(&rec.cm->cdn_pipes) != 1) continue;
            const RANGE cur = rec.pipe->cur_range;
            const bool at = cur.num > 0 && cur.index == r_first_;
            const bool before = cur.num > 0 && range_end(cur) == r_first_ && rec.pipe->speed > kSlowSpeed;
            rec.busy = true;
            if (at || before) continue;
            rec.pipe->restart_range = 1;
            const RANGE first{r_first_, 1};
            if (dispatcher_give(d_, rec.pipe, &first) == 1) range_list_add(&fetching_.l, &first, nullptr, nullptr);
        }
    }

    bool keeps_range(const PipeRec& rec) const {
        const RANGE cur = rec.pipe->cur_range;
        if (cur.num == 0 || !overlaps_list(&R_.l, cur)) return false;
        if (rec.pipe->have_ranges.head != nullptr && range_list_contains(&rec.pipe->have_ranges, &cur) == 0)
            return false;
        if (mode_ == Mode::kVod) {
            const uint32_t given = rec.pipe->dispatch_time;
            if (given == PIPE_DISPATCH_TIME_NEVER || elapsed(now_, given) > g_settings.max_wait_time * 1000)
                return false;
        }
        return true;
    }

    void classify() {
        for (PipeRec& rec : recs_) {
            if (rec.busy) continue;  // pointed CDN pipe
            DATA_PIPE* p = rec.pipe;
            const RANGE cur = p->cur_range;
            void* mark = nullptr;
            map_find(&d_->refetch, p, &mark);
            if (mark != nullptr) {
                const RANGE block = unpack(mark);
                if (cur.num > 0 && cur.index >= block.index && range_end(cur) <= range_end(block)) {
                    rec.has_mark = true;
                    rec.mark = block;
                    range_list_add(&fetching_errors_.l, &block, nullptr, nullptr);
                }
            }
            if (keeps_range(rec)) {
                rec.busy = true;
                range_list_add(&fetching_.l, &cur, nullptr, nullptr);
                if (range_list_contains(&R_.l, &cur) != 0) {
                    items_.push_back(DispatchItem{range_end(cur), 0, &rec});
                } else {
                    data_pipe_clear_assigned_ranges(p);
                }
                rec.cls = rec.server ? server_class(p) : kPerRange;
                continue;
            }
            data_pipe_clear_assigned_ranges(p);
            rec.has_mark = false;
            if (cur.num > 0) {
                p->restart_range = 1;
                if (p->ops != nullptr && p->ops->cancel_on_restart != 0) {
                    pipe_interface_change_range(p, &kEmpty, 1);
                    p->restart_range = 0;
                }
            }
            if (p->have_ranges.head != nullptr && range_list_includes(&p->have_ranges, &R_.l) == 0) {
                rec.cls = kPartial;
            } else if (rec.server) {
                rec.cls = server_class(p);
            } else {
                rec.cls = flags_per_range(p) ? kPerRange : kUnused;
            }
        }
    }

    bool blamed(const CM_ERROR_BLOCK* block, const RESOURCE* res) const {
        for (LIST_NODE* n = block->resources.sentinel.next; n != &block->resources.sentinel; n = n->next) {
            if (n->data == res) return true;
        }
        return false;
    }

    bool may_take_block(const PipeRec& rec, const CM_ERROR_BLOCK* block) const {
        if (rec.has_mark || rec.dropped || !used_class(rec)) return false;
        if (block->state == CM_BLOCK_ORIGIN_ONLY)
            return d_->data_ops.is_origin_resource(d_->data_ops.user_data, rec.pipe->resource) == 1;
        return !blamed(block, rec.pipe->resource);
    }

    // Error blocks not being fetched go first to an idle pipe, then to a
    // busy one, never to a source they are blamed on.
    void give_error_blocks() {
        CORRECT_MANAGER* errors = nullptr;
        d_->data_ops.get_error_blocks(d_->data_ops.user_data, &errors);
        if (errors == nullptr) return;
        Ranges ungiven;
        bool given_any = false;
        LIST* blocks = &errors->error_blocks;
        for (LIST_NODE* n = blocks->sentinel.next; n != &blocks->sentinel; n = n->next) {
            auto* block = static_cast<CM_ERROR_BLOCK*>(n->data);
            if (!overlaps_list(&R_.l, block->block)) continue;
            if (range_list_contains(&fetching_errors_.l, &block->block) != 0) continue;
            bool given = false;
            for (const bool busy : {false, true}) {
                for (PipeRec& rec : recs_) {
                    if (given || rec.busy != busy || !may_take_block(rec, block)) continue;
                    if (dispatcher_give(d_, rec.pipe, &block->block) != 1) continue;
                    rec.has_mark = true;
                    rec.mark = block->block;
                    rec.busy = true;
                    range_list_add(&fetching_errors_.l, &block->block, nullptr, nullptr);
                    range_list_add(&d_->assigned, &block->block, nullptr, nullptr);
                    given = true;
                }
            }
            given_any = given_any || given;
            if (!given) range_list_add(&ungiven.l, &block->block, nullptr, nullptr);
        }
        const bool nothing_removed = fetching_.empty() && !given_any && !has_kept_marks();
        if (!ungiven.empty() && nothing_removed) correct_manager_give_up_blocks(blocks, &ungiven.l);
    }

    bool has_kept_marks() const {
        return std::any_of(recs_.begin(), recs_.end(), [](const PipeRec& r) { return r.has_mark; });
    }

    // Idle partial pipes take the second half of the longest run they have.
    void give_partial() {
        for (PipeRec& rec : recs_) {
            if (rec.busy || rec.cls != kPartial) continue;
            Ranges avail;
            range_list_intersect(&rec.pipe->have_ranges, &rest_.l, &avail.l);
            RANGE_LIST_NODE* longest = nullptr;
            if (range_list_longest(&avail.l, &longest) == 0 || longest == nullptr) continue;
            const RANGE run = longest->range;
            RANGE half = run.num == 1 ? run : RANGE{run.index + run.num - run.num / 2, run.num / 2};
            if (mode_ == Mode::kVod) half.num = std::min(half.num, vod_allotment(rec));
            if (dispatcher_give(d_, rec.pipe, &half) == 1) {
                rec.busy = true;
                handed(half);
            } else {
                rec.dropped = true;
            }
        }
    }

    void handed(const RANGE& r) {
        range_list_add(&d_->assigned, &r, nullptr, nullptr);
        range_list_delete(&rest_.l, &r, nullptr, nullptr);
        if (mode_ == Mode::kVod) range_list_add(&d_->vod_assigned, &r, nullptr, nullptr);
        if (r.index == r_first_ && d_->first_pos != static_cast<int32_t>(r_first_)) {
            d_->first_pos = static_cast<int32_t>(r_first_);
            d_->first_time = now_;
        }
    }

    PipeRec* idle_non_seekable() {
        for (PipeRec& rec : recs_) {
            if (!rec.busy && !rec.dropped && rec.server && rec.cls == kNonSeekable) return &rec;
        }
        return nullptr;
    }

    bool busy_non_seekable() const {
        return std::any_of(recs_.begin(), recs_.end(),
                           [](const PipeRec& r) { return r.busy && r.server && r.cls == kNonSeekable; });
    }

    uint32_t others() const {
        return static_cast<uint32_t>(std::count_if(recs_.begin(), recs_.end(), [&](const PipeRec& r) {
            return (r.busy && r.cls != kNonSeekable) || (!r.busy && !r.dropped && used_class(r));
        }));
    }

    bool give_whole_file(PipeRec* rec) {
        const RANGE whole{0, std::max<uint32_t>(file_units(d_), 1)};
        if (dispatcher_give(d_, rec->pipe, &whole) != 1) {
            rec->dropped = true;
            return false;
        }
        rec->busy = true;
        range_list_add(&d_->assigned, &whole, nullptr, nullptr);
        return true;
    }

    // Step 6: nothing to do, or a lone non-seekable server pipe streams the file.
    bool ends_early() {
        PipeRec* non_seekable = idle_non_seekable();
        const uint32_t count = others();
        if (count == 0 && non_seekable == nullptr) return true;
        if (non_seekable != nullptr && !busy_non_seekable() && (mode_ == Mode::kOrigin || count <= 3)) {
            if (give_whole_file(non_seekable) && mode_ == Mode::kOrigin) return true;
        }
        return false;
    }

    uint32_t taking_part() const {
        return static_cast<uint32_t>(std::count_if(
            recs_.begin(), recs_.end(), [&](const PipeRec& r) { return r.busy || (!r.dropped && used_class(r)); }));
    }

    // Idle pipes in the order they take chunks: seekable per-range server
    // pipes, peer and CDN pipes, seekable streaming server pipes; within a
    // class, pipes with speed 0 last.
    void order_idle() {
        idle_.clear();
        for (int group = 0; group < 3; ++group) {
            for (const bool zero : {false, true}) {
                for (PipeRec& rec : recs_) {
                    if (rec.busy || rec.dropped) continue;
                    const bool in_group = (group == 0 && rec.server && rec.cls == kPerRange) ||
                                          (group == 1 && !rec.server && rec.cls == kPerRange) ||
                                          (group == 2 && rec.server && rec.cls == kStreaming);
                    if (in_group && (rec.pipe->speed == 0) == zero) idle_.push_back(&rec);
                }
            }
        }
    }

    uint32_t chunk_for(const PipeRec& rec, uint32_t chunk) const {
        if (mode_ != Mode::kVod) return chunk;
        return std::max<uint32_t>(1, std::min(chunk, vod_allotment(rec)));
    }

    // Step 8: a working pipe continues where its current range ends, up to
    // the next boundary.
    void continue_busy() {
        for (RANGE_LIST_NODE* n = R_.l.head; n != nullptr; n = n->next)
            items_.push_back(DispatchItem{range_end(n->range), 1, nullptr});
        std::stable_sort(items_.begin(), items_.end(),
                         [](const DispatchItem& a, const DispatchItem& b) { return a.pos < b.pos; });
        for (size_t i = 0; i < items_.size(); ++i) {
            PipeRec* rec = items_[i].pipe;
            if (rec == nullptr || rec->has_mark || items_[i].pos > 0xFFFFFFFFull) continue;
            const uint32_t pos = static_cast<uint32_t>(items_[i].pos);
            uint64_t boundary = 0xFFFFFFFFull;
            for (size_t j = i + 1; j < items_.size(); ++j) {
                if (items_[j].pos > pos) {
                    boundary = items_[j].pos;
                    break;
                }
            }
            RANGE_LIST_NODE* run = nullptr;
            range_list_find_from(&rest_.l, pos, &run);
            if (run == nullptr || run->range.index != pos) continue;
            const uint64_t len = std::min<uint64_t>({chunk_for(*rec, chunk_), run->range.num, boundary - pos});
            const RANGE next_range{pos, static_cast<uint32_t>(len)};
            if (dispatcher_give(d_, rec->pipe, &next_range) == 1) handed(next_range);
        }
    }

    // Step 9: the rest of R in chunks, each to the next idle pipe.
    void hand_out_rest() {
        size_t next = 0;
        uint32_t pos = 0;
        while (next < idle_.size()) {
            RANGE_LIST_NODE* run = nullptr;
            range_list_find_from(&rest_.l, pos, &run);
            if (run == nullptr) break;
            PipeRec* rec = idle_[next++];
            const RANGE chunk{run->range.index, std::min(chunk_for(*rec, chunk_), run->range.num)};
            if (dispatcher_give(d_, rec->pipe, &chunk) == 1) {
                rec->busy = true;
                pos = chunk.index + chunk.num;
                handed(chunk);
            } else {
                rec->dropped = true;
                pos = chunk.index;
            }
        }
        idle_.erase(std::remove_if(idle_.begin(), idle_.end(), [](PipeRec* r) { return r->busy || r->dropped; }),
                    idle_.end());
    }

    // Step 10: idle pipes left once everything has an owner fetch the last
    // ranges a second time: each takes the far part of the run not yet
    // doubled that would end last (cut by the speeds of the run's owner and
    // of the taker, never less than a dispatch block), so that it streams
    // through one range while the owner works toward it.
    void end_game() {
        if (idle_.empty() || !rest_.empty()) return;
        // Everything in R has an owner here: whole runs are cut, not the
        // pieces handed out in this pass (a busy pipe's next chunk is only
        // the start of what it fetches).
        Ranges twice;
        range_list_copy(&R_.l, &twice.l);
        range_list_delete_list(&twice.l, &d_->multi_assigned);
        if (twice.units() == 0) return;
        uint32_t last_chunk = least_block();
        size_t next = 0;
        while (next < idle_.size() && !twice.empty()) {
            PipeRec* rec = idle_[next++];
            RANGE copy = end_game_pick(d_, &twice.l, rec->pipe);
            const uint32_t len = chunk_for(*rec, copy.num);
            copy = RANGE{copy.index + copy.num - len, len};
            if (dispatcher_give(d_, rec->pipe, &copy) == 1) {
                rec->busy = true;
                range_list_add(&d_->multi_assigned, &copy, nullptr, nullptr);
                if (mode_ == Mode::kVod) range_list_add(&d_->vod_assigned2, &copy, nullptr, nullptr);
                range_list_delete(&twice.l, &copy, nullptr, nullptr);
                last_chunk = len;
            } else {
                rec->dropped = true;
            }
        }
        if (next < idle_.size()) return;
        PipeRec* non_seekable = idle_non_seekable();
        if (non_seekable != nullptr && R_.units() < 2 * last_chunk) give_whole_file(non_seekable);
    }

    // Origin only: idle pipes still left over copy a busy pipe's current range.
    void copy_busy_ranges() {
        const PipeRec* busy = nullptr;
        for (const PipeRec& rec : recs_) {
            if (rec.busy && rec.pipe->cur_range.num > 0) {
                busy = &rec;
                break;
            }
        }
        if (busy == nullptr) return;
        for (PipeRec* rec : idle_) {
            if (rec->busy || rec->dropped) continue;
            const RANGE copy = busy->pipe->cur_range;
            if (dispatcher_give(d_, rec->pipe, &copy) == 1) {
                rec->busy = true;
                range_list_add(&d_->multi_assigned, &copy, nullptr, nullptr);
            }
        }
    }

    // What busy pipes fetch counts as handed out (a pipe asking for work
    // later is not given it again), and the first needed unit held by one
    // of them counts as handed out.
    void note_busy_ranges() {
        for (const PipeRec& rec : recs_) {
            if (!rec.busy || rec.pipe->cur_range.num == 0) continue;
            RANGE cur = rec.pipe->cur_range;
            range_list_add(&d_->assigned, &cur, nullptr, nullptr);
            if (d_->first_pos == DISPATCHER_NO_POS && cur.index <= r_first_ && range_end(cur) > r_first_) {
                d_->first_pos = static_cast<int32_t>(r_first_);
                d_->first_time = now_;
            }
        }
        range_list_trim_to(&d_->assigned, &R_.l);
    }

    // The re-fetch marks of the pipes of this pass (others are forgotten).
    void keep_marks() {
        map_clear(&d_->refetch);
        for (const PipeRec& rec : recs_) {
            if (!rec.has_mark) continue;
            const PAIR pair{rec.pipe, pack(rec.mark)};
            map_insert(&d_->refetch, &pair);
        }
    }

    DISPATCHER* d_;
    Mode mode_;
    std::vector<PipeRec>& recs_;
    std::vector<DispatchItem>& items_;
    uint32_t now_;
    Ranges R_;
    Ranges rest_;             // R not yet owned by anyone
    Ranges fetching_;         // current ranges of busy pipes
    Ranges fetching_errors_;  // error blocks being fetched again
    std::vector<PipeRec*> idle_;
    bool need_pending_ = false;
    uint32_t r_first_ = 0;
    uint32_t chunk_ = 1;
};

int32_t run_pass(DISPATCHER* d, Mode mode) {
    try {
        Pass pass(d, mode);
        return pass.run();
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;  // the next tick starts over
    }
}

int32_t on_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (errcode == MSG_CODE_CANCELLED) return 0;
    DISPATCHER* d = by_handle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->user_data)));
    if (d == nullptr) return 0;
    if (info->device == DISPATCHER_TIMER_KIND_SOON) {
        if (d->soon_timer != msg_id) return 0;
        d->soon_timer = 0;
    } else if (d->tick_timer != msg_id) {
        return 0;
    }
    dispatcher_dispatch(d);
    return 0;
}

// The pipe count that shares the file now (for the cap of a single offer).
uint32_t pipe_share(DISPATCHER* d) {
    const uint32_t pipes = connect_manager_count_server_pipes(d->cm) + connect_manager_count_peer_pipes(d->cm) +
                           connect_manager_count_cdn_pipes(d->cm);
    return std::max<uint32_t>(pipes, 1);
}

bool offer(DISPATCHER* d, DATA_PIPE* pipe, const RANGE& r, bool first_time_handed) {
    if (r.num == 0 || dispatcher_give(d, pipe, &r) != 1) return false;
    if (first_time_handed) range_list_add(&d->assigned, &r, nullptr, nullptr);
    return true;
}

}  // namespace

// ---- module ----

int32_t dispatcher_module_init(void) {
    g_settings.interval_s = read_setting("dispatcher.dispatcher_time_interval_s", 2);
    g_settings.min_block = read_setting("dispatcher.min_dispatch_block_num", 16);
    g_settings.min_alloc_items = read_setting("dispatcher.min_alloc_dispatch_item_num", 128);
    g_settings.vod_once_alloc_time = read_setting("dispatcher.vod_once_alloc_time", 10);
    g_settings.vod_first_wait_time = read_setting("dispatcher.vod_first_wait_time", 3);
    g_settings.max_wait_time = read_setting("dispatcher.max_wait_time", 15);
    try {
        item_pool().reserve(g_settings.min_alloc_items);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    if (!g_handles_ready) {
        map_init(&g_handles, map_compare_pointer);
        g_handles_ready = true;
    }
    return 0;
}

int32_t dispatcher_module_uninit(void) {
    item_pool().clear();
    item_pool().shrink_to_fit();
    if (g_handles_ready) map_clear(&g_handles);
    g_handles_ready = false;
    scratch().clear();
    scratch().shrink_to_fit();
    return 0;
}

// ---- life cycle ----

int32_t dispatcher_init(DISPATCHER* d, const DISPATCHER_DATA_OPS* data_ops, CONNECT_MANAGER* cm) {
    if (d == nullptr || data_ops == nullptr || !g_handles_ready) return ERR_INVALID_ARGUMENT;
    std::memset(d, 0, sizeof(*d));
    d->data_ops = *data_ops;
    d->cm = cm;
    range_list_init(&d->assigned);
    range_list_init(&d->multi_assigned);
    range_list_init(&d->vod_assigned);
    range_list_init(&d->vod_assigned2);
    map_init(&d->refetch, map_compare_pointer);
    reset_first(d);
    uint32_t handle = ++g_next_handle;
    while (handle == 0 || by_handle(handle) != nullptr) handle = ++g_next_handle;
    const PAIR pair{handle_key(handle), d};
    return map_insert(&g_handles, &pair);
}

int32_t dispatcher_uninit(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    dispatcher_stop(d);
    const uint32_t handle = handle_of(d);
    if (handle != 0) map_erase(&g_handles, handle_key(handle));
    range_list_clear(&d->assigned);
    range_list_clear(&d->multi_assigned);
    range_list_clear(&d->vod_assigned);
    range_list_clear(&d->vod_assigned2);
    map_clear(&d->refetch);
    std::memset(&d->data_ops, 0, sizeof(d->data_ops));
    d->cm = nullptr;
    d->total = 0;
    reset_first(d);
    return 0;
}

int32_t dispatcher_start(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    if (d->tick_timer != 0) return ERR_ALREADY_STARTED;
    const uint32_t handle = handle_of(d);
    if (handle == 0) return ERR_INVALID_ARGUMENT;
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(on_timer, MSG_REPEAT_FOREVER, g_settings.interval_s * 1000,
                                         DISPATCHER_TIMER_KIND_TICK, handle_key(handle), &id);
    if (ret != 0) return ret;
    d->tick_timer = id;
    return dispatcher_dispatch(d);
}

int32_t dispatcher_stop(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    if (d->tick_timer != 0) asyn_cancel_timer(d->tick_timer);
    if (d->soon_timer != 0) asyn_cancel_timer(d->soon_timer);
    d->tick_timer = 0;
    d->soon_timer = 0;
    return 0;
}

int32_t dispatcher_vod_changed(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    if (d->soon_timer != 0) return 0;
    const uint32_t handle = handle_of(d);
    if (handle == 0) return ERR_INVALID_ARGUMENT;
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(on_timer, 1, 0, DISPATCHER_TIMER_KIND_SOON, handle_key(handle), &id);
    if (ret == 0) d->soon_timer = id;
    return ret;
}

// ---- passes ----

int32_t dispatcher_dispatch(DISPATCHER* d) {
    if (d == nullptr || d->data_ops.get_file_size == nullptr) return 0;
    connect_manager_dispatch(d->cm);
    void* user = d->data_ops.user_data;
    if (d->data_ops.get_file_size(user) == 0) return dispatcher_dispatch_unknown_size(d);
    if (d->data_ops.get_dispatch_state(user) == 1) return dispatcher_dispatch_origin(d);
    if (d->data_ops.is_vod_mode(user) != 0) return dispatcher_dispatch_vod(d);
    return dispatcher_dispatch_normal(d);
}

int32_t dispatcher_give(DISPATCHER* d, DATA_PIPE* pipe, const RANGE* range) {
    if (pipe == nullptr || range == nullptr || range->num == 0) return 1;
    if (pipe->have_ranges.head != nullptr && range_list_contains(&pipe->have_ranges, range) == 0) return 0;
    const uint32_t restart = pipe->restart_range != 0 ? 1 : 0;
    pipe->restart_range = 0;
    if (pipe_interface_change_range(pipe, range, restart) != 0) {
        pipe->restart_range = restart;
        return 0;
    }
    (void)d;
    pipe->dispatch_time = now_ms();
    return 1;
}

int32_t dispatcher_dispatch_unknown_size(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    reset_bookkeeping(d);
    LIST managers;
    list_init(&managers);
    connect_manager_get_managers(d->cm, &managers);
    DATA_PIPE* chosen = nullptr;
    bool any = false;
    bool busy = false;
    for (const bool connected : {true, false}) {
        if (any) break;
        for (LIST_NODE* n = managers.sentinel.next; n != &managers.sentinel; n = n->next) {
            auto* cm = static_cast<CONNECT_MANAGER*>(n->data);
            LIST* list = connected ? &cm->server_pipes : &cm->server_connecting;
            for (LIST_NODE* p = list->sentinel.next; p != &list->sentinel; p = p->next) {
                auto* pipe = static_cast<DATA_PIPE*>(p->data);
                any = true;
                if (data_pipe_get_assigned_count(pipe) > 0) busy = true;
                if (chosen == nullptr && pipe->state != PIPE_STATE_FAILED) chosen = pipe;
            }
        }
    }
    list_clear(&managers);
    if (!any || busy || chosen == nullptr) return 0;
    const RANGE open{0, DISPATCHER_OPEN_COUNT};
    dispatcher_give(d, chosen, &open);
    return 0;
}

int32_t dispatcher_dispatch_origin(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    reset_bookkeeping(d);
    return run_pass(d, Mode::kOrigin);
}

int32_t dispatcher_dispatch_normal(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    return run_pass(d, Mode::kNormal);
}

int32_t dispatcher_dispatch_vod(DISPATCHER* d) {
    if (d == nullptr) return ERR_INVALID_ARGUMENT;
    return run_pass(d, Mode::kVod);
}

int32_t dispatcher_pipe_changed(DISPATCHER* d, DATA_PIPE* pipe) {
    if (d == nullptr || pipe == nullptr || d->data_ops.is_vod_mode == nullptr) return 0;
    if (d->data_ops.is_vod_mode(d->data_ops.user_data) != 0) return dispatcher_dispatch_vod_pipe(d, pipe);
    return dispatcher_dispatch_pipe(d, pipe);
}

int32_t dispatcher_dispatch_pipe(DISPATCHER* d, DATA_PIPE* pipe) {
    if (d == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    void* user = d->data_ops.user_data;
    if (d->data_ops.get_file_size(user) == 0 || pipe->state == PIPE_STATE_FAILED || pipe->flag_a == 0) return 0;
    Ranges R;
    bool need_pending = false;
    bool moved = false;
    wanted_ranges(d, &R.l, &need_pending, &moved);
    if (moved) {
        dispatcher_vod_changed(d);
        reset_first(d);
    }
    CORRECT_MANAGER* errors = nullptr;
    d->data_ops.get_error_blocks(user, &errors);
    if (errors != nullptr) {
        Ranges blocks;
        correct_manager_error_block_ranges(&errors->error_blocks, &blocks.l);
        range_list_delete_list(&R.l, &blocks.l);
        if (R.empty()) return dispatcher_vod_changed(d);
    }
    if (R.empty()) return 0;
    range_list_trim_to(&d->assigned, &R.l);
    range_list_trim_to(&d->multi_assigned, &R.l);
    range_list_add_list(&d->assigned, &d->multi_assigned);
    const RANGE cur = pipe->cur_range;
    if (cur.num > 0) {
        if (pipe->flag_b != 0) return 0;  // a per-range pipe is still at work
        // A streaming pipe continues from its current end.
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(range_end(cur), 0xFFFFFFFFu));
        for (RANGE_LIST_NODE* n = R.l.head; n != nullptr; n = n->next) {
            if (n->range.index != end && n->range.index != end + 1) continue;
            const RANGE next{end, static_cast<uint32_t>(range_end(n->range) - end)};
            if (offer(d, pipe, next, true)) return 0;
            break;
        }
    }
    Ranges avail;
    if (pipe->have_ranges.head != nullptr) {
        range_list_intersect(&pipe->have_ranges, &R.l, &avail.l);
    } else {
        range_list_copy(&R.l, &avail.l);
    }
    if (avail.empty()) return 0;
    const uint32_t cap = std::max(g_settings.min_block, R.units() / pipe_share(d));
    if (d->first_pos == DISPATCHER_NO_POS) {
        RANGE first = avail.l.head->range;
        first.num = std::min(first.num, cap);
        if (offer(d, pipe, first, true)) {
            d->first_pos = static_cast<int32_t>(first.index);
            d->first_time = now_ms();
            return 0;
        }
    }
    Ranges free_ranges;
    range_list_copy(&avail.l, &free_ranges.l);
    range_list_delete_list(&free_ranges.l, &d->assigned);
    RANGE_LIST_NODE* longest = nullptr;
    // No piece below the smallest dispatch block (a pipe's receive) is cut off.
    if (range_list_longest(&free_ranges.l, &longest) > 0 && longest != nullptr) {
        offer(d, pipe, far_part(longest->range), true);
        return 0;
    }
    // Everything is handed out: the far part of the run not fetched twice yet
    // that would end last (what the pipe itself still fetches left out) is,
    // cut by the speeds of the run's owner and of the pipe, so that it streams
    // through one range rather than stepping back a block at a time, each
    // step a new request.
    Ranges single;
    range_list_copy(&avail.l, &single.l);
    range_list_delete_list(&single.l, &d->multi_assigned);
    range_list_delete_list(&single.l, &pipe->assigned);
    if (cur.num > 0) range_list_delete(&single.l, &cur, nullptr, nullptr);
    const RANGE copy = end_game_pick(d, &single.l, pipe);
    if (copy.num == 0) return 0;
    if (offer(d, pipe, copy, false)) range_list_add(&d->multi_assigned, &copy, nullptr, nullptr);
    return 0;
}

int32_t dispatcher_dispatch_vod_pipe(DISPATCHER* d, DATA_PIPE* pipe) {
    if (d == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    void* user = d->data_ops.user_data;
    if (d->data_ops.get_file_size(user) == 0 || pipe->state == PIPE_STATE_FAILED || pipe->flag_a == 0) return 0;
    Ranges R;
    bool need_pending = false;
    bool moved = false;
    wanted_ranges(d, &R.l, &need_pending, &moved);
    if (moved) {
        dispatcher_vod_changed(d);
        reset_first(d);
    }
    if (R.empty()) return 0;
    const uint32_t r_first = R.l.head->range.index;
    const bool cdn = pipe->resource != nullptr && pipe->resource->level == RESOURCE_LEVEL_CDN;
    const bool slow = !cdn && pipe->speed <= kSlowSpeed;
    const PipeRec rec{pipe, d->cm, false, cdn, false, false, false, kEmpty, kPerRange};
    const uint32_t cap = vod_allotment(rec);
    Ranges avail;
    if (pipe->have_ranges.head != nullptr) {
        range_list_intersect(&pipe->have_ranges, &R.l, &avail.l);
    } else {
        range_list_copy(&R.l, &avail.l);
    }
    if (avail.empty()) return 0;
    const uint32_t now = now_ms();
    // The unit the player waits for is fetched by the asking pipe too when it
    // has not been handed out, or has waited too long.
    const bool first_waits =
        d->first_pos != static_cast<int32_t>(r_first) || d->first_time == DISPATCHER_NO_TIME ||
        elapsed(now, d->first_time) > g_settings.interval_s * g_settings.vod_first_wait_time * 1000;
    if (!slow && first_waits && avail.l.head->range.index == r_first) {
        const RANGE first{r_first, std::min(avail.l.head->range.num, cap)};
        if (offer(d, pipe, first, true)) {
            d->first_pos = static_cast<int32_t>(r_first);
            d->first_time = now;
            return 0;
        }
    }
    Ranges free_ranges;
    range_list_copy(&avail.l, &free_ranges.l);
    range_list_delete_list(&free_ranges.l, &d->assigned);
    if (slow && R.units() > 1) {
        const RANGE first{r_first, 1};
        range_list_delete(&free_ranges.l, &first, nullptr, nullptr);
    }
    auto pick = [&](const RANGE_LIST& from) {
        // Slow pipes from the far end, the others nearest the play position.
        const RANGE run = slow ? from.tail->range : from.head->range;
        const uint32_t len = std::min(run.num, cap);
        return slow ? RANGE{run.index + run.num - len, len} : RANGE{run.index, len};
    };
    if (!free_ranges.empty()) {
        offer(d, pipe, pick(free_ranges.l), true);
        return 0;
    }
    if (pipe->speed <= kSlowSpeed - 1) return 0;
    Ranges once;
    range_list_intersect(&d->assigned, &avail.l, &once.l);
    range_list_delete_list(&once.l, &d->multi_assigned);
    if (once.empty()) return 0;
    const RANGE copy = pick(once.l);
    if (offer(d, pipe, copy, false)) range_list_add(&d->multi_assigned, &copy, nullptr, nullptr);
    return 0;
}

// ---- test hooks ----

void dispatcher_test_set_clock(uint32_t (*now)(void)) { g_clock = now; }
