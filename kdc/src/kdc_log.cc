// The KDC's log file and junk summary; see kdc_log.h.
#include "kdc_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "posix_io.h"
#include "status_text.h"

namespace kdc {
namespace {

constexpr std::uint32_t kMinute = 60;

void utc_text(std::uint32_t t, char (&out)[32]) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  if (!std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm))
    std::strcpy(out, "?");
}

}  // namespace

int open_log_file(const std::string &path, std::string &error) {
  const int fd = plat::open_retry(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0640);
  if (fd < 0) {
    const plat::SecretFileRule rule{::geteuid(), false, S_IWGRP | S_IWOTH};
    if (errno == ELOOP)
      error = plat::file_check_text(plat::SecretFile::link, rule, "log file");
    else if (errno == ENXIO)  // a FIFO or socket with no reader
      error =
          plat::file_check_text(plat::SecretFile::not_regular, rule, "log file");
    else
      error = std::strerror(errno);
    return -1;
  }
  // As for the database: nobody else may write what the KDC logs.
  const plat::SecretFileRule rule{::geteuid(), false, S_IWGRP | S_IWOTH};
  const plat::SecretFile verdict = plat::check_secret_file(fd, rule);
  if (verdict == plat::SecretFile::ok) {
    if (const int fl = ::fcntl(fd, F_GETFL);
        fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
      return fd;
    error = std::strerror(errno);
  } else {
    error = plat::file_check_text(verdict, rule, "log file");
  }
  ::close(fd);
  return -1;
}

bool is_junk(const RequestLog &log, bool replied) {
  if (!replied) return log.status != KRB_OK;
  return log.status == INTKT_PROTOCOL || log.status == KDC_BAD_PROTOCOL_VERSION;
}

void JunkSummary::add(Source &s, bool replied, int status) {
  if (replied)
    ++s.malformed;
  else
    ++s.dropped;
  s.last_status = status;
}

void JunkSummary::count(std::FILE *out, std::uint32_t addr, std::uint32_t now,
                        bool replied, int status) {
  flush(out, now);
  if (used_ == 0 && rest_sources_ == 0) minute_ = now - now % kMinute;
  for (std::size_t i = 0; i < used_; ++i) {
    if (sources_[i].addr == addr) {
      add(sources_[i], replied, status);
      return;
    }
  }
  if (used_ < kSources) {
    sources_[used_] = Source{};
    sources_[used_].addr = addr;
    add(sources_[used_++], replied, status);
    return;
  }
  ++rest_sources_;
  add(rest_, replied, status);
}

void JunkSummary::write_line(std::FILE *out, const Source &s,
                             const char *who) const {
  char when[32];
  utc_text(minute_, when);
  std::fprintf(out,
               "%s %s JUNK %u dropped, %u malformed in this minute; last %d "
               "%s\n",
               when, who, static_cast<unsigned>(s.dropped),
               static_cast<unsigned>(s.malformed), s.last_status,
               krb::status_text(s.last_status).c_str());
}

void JunkSummary::flush(std::FILE *out, std::uint32_t now, bool all) {
  if (used_ == 0 && rest_sources_ == 0) return;
  if (!all && now >= minute_ && now - minute_ < kMinute) return;
  for (std::size_t i = 0; i < used_; ++i) {
    char addr[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = sources_[i].addr;
    inet_ntop(AF_INET, &a, addr, sizeof addr);
    write_line(out, sources_[i], addr);
  }
  if (rest_sources_) write_line(out, rest_, "other-sources");
  std::fflush(out);
  used_ = 0;
  rest_ = Source{};
  rest_sources_ = 0;
}

int JunkSummary::wait_ms(std::uint32_t now) const {
  if (used_ == 0 && rest_sources_ == 0) return -1;
  if (now < minute_ || now - minute_ >= kMinute) return 0;
  return static_cast<int>(minute_ + kMinute - now) * 1000;
}

}  // namespace kdc
