// Building and editing trees: creators, references, appending, inserting,
// detaching, replacing, deleting, the case-sensitive lookup and the number helper.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

// Every element's prev points back, and the first has none.
void expect_linked(const cJSON *parent) {
    const cJSON *prev = nullptr;
    for (const cJSON *c = parent->child; c != nullptr; prev = c, c = c->next) {
        EXPECT_EQ(c->prev, prev);
    }
}

TEST(Create, EachKindAndItsFields) {
    struct {
        cJSON *node;
        std::int32_t type;
    } cases[] = {
        {cJSON_CreateNull(), kind_null},       {cJSON_CreateTrue(), kind_true},
        {cJSON_CreateFalse(), kind_false},     {cJSON_CreateBool(1), kind_true},
        {cJSON_CreateBool(0), kind_false},     {cJSON_CreateBool(-5), kind_true},
        {cJSON_CreateArray(), kind_array},     {cJSON_CreateObject(), kind_object},
        {cJSON_CreateString("s"), kind_string}, {cJSON_CreateRaw("r"), kind_raw},
    };
    for (auto &c : cases) {
        tree node(c.node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, c.type);
        EXPECT_EQ(node->child, nullptr);
        EXPECT_EQ(node->string, nullptr);
    }
    // Texts are copied.
    char text[] = "abc";
    tree string(cJSON_CreateString(text));
    text[0] = 'X';
    EXPECT_STREQ(cJSON_GetStringValue(string.get()), "abc");
    EXPECT_EQ(cJSON_CreateString(nullptr), nullptr);
    EXPECT_EQ(cJSON_CreateRaw(nullptr), nullptr);
    EXPECT_TRUE(cJSON_IsRaw(tree(cJSON_CreateRaw("x")).get()));
    EXPECT_FALSE(cJSON_IsRaw(string.get()));
}

TEST(Create, NumbersKeepExtendedPrecisionAndSaturateValueint) {
    struct {
        long double value;
        int valueint;
    } cases[] = {
        {18446744073709551615.0L, INT_MAX},
        {-7.9L, -7},
        {3e9L, INT_MAX},
        {-3e9L, INT_MIN},
        {std::numeric_limits<long double>::infinity(), INT_MAX},
        {-std::numeric_limits<long double>::infinity(), INT_MIN},
        {0.5L, 0},
    };
    for (auto &c : cases) {
        tree n(cJSON_CreateNumber(c.value));
        EXPECT_TRUE(cJSON_IsNumber(n.get()));
        EXPECT_EQ(n->valuedouble, c.value);
        EXPECT_EQ(n->valueint, c.valueint) << static_cast<double>(c.value);
    }
    tree nan(cJSON_CreateNumber(std::numeric_limits<long double>::quiet_NaN()));
    EXPECT_TRUE(std::isnan(nan->valuedouble));
    EXPECT_EQ(nan->valueint, 0);  // no comparison holds, and converting it would be undefined

    tree set(cJSON_CreateNumber(0));
    EXPECT_EQ(cJSON_SetNumberHelper(set.get(), 1e300), 1e300);
    EXPECT_EQ(set->valuedouble, static_cast<long double>(1e300));  // the double, widened
    EXPECT_EQ(set->valueint, INT_MAX);
    EXPECT_EQ(cJSON_SetNumberHelper(set.get(), -2.75), -2.75);
    EXPECT_EQ(set->valueint, -2);
    EXPECT_EQ(cJSON_SetNumberHelper(nullptr, 4.0), 4.0);
}

TEST(Create, CountedArrays) {
    const int ints[] = {1, -2, INT_MAX, INT_MIN};
    tree a(cJSON_CreateIntArray(ints, 4));
    EXPECT_EQ(print(a.get()), "[1,-2,2147483647,-2147483648]");
    expect_linked(a.get());
    const float floats[] = {0.5f, 0.1f};
    tree f(cJSON_CreateFloatArray(floats, 2));
    EXPECT_EQ(f->child->next->valuedouble, static_cast<long double>(0.1f));  // widened, not re-rounded
    EXPECT_EQ(print(f.get()), "[0.5,0.100000001490116119385]");
    const double doubles[] = {0.1, 1e300};
    tree d(cJSON_CreateDoubleArray(doubles, 2));
    EXPECT_EQ(print(d.get()), "[0.10000000000000000555,1.0000000000000000525e+300]");
    const char *const strings[] = {"a", "", "c\"d"};
    tree s(cJSON_CreateStringArray(strings, 3));
    EXPECT_EQ(print(s.get()), R"(["a","","c\"d"])");
    expect_linked(s.get());

    tree empty(cJSON_CreateIntArray(ints, 0));
    EXPECT_EQ(print(empty.get()), "[]");
    EXPECT_EQ(cJSON_CreateIntArray(ints, -1), nullptr);
    EXPECT_EQ(cJSON_CreateIntArray(nullptr, 0), nullptr);
    EXPECT_EQ(cJSON_CreateFloatArray(nullptr, 1), nullptr);
    EXPECT_EQ(cJSON_CreateDoubleArray(doubles, -5), nullptr);
    EXPECT_EQ(cJSON_CreateStringArray(nullptr, 2), nullptr);
    const char *const with_hole[] = {"a", nullptr};
    EXPECT_EQ(cJSON_CreateStringArray(with_hole, 2), nullptr);  // and nothing leaks
}

TEST(Create, ReferencesStayTheCallers) {
    static const char text[] = "borrowed";
    tree s(cJSON_CreateStringReference(text));
    EXPECT_EQ(s->type, kind_string | flag_reference);
    EXPECT_EQ(s->valuestring, text);
    EXPECT_TRUE(cJSON_IsString(s.get()));
    s.reset();  // must not free the static text

    tree owner = parse("[1,2]");
    tree ra(cJSON_CreateArrayReference(owner->child));
    tree ro(cJSON_CreateObjectReference(nullptr));
    EXPECT_EQ(ra->type, kind_array | flag_reference);
    EXPECT_EQ(ro->type, kind_object | flag_reference);
    EXPECT_EQ(cJSON_GetArraySize(ra.get()), 2);
    ra.reset();
    EXPECT_EQ(print(owner.get()), "[1,2]");
}

TEST(Add, AppendsInOrderWithKeys) {
    tree root(cJSON_CreateObject());
    cJSON *o = root.get();
    EXPECT_NE(cJSON_AddNullToObject(o, "n"), nullptr);
    EXPECT_NE(cJSON_AddTrueToObject(o, "t"), nullptr);
    EXPECT_NE(cJSON_AddFalseToObject(o, "f"), nullptr);
    EXPECT_NE(cJSON_AddBoolToObject(o, "b", 1), nullptr);
    cJSON *number = cJSON_AddNumberToObject(o, "num", 0.1);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->valuedouble, static_cast<long double>(0.1));  // the double, widened
    EXPECT_NE(cJSON_AddStringToObject(o, "s", "v"), nullptr);
    EXPECT_NE(cJSON_AddRawToObject(o, "r", "7"), nullptr);
    cJSON *inner = cJSON_AddObjectToObject(o, "o");
    cJSON *list = cJSON_AddArrayToObject(o, "a");
    ASSERT_TRUE(cJSON_AddItemToArray(list, cJSON_CreateNumber(1)));
    ASSERT_TRUE(cJSON_AddItemToArray(list, cJSON_CreateNumber(2)));
    ASSERT_TRUE(cJSON_AddItemToObject(inner, "k", cJSON_CreateString("x")));
    EXPECT_EQ(print(o), R"({"n":null,"t":true,"f":false,"b":true,"num":0.10000000000000000555,"s":"v","r":7,"o":{"k":"x"},"a":[1,2]})");
    expect_linked(o);
    expect_linked(list);

    // Failures free the new node; nothing is added.
    EXPECT_EQ(cJSON_AddStringToObject(o, "x", nullptr), nullptr);
    EXPECT_EQ(cJSON_AddNullToObject(o, nullptr), nullptr);
    EXPECT_EQ(cJSON_AddNullToObject(nullptr, "x"), nullptr);
    EXPECT_EQ(cJSON_GetArraySize(o), 9);
}

TEST(Add, KeysAreCopiedOrBorrowed) {
    tree root(cJSON_CreateObject());
    char key[] = "key";
    cJSON *copied = cJSON_CreateNull();
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), key, copied));
    EXPECT_NE(copied->string, key);
    static const char constant[] = "const";
    cJSON *borrowed = cJSON_CreateNull();
    ASSERT_TRUE(cJSON_AddItemToObjectCS(root.get(), constant, borrowed));
    EXPECT_EQ(borrowed->string, constant);
    EXPECT_TRUE(borrowed->type & flag_const_key);
    EXPECT_TRUE(cJSON_IsNull(borrowed));  // the flag leaves the kind alone
    key[0] = 'X';
    EXPECT_EQ(print(root.get()), R"({"key":null,"const":null})");

    // Moving a member under a new key frees the old key when it was owned
    // and drops the constant flag.
    cJSON *moved = cJSON_DetachItemFromObject(root.get(), "const");
    ASSERT_EQ(moved, borrowed);
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), "owned", moved));
    EXPECT_FALSE(moved->type & flag_const_key);
    cJSON *again = cJSON_DetachItemFromObject(root.get(), "key");
    ASSERT_TRUE(cJSON_AddItemToObjectCS(root.get(), constant, again));
    EXPECT_EQ(print(root.get()), R"({"owned":null,"const":null})");
    // A key given as the node's own key is copied before the old one goes.
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), moved->string, cJSON_DetachItemViaPointer(root.get(), moved)));
    EXPECT_EQ(print(root.get()), R"({"const":null,"owned":null})");
}

TEST(Add, RefusesWhatWouldBreakTheLists) {
    tree root = parse("[1,2]");
    cJSON *first = root->child;
    EXPECT_FALSE(cJSON_AddItemToArray(root.get(), first));        // still linked
    EXPECT_FALSE(cJSON_AddItemToArray(root.get(), root.get()));   // itself
    EXPECT_FALSE(cJSON_AddItemToArray(root.get(), nullptr));
    EXPECT_FALSE(cJSON_AddItemToArray(nullptr, first));
    tree lone(cJSON_CreateNull());
    ASSERT_TRUE(cJSON_AddItemToArray(root.get(), lone.get()));
    EXPECT_FALSE(cJSON_AddItemToArray(root.get(), lone.get()));   // twice
    EXPECT_FALSE(cJSON_AddItemToObject(root.get(), "k", lone.get()));
    EXPECT_FALSE(cJSON_InsertItemInArray(root.get(), 0, lone.get()));
    (void)lone.release();
    EXPECT_EQ(print(root.get()), "[1,2,null]");
    expect_linked(root.get());
    tree orphan(cJSON_CreateNull());
    EXPECT_FALSE(cJSON_AddItemToObject(root.get(), nullptr, orphan.get()));
    EXPECT_FALSE(cJSON_AddItemToObjectCS(root.get(), nullptr, orphan.get()));
    EXPECT_EQ(orphan->string, nullptr);
}

TEST(Add, ReferencesToArraysAndObjects) {
    tree source = parse(R"({"k":"v","list":[1,2]})");
    tree root(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemReferenceToObject(root.get(), "alias", cJSON_GetObjectItem(source.get(), "list")));
    ASSERT_TRUE(cJSON_AddItemReferenceToObject(root.get(), "s", cJSON_GetObjectItem(source.get(), "k")));
    cJSON *alias = cJSON_GetObjectItem(root.get(), "alias");
    EXPECT_EQ(alias->type, kind_array | flag_reference);
    EXPECT_EQ(alias->child, cJSON_GetObjectItem(source.get(), "list")->child);
    EXPECT_STREQ(alias->string, "alias");
    EXPECT_EQ(print(root.get()), R"({"alias":[1,2],"s":"v"})");
    EXPECT_FALSE(cJSON_AddItemReferenceToArray(root.get(), nullptr));
    EXPECT_FALSE(cJSON_AddItemReferenceToObject(root.get(), nullptr, source.get()));
    EXPECT_FALSE(cJSON_AddItemReferenceToArray(nullptr, source.get()));
    root.reset();  // frees the references only
    EXPECT_EQ(print(source.get()), R"({"k":"v","list":[1,2]})");
}

TEST(Lookup, CaseSensitiveAndPresence) {
    tree root = parse(R"({"Size":1,"size":2,"BI_USE":3})");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "size")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "Size")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "bi_use"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), nullptr), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(nullptr, "size"), nullptr);
    EXPECT_TRUE(cJSON_HasObjectItem(root.get(), "bi_use"));
    EXPECT_FALSE(cJSON_HasObjectItem(root.get(), "bi"));
    EXPECT_FALSE(cJSON_HasObjectItem(nullptr, "bi_use"));
    // Array elements have no key: nothing matches, not even the empty key.
    tree array = parse(R"(["size",{"size":1},""])");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(array.get(), "size"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(array.get(), ""), nullptr);
    EXPECT_FALSE(cJSON_HasObjectItem(array.get(), "size"));
}

TEST(Detach, ByPointerIndexAndKey) {
    tree root = parse(R"({"a":1,"B":2,"c":3,"b":4})");
    tree b(cJSON_DetachItemFromObject(root.get(), "b"));  // case-blind: the first, "B"
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->valueint, 2);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->prev, nullptr);
    EXPECT_STREQ(b->string, "B");  // the key stays with it
    tree cs(cJSON_DetachItemFromObjectCaseSensitive(root.get(), "b"));
    EXPECT_EQ(cs->valueint, 4);
    EXPECT_EQ(cJSON_DetachItemFromObjectCaseSensitive(root.get(), "A"), nullptr);
    tree first(cJSON_DetachItemFromArray(root.get(), 0));
    EXPECT_EQ(first->valueint, 1);
    EXPECT_EQ(print(root.get()), R"({"c":3})");
    tree last(cJSON_DetachItemViaPointer(root.get(), root->child));
    EXPECT_EQ(root->child, nullptr);
    EXPECT_EQ(print(root.get()), "{}");

    tree array = parse("[0,1,2,3]");
    tree middle(cJSON_DetachItemFromArray(array.get(), 2));
    EXPECT_EQ(middle->valueint, 2);
    EXPECT_EQ(print(array.get()), "[0,1,3]");
    expect_linked(array.get());
    EXPECT_EQ(cJSON_DetachItemFromArray(array.get(), 3), nullptr);
    EXPECT_EQ(cJSON_DetachItemFromArray(array.get(), -1), nullptr);
    EXPECT_EQ(cJSON_DetachItemFromArray(nullptr, 0), nullptr);
    EXPECT_EQ(cJSON_DetachItemViaPointer(array.get(), nullptr), nullptr);
}

TEST(Detach, RefusesANodeThatIsNotLinkedAsAChild) {
    tree a = parse("[1,2]");
    tree b = parse("[3,4]");
    // The first element of b is not a's child: unlinking it through a would
    // make a's list start at b's second element.
    EXPECT_EQ(cJSON_DetachItemViaPointer(a.get(), b->child), nullptr);
    EXPECT_EQ(print(a.get()), "[1,2]");
    EXPECT_EQ(print(b.get()), "[3,4]");
    tree lone(cJSON_CreateNull());
    EXPECT_EQ(cJSON_DetachItemViaPointer(a.get(), lone.get()), nullptr);
    tree replacement(cJSON_CreateNull());
    EXPECT_FALSE(cJSON_ReplaceItemViaPointer(a.get(), b->child, replacement.get()));
    EXPECT_EQ(print(a.get()), "[1,2]");
    EXPECT_EQ(print(b.get()), "[3,4]");
}

// Every list in the tree is sound: each element points back at its
// predecessor and at the container that holds it. The walk gives up after
// max_nodes steps and answers false, so a list that runs in a circle fails
// the test instead of hanging it.
bool expect_sound(const cJSON *root, std::size_t max_nodes = 1000) {
    std::vector<const cJSON *> pending{root};
    std::size_t steps = 0;
    while (!pending.empty()) {
        const cJSON *node = pending.back();
        pending.pop_back();
        if (node->type & flag_reference) {
            continue;  // its list is checked where it belongs
        }
        const cJSON *prev = nullptr;
        for (const cJSON *c = node->child; c != nullptr; prev = c, c = c->next) {
            if (++steps > max_nodes) {
                ADD_FAILURE() << "a list runs in a circle";
                return false;
            }
            EXPECT_EQ(c->prev, prev);
            EXPECT_EQ(c->parent, node);
            pending.push_back(c);
        }
    }
    return true;
}

// A node the operation was given: handed over when accepted, freed when refused.
bool handed_over(bool accepted, cJSON *node) {
    if (!accepted) {
        cJSON_Delete(node);
    }
    return accepted;
}

// An array reference to a's list, kept as the only element of b.
cJSON *reference_in(cJSON *a, cJSON *b) {
    cJSON *reference = cJSON_CreateArrayReference(a->child);
    EXPECT_TRUE(cJSON_AddItemToArray(b, reference));
    return reference;
}

struct refused_case {
    const char *name;
    const char *first;   // documents the operation is applied to
    const char *second;
    // Whether the operation reported success. Both documents must print as
    // before it afterwards (the reference cases print b as "[[...a...]]").
    bool (*operation)(cJSON *a, cJSON *b);
};

std::ostream &operator<<(std::ostream &os, const refused_case &c) { return os << c.name; }

class RefusedListOperation : public ::testing::TestWithParam<refused_case> {};

// Refused with the usual failure result, and nothing changes: deleting both
// trees then frees every node exactly once (the sanitizer build checks it).
TEST_P(RefusedListOperation, ChangesNothing) {
    const refused_case &c = GetParam();
    tree a = parse(c.first);
    tree b = parse(c.second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string b_before = print(b.get());
    EXPECT_FALSE(c.operation(a.get(), b.get()));
    if (!expect_sound(a.get()) || !expect_sound(b.get())) {
        // Printing or deleting a list that runs in a circle never ends.
        (void)a.release();
        (void)b.release();
        return;
    }
    EXPECT_EQ(print(a.get()), print(parse(c.first).get()));
    const bool holds_reference = b->child != nullptr && (b->child->type & flag_reference);
    EXPECT_EQ(print(b.get()), holds_reference ? "[" + print(a.get()) + "]" : b_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedListOperation,
    ::testing::Values(
        // Adding or inserting a node that is still in a list, its only element included.
        refused_case{"add_only_element_to_its_own_array", "[5]", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_AddItemToArray(a, a->child) != 0; }},
        refused_case{"add_only_element_of_another_array", "[1]", "[2]",
                     [](cJSON *a, cJSON *b) { return cJSON_AddItemToArray(a, b->child) != 0; }},
        refused_case{"add_middle_element_of_another_array", "[1]", "[2,3,4]",
                     [](cJSON *a, cJSON *b) { return cJSON_AddItemToArray(a, b->child->next) != 0; }},
        refused_case{"add_only_member_of_an_object", "[1]", R"({"k":2})",
                     [](cJSON *a, cJSON *b) { return cJSON_AddItemToArray(a, b->child) != 0; }},
        refused_case{"add_under_key_the_only_element", R"({"x":1})", "[2]",
                     [](cJSON *a, cJSON *b) { return cJSON_AddItemToObject(a, "k", b->child) != 0; }},
        refused_case{"add_under_constant_key_the_only_element", R"({"x":1})", "[2]",
                     [](cJSON *a, cJSON *b) { return cJSON_AddItemToObjectCS(a, "k", b->child) != 0; }},
        refused_case{"insert_only_element_before_itself", "[5]", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_InsertItemInArray(a, 0, a->child) != 0; }},
        refused_case{"insert_element_of_another_array", "[1,2]", "[3]",
                     [](cJSON *a, cJSON *b) { return cJSON_InsertItemInArray(a, 1, b->child) != 0; }},
        refused_case{"insert_past_the_end_an_element_of_another_array", "[1]", "[3]",
                     [](cJSON *a, cJSON *b) { return cJSON_InsertItemInArray(a, 7, b->child) != 0; }},
        // Putting a container into itself or into its own subtree.
        refused_case{"add_array_to_itself", "[[1]]", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_AddItemToArray(a, a) != 0; }},
        refused_case{"add_root_to_its_child", "[[1]]", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_AddItemToArray(a->child, a) != 0; }},
        refused_case{"add_root_deep_into_its_subtree", R"({"x":[[{"y":[]}]]})", "[]",
                     [](cJSON *a, cJSON *) {
                         cJSON *y = cJSON_GetObjectItem(a->child->child->child, "y");
                         return cJSON_AddItemToObject(y, "loop", a) != 0;
                     }},
        // Replacing with a node that is still in a list.
        refused_case{"replace_member_with_its_own_only_element", R"({"a":[5]})", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_ReplaceItemInObject(a, "a", a->child->child) != 0; }},
        refused_case{"replace_member_case_sensitive_with_its_own_only_element", R"({"a":[5]})", "[]",
                     [](cJSON *a, cJSON *) {
                         return cJSON_ReplaceItemInObjectCaseSensitive(a, "a", a->child->child) != 0;
                     }},
        refused_case{"replace_element_with_its_own_only_element", "[[5]]", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_ReplaceItemInArray(a, 0, a->child->child) != 0; }},
        refused_case{"replace_by_pointer_with_another_arrays_only_element", "[1,2]", "[3]",
                     [](cJSON *a, cJSON *b) { return cJSON_ReplaceItemViaPointer(a, a->child, b->child) != 0; }},
        // Detaching or replacing by pointer what is not a child of the parent named.
        refused_case{"detach_first_element_of_another_array", "[1,2]", "[3,4]",
                     [](cJSON *a, cJSON *b) { return cJSON_DetachItemViaPointer(a, b->child) != nullptr; }},
        refused_case{"detach_middle_element_of_another_array", "[1,2]", "[3,4,5]",
                     [](cJSON *a, cJSON *b) { return cJSON_DetachItemViaPointer(a, b->child->next) != nullptr; }},
        refused_case{"detach_only_element_of_another_array", "[1]", "[3]",
                     [](cJSON *a, cJSON *b) { return cJSON_DetachItemViaPointer(a, b->child) != nullptr; }},
        refused_case{"detach_grandchild", R"({"a":[5]})", "[]",
                     [](cJSON *a, cJSON *) { return cJSON_DetachItemViaPointer(a, a->child->child) != nullptr; }},
        refused_case{"detach_node_in_no_list", "[1]", "[]",
                     [](cJSON *a, cJSON *) {
                         tree lone(cJSON_CreateNull());
                         return cJSON_DetachItemViaPointer(a, lone.get()) != nullptr;
                     }},
        refused_case{"replace_by_pointer_middle_element_of_another_array", "[1,2]", "[3,4,5]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *fresh = cJSON_CreateNull();
                         return handed_over(cJSON_ReplaceItemViaPointer(a, b->child->next, fresh), fresh);
                     }},
        refused_case{"replace_by_pointer_only_element_of_another_array", "[1]", "[3]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *fresh = cJSON_CreateNull();
                         return handed_over(cJSON_ReplaceItemViaPointer(a, b->child, fresh), fresh);
                     }},
        refused_case{"replace_by_pointer_element_of_another_array_with_itself", "[1]", "[3]",
                     [](cJSON *a, cJSON *b) { return cJSON_ReplaceItemViaPointer(a, b->child, b->child) != 0; }},
        // A reference's list belongs to the node it refers to; only that node changes it.
        refused_case{"add_to_a_reference", "[1,2]", "[]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *fresh = cJSON_CreateNull();
                         return handed_over(cJSON_AddItemToArray(reference_in(a, b), fresh), fresh);
                     }},
        refused_case{"insert_into_a_reference", "[1,2]", "[]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *fresh = cJSON_CreateNull();
                         return handed_over(cJSON_InsertItemInArray(reference_in(a, b), 0, fresh), fresh);
                     }},
        refused_case{"detach_through_a_reference", "[1,2]", "[]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *reference = reference_in(a, b);
                         return cJSON_DetachItemViaPointer(reference, reference->child) != nullptr;
                     }},
        refused_case{"replace_through_a_reference", "[1,2]", "[]",
                     [](cJSON *a, cJSON *b) {
                         cJSON *fresh = cJSON_CreateNull();
                         return handed_over(cJSON_ReplaceItemInArray(reference_in(a, b), 0, fresh), fresh);
                     }}));

// Loops through references. A reference shows the list of the node it was
// made from, so it closes a loop wherever that list leads back to the
// reference: inside the container whose list it shows, or below it, or
// through a second reference. Nodes a case makes and keeps out of the
// document stay with the case and outlive it.
struct kept_nodes {
    std::vector<tree> nodes;
    cJSON *keep(cJSON *node) {
        nodes.emplace_back(node);
        return node;
    }
    // node stays with the case unless the operation took it.
    bool unless_taken(bool accepted, cJSON *node) {
        if (!accepted) {
            keep(node);
        }
        return accepted;
    }
};

struct loop_case {
    const char *name;
    const char *document;
    // Builds what the case needs, then tries the operation; whether it was accepted.
    bool (*operation)(cJSON *a, kept_nodes &kept);
    const char *after;  // how a prints afterwards
};

std::ostream &operator<<(std::ostream &os, const loop_case &c) { return os << c.name; }

// A reference to x's list, put into a's element at index (an array).
cJSON *reference_to(cJSON *x, cJSON *a, int index) {
    cJSON *reference = cJSON_CreateArrayReference(x);
    EXPECT_TRUE(cJSON_AddItemToArray(cJSON_GetArrayItem(a, index), reference));
    return reference;
}

// A reference made from node (it shares node's text or list), in no list.
cJSON *reference_of(cJSON *node) {
    tree holder(cJSON_CreateArray());
    EXPECT_TRUE(cJSON_AddItemReferenceToArray(holder.get(), node));
    return cJSON_DetachItemViaPointer(holder.get(), holder->child);
}

// The document prints, copies and compares, as it is after the case: no loop
// and no freed node in it.
void expect_whole(const cJSON *a, const std::string &after) {
    if (!expect_sound(a)) {
        return;
    }
    EXPECT_EQ(print(a), after);
    EXPECT_EQ(print(a, true).empty(), false);
    tree copy(cJSON_Duplicate(a, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(print(copy.get()), after);
    EXPECT_TRUE(cJSON_Compare(a, copy.get(), 1));
}

class RefusedReferenceLoop : public ::testing::TestWithParam<loop_case> {};

// Refused with the usual failure result; the tree stays whole, and every node
// is freed once (the sanitizer build checks it).
TEST_P(RefusedReferenceLoop, ChangesNothing) {
    const loop_case &c = GetParam();
    kept_nodes kept;
    tree a = parse(c.document);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(c.operation(a.get(), kept));
    expect_whole(a.get(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedReferenceLoop,
    ::testing::Values(
        // A reference to the container itself, in it or below it.
        loop_case{"reference_to_the_array_in_itself", "[1]",
                  [](cJSON *a, kept_nodes &) { return cJSON_AddItemReferenceToArray(a, a) != 0; }, "[1]"},
        loop_case{"reference_to_the_object_in_itself", R"({"k":1})",
                  [](cJSON *a, kept_nodes &) { return cJSON_AddItemReferenceToObject(a, "self", a) != 0; },
                  R"({"k":1})"},
        loop_case{"reference_to_the_root_in_its_child", "[[1]]",
                  [](cJSON *a, kept_nodes &) { return cJSON_AddItemReferenceToArray(a->child, a) != 0; }, "[[1]]"},
        loop_case{"reference_to_the_root_deep_below", R"({"x":[[{"y":[]}]]})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *y = cJSON_GetObjectItem(a->child->child->child, "y");
                      return cJSON_AddItemReferenceToObject(y, "up", a) != 0;
                  },
                  R"({"x":[[{"y":[]}]]})"},
        loop_case{"reference_to_a_middle_node_below_it", R"({"m":{"n":{"k":[]}}})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *m = a->child;
                      return cJSON_AddItemReferenceToArray(m->child->child, m) != 0;
                  },
                  R"({"m":{"n":{"k":[]}}})"},
        // A reference made from a list's node, joining that list or going below it.
        loop_case{"array_reference_to_its_list_appended", "[1,2]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child);
                      return handed_over(cJSON_AddItemToArray(a, reference), reference);
                  },
                  "[1,2]"},
        loop_case{"array_reference_to_the_tail_of_its_list_appended", "[1,2,3]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child->next);
                      return handed_over(cJSON_AddItemToArray(a, reference), reference);
                  },
                  "[1,2,3]"},
        loop_case{"object_reference_to_its_members_added", R"({"k":1})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateObjectReference(a->child);
                      return handed_over(cJSON_AddItemToObject(a, "self", reference), reference);
                  },
                  R"({"k":1})"},
        loop_case{"object_reference_to_the_members_above_added_below", R"({"m":{"k":1}})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateObjectReference(a->child);
                      return handed_over(cJSON_AddItemToObject(a->child, "up", reference), reference);
                  },
                  R"({"m":{"k":1}})"},
        loop_case{"array_reference_to_a_later_part_of_the_list_above", "[1,[2]]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *inner = a->child->next;
                      cJSON *reference = cJSON_CreateArrayReference(inner);
                      return handed_over(cJSON_AddItemToArray(inner, reference), reference);
                  },
                  "[1,[2]]"},
        loop_case{"reference_inserted_behind_the_start_of_its_list", "[1,2]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child);
                      return handed_over(cJSON_InsertItemInArray(a, 1, reference), reference);
                  },
                  "[1,2]"},
        loop_case{"replacement_showing_the_list_it_joins", "[1,2,3]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 2, reference), reference);
                  },
                  "[1,2,3]"},
        loop_case{"object_replacement_showing_the_members_it_joins", R"({"a":1,"b":2})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateObjectReference(a->child);
                      return handed_over(cJSON_ReplaceItemInObject(a, "b", reference), reference);
                  },
                  R"({"a":1,"b":2})"},
        // References inside references: each shows the list that holds the other.
        loop_case{"two_references_showing_each_others_list", "[[5],[6]]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *p = a->child;
                      cJSON *q = p->next;
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(q, p));
                      return cJSON_AddItemReferenceToArray(p, q) != 0;
                  },
                  "[[5],[6,[5]]]"},
        loop_case{"reference_to_a_reference_of_the_root", "[[]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *holder = kept.keep(cJSON_CreateArray());
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(holder, a));
                      cJSON *second = cJSON_CreateArrayReference(holder->child);
                      return handed_over(cJSON_AddItemToArray(a->child, second), second);
                  },
                  "[[]]"},
        // A container that holds a reference to the list it would join, or to one above.
        loop_case{"container_holding_a_reference_to_the_list_it_joins", "[1,[2]]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateArray();
                      EXPECT_TRUE(cJSON_AddItemToArray(b, cJSON_CreateArrayReference(a->child)));
                      return handed_over(cJSON_AddItemToArray(a, b), b);
                  },
                  "[1,[2]]"},
        loop_case{"container_holding_a_reference_to_a_list_above", R"({"k":[2]})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateObject();
                      EXPECT_TRUE(cJSON_AddItemReferenceToObject(b, "up", a));
                      return handed_over(cJSON_AddItemToObject(a->child, "b", b), b);
                  },
                  R"({"k":[2]})"},
        // A node whose list a reference shows, joining a list ahead of that reference.
        loop_case{"referenced_node_inserted_ahead_of_its_reference", "[0,[]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateNumber(5);
                      reference_to(x, a, 1);
                      return kept.unless_taken(cJSON_InsertItemInArray(a, 0, x), x);
                  },
                  "[0,[[5]]]"},
        loop_case{"referenced_node_inserted_just_ahead_of_its_reference", "[0,[]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateNumber(5);
                      reference_to(x, a, 1);
                      return kept.unless_taken(cJSON_InsertItemInArray(a, 1, x), x);
                  },
                  "[0,[[5]]]"},
        loop_case{"referenced_node_replacing_the_element_ahead_of_its_reference", "[0,[]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateArray();
                      reference_to(x, a, 1);
                      return kept.unless_taken(cJSON_ReplaceItemInArray(a, 0, x), x);
                  },
                  "[0,[[[]]]]"},
        loop_case{"referenced_member_replacing_the_member_ahead_of_its_reference", R"({"a":0,"b":[]})",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateTrue();
                      reference_to(x, a, 1);
                      return kept.unless_taken(cJSON_ReplaceItemInObjectCaseSensitive(a, "a", x), x);
                  },
                  R"({"a":0,"b":[[true]]})"},
        // A replacement that shows what it replaces: the replaced node and all
        // below it are deleted, and the reference would show freed nodes.
        loop_case{"replacement_showing_the_list_of_the_node_it_replaces", "[1,2]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 0, reference), reference);
                  },
                  "[1,2]"},
        loop_case{"member_replacement_showing_the_members_below_it", R"({"k":{"m":[1]}})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child->child->child);
                      return handed_over(cJSON_ReplaceItemInObject(a, "k", reference), reference);
                  },
                  R"({"k":{"m":[1]}})"},
        loop_case{"container_replacing_the_node_whose_list_it_holds", "[[1],2]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateArray();
                      EXPECT_TRUE(cJSON_AddItemToArray(b, cJSON_CreateArrayReference(a->child->child)));
                      return handed_over(cJSON_ReplaceItemViaPointer(a, a->child, b), b);
                  },
                  "[[1],2]"},
        // The same with texts: a string's text is freed with it, and a
        // reference made from it shows that text.
        loop_case{"replacement_showing_the_text_of_the_string_it_replaces", R"(["s"])",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemViaPointer(a, a->child, reference), reference);
                  },
                  R"(["s"])"},
        loop_case{"string_reference_to_the_text_of_the_string_it_replaces", R"(["s",1])",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateStringReference(a->child->valuestring);
                      return handed_over(cJSON_ReplaceItemInArray(a, 0, reference), reference);
                  },
                  R"(["s",1])"},
        loop_case{"container_replacing_the_object_whose_member_text_it_shows", R"({"k":{"m":"t"},"n":0})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateObject();
                      EXPECT_TRUE(cJSON_AddItemReferenceToObject(b, "r", a->child->child));
                      return handed_over(cJSON_ReplaceItemInObject(a, "k", b), b);
                  },
                  R"({"k":{"m":"t"},"n":0})"},
        loop_case{"container_replacing_the_array_whose_text_it_shows_deep_below", R"([[0,["t"]],1])",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateArray();
                      cJSON *inner = cJSON_CreateArray();
                      EXPECT_TRUE(cJSON_AddItemToArray(b, inner));
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(inner, a->child->child->next->child));
                      return handed_over(cJSON_ReplaceItemInArray(a, 0, b), b);
                  },
                  R"([[0,["t"]],1])"},
        loop_case{"member_replacement_case_sensitive_showing_its_text", R"({"k":"t"})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemInObjectCaseSensitive(a, "k", reference), reference);
                  },
                  R"({"k":"t"})"},
        loop_case{"raw_replacement_showing_its_own_text", R"([0])",
                  [](cJSON *a, kept_nodes &) {
                      EXPECT_TRUE(cJSON_ReplaceItemInArray(a, 0, cJSON_CreateRaw("7")));
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 0, reference), reference);
                  },
                  R"([7])"},
        // Reached through a list that a reference shows: a list of another
        // tree that holds a reference to the text.
        loop_case{"replacement_showing_a_list_that_shows_the_text", R"(["s"])",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *holder = kept.keep(cJSON_CreateArray());
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(holder, a->child));
                      cJSON *reference = cJSON_CreateArrayReference(holder->child);
                      return handed_over(cJSON_ReplaceItemViaPointer(a, a->child, reference), reference);
                  },
                  R"(["s"])"}));

class AcceptedReference : public ::testing::TestWithParam<loop_case> {};

// What closes no loop is accepted: references to siblings, to the
// container's own children, to lists below, several to one list.
TEST_P(AcceptedReference, LinksAndPrints) {
    const loop_case &c = GetParam();
    kept_nodes kept;
    tree a = parse(c.document);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(c.operation(a.get(), kept));
    expect_whole(a.get(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedReference,
    ::testing::Values(
        loop_case{"reference_to_a_sibling_subtree", R"({"x":[1,2],"y":{}})",
                  [](cJSON *a, kept_nodes &) {
                      return cJSON_AddItemReferenceToObject(a->child->next, "alias", a->child) != 0;
                  },
                  R"({"x":[1,2],"y":{"alias":[1,2]}})"},
        loop_case{"reference_to_a_child_in_its_container", "[[1,2]]",
                  [](cJSON *a, kept_nodes &) { return cJSON_AddItemReferenceToArray(a, a->child) != 0; },
                  "[[1,2],[1,2]]"},
        loop_case{"reference_to_a_list_below_placed_above", R"({"d":{"e":[3]}})",
                  [](cJSON *a, kept_nodes &) {
                      return cJSON_AddItemReferenceToObject(a, "e2", a->child->child) != 0;
                  },
                  R"({"d":{"e":[3]},"e2":[3]})"},
        loop_case{"two_references_to_one_list", "[[1],[],[]]",
                  [](cJSON *a, kept_nodes &) {
                      return cJSON_AddItemReferenceToArray(a->child->next, a->child) &&
                             cJSON_AddItemReferenceToArray(a->child->next->next, a->child);
                  },
                  "[[1],[[1]],[[1]]]"},
        loop_case{"reference_to_an_empty_container_in_itself", "[]",
                  [](cJSON *a, kept_nodes &) {
                      // It shows the list the container had then: none.
                      return cJSON_AddItemReferenceToArray(a, a) && cJSON_AddItemToArray(a, cJSON_CreateNumber(1));
                  },
                  "[[],1]"},
        loop_case{"reference_inserted_ahead_of_its_list", "[1,2]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child);
                      return handed_over(cJSON_InsertItemInArray(a, 0, reference), reference);
                  },
                  "[[1,2],1,2]"},
        loop_case{"replacement_showing_a_siblings_list", "[[1],0]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 1, reference), reference);
                  },
                  "[[1],[1]]"},
        loop_case{"replacement_showing_the_list_behind_the_node_it_replaces", "[1,[2],3]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = cJSON_CreateArrayReference(a->child->next->next);
                      return handed_over(cJSON_ReplaceItemInArray(a, 1, reference), reference);
                  },
                  "[1,[3],3]"},
        loop_case{"container_holding_a_reference_to_a_sibling_added", "[[1],[]]",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *b = cJSON_CreateArray();
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(b, a->child));
                      return handed_over(cJSON_AddItemToArray(a, b), b);
                  },
                  "[[1],[],[[1]]]"},
        loop_case{"referenced_node_appended_behind_its_reference", "[0,[]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateNumber(5);
                      reference_to(x, a, 1);
                      return kept.unless_taken(cJSON_AddItemToArray(a, x), x);
                  },
                  "[0,[[5]],5]"},
        loop_case{"referenced_node_inserted_ahead_of_a_list_without_its_reference", "[0,[1]]",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *x = cJSON_CreateNumber(5);
                      cJSON *elsewhere = kept.keep(cJSON_CreateArray());
                      EXPECT_TRUE(cJSON_AddItemToArray(elsewhere, cJSON_CreateArrayReference(x)));
                      return kept.unless_taken(cJSON_InsertItemInArray(a, 0, x), x);
                  },
                  "[5,0,[1]]"},
        // Texts that replacing does not free: a sibling's, another tree's,
        // the caller's own, and that of a reference being replaced.
        loop_case{"replacement_showing_the_text_of_a_sibling", R"(["s",0])",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 1, reference), reference);
                  },
                  R"(["s","s"])"},
        loop_case{"member_replacement_showing_the_text_of_another_member", R"({"k":"t","m":1})",
                  [](cJSON *a, kept_nodes &) {
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemInObject(a, "m", reference), reference);
                  },
                  R"({"k":"t","m":"t"})"},
        loop_case{"replacement_showing_a_text_of_another_tree", R"(["s"])",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *other = kept.keep(cJSON_CreateString("x"));
                      cJSON *reference = reference_of(other);
                      return handed_over(cJSON_ReplaceItemViaPointer(a, a->child, reference), reference);
                  },
                  R"(["x"])"},
        loop_case{"container_replacing_a_member_showing_a_text_of_another_tree", R"({"k":{"m":"t"}})",
                  [](cJSON *a, kept_nodes &kept) {
                      cJSON *other = kept.keep(cJSON_CreateString("x"));
                      cJSON *b = cJSON_CreateObject();
                      EXPECT_TRUE(cJSON_AddItemReferenceToObject(b, "r", other));
                      return handed_over(cJSON_ReplaceItemInObject(a, "k", b), b);
                  },
                  R"({"k":{"r":"x"}})"},
        loop_case{"string_reference_to_the_callers_text", R"(["s",{"k":"t"}])",
                  [](cJSON *a, kept_nodes &) {
                      static const char text[] = "caller's";
                      cJSON *first = cJSON_CreateStringReference(text);
                      cJSON *second = cJSON_CreateStringReference(text);
                      return handed_over(cJSON_ReplaceItemViaPointer(a, a->child, first), first) &&
                             handed_over(cJSON_ReplaceItemInObject(a->child->next, "k", second), second);
                  },
                  R"(["caller's",{"k":"caller's"}])"},
        loop_case{"reference_replacing_a_reference_to_the_same_text", R"(["s"])",
                  [](cJSON *a, kept_nodes &) {
                      EXPECT_TRUE(cJSON_AddItemReferenceToArray(a, a->child));
                      cJSON *reference = reference_of(a->child);
                      return handed_over(cJSON_ReplaceItemInArray(a, 1, reference), reference);
                  },
                  R"(["s","s"])"}));

// Many references to one list are walked once each: a chain of levels, each
// holding two references to the next level's list, has two to the 60th ways
// down, and the check that it closes no loop still ends at once.
TEST(ReferenceLoop, SharedListsAreWalkedOnce) {
    tree root(cJSON_CreateArray());
    cJSON *level = cJSON_CreateArray();
    ASSERT_TRUE(cJSON_AddItemToArray(level, cJSON_CreateNumber(1)));
    ASSERT_TRUE(cJSON_AddItemToArray(root.get(), level));
    for (int i = 0; i < 60; i++) {
        cJSON *upper = cJSON_CreateArray();
        ASSERT_TRUE(cJSON_AddItemReferenceToArray(upper, level));
        ASSERT_TRUE(cJSON_AddItemReferenceToArray(upper, level));
        ASSERT_TRUE(cJSON_AddItemToArray(root.get(), upper));
        level = upper;
    }
    // A holder of references to the top joins below the bottom level: refused,
    // since the bottom is shown by every level above it.
    cJSON *holder = cJSON_CreateArray();
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(holder, level));
    EXPECT_FALSE(cJSON_AddItemToArray(root->child, holder));
    // Beside the chain, it closes no loop.
    EXPECT_TRUE(cJSON_AddItemToArray(root.get(), holder));
    EXPECT_EQ(cJSON_GetArraySize(root.get()), 62);
}

// The texts that references show are gathered on the same walk, each node
// met once: a replacement at the top of such a chain whose bottom list holds
// a reference to the replaced string's text is refused at once, and beside
// the chain, where that string is not replaced, accepted.
TEST(ReferenceLoop, SharedTextsAreWalkedOnce) {
    tree root = parse(R"(["s",0])");
    cJSON *level = cJSON_CreateArray();
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(level, root->child));
    tree chain(cJSON_CreateArray());
    ASSERT_TRUE(cJSON_AddItemToArray(chain.get(), level));
    for (int i = 0; i < 60; i++) {
        cJSON *upper = cJSON_CreateArray();
        ASSERT_TRUE(cJSON_AddItemReferenceToArray(upper, level));
        ASSERT_TRUE(cJSON_AddItemReferenceToArray(upper, level));
        ASSERT_TRUE(cJSON_AddItemToArray(chain.get(), upper));
        level = upper;
    }
    cJSON *top = cJSON_CreateArrayReference(level->child);
    EXPECT_FALSE(cJSON_ReplaceItemInArray(root.get(), 0, top));
    EXPECT_TRUE(cJSON_ReplaceItemInArray(root.get(), 1, top));
    EXPECT_EQ(root->child->next, top);
    EXPECT_STREQ(cJSON_GetStringValue(root->child), "s");
}

// A member added back under its own key keeps that key: the key it owns is
// neither freed while in use nor left unowned.
TEST(Add, MemberAddedBackUnderItsOwnKey) {
    tree root = parse(R"({"own":1,"other":2})");
    cJSON *own = cJSON_DetachItemFromObject(root.get(), "own");
    ASSERT_NE(own, nullptr);
    const char *key = own->string;
    ASSERT_TRUE(cJSON_AddItemToObjectCS(root.get(), own->string, own));
    EXPECT_EQ(own->string, key);
    EXPECT_FALSE(own->type & flag_const_key);  // still the node's, freed with it
    EXPECT_EQ(print(root.get()), R"({"other":2,"own":1})");

    // The same with a key that was the caller's already.
    static const char constant[] = "fixed";
    cJSON *borrowed = cJSON_CreateNull();
    ASSERT_TRUE(cJSON_AddItemToObjectCS(root.get(), constant, borrowed));
    ASSERT_EQ(cJSON_DetachItemViaPointer(root.get(), borrowed), borrowed);
    ASSERT_TRUE(cJSON_AddItemToObjectCS(root.get(), borrowed->string, borrowed));
    EXPECT_EQ(borrowed->string, constant);
    EXPECT_TRUE(borrowed->type & flag_const_key);
    // And under a copied key, the copy is made before the old key goes.
    ASSERT_EQ(cJSON_DetachItemViaPointer(root.get(), own), own);
    ASSERT_TRUE(cJSON_AddItemToObject(root.get(), own->string, own));
    EXPECT_EQ(print(root.get()), R"({"other":2,"fixed":null,"own":1})");
}

// What was taken out of a list may go into another; what is in one may not
// go into a second, until it is taken out again.
TEST(Relink, DetachedNodesMoveAndLinkedOnesStay) {
    tree a = parse(R"({"k":[5],"m":{"x":1}})");
    tree b = parse("[]");
    cJSON *only = cJSON_GetObjectItem(a.get(), "k")->child;
    EXPECT_EQ(only->parent, a->child);
    cJSON *moved = cJSON_DetachItemFromArray(a->child, 0);
    ASSERT_EQ(moved, only);
    EXPECT_EQ(moved->parent, nullptr);
    ASSERT_TRUE(cJSON_AddItemToArray(b.get(), moved));
    EXPECT_FALSE(cJSON_AddItemToArray(a->child, moved));
    EXPECT_EQ(cJSON_DetachItemViaPointer(a->child, moved), nullptr);
    ASSERT_EQ(cJSON_DetachItemViaPointer(b.get(), moved), moved);
    ASSERT_TRUE(cJSON_InsertItemInArray(a->child, 0, moved));
    EXPECT_EQ(print(a.get()), R"({"k":[5],"m":{"x":1}})");
    EXPECT_EQ(print(b.get()), "[]");

    // A whole member moves with its subtree; a copy or a reference of a
    // linked node is a new node and may go anywhere.
    cJSON *m = cJSON_DetachItemFromObject(a.get(), "m");
    ASSERT_TRUE(cJSON_AddItemToArray(b.get(), m));
    ASSERT_TRUE(cJSON_AddItemToArray(b.get(), cJSON_Duplicate(a->child, 1)));
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(b.get(), a->child));
    EXPECT_EQ(print(b.get()), R"([{"x":1},[5],[5]])");
    // A replacement joins the list; the node it replaced is gone.
    cJSON *replacement = cJSON_CreateString("r");
    ASSERT_TRUE(cJSON_ReplaceItemInArray(b.get(), 0, replacement));
    EXPECT_EQ(replacement->parent, b.get());
    EXPECT_FALSE(cJSON_AddItemToObject(a.get(), "r", replacement));
    EXPECT_EQ(print(a.get()), R"({"k":[5]})");
    EXPECT_EQ(print(b.get()), R"(["r",[5],[5]])");
    expect_sound(a.get());
    expect_sound(b.get());
    // Copies are linked within themselves only.
    tree copy(cJSON_Duplicate(a.get(), 1));
    expect_sound(copy.get());
    EXPECT_EQ(copy->parent, nullptr);
    tree built(cJSON_CreateIntArray(std::vector<int>{1, 2, 3}.data(), 3));
    expect_sound(built.get());
}

TEST(Delete, ByIndexAndKey) {
    tree root = parse(R"({"a":[1,2,3],"B":{"x":1},"b":"s"})");
    cJSON_DeleteItemFromArray(cJSON_GetObjectItem(root.get(), "a"), 1);
    cJSON_DeleteItemFromObjectCaseSensitive(root.get(), "b");
    EXPECT_EQ(print(root.get()), R"({"a":[1,3],"B":{"x":1}})");
    cJSON_DeleteItemFromObject(root.get(), "b");
    cJSON_DeleteItemFromObject(root.get(), "missing");
    cJSON_DeleteItemFromArray(root.get(), 5);
    cJSON_DeleteItemFromArray(root.get(), -1);
    cJSON_DeleteItemFromObject(nullptr, "a");
    EXPECT_EQ(print(root.get()), R"({"a":[1,3]})");
}

struct insert_case {
    int which;
    const char *result;
    bool inserted;
};

TEST(Insert, BeforeTheIndexOrAtTheEnd) {
    const insert_case cases[] = {
        {0, "[9,0,1,2]", true}, {1, "[0,9,1,2]", true}, {2, "[0,1,9,2]", true},
        {3, "[0,1,2,9]", true}, {100, "[0,1,2,9]", true}, {-1, "[0,1,2]", false},
    };
    for (const insert_case &c : cases) {
        tree array = parse("[0,1,2]");
        cJSON *item = cJSON_CreateNumber(9);
        EXPECT_EQ(cJSON_InsertItemInArray(array.get(), c.which, item), c.inserted) << c.which;
        if (!c.inserted) {
            cJSON_Delete(item);
        }
        EXPECT_EQ(print(array.get()), c.result) << c.which;
        expect_linked(array.get());
    }
    tree empty(cJSON_CreateArray());
    EXPECT_TRUE(cJSON_InsertItemInArray(empty.get(), 0, cJSON_CreateTrue()));
    EXPECT_EQ(print(empty.get()), "[true]");
    EXPECT_FALSE(cJSON_InsertItemInArray(empty.get(), 0, nullptr));
}

TEST(Replace, InArrayObjectAndByPointer) {
    for (int which : {0, 1, 2}) {
        tree array = parse("[0,1,2]");
        EXPECT_TRUE(cJSON_ReplaceItemInArray(array.get(), which, cJSON_CreateString("r")));
        std::string expected[] = {"0", "1", "2"};
        expected[which] = "\"r\"";
        EXPECT_EQ(print(array.get()), "[" + expected[0] + "," + expected[1] + "," + expected[2] + "]");
        expect_linked(array.get());
    }
    tree array = parse("[0]");
    tree spare(cJSON_CreateNull());
    EXPECT_FALSE(cJSON_ReplaceItemInArray(array.get(), 1, spare.get()));
    EXPECT_FALSE(cJSON_ReplaceItemInArray(array.get(), -1, spare.get()));
    EXPECT_FALSE(cJSON_ReplaceItemInArray(array.get(), 0, nullptr));
    EXPECT_TRUE(cJSON_ReplaceItemViaPointer(array.get(), array->child, array->child));  // itself: nothing to do
    EXPECT_EQ(print(array.get()), "[0]");

    tree object = parse(R"({"A":1,"b":2})");
    EXPECT_TRUE(cJSON_ReplaceItemInObject(object.get(), "a", cJSON_CreateString("x")));
    EXPECT_EQ(print(object.get()), R"({"a":"x","b":2})");  // the new node takes the given key
    EXPECT_FALSE(cJSON_ReplaceItemInObjectCaseSensitive(object.get(), "B", spare.get()));
    EXPECT_EQ(spare->string, nullptr);  // untouched when nothing was replaced
    static const char constant[] = "b";
    cJSON *keyed = cJSON_CreateTrue();
    keyed->string = const_cast<char *>(constant);
    keyed->type |= flag_const_key;
    EXPECT_TRUE(cJSON_ReplaceItemInObjectCaseSensitive(object.get(), "b", keyed));
    EXPECT_FALSE(keyed->type & flag_const_key);
    EXPECT_NE(keyed->string, constant);
    EXPECT_EQ(print(object.get()), R"({"a":"x","b":true})");
    // The key of the member being replaced may be passed as the key.
    cJSON *a = cJSON_GetObjectItem(object.get(), "a");
    EXPECT_TRUE(cJSON_ReplaceItemInObject(object.get(), a->string, cJSON_CreateFalse()));
    EXPECT_EQ(print(object.get()), R"({"a":false,"b":true})");
    // A replacement still linked elsewhere is refused.
    tree other = parse("[5,6]");
    EXPECT_FALSE(cJSON_ReplaceItemInObject(object.get(), "a", other->child));
    EXPECT_FALSE(cJSON_ReplaceItemViaPointer(object.get(), object->child, other->child->next));
    EXPECT_EQ(print(other.get()), "[5,6]");
    EXPECT_EQ(other->child->string, nullptr);
    expect_linked(object.get());
}

TEST(KindTests, EveryKindAndNone) {
    tree root = parse(R"([false,true,null,1,"s",[],{}])");
    cJSON_AddItemToArray(root.get(), cJSON_CreateRaw("r"));
    tree invalid(cJSON_CreateNull());
    invalid->type = kind_invalid;
    using test_fn = cJSON_bool (*)(const cJSON *);
    const test_fn tests[] = {cJSON_IsFalse, cJSON_IsTrue, cJSON_IsNull, cJSON_IsNumber,
                             cJSON_IsString, cJSON_IsArray, cJSON_IsObject, cJSON_IsRaw};
    int index = 0;
    for (const cJSON *e = root->child; e != nullptr; e = e->next, index++) {
        for (int t = 0; t < 8; t++) {
            EXPECT_EQ(tests[t](e), t == index ? 1 : 0) << index << " " << t;
        }
        EXPECT_EQ(cJSON_IsBool(e), index < 2 ? 1 : 0);
        EXPECT_EQ(cJSON_IsInvalid(e), 0);
    }
    EXPECT_EQ(cJSON_IsInvalid(invalid.get()), 1);
    for (test_fn t : tests) {
        EXPECT_EQ(t(nullptr), 0);
        EXPECT_EQ(t(invalid.get()), 0);
    }
    EXPECT_EQ(cJSON_IsBool(nullptr), 0);
    EXPECT_EQ(cJSON_IsInvalid(nullptr), 0);
    // The ownership flags do not change the kind.
    tree reference(cJSON_CreateStringReference("x"));
    EXPECT_TRUE(cJSON_IsString(reference.get()));
}

}  // namespace
}  // namespace tcfix::json::test
