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

// A node may join a list only when it is in none. One still in a list (even
// as its only element, which has no neighbours) would tie two lists together
// or, added twice, link to itself; a container put into its own subtree
// would hold itself. Every later walk, deletion included, would then free
// nodes twice or never end. A reference's list belongs to another node, which
// alone may change it.
bool can_link(const cJSON *parent, const cJSON *item) {
    if (parent == nullptr || item == nullptr || (parent->type & flag_reference) || item->parent != nullptr ||
        item->next != nullptr || item->prev != nullptr) {
        return false;
    }
    if (item->child == nullptr) {
        return item != parent;  // without children it can be above parent only as parent itself
    }
    for (const cJSON *above = parent; above != nullptr; above = above->parent) {
        if (above == item) {
            return false;
        }
    }
    return true;
}

// item is in parent's own list. Unlinking anything else would change a list
// that is not parent's and leave parent as it was.
bool is_child(const cJSON *parent, const cJSON *item) {
    return parent != nullptr && item != nullptr && item->parent == parent;
}

void append(cJSON *parent, cJSON *item) {
    item->parent = parent;
    cJSON *child = parent->child;
    if (child == nullptr) {
        parent->child = item;
        return;
    }
    while (child->next != nullptr) {
        child = child->next;
    }
    child->next = item;
    item->prev = child;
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
    if (string == nullptr || !can_link(object, item) || !set_key(item, string, constant_key)) {
        return 0;
    }
    append(object, item);
    return 1;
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
    if (!can_link(object, replacement)) {
        return 0;
    }
    // The key is copied before the old member goes: string may be its key.
    if (!set_key(replacement, string, false)) {
        return 0;
    }
    return cJSON_ReplaceItemViaPointer(object, item, replacement);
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
    if (!can_link(array, item)) {
        return 0;
    }
    append(array, item);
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
    if (!can_link(array, newitem) || !is_child(array, after)) {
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
    if (!can_link(parent, replacement)) {
        return 0;
    }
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
    }
    return item;
}

cJSON *cJSON_CreateArrayReference(const cJSON *child) {
    cJSON *item = create(kind_array | flag_reference);
    if (item != nullptr) {
        item->child = const_cast<cJSON *>(child);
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
