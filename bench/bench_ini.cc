// Load and save of generated INI files of the sizes real ones have (tens to
// a few thousand lines), a section for about every 30 lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/file.h"
#include "ini/ini.h"
#include "utils/config/config.h"
#include "utils/config/ini_save.h"

namespace {

constexpr long kLinesPerSection = 30;

// A file of about `lines` lines: each section a comment, a header and keys
// of the kinds real files hold (plain, quoted, with comments, paths).
std::string Generate(long lines) {
  std::string text;
  long sections = lines / kLinesPerSection + 1;
  long per_section = lines / sections - 2;
  for (long s = 0; s < sections; ++s) {
    text += "# section " + std::to_string(s) + "\n[share_" + std::to_string(s) + "]\n";
    for (long k = 0; k < per_section; ++k) {
      std::string key = "key_" + std::to_string(k);
      switch (k % 8) {
        case 0: text += "; about " + key + "\n"; break;
        case 1: text += key + " = \"quoted value " + std::to_string(k) + "\"\n"; break;
        case 2: text += key + " = /srv/share/" + std::to_string(s) + "/dir ; where\n"; break;
        case 3: text += key + ": yes\n"; break;
        default: text += key + " = " + std::to_string(k * 7919) + "\n";
      }
    }
  }
  return text;
}

struct Fixture {
  std::string path;
  explicit Fixture(long lines) : path("/tmp/bench_ini." + std::to_string(getpid()) + ".ini") {
    (void)zeq::WriteFile(path, Generate(lines), 0644);
  }
  ~Fixture() {
    std::remove(path.c_str());
    std::remove((path + ".out").c_str());
  }
};

void Report(benchmark::State& state) {
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Load(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto doc = zeq::ini::Load(f.path);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  Report(state);
}

void BM_Write(benchmark::State& state) {
  Fixture f(state.range(0));
  auto doc = zeq::ini::Load(f.path);
  if (!doc) return state.SkipWithError(doc.error().Text().c_str());
  for (auto _ : state) {
    std::string text = zeq::ini::Write(*doc);
    benchmark::DoNotOptimize(text);
  }
  Report(state);
}

// The whole of a program's work: load, then save through the verified
// replacement (flush and read-back included).
void BM_LoadSave(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto doc = zeq::ini::Load(f.path);
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    doc->GetSection("").GetKey("http_port").value = "8800";
    if (auto st = zeq::IniLoadSaveTo(f.path + ".out", *doc); !st) {
      return state.SkipWithError(st.error().Text().c_str());
    }
  }
  Report(state);
}

BENCHMARK(BM_Load)->Arg(50)->Arg(500)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->Arg(50)->Arg(500)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadSave)->Arg(50)->Arg(500)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
