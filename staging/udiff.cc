#include "staging/udiff.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zeq::staging {
namespace {

constexpr size_t kContext = 3;
// Beyond this many differing lines the shortest edit is not searched for:
// the whole middle is replaced, still a correct diff.
constexpr size_t kMaxEdits = 2000;

// Lines with their line feeds; a last line may lack one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

enum class Op : char { kKeep = ' ', kDelete = '-', kInsert = '+' };

struct Edit {
  Op op;
  size_t a;  // line in the old text (kKeep, kDelete)
  size_t b;  // line in the new text (kKeep, kInsert)
};

// Shortest edit script of a[lo_a, hi_a) to b[lo_b, hi_b) by Myers' greedy
// algorithm, or every line deleted and inserted when it needs too many.
void MiddleEdits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 size_t lo_a, size_t hi_a, size_t lo_b, size_t hi_b, std::vector<Edit>& out) {
  const long n = static_cast<long>(hi_a - lo_a);
  const long m = static_cast<long>(hi_b - lo_b);
  const long max = std::min<long>(n + m, static_cast<long>(kMaxEdits));
  const long offset = max + 1;
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  std::vector<std::vector<long>> trace;
  auto at = [&](long k) -> long& { return v[static_cast<size_t>(k + offset)]; };
  auto same = [&](long x, long y) {
    return a[lo_a + static_cast<size_t>(x)] == b[lo_b + static_cast<size_t>(y)];
  };
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && same(x, y)) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  std::vector<Edit> rev;
  if (found < 0) {
    for (long y = m - 1; y >= 0; --y) rev.push_back({Op::kInsert, 0, lo_b + static_cast<size_t>(y)});
    for (long x = n - 1; x >= 0; --x) rev.push_back({Op::kDelete, lo_a + static_cast<size_t>(x), 0});
  } else {
    long x = n, y = m;
    for (long d = found; d > 0; --d) {
      std::vector<long>& pv = trace[static_cast<size_t>(d)];
      auto prev = [&](long k) { return pv[static_cast<size_t>(k + offset)]; };
      long k = x - y;
      long pk = (k == -d || (k != d && prev(k - 1) < prev(k + 1))) ? k + 1 : k - 1;
      long px = prev(pk), py = px - pk;
      while (x > px && y > py) {
        --x, --y;
        rev.push_back({Op::kKeep, lo_a + static_cast<size_t>(x), lo_b + static_cast<size_t>(y)});
      }
      if (x == px) {
        --y;
        rev.push_back({Op::kInsert, 0, lo_b + static_cast<size_t>(y)});
      } else {
        --x;
        rev.push_back({Op::kDelete, lo_a + static_cast<size_t>(x), 0});
      }
    }
    while (x > 0 && y > 0) {
      --x, --y;
      rev.push_back({Op::kKeep, lo_a + static_cast<size_t>(x), lo_b + static_cast<size_t>(y)});
    }
  }
  out.insert(out.end(), rev.rbegin(), rev.rend());
}

std::vector<Edit> Edits(const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) edits.push_back({Op::kKeep, i, i});
  MiddleEdits(a, b, head, a.size() - tail, head, b.size() - tail, edits);
  for (size_t i = tail; i > 0; --i) {
    edits.push_back({Op::kKeep, a.size() - i, b.size() - i});
  }
  return edits;
}

std::string Range(size_t start, size_t count) {
  // An empty range names the line before it.
  size_t first = count == 0 ? start : start + 1;
  // Appended piece by piece: GCC 12 at -O3 wrongly reports
  // "," + std::to_string(count), a prepend, as an overlapping copy (-Wrestrict).
  std::string text = std::to_string(first);
  if (count != 1) {
    text += ',';
    text += std::to_string(count);
  }
  return text;
}

void AppendLine(std::string& out, Op op, std::string_view line) {
  out += static_cast<char>(op);
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// One hunk of edits[from, to).
void AppendHunk(std::string& out, const std::vector<std::string_view>& a,
                const std::vector<std::string_view>& b, const std::vector<Edit>& edits,
                size_t from, size_t to) {
  size_t a_start = a.size(), b_start = b.size(), a_count = 0, b_count = 0;
  for (size_t i = from; i < to; ++i) {
    const Edit& e = edits[i];
    if (e.op != Op::kInsert) a_start = std::min(a_start, e.a), ++a_count;
    if (e.op != Op::kDelete) b_start = std::min(b_start, e.b), ++b_count;
  }
  // A hunk keeps context lines on both sides, so a side without lines in
  // it is an empty text.
  if (a_count == 0) a_start = 0;
  if (b_count == 0) b_start = 0;
  out += "@@ -" + Range(a_start, a_count) + " +" + Range(b_start, b_count) + " @@\n";
  for (size_t i = from; i < to; ++i) {
    const Edit& e = edits[i];
    AppendLine(out, e.op, e.op == Op::kInsert ? b[e.b] : a[e.a]);
  }
}

}  // namespace

std::string UnifiedDiff(std::string_view old_name, std::string_view new_name,
                        std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return "";
  std::vector<std::string_view> a = Lines(old_text), b = Lines(new_text);
  std::vector<Edit> edits = Edits(a, b);
  std::string out = "--- " + std::string(old_name) + "\n+++ " + std::string(new_name) + "\n";
  size_t i = 0;
  while (i < edits.size()) {
    while (i < edits.size() && edits[i].op == Op::kKeep) ++i;
    if (i == edits.size()) break;
    size_t from = i >= kContext ? i - kContext : 0;
    // Extend while the next change is within two contexts of the last.
    size_t last = i;
    for (size_t j = i; j < edits.size(); ++j) {
      if (edits[j].op != Op::kKeep) last = j;
      if (j - last > 2 * kContext) break;
    }
    size_t to = std::min(edits.size(), last + 1 + kContext);
    AppendHunk(out, a, b, edits, from, to);
    i = to;
  }
  return out;
}

}  // namespace zeq::staging
