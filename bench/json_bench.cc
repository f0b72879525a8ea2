// Parsing speed of registry metadata: zelk's span-keeping parser against
// simdjson's DOM parser on the same bytes, in the same run.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/parse.h"

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry/packuments/" + name,
                   std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One multi-megabyte document: several packuments as the elements of one
// array.
const std::string& bigDocument() {
  static const std::string doc = [] {
    const char* names[] = {"react-dom.json", "react.json",       "scheduler.json",
                           "esbuild.json",   "express.json",     "body-parser.json"};
    std::string out = "[";
    for (const char* name : names) {
      if (out.size() > 1) out += ",\n";
      out += readFixture(name);
    }
    out += "]";
    return out;
  }();
  return doc;
}

const std::string& reactDOM() {
  static const std::string doc = readFixture("react-dom.json");
  return doc;
}

void zelkParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A caller moves the bytes it received into the parser; the copy that
    // stands in for them here is not part of the measurement.
    state.PauseTiming();
    std::string bytes = text;
    state.ResumeTiming();
    auto doc = zelk::json::Parse(std::move(bytes));
    if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void simdjsonParse(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    if (error) state.SkipWithError(simdjson::error_message(error));
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ZelkReactDOM(benchmark::State& state) { zelkParse(state, reactDOM()); }
void BM_SimdjsonReactDOM(benchmark::State& state) { simdjsonParse(state, reactDOM()); }
void BM_ZelkConcatenated(benchmark::State& state) { zelkParse(state, bigDocument()); }
void BM_SimdjsonConcatenated(benchmark::State& state) { simdjsonParse(state, bigDocument()); }

BENCHMARK(BM_ZelkReactDOM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonReactDOM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZelkConcatenated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonConcatenated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
