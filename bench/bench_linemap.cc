// ParsConfig plus WriteConfig on generated line-map files of 10^4 to 10^6
// lines: once handing every key back as a change (what the Samba program
// does with its merged map), once with the FTP program's 18 changes.
//
//   bench_linemap                  the timings; "per_line" is time per line
//   bench_linemap --peak LINES     one merge of every key on a fresh file of
//                                  LINES lines, then its peak memory
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/fileutils.h"

namespace {

std::string BenchDir() {
  static std::string dir = [] {
    std::string tmpl = "/tmp/zeq-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// A file like a real one, only longer: mostly distinct keys with values of
// a few words, a comment every 10 lines and a blank line every 25.
std::string MakeFile(long lines) {
  std::string path = BenchDir() + "/f" + std::to_string(lines) + ".conf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  for (long i = 0; i < lines; ++i) {
    if (i % 25 == 0) {
      std::fputs("\n", f);
    } else if (i % 10 == 0) {
      std::fprintf(f, "# section %ld of the generated file\n", i / 10);
    } else {
      std::fprintf(f, "Key%07ld value %ld with  two blanks\n", i, i * 7);
    }
  }
  std::fclose(f);
  return path;
}

void Check(const zeq::Status& st, benchmark::State& state) {
  if (!st) state.SkipWithError(st.error().Text().c_str());
}

// Every key of the file, each with a new value of the same length.
void MergeEveryKey(const std::string& path, benchmark::State* state) {
  auto parsed = zeq::ParsConfig(path);
  if (!parsed) {
    if (state) state->SkipWithError(parsed.error().Text().c_str());
    return;
  }
  for (auto& [key, value] : parsed->merged) value[0] = value[0] == '1' ? '2' : '1';
  zeq::Status st = zeq::WriteConfig(path, parsed->merged);
  if (state) Check(st, *state);
}

void BM_MergeEveryKey(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  for (auto _ : state) MergeEveryKey(path, &state);
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ::unlink(path.c_str());
}

void BM_Merge18Changes(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  const zeq::ConfigMap changes = {
      {"Port", "2121"}, {"PassiveModePortRange", "50000-50100"}, {"MaxConnection", "200"},
      {"MaxConnectionPerIP", "8"}, {"SupportUTF8Client", "Yes"}, {"UsingUTF8FileSystem", "Yes"},
      {"CharsetEncoding", "UTF-8"}, {"EmptyPasswdLogin", "Yes"}, {"TimeOut", "900"},
      {"DefaultMode", "SMB"}, {"SecurityPolicy", "both"}, {"EncryptionType", "both"},
      {"AnonymousLogin", "No"}, {"NoLoginList", "0"}, {"LogCommand", "Yes"},
      {"DoWtmpLog", "Yes"}, {"ShareConfPath", "/etc/smbftpd/smbftpd-share.conf"},
      {"Key0000001", "changed"}};
  for (auto _ : state) {
    auto parsed = zeq::ParsConfig(path);
    if (!parsed) {
      state.SkipWithError(parsed.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed->merged.size());
    Check(zeq::WriteConfig(path, changes), state);
  }
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ::unlink(path.c_str());
}

// Two seconds per size, so that 10^6 lines are timed over several merges,
// not one.
BENCHMARK(BM_MergeEveryKey)->RangeMultiplier(10)->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Merge18Changes)->RangeMultiplier(10)->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

long MaxRssKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Peak(long lines) {
  std::string path = MakeFile(lines);
  struct stat st;
  ::stat(path.c_str(), &st);
  long before = MaxRssKiB();
  MergeEveryKey(path, nullptr);
  long after = MaxRssKiB();
  double file_mib = static_cast<double>(st.st_size) / (1 << 20);
  double goal_mib = 8 * file_mib + 16;
  std::printf("lines %ld  file %.1f MiB  peak rss %.1f MiB (before the merge %.1f MiB)  "
              "goal %.1f MiB\n",
              lines, file_mib, after / 1024.0, before / 1024.0, goal_mib);
  ::unlink(path.c_str());
  ::unlink((path + ".config_tmp").c_str());
  ::rmdir(BenchDir().c_str());
  return after / 1024.0 < goal_mib ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return Peak(std::atol(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::rmdir(BenchDir().c_str());
  return 0;
}
