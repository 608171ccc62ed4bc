// The allocator hooks, and failure of each single allocation of a parse, a
// print, a copy or a build: the operation then fails and leaves nothing allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "json_tree.h"

namespace tcfix::json::test {
namespace {

// Counts the blocks handed out and fails the allocation numbered fail_at (from 1).
struct counting_allocator {
    static inline long calls = 0;
    static inline long fail_at = 0;
    static inline std::set<void *> live;

    static void *allocate(std::size_t size) {
        calls++;
        if (calls == fail_at) {
            return nullptr;
        }
        void *p = std::malloc(size);
        live.insert(p);
        return p;
    }
    static void deallocate(void *p) {
        if (p != nullptr) {
            EXPECT_EQ(live.erase(p), 1u) << "freed a block this allocator did not hand out";
        }
        std::free(p);
    }
    static void reset(long fail) {
        calls = 0;
        fail_at = fail;
        live.clear();
    }
};

class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        cJSON_Hooks hooks{counting_allocator::allocate, counting_allocator::deallocate};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override { cJSON_InitHooks(nullptr); }
};

// Every kind of allocation: root, elements, members, keys, texts, escapes,
// nested containers, and an error after all of them were made.
const char *const documents[] = {
    R"({"sb_magic":"0x1234","Size":18446744073709551615,"list":[1,"two",{"three":[3,true,null]}],"u":"\u00e9\ud83d\ude00","e":{}})",
    R"([[[[["deep"]]]],{"a":{"b":{"c":"d"}}},"x\ny"])",
    R"("just a string")",
};

TEST_F(Hooks, EveryAllocationFailureFailsTheParseWithoutLeak) {
    for (const char *doc : documents) {
        counting_allocator::reset(0);
        tree root = parse(doc);
        ASSERT_NE(root, nullptr) << doc;
        const long total = counting_allocator::calls;
        ASSERT_GT(total, 0);
        root.reset();
        EXPECT_TRUE(counting_allocator::live.empty()) << doc;

        for (long n = 1; n <= total; n++) {
            counting_allocator::reset(n);
            EXPECT_EQ(parse(doc), nullptr) << doc << " failing allocation " << n;
            EXPECT_TRUE(counting_allocator::live.empty()) << doc << " failing allocation " << n;
        }
    }
}

TEST_F(Hooks, ParseErrorAfterManyAllocationsLeavesNothing) {
    counting_allocator::reset(0);
    EXPECT_EQ(parse(R"({"a":[1,"x",{"b":"c"}],"d":"e","f":[[[[]]]],"g":tru})"), nullptr);
    EXPECT_GT(counting_allocator::calls, 10);
    EXPECT_TRUE(counting_allocator::live.empty());
}

TEST_F(Hooks, PublicAllocationGoesThroughHooks) {
    counting_allocator::reset(0);
    void *p = cJSON_malloc(16);
    EXPECT_EQ(counting_allocator::calls, 1);
    EXPECT_EQ(counting_allocator::live.count(p), 1u);
    cJSON_free(p);
    EXPECT_TRUE(counting_allocator::live.empty());
}

// Runs make once to count its allocations, then once failing each of them in
// turn: every failure must give none and leave nothing allocated.
template <typename Make>
void expect_clean_failures(const char *what, Make make) {
    const std::set<void *> before = counting_allocator::live;  // blocks of the caller's trees
    counting_allocator::calls = 0;
    counting_allocator::fail_at = 0;
    ASSERT_TRUE(make()) << what;
    const long total = counting_allocator::calls;
    ASSERT_GT(total, 0) << what;
    EXPECT_EQ(counting_allocator::live, before) << what;
    for (long n = 1; n <= total; n++) {
        counting_allocator::calls = 0;
        counting_allocator::fail_at = n;
        EXPECT_FALSE(make()) << what << " failing allocation " << n;
        EXPECT_EQ(counting_allocator::live, before) << what << " failing allocation " << n;
    }
    counting_allocator::fail_at = 0;
}

TEST_F(Hooks, EveryAllocationFailureFailsPrintingWithoutLeak) {
    // Long enough that the 256-byte buffer must grow several times.
    std::string text = R"({"list":[)";
    for (int i = 0; i < 60; i++) {
        text += std::to_string(i * 7919) + ",\"\\u00e9\\n\",";
    }
    text += R"({"deep":{"deeper":[true,false,null]}}]})";
    counting_allocator::reset(0);
    tree root = parse(text);
    ASSERT_NE(root, nullptr);
    for (bool format : {false, true}) {
        const char *what = format ? "formatted" : "compact";
        expect_clean_failures(what, [&] {
            char *printed = format ? cJSON_Print(root.get()) : cJSON_PrintUnformatted(root.get());
            const bool ok = printed != nullptr && std::strlen(printed) > 512;
            cJSON_free(printed);
            return ok;
        });
        expect_clean_failures("buffered", [&] {
            char *printed = cJSON_PrintBuffered(root.get(), 16, format);
            const bool ok = printed != nullptr;
            cJSON_free(printed);
            return ok;
        });
    }
}

TEST_F(Hooks, EveryAllocationFailureFailsDuplicateWithoutLeak) {
    for (const char *doc : documents) {
        counting_allocator::reset(0);
        tree root = parse(doc);
        ASSERT_NE(root, nullptr);
        expect_clean_failures(doc, [&] {
            cJSON *copy = cJSON_Duplicate(root.get(), 1);
            const bool ok = copy != nullptr && cJSON_Compare(copy, root.get(), 1);
            cJSON_Delete(copy);
            return ok;
        });
    }
}

TEST_F(Hooks, EveryAllocationFailureFailsBuildingWithoutLeak) {
    const char *const strings[] = {"a", "b", "c", "d"};
    const int ints[] = {1, 2, 3};
    expect_clean_failures("string array", [&] {
        cJSON *array = cJSON_CreateStringArray(strings, 4);
        cJSON_Delete(array);
        return array != nullptr;
    });
    expect_clean_failures("int array", [&] {
        cJSON *array = cJSON_CreateIntArray(ints, 3);
        cJSON_Delete(array);
        return array != nullptr;
    });
    // Adding under a copied key: on failure the object is unchanged and a
    // node made for the call is freed.
    counting_allocator::reset(0);
    tree object(cJSON_CreateObject());
    expect_clean_failures("add string", [&] {
        cJSON *added = cJSON_AddStringToObject(object.get(), "key", "value");
        const bool ok = added != nullptr;
        EXPECT_EQ(cJSON_GetArraySize(object.get()), ok ? 1 : 0);
        cJSON_DeleteItemFromObject(object.get(), "key");
        return ok;
    });
    // A failed key copy leaves the caller's node as it was.
    cJSON *item = cJSON_CreateString("v");
    counting_allocator::fail_at = counting_allocator::calls + 1;
    EXPECT_FALSE(cJSON_AddItemToObject(object.get(), "key", item));
    EXPECT_EQ(item->string, nullptr);
    EXPECT_EQ(object->child, nullptr);
    counting_allocator::fail_at = counting_allocator::calls + 1;
    cJSON_AddItemToArray(object.get(), cJSON_CreateNull());  // fails: no node to add
    EXPECT_EQ(object->child, nullptr);
    ASSERT_TRUE(cJSON_AddItemToObject(object.get(), "old", cJSON_CreateNull()));
    counting_allocator::fail_at = counting_allocator::calls + 1;
    EXPECT_FALSE(cJSON_ReplaceItemInObject(object.get(), "old", item));
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(object.get(), "old")));
    EXPECT_EQ(item->string, nullptr);
    cJSON_Delete(item);
    object.reset();
    EXPECT_TRUE(counting_allocator::live.empty());

    // Whether a node that holds a reference closes a loop is found by a walk
    // with memory of its own; without that memory the node is refused, never
    // linked unchecked.
    tree shown = parse("[1,[2]]");
    tree target(cJSON_CreateArray());
    expect_clean_failures("add a node holding a reference", [&] {
        cJSON *holder = cJSON_CreateArray();
        cJSON *reference = cJSON_CreateArrayReference(shown->child);
        if (holder == nullptr || reference == nullptr || !cJSON_AddItemToArray(holder, reference)) {
            cJSON_Delete(holder);
            cJSON_Delete(reference);
            return false;
        }
        if (!cJSON_AddItemToArray(target.get(), holder)) {
            cJSON_Delete(holder);
            return false;
        }
        EXPECT_EQ(holder->parent, target.get());
        cJSON_Delete(cJSON_DetachItemViaPointer(target.get(), holder));
        return true;
    });
    EXPECT_EQ(target->child, nullptr);
}

TEST(HooksReset, MissingEntriesFallBackToThePlatform) {
    counting_allocator::reset(0);
    cJSON_Hooks only_malloc{counting_allocator::allocate, nullptr};
    cJSON_InitHooks(&only_malloc);
    void *p = cJSON_malloc(8);
    EXPECT_EQ(counting_allocator::calls, 1);
    cJSON_free(p);  // platform free
    EXPECT_EQ(counting_allocator::live.size(), 1u);  // not through the counting free
    counting_allocator::live.clear();

    cJSON_InitHooks(nullptr);
    counting_allocator::reset(0);
    tree root = parse("[\"a\"]");
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(counting_allocator::calls, 0);
}

}  // namespace
}  // namespace tcfix::json::test
