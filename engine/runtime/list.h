// Circular doubly linked list through a sentinel; nodes come from one
// engine-wide pool and never own their data.
//
// Walk: for (LIST_NODE* n = l->sentinel.next; n != &l->sentinel; n = n->next).
#pragma once

#include <cstdint>

struct LIST_NODE {
    void* data;
    LIST_NODE* prev;
    LIST_NODE* next;
};

struct LIST {
    LIST_NODE sentinel;
    uint32_t size;
};

int32_t list_module_init(void);
int32_t list_module_uninit(void);

int32_t list_init(LIST* list);
uint32_t list_size(const LIST* list);  // 0 for a null list
int32_t list_push(LIST* list, void* data);
int32_t list_insert(LIST* list, void* data, LIST_NODE* before);
int32_t list_pop(LIST* list, void** data);
int32_t list_erase(LIST* list, LIST_NODE* node);
int32_t list_clear(LIST* list);
int32_t list_swap(LIST* a, LIST* b);
int32_t list_cat(LIST* dst, LIST* src);
