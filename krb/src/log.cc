// The log file and the printer of a verified request's public fields.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "constants.h"
#include "krb.h"
#include "platform.h"
#include "process_state.h"

namespace {

constexpr char kDefaultLog[] = "/var/log/kerberos.log";
char log_name[krb::kPathSize] = "/var/log/kerberos.log";
// Until set_logfile names the log, the default's directory is the one that
// KERBEROS names, as for every other file of the library; it is applied at
// the first line written.
bool log_name_set = false;
int16_t is_open = 0;
FILE *logfile = nullptr;

constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool local_time(time_t t, std::tm &out) {
  return localtime_r(&t, &out);
}

}  // namespace

void krb::state::reset_log() {
  if (logfile) std::fclose(logfile);
  logfile = nullptr;
  is_open = 0;
  std::strcpy(log_name, kDefaultLog);
  log_name_set = false;
}

extern "C" const char *month_sname(int16_t n) {
  return n >= 1 && n <= 12 ? kMonths[n - 1] : nullptr;
}

extern "C" void krb_log(const char *format, ...) {
  if (!format) return;
  if (!log_name_set) set_logfile(kDefaultLog);
  FILE *f = std::fopen(log_name, "ae");
  if (!f) return;
  std::tm tm{};
  if (local_time(plat_time(), tm))
    std::fprintf(f, "%2d-%s-%02d %02d:%02d:%02d ", tm.tm_mday,
                 month_sname(static_cast<int16_t>(tm.tm_mon + 1)), tm.tm_year,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fputs("\n", f);
  std::fclose(f);
}

extern "C" int16_t new_log(int32_t t, const char *string) {
  if (!log_name_set) set_logfile(kDefaultLog);
  if (!is_open) {
    if (logfile) std::fclose(logfile);
    logfile = std::fopen(log_name, "ae");
    if (!logfile) return 1;
    is_open = 1;
  }
  if (!string) string = "";
  std::tm tm{};
  if (t != 0 && local_time(static_cast<time_t>(t), tm))
    std::fprintf(logfile, "\n%2d-%s-%02d %02d:%02d:%02d  %s", tm.tm_mday,
                 month_sname(static_cast<int16_t>(tm.tm_mon + 1)), tm.tm_year,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, string);
  else
    std::fprintf(logfile, "\n%20s%s", "", string);
  std::fflush(logfile);
  return 0;
}

extern "C" void set_logfile(const char *filename) {
  log_name_set = true;
  const char *path = filename ? res_path(filename, "KERBEROS") : nullptr;
  // A name that does not fit is refused, never cut to another file: the log
  // then cannot be opened until a usable name is set.
  if (path)
    std::memcpy(log_name, path, std::strlen(path) + 1);
  else
    log_name[0] = '\0';
  // The stream of the old name is closed rather than leaked; the next
  // new_log opens the file named now.
  if (logfile) std::fclose(logfile);
  logfile = nullptr;
  is_open = 0;
}

extern "C" void ad_print(const auth_dat *x) {
  if (!x) return;
  // The session key is secret and is never printed.
  std::printf("\n%.*s %.*s %.*s %s flags %u cksum 0x%X\n\ttkt_tm 0x%X", NAME_SZ,
              x->pname, NAME_SZ, x->pinst, NAME_SZ, x->prealm,
              plat_inet_ntoa(x->address), static_cast<unsigned>(x->k_flags),
              static_cast<unsigned>(x->checksum),
              static_cast<unsigned>(x->time_sec));
}
