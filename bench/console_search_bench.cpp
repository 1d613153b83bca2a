// What the console's token search costs on a store of 100,000 tokens, each
// with a label and a user (two tokens a user, each user with its row), on
// SQLite. In one run:
//   Search/first_page, Search/last_page: a page of 50 by id, keyset paging
//     (the console's), at the start and after the 99,950th id;
//   Search/last_page_offset: the same last page with LIMIT/OFFSET, the
//     baseline keyset paging is measured against;
//   Search/label_one: a label that one token has ("Alice Example"): the
//     whole table is read, the search's worst case;
//   Search/label_many, Search/id_part: text that many tokens match, where a
//     page fills early;
//   Search/user_one: a user name that one token's owner has: again the
//     whole table, the worst case of a search by user;
//   Search/user_typing: the first letters of a user name as typed, which
//     many owners match (search as you type);
//   Search/user_one_without_users: the same worst case with ids and
//     labels alone searched, as before users were: the baseline of what
//     searching owners too adds;
//   Search/list_all: every row as `quorvin list` reads them, the other
//     baseline;
//   Search/key_status: every row opened under the key ring and counted, as
//     the console's key status (and `quorvin key status`) counts them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch_store.h"
#include "store/key_ring.h"
#include "store/token_search.h"
#include "store/transaction.h"

namespace quorvin::bench {
namespace {

constexpr int kTokens = 100000;

std::string idOf(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "user%06d", i);
  return id;
}

ScratchStore* scratchStore() {
  static std::unique_ptr<ScratchStore> made = [] {
    auto scratch = std::make_unique<ScratchStore>();
    const bool opened = openScratchStore(*scratch, [](const char* text,
                                                      const store::TokenState& state) {
      std::vector<store::TokenEntry> entries;
      for (int i = 0; i < kTokens; ++i) entries.push_back({idOf(i), text, state});
      entries.push_back({"alice", text, state});
      return entries;
    });
    std::string error;
    store::Transaction transaction(scratch->store);
    bool labelled = opened && transaction.begin(error);
    for (int i = 0; labelled && i < kTokens; ++i)
      labelled = store::run(scratch->store, "UPDATE tokens SET label = $2 WHERE id = $1",
                            {store::sqlText(idOf(i)),
                             store::sqlText("Person " + std::to_string(i) + " Example")},
                            nullptr, error) &&
                 store::run(scratch->store, "UPDATE tokens SET owner = $2 WHERE id = $1",
                            {store::sqlText(idOf(i)),
                             store::sqlText("person" + std::to_string(i / 2))},
                            nullptr, error) &&
                 // Each user's own row (its failure count, which the list
                 // shows); the search reads no binding, so none is made.
                 (i % 2 == 1 ||
                  store::run(scratch->store,
                             "INSERT INTO users (name, failures, binding) VALUES ($1, $2, '-')",
                             {store::sqlText("person" + std::to_string(i / 2)),
                              store::sqlInteger(i % 7)},
                             nullptr, error));
    labelled = labelled &&
               store::run(scratch->store,
                          "UPDATE tokens SET label = 'Alice Example', owner = 'aliceex'"
                          " WHERE id = 'alice'",
                          {}, nullptr, error) &&
               transaction.commit(error);
    if (!labelled) {
      std::fprintf(stderr, "cannot make the scratch store: %s\n", error.c_str());
      return std::unique_ptr<ScratchStore>();
    }
    return scratch;
  }();
  return made.get();
}

void search(benchmark::State& state, store::TokenQuery query) {
  ScratchStore* scratch = scratchStore();
  if (scratch == nullptr) {
    state.SkipWithError("no scratch store");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    std::vector<store::TokenSummary> found;
    bool more = false;
    std::string error;
    if (!store::searchTokens(scratch->store, query, found, more, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    rows = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// timeStatement times one statement of the scratch store, as the console's
// search would send it.
void timeStatement(benchmark::State& state, const char* sql) {
  ScratchStore* scratch = scratchStore();
  if (scratch == nullptr) {
    state.SkipWithError("no scratch store");
    return;
  }
  for (auto _ : state) {
    std::vector<store::SqlRow> rows;
    std::string error;
    if (!store::run(scratch->store, sql, {}, &rows, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
}

void offsetPage(benchmark::State& state) {
  timeStatement(state,
                "SELECT t.id, t.label, t.disabled, t.enrol_expires, t.failures, t.last_failure"
                " FROM tokens t ORDER BY t.id LIMIT 51 OFFSET 99950");
}

void withoutUsers(benchmark::State& state) {
  timeStatement(state,
                "SELECT t.id, t.label, t.disabled, t.enrol_expires, t.failures, t.last_failure"
                " FROM tokens t WHERE t.id > '' AND (lower(t.id) LIKE '%aliceex%' ESCAPE '\\'"
                " OR lower(t.label) LIKE '%aliceex%' ESCAPE '\\') ORDER BY t.id LIMIT 51");
}

void listAll(benchmark::State& state) {
  ScratchStore* scratch = scratchStore();
  if (scratch == nullptr) {
    state.SkipWithError("no scratch store");
    return;
  }
  for (auto _ : state) {
    std::vector<store::TokenRow> rows;
    std::string error;
    if (!store::listTokens(scratch->store, rows, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
}

void keyStatus(benchmark::State& state) {
  ScratchStore* scratch = scratchStore();
  if (scratch == nullptr) {
    state.SkipWithError("no scratch store");
    return;
  }
  int64_t counted = 0;
  for (auto _ : state) {
    store::KeyRingCounts counts;
    std::string error;
    if (!store::countRowKeys(scratch->store, store::KeyRing{&kKey, nullptr}, counts, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    counted = counts.current;
  }
  state.counters["rows"] = static_cast<double>(counted);
}

BENCHMARK_CAPTURE(search, first_page, store::TokenQuery{"", "", 50})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, last_page, store::TokenQuery{"", idOf(99949), 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(offsetPage)->Name("search/last_page_offset")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, label_one, store::TokenQuery{"alice ex", "", 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, label_many, store::TokenQuery{"person 9", "", 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, id_part, store::TokenQuery{"user0999", "", 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, user_one, store::TokenQuery{"aliceex", "", 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, user_typing, store::TokenQuery{"perso", "", 50})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(withoutUsers)->Name("search/user_one_without_users")->Unit(benchmark::kMillisecond);
BENCHMARK(listAll)->Name("search/list_all")->Unit(benchmark::kMillisecond);
BENCHMARK(keyStatus)->Name("search/key_status")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvin::bench

BENCHMARK_MAIN();
