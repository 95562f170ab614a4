#include "desktop/servers/query_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovra::servers {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs in written order: `count` names, each written twice (out of order)
// with the second value to be kept.
Pairs scrambled(std::size_t count) {
  Pairs pairs;
  for (std::size_t i = 0; i < count; ++i) pairs.emplace_back("k" + std::to_string((i * 7) % count), "first");
  for (std::size_t i = count; i-- > 0;) pairs.emplace_back("k" + std::to_string(i), "last" + std::to_string(i));
  return pairs;
}

// The sorted vector must agree with a map fed the same pairs, on the short
// path (insertion sort, linear lookup) and the long one alike.
TEST(QueryMap, AgreesWithAMapOfTheSamePairs) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{9},
                                  std::size_t{40}}) {
    SCOPED_TRACE(count);
    const Pairs pairs = scrambled(count);
    std::map<std::string, std::string, std::less<>> reference;
    for (const auto& [k, v] : pairs) reference.insert_or_assign(k, v);

    const QueryMap query(pairs);
    ASSERT_EQ(query.size(), reference.size());
    auto want = reference.begin();
    for (const auto& [k, v] : query) {
      EXPECT_EQ(k, want->first);
      EXPECT_EQ(v, want->second);
      ++want;
    }
    for (const auto& [k, v] : reference) {
      const auto it = query.find(k);
      ASSERT_NE(it, query.end()) << k;
      EXPECT_EQ(it->second, v);
    }
    EXPECT_EQ(query.find("k"), query.end());
    EXPECT_FALSE(query.contains("missing"));
  }
}

TEST(QueryMap, InsertsKeepNamesInOrder) {
  QueryMap query{{"b", "1"}, {"a", "2"}, {"b", "3"}};
  query["c"] = "4";
  query.insert_or_assign("a", "5");
  EXPECT_EQ(query, (QueryMap(Pairs{{"a", "5"}, {"b", "3"}, {"c", "4"}})));
}

}  // namespace
}  // namespace tovra::servers
