// Load and save of generated INI files of 10^4, 10^5 and 10^6 lines over
// 100 sections. Goals: time per line at 10^6 within 1.5x of that at 10^4;
// 10^6 lines loaded and saved in under 1 s; peak memory under 8x the file's
// size plus 16 MiB (the counters peak_MiB and budget_MiB; run one size alone
// for a clean peak, e.g. --benchmark_filter=LoadSave/1000000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/file.h"
#include "ini/ini.h"
#include "utils/config/config.h"
#include "utils/config/ini_save.h"

namespace {

constexpr int kSections = 100;

// A file of about `lines` lines: each section a comment, a header and keys
// of the kinds real files hold (plain, quoted, with comments, paths).
std::string Generate(long lines) {
  std::string text;
  long per_section = lines / kSections - 2;
  for (int s = 0; s < kSections; ++s) {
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

double PeakMiB() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

struct Fixture {
  std::string path;
  size_t bytes = 0;
  explicit Fixture(long lines) : path("/tmp/bench_ini." + std::to_string(getpid()) + ".ini") {
    std::string text = Generate(lines);
    bytes = text.size();
    (void)zeq::WriteFile(path, text, 0644);
  }
  ~Fixture() {
    std::remove(path.c_str());
    std::remove((path + ".out").c_str());
  }
};

void Report(benchmark::State& state, const Fixture& f) {
  long lines = state.range(0);
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(lines),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["file_MiB"] = f.bytes / 1048576.0;
  state.counters["peak_MiB"] = PeakMiB();
  state.counters["budget_MiB"] = 8 * f.bytes / 1048576.0 + 16;
}

void BM_Load(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto doc = zeq::ini::Load(f.path);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  Report(state, f);
}

void BM_Write(benchmark::State& state) {
  Fixture f(state.range(0));
  auto doc = zeq::ini::Load(f.path);
  if (!doc) return state.SkipWithError(doc.error().Text().c_str());
  for (auto _ : state) {
    std::string text = zeq::ini::Write(*doc);
    benchmark::DoNotOptimize(text);
  }
  Report(state, f);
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
  Report(state, f);
}

BENCHMARK(BM_Load)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSave)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
