// Building and editing trees: creators, references, appending, inserting,
// detaching, replacing and the case-sensitive member lookup.
#include <cstring>

#include "cJSON.h"
#include "cJSON_internal.h"

namespace tcfix::json {

using namespace detail;

namespace {

cJSON *create(std::int32_t type) {
    cJSON *item = cJSON_New_Item(&global_hooks);
    if (item != nullptr) {
        item->type = type;
    }
    return item;
}

// Printing, copying and comparing go from a node into the list it shows: its
// own children, or for a reference the list of the node it was made from,
// from the shared node on. A node that could reach itself that way would make
// them fail (and a tree that holds itself is no JSON document), so nothing
// may join a list where it would close such a loop.
//
// Joining a list opens new ways in to the node: from the container, and from
// every reference whose list runs through the place where it joins. A
// reference whose list starts at the node itself gains ways on, to the nodes
// that will follow it there. Only those can close a loop.

// A set of addresses (nodes, texts), with memory from the module's allocator.
class pointer_set {
public:
    pointer_set() = default;
    pointer_set(const pointer_set &) = delete;
    pointer_set &operator=(const pointer_set &) = delete;
    ~pointer_set() {
        if (table_ != nullptr) {
            global_hooks.deallocate(table_);
        }
    }

    // 1 when p (not none) is new, 0 when it was there, -1 without memory.
    int add(const void *p) {
        if ((count_ + 1) * 2 > capacity_ && !grow()) {
            return -1;
        }
        return insert(table_, capacity_, p) ? (count_++, 1) : 0;
    }

    bool holds(const void *p) const {
        if (p == nullptr || count_ == 0) {
            return false;
        }
        for (std::size_t slot = first_slot(p);; slot++) {
            slot &= capacity_ - 1;
            if (table_[slot] == p) {
                return true;
            }
            if (table_[slot] == nullptr) {
                return false;
            }
        }
    }

    bool empty() const { return count_ == 0; }

private:
    static std::size_t first_slot(const void *p) {
        std::uint64_t slot = (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(slot ^ (slot >> 32));
    }

    // Open addressing; capacity is a power of two and at least twice the count.
    static bool insert(const void **table, std::size_t capacity, const void *p) {
        for (std::size_t slot = first_slot(p);; slot++) {
            slot &= capacity - 1;
            if (table[slot] == p) {
                return false;
            }
            if (table[slot] == nullptr) {
                table[slot] = p;
                return true;
            }
        }
    }

    bool grow() {
        const std::size_t capacity = capacity_ == 0 ? 128 : capacity_ * 2;
        auto *table = static_cast<const void **>(global_hooks.allocate(capacity * sizeof(const void *)));
        if (table == nullptr) {
            return false;
        }
        std::memset(table, 0, capacity * sizeof(const void *));
        for (std::size_t i = 0; i < capacity_; i++) {
            if (table_[i] != nullptr) {
                insert(table, capacity, table_[i]);
            }
        }
        if (table_ != nullptr) {
            global_hooks.deallocate(table_);
        }
        table_ = table;
        capacity_ = capacity;
        return true;
    }

    const void **table_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// Nodes that a walk has met, and nodes it has still to visit. Several
// references may share one list, so a node may be met along many ways; it is
// visited once. Memory comes from the module's allocator.
class walk_state {
public:
    walk_state() = default;
    walk_state(const walk_state &) = delete;
    walk_state &operator=(const walk_state &) = delete;
    ~walk_state() {
        if (pending_ != nullptr) {
            global_hooks.deallocate(pending_);
        }
    }

    bool push(const cJSON *node) {
        if (pending_count_ == pending_capacity_) {
            const std::size_t capacity = pending_capacity_ == 0 ? 64 : pending_capacity_ * 2;
            auto *grown = static_cast<const cJSON **>(global_hooks.allocate(capacity * sizeof(const cJSON *)));
            if (grown == nullptr) {
                return false;
            }
            if (pending_ != nullptr) {
                std::memcpy(grown, pending_, pending_count_ * sizeof(const cJSON *));
                global_hooks.deallocate(pending_);
            }
            pending_ = grown;
            pending_capacity_ = capacity;
        }
        pending_[pending_count_++] = node;
        return true;
    }

    const cJSON *pop() { return pending_count_ == 0 ? nullptr : pending_[--pending_count_]; }

    // 1 when node is met for the first time, 0 when again, -1 without memory.
    int meet(const cJSON *node) { return seen_.add(node); }

private:
    const cJSON **pending_ = nullptr;
    std::size_t pending_count_ = 0;
    std::size_t pending_capacity_ = 0;
    pointer_set seen_;
};

// Whether a node that hit accepts can be reached from first (and from the
// nodes after it, with followers) along own lists, and with shared the lists
// that references show. What cannot be checked for want of memory counts as
// reached: the caller refuses it.
template <typename Hit>
bool reaches(const cJSON *first, bool followers, Hit hit, bool shared = true) {
    walk_state walk;
    for (const cJSON *node = first; node != nullptr; node = followers ? node->next : nullptr) {
        if (!walk.push(node)) {
            return true;
        }
    }
    while (const cJSON *node = walk.pop()) {
        const int met = walk.meet(node);
        if (met < 0) {
            return true;
        }
        if (met == 0) {
            continue;
        }
        if (hit(node)) {
            return true;
        }
        if (!shared && (node->type & flag_reference)) {
            continue;
        }
        for (const cJSON *child = node->child; child != nullptr; child = child->next) {
            if (!walk.push(child)) {
                return true;
            }
        }
    }
    return false;
}

bool shows_a_list(const cJSON *node) { return (node->type & flag_reference) && node->child != nullptr; }

// A reference made from a string (or raw) node shares that node's text.
bool shows_a_text(const cJSON *node) { return (node->type & flag_reference) && node->valuestring != nullptr; }

// Whether root's own subtree (root included, no reference's list entered)
// holds target or a reference that shows a list (with texts, or a text).
// Without either, nothing outside that subtree can be reached from root: the
// common case, decided without memory along the parent links. Links that this
// module did not make answer true, and the full walk decides.
bool own_subtree_holds(const cJSON *root, const cJSON *target, bool texts = false) {
    const cJSON *node = root;
    for (;;) {
        if (node == target || shows_a_list(node) || (texts && shows_a_text(node))) {
            return true;
        }
        if (node->child != nullptr && !(node->type & flag_reference)) {
            if (node->child->parent != node) {
                return true;
            }
            node = node->child;
            continue;
        }
        while (node != root && node->next == nullptr) {
            node = node->parent;
        }
        if (node == root) {
            return false;
        }
        if (node->next->parent != node->parent) {
            return true;
        }
        node = node->next;
    }
}

// Whether a list that starts at first runs through before, a node of
// parent's list.
bool runs_through(const cJSON *first, const cJSON *parent, const cJSON *before) {
    if (before == nullptr || first == nullptr || first->parent != parent) {
        return false;
    }
    for (const cJSON *node = first; node != nullptr; node = node->next) {
        if (node == before) {
            return true;
        }
    }
    return false;
}

// Whether item, put into parent's list between before and after (either none
// at that end), could reach itself.
bool closes_loop(const cJSON *parent, const cJSON *item, const cJSON *before, const cJSON *after) {
    if (item == parent) {
        return true;
    }
    // In through the container, or through a reference to its list.
    if (item->child != nullptr && own_subtree_holds(item, parent) &&
        reaches(item, false, [parent, before](const cJSON *node) {
            return node == parent || ((node->type & flag_reference) && runs_through(node->child, parent, before));
        })) {
        return true;
    }
    // On from a reference whose list starts at item to the nodes after it,
    // which may hold that reference.
    if (!item->referenced) {
        return false;
    }
    for (const cJSON *node = after; node != nullptr; node = node->next) {
        if (own_subtree_holds(node, nullptr)) {
            return reaches(after, true, [item](const cJSON *reached) {
                return (reached->type & flag_reference) && reached->child == item;
            });
        }
    }
    return false;
}

// A node may join a list only when it is in none. One still in a list (even
// as its only element, which has no neighbours) would tie two lists together
// or, added twice, link to itself. A reference's list belongs to another
// node, which alone may change it. And it may not close a loop (above).
// item would join parent's list between before and after.
bool can_link(const cJSON *parent, const cJSON *item, const cJSON *before, const cJSON *after) {
    if (parent == nullptr || item == nullptr || (parent->type & flag_reference) || item->parent != nullptr ||
        item->next != nullptr || item->prev != nullptr) {
        return false;
    }
    return !closes_loop(parent, item, before, after);
}

// item is in parent's own list. Unlinking anything else would change a list
// that is not parent's and leave parent as it was.
bool is_child(const cJSON *parent, const cJSON *item) {
    return parent != nullptr && item != nullptr && item->parent == parent;
}

cJSON *last_child(const cJSON *parent) {
    if (parent == nullptr) {
        return nullptr;
    }
    cJSON *child = parent->child;
    while (child != nullptr && child->next != nullptr) {
        child = child->next;
    }
    return child;
}

void append(cJSON *parent, cJSON *item, cJSON *last) {
    item->parent = parent;
    if (last == nullptr) {
        parent->child = item;
        return;
    }
    last->next = item;
    item->prev = last;
}

// Gives item its key: a copy, or the caller's own text flagged constant.
bool set_key(cJSON *item, const char *string, bool constant_key) {
    if (constant_key && string == item->string) {
        // Its own key handed back: it stays as it is. A key the node owns is
        // still freed with it; freeing it here would leave it none.
        return true;
    }
    // A copy is made before the old key goes: string may be that key.
    char *key = constant_key ? const_cast<char *>(string) : cJSON_strdup(string, &global_hooks);
    if (key == nullptr) {
        return false;
    }
    if (!(item->type & flag_const_key) && item->string != nullptr) {
        global_hooks.deallocate(item->string);
    }
    item->string = key;
    item->type = constant_key ? (item->type | flag_const_key) : (item->type & ~flag_const_key);
    return true;
}

cJSON_bool add_item_to_object(cJSON *object, const char *string, cJSON *item, bool constant_key) {
    cJSON *last = last_child(object);
    if (string == nullptr || !can_link(object, item, last, nullptr) || !set_key(item, string, constant_key)) {
        return 0;
    }
    append(object, item, last);
    return 1;
}

// Marks the node at which a reference's shared list starts.
void mark_referenced(const cJSON *first) {
    if (first != nullptr) {
        const_cast<cJSON *>(first)->referenced = true;
    }
}

// A shallow copy flagged as reference: it shares item's text and children.
cJSON *create_reference(const cJSON *item) {
    if (item == nullptr) {
        return nullptr;
    }
    cJSON *reference = cJSON_New_Item(&global_hooks);
    if (reference == nullptr) {
        return nullptr;
    }
    std::memcpy(reference, item, sizeof(cJSON));
    reference->string = nullptr;
    reference->type = (item->type | flag_reference) & ~flag_const_key;
    reference->next = reference->prev = reference->parent = nullptr;
    reference->referenced = false;
    mark_referenced(item->child);
    return reference;
}

// Creates a node and appends it under a copied key; frees it on failure.
cJSON *add_new_to_object(cJSON *object, const char *name, cJSON *item) {
    if (item == nullptr) {
        return nullptr;
    }
    if (!add_item_to_object(object, name, item, false)) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

cJSON *get_object_item_case_sensitive(const cJSON *object, const char *string) {
    if (object == nullptr || string == nullptr) {
        return nullptr;
    }
    for (cJSON *current = object->child; current != nullptr; current = current->next) {
        if (current->string != nullptr && std::strcmp(string, current->string) == 0) {
            return current;
        }
    }
    return nullptr;
}

// Whether replacement, or a node it reaches, is a reference that shows what
// replacing item deletes: a list in item's own subtree (item's own list, or
// one below it), or the text of a node there. The reference would show freed
// nodes or a freed text.
bool shows_what_is_replaced(const cJSON *item, const cJSON *replacement) {
    if (!own_subtree_holds(replacement, nullptr, true)) {
        return false;
    }
    pointer_set texts;  // shown by the references reached
    const bool reached = reaches(replacement, false, [item, &texts](const cJSON *node) {
        if (shows_a_text(node) && texts.add(node->valuestring) < 0) {
            return true;
        }
        if (!shows_a_list(node)) {
            return false;
        }
        for (const cJSON *up = node->child; up != nullptr; up = up->parent) {
            if (up == item) {
                return true;
            }
        }
        return false;
    });
    if (reached || texts.empty()) {
        return reached;
    }
    // A text is freed with the node that owns it, not with a reference to it.
    return reaches(
        item, false,
        [&texts](const cJSON *node) { return !(node->type & flag_reference) && texts.holds(node->valuestring); },
        false);
}

// Links replacement where item is (a child of parent) and deletes item.
void put_in_place(cJSON *parent, cJSON *item, cJSON *replacement) {
    replacement->parent = parent;
    replacement->next = item->next;
    replacement->prev = item->prev;
    if (replacement->next != nullptr) {
        replacement->next->prev = replacement;
    }
    if (replacement->prev != nullptr) {
        replacement->prev->next = replacement;
    } else {
        parent->child = replacement;
    }
    item->next = nullptr;
    item->prev = nullptr;
    item->parent = nullptr;
    cJSON_Delete(item);
}

cJSON_bool replace_item_in_object(cJSON *object, const char *string, cJSON *replacement, bool case_sensitive) {
    if (string == nullptr || replacement == nullptr) {
        return 0;
    }
    cJSON *item = case_sensitive ? get_object_item_case_sensitive(object, string) : cJSON_GetObjectItem(object, string);
    if (!is_child(object, item)) {
        return 0;
    }
    if (item == replacement) {
        return 1;
    }
    if (!can_link(object, replacement, item->prev, item->next) || shows_what_is_replaced(item, replacement) ||
        !set_key(replacement, string, false)) {
        return 0;
    }
    put_in_place(object, item, replacement);
    return 1;
}

// Builds an array of count elements, each from make(i), with a tail pointer.
template <typename Make>
cJSON *create_array(int count, Make make) {
    if (count < 0) {
        return nullptr;
    }
    cJSON *array = create(kind_array);
    if (array == nullptr) {
        return nullptr;
    }
    cJSON *last = nullptr;
    for (int i = 0; i < count; i++) {
        cJSON *element = make(i);
        if (element == nullptr) {
            cJSON_Delete(array);
            return nullptr;
        }
        if (last == nullptr) {
            array->child = element;
        } else {
            last->next = element;
            element->prev = last;
        }
        element->parent = array;
        last = element;
    }
    return array;
}

}  // namespace

cJSON *cJSON_GetObjectItemCaseSensitive(const cJSON *object, const char *string) {
    return get_object_item_case_sensitive(object, string);
}

cJSON_bool cJSON_HasObjectItem(const cJSON *object, const char *string) {
    return cJSON_GetObjectItem(object, string) != nullptr ? 1 : 0;
}

cJSON_bool cJSON_AddItemToArray(cJSON *array, cJSON *item) {
    cJSON *last = last_child(array);
    if (!can_link(array, item, last, nullptr)) {
        return 0;
    }
    append(array, item, last);
    return 1;
}

cJSON_bool cJSON_AddItemToObject(cJSON *object, const char *string, cJSON *item) {
    return add_item_to_object(object, string, item, false);
}

cJSON_bool cJSON_AddItemToObjectCS(cJSON *object, const char *string, cJSON *item) {
    return add_item_to_object(object, string, item, true);
}

cJSON_bool cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item) {
    if (array == nullptr) {
        return 0;
    }
    cJSON *reference = create_reference(item);
    if (reference == nullptr) {
        return 0;
    }
    if (!cJSON_AddItemToArray(array, reference)) {
        cJSON_Delete(reference);
        return 0;
    }
    return 1;
}

cJSON_bool cJSON_AddItemReferenceToObject(cJSON *object, const char *string, cJSON *item) {
    if (object == nullptr || string == nullptr) {
        return 0;
    }
    cJSON *reference = create_reference(item);
    if (reference == nullptr) {
        return 0;
    }
    if (!add_item_to_object(object, string, reference, false)) {
        cJSON_Delete(reference);
        return 0;
    }
    return 1;
}

cJSON *cJSON_AddNullToObject(cJSON *object, const char *name) {
    return add_new_to_object(object, name, cJSON_CreateNull());
}
cJSON *cJSON_AddTrueToObject(cJSON *object, const char *name) {
    return add_new_to_object(object, name, cJSON_CreateTrue());
}
cJSON *cJSON_AddFalseToObject(cJSON *object, const char *name) {
    return add_new_to_object(object, name, cJSON_CreateFalse());
}
cJSON *cJSON_AddBoolToObject(cJSON *object, const char *name, cJSON_bool boolean) {
    return add_new_to_object(object, name, cJSON_CreateBool(boolean));
}
cJSON *cJSON_AddNumberToObject(cJSON *object, const char *name, double number) {
    return add_new_to_object(object, name, cJSON_CreateNumber(static_cast<long double>(number)));
}
cJSON *cJSON_AddStringToObject(cJSON *object, const char *name, const char *string) {
    return add_new_to_object(object, name, cJSON_CreateString(string));
}
cJSON *cJSON_AddRawToObject(cJSON *object, const char *name, const char *raw) {
    return add_new_to_object(object, name, cJSON_CreateRaw(raw));
}
cJSON *cJSON_AddObjectToObject(cJSON *object, const char *name) {
    return add_new_to_object(object, name, cJSON_CreateObject());
}
cJSON *cJSON_AddArrayToObject(cJSON *object, const char *name) {
    return add_new_to_object(object, name, cJSON_CreateArray());
}

cJSON *cJSON_DetachItemViaPointer(cJSON *parent, cJSON *item) {
    if (!is_child(parent, item)) {
        return nullptr;
    }
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        parent->child = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    }
    item->prev = nullptr;
    item->next = nullptr;
    item->parent = nullptr;
    return item;
}

cJSON *cJSON_DetachItemFromArray(cJSON *array, int which) {
    if (which < 0) {
        return nullptr;
    }
    return cJSON_DetachItemViaPointer(array, cJSON_GetArrayItem(array, which));
}

cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *string) {
    return cJSON_DetachItemViaPointer(object, cJSON_GetObjectItem(object, string));
}

cJSON *cJSON_DetachItemFromObjectCaseSensitive(cJSON *object, const char *string) {
    return cJSON_DetachItemViaPointer(object, get_object_item_case_sensitive(object, string));
}

void cJSON_DeleteItemFromArray(cJSON *array, int which) { cJSON_Delete(cJSON_DetachItemFromArray(array, which)); }

void cJSON_DeleteItemFromObject(cJSON *object, const char *string) {
    cJSON_Delete(cJSON_DetachItemFromObject(object, string));
}

void cJSON_DeleteItemFromObjectCaseSensitive(cJSON *object, const char *string) {
    cJSON_Delete(cJSON_DetachItemFromObjectCaseSensitive(object, string));
}

cJSON_bool cJSON_InsertItemInArray(cJSON *array, int which, cJSON *newitem) {
    if (which < 0) {
        return 0;
    }
    cJSON *after = cJSON_GetArrayItem(array, which);
    if (after == nullptr) {
        return cJSON_AddItemToArray(array, newitem);
    }
    if (!is_child(array, after) || !can_link(array, newitem, after->prev, after)) {
        return 0;
    }
    newitem->parent = array;
    newitem->next = after;
    newitem->prev = after->prev;
    after->prev = newitem;
    if (newitem->prev == nullptr) {
        array->child = newitem;
    } else {
        newitem->prev->next = newitem;
    }
    return 1;
}

cJSON_bool cJSON_ReplaceItemViaPointer(cJSON *parent, cJSON *item, cJSON *replacement) {
    if (!is_child(parent, item) || replacement == nullptr) {
        return 0;
    }
    if (replacement == item) {
        return 1;
    }
    if (!can_link(parent, replacement, item->prev, item->next) || shows_what_is_replaced(item, replacement)) {
        return 0;
    }
    put_in_place(parent, item, replacement);
    return 1;
}

cJSON_bool cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem) {
    if (which < 0) {
        return 0;
    }
    return cJSON_ReplaceItemViaPointer(array, cJSON_GetArrayItem(array, which), newitem);
}

cJSON_bool cJSON_ReplaceItemInObject(cJSON *object, const char *string, cJSON *newitem) {
    return replace_item_in_object(object, string, newitem, false);
}

cJSON_bool cJSON_ReplaceItemInObjectCaseSensitive(cJSON *object, const char *string, cJSON *newitem) {
    return replace_item_in_object(object, string, newitem, true);
}

cJSON *cJSON_CreateNull() { return create(kind_null); }
cJSON *cJSON_CreateTrue() { return create(kind_true); }
cJSON *cJSON_CreateFalse() { return create(kind_false); }
cJSON *cJSON_CreateBool(cJSON_bool boolean) { return create(boolean ? kind_true : kind_false); }
cJSON *cJSON_CreateArray() { return create(kind_array); }
cJSON *cJSON_CreateObject() { return create(kind_object); }

cJSON *cJSON_CreateNumber(long double num) {
    cJSON *item = create(kind_number);
    if (item != nullptr) {
        set_number(item, num);
    }
    return item;
}

namespace {
cJSON *create_text(std::int32_t type, const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    cJSON *item = create(type);
    if (item == nullptr) {
        return nullptr;
    }
    item->valuestring = cJSON_strdup(text, &global_hooks);
    if (item->valuestring == nullptr) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}
}  // namespace

cJSON *cJSON_CreateString(const char *string) { return create_text(kind_string, string); }
cJSON *cJSON_CreateRaw(const char *raw) { return create_text(kind_raw, raw); }

cJSON *cJSON_CreateStringReference(const char *string) {
    cJSON *item = create(kind_string | flag_reference);
    if (item != nullptr) {
        item->valuestring = const_cast<char *>(string);
    }
    return item;
}

cJSON *cJSON_CreateObjectReference(const cJSON *child) {
    cJSON *item = create(kind_object | flag_reference);
    if (item != nullptr) {
        item->child = const_cast<cJSON *>(child);
        mark_referenced(child);
    }
    return item;
}

cJSON *cJSON_CreateArrayReference(const cJSON *child) {
    cJSON *item = create(kind_array | flag_reference);
    if (item != nullptr) {
        item->child = const_cast<cJSON *>(child);
        mark_referenced(child);
    }
    return item;
}

cJSON *cJSON_CreateIntArray(const int *numbers, int count) {
    if (numbers == nullptr) {
        return nullptr;
    }
    return create_array(count, [numbers](int i) { return cJSON_CreateNumber(numbers[i]); });
}

cJSON *cJSON_CreateFloatArray(const float *numbers, int count) {
    if (numbers == nullptr) {
        return nullptr;
    }
    return create_array(count, [numbers](int i) { return cJSON_CreateNumber(numbers[i]); });
}

cJSON *cJSON_CreateDoubleArray(const double *numbers, int count) {
    if (numbers == nullptr) {
        return nullptr;
    }
    return create_array(count, [numbers](int i) { return cJSON_CreateNumber(numbers[i]); });
}

cJSON *cJSON_CreateStringArray(const char *const *strings, int count) {
    if (strings == nullptr) {
        return nullptr;
    }
    return create_array(count, [strings](int i) { return cJSON_CreateString(strings[i]); });
}

double cJSON_SetNumberHelper(cJSON *object, double number) {
    if (object != nullptr) {
        set_number(object, static_cast<long double>(number));
    }
    return number;
}

}  // namespace tcfix::json
