/*
 * Formats counters as exposition text, puts that text in a file, and provides the shared memory
 * and the timing for it. Text only appends to one string, so the order of calls is the order of
 * the output and family() has to precede its samples. File passes finished text to replace_file()
 * and remembers whether the last write failed. SharedArea has to be mapped before the fork for the
 * processes to share its blocks.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "posix_io.h"

namespace parley::daemon::metrics {
namespace {

const char *kind_text(Kind k) {
  switch (k) {
    case Kind::counter:
      return "counter";
    case Kind::gauge:
      return "gauge";
    case Kind::histogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes backslash and newline; a label value also the double
// quote.
void escaped(std::string &out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

void number(std::string &out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void number(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Plain decimals ("0.0001", not "1e-04"), as people write bounds.
    char buf[352];
    // The longest results fit: the largest double has 309 digits before the point, the smallest
    // 324 decimals.
    const auto r =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

}  // namespace

void Text::family(std::string_view name, Kind kind, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += kind_text(kind);
  out_ += '\n';
}

void Text::begin_sample(std::string_view name, std::string_view suffix,
                        Labels labels, const Label *extra) {
  out_ += name;
  out_ += suffix;
  if (labels.size() > 0 || extra) {
    out_ += '{';
    bool first = true;
    auto one = [&](const Label &l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      escaped(out_, l.value, true);
      out_ += '"';
    };
    for (const Label &l : labels) one(l);
    // The histogram's "le" goes last, after the caller's labels; without any label the braces are
    // left out.
    if (extra) one(*extra);
    out_ += '}';
  }
  out_ += ' ';
}

void Text::sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin_sample(name, "", labels, nullptr);
  number(out_, value);
  out_ += '\n';
}

void Text::sample(std::string_view name, Labels labels, double value) {
  begin_sample(name, "", labels, nullptr);
  number(out_, value);
  out_ += '\n';
}

void Text::histogram(std::string_view name, Labels labels,
                     std::span<const double> bounds,
                     std::span<const std::uint64_t> counts, double sum) {
  std::uint64_t cumulative = 0;
  // One pass more than there are bounds, for the +Inf bucket. Bounds {0.1, 1} with counts {3, 2,
  // 1} give buckets 3, 5 and 6, and _count repeats the 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    std::string le;
    number(le, i < bounds.size() ? bounds[i] : HUGE_VAL);
    // The label only views `le`, which therefore has to live until begin_sample() has copied it.
    const Label bucket{"le", le};
    begin_sample(name, "_bucket", labels, &bucket);
    number(out_, cumulative);
    out_ += '\n';
  }
  begin_sample(name, "_sum", labels, nullptr);
  number(out_, sum);
  out_ += '\n';
  begin_sample(name, "_count", labels, nullptr);
  number(out_, cumulative);
  out_ += '\n';
}

bool replace_file(const std::string &path, std::string_view text,
                  std::string &error) {
  return plat::replace_file(path, text, 0644, error);
}

void File::write(std::string_view text) {
  if (!on()) return;
  std::string error;
  const bool ok = replace_file(path_, text, error);
  // Logs only the change from working to failing; a success clears failing_, so the next failure
  // is logged again.
  if (!ok && !failing_ && log_) {
    std::fprintf(log_, "%s: metrics: %s\n", program_, error.c_str());
    std::fflush(log_);
  }
  failing_ = !ok;
}

SharedArea::~SharedArea() {
  if (base_) ::munmap(base_, bytes_);
}

bool SharedArea::map(std::size_t size, std::size_t count) {
  // A second map() is refused, since overwriting base_ would lose the first mapping.
  if (base_ || size == 0 || count == 0) {
    errno = EINVAL;
    return false;
  }
  const std::size_t bytes = size * count;
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  base_ = p;
  size_ = size;
  count_ = count;
  bytes_ = bytes;
  return true;
}

// Needs a successful map() and i below count(); neither is checked here.
void *SharedArea::block(std::size_t i) const {
  return static_cast<char *>(base_) + i * size_;
}

int Schedule::wait_ms(Clock::time_point now) const {
  if (now >= due_) return 0;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now).count();
  // The cast drops the fraction, so one is added: 2.5 ms left gives 3. Without it the last part of
  // a millisecond would give 0 and a poll loop would spin until due_.
  return static_cast<int>(ms) + 1;
}

}  // namespace parley::daemon::metrics
