// The allocator hooks, and failure of each single allocation of a parse:
// the parse then fails and leaves nothing allocated.
#include <gtest/gtest.h>

#include <cstdlib>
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
