/*
 * Gives a test a private configuration directory and fills it with the files that a test needs.
 * The constructor points three environment variables at the new directory, and the destructor puts
 * them back before it deletes the tree. The named writers go through write_file, while
 * set_service_port builds the whole services text in memory and renames a finished copy into
 * place. TicketFileBytes appends in call order, so the header has to come before the records. The
 * environment is shared by the whole process, so fixtures alive together have to end in reverse
 * order.
 */
#include "support/env_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "secret.h"

namespace parley::test {

EnvFixture::EnvFixture()
    : saved_{{"ETC", false, {}}, {"TMP", false, {}}, {"KERBEROS", false, {}}} {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "parley-env-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "cannot make a temporary directory";
    // A marker the destructor compares with, so that it deletes nothing when no directory was
    // made.
    tmpl = "/nonexistent";
  }
  dir_ = tmpl;
  for (Saved &s : saved_) {
    if (const char *v = std::getenv(s.name)) {
      // Kept apart from the value, because a variable that was set to an empty text has to come
      // back as set.
      s.was_set = true;
      s.value = v;
    }
    setenv(s.name, dir_.c_str(), 1);
  }
}

EnvFixture::~EnvFixture() {
  for (const Saved &s : saved_) {
    if (s.was_set)
      setenv(s.name, s.value.c_str(), 1);
    else
      unsetenv(s.name);
  }
  // With an error code, remove_all does not throw filesystem_error out of the destructor when
  // something cannot be deleted.
  std::error_code ec;
  if (dir_ != "/nonexistent") std::filesystem::remove_all(dir_, ec);
}

std::string EnvFixture::path(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

std::string EnvFixture::ticket_file() const {
  return path("tkt" + std::to_string(getuid()));
}

std::string EnvFixture::write_file(std::string_view name,
                                   std::string_view bytes,
                                   unsigned mode) const {
  const std::string p = path(name);
  // An earlier file of this name may be read-only or still open elsewhere; removing the name first
  // makes the open below create a new file.
  unlink(p.c_str());
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(mode));
  // The mode exactly as asked: the umask would drop write bits from it.
  if (fd < 0 || fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    ADD_FAILURE() << "cannot create " << p;
    if (fd >= 0) close(fd);
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << p;
      close(fd);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return p;
}

std::string EnvFixture::write_krb_cnf(std::string_view text) const {
  return write_file("krb.cnf", text);
}
std::string EnvFixture::write_services(std::string_view text) const {
  return write_file("services", text);
}
std::string EnvFixture::write_hosts(std::string_view text) const {
  return write_file("hosts", text);
}
namespace {

// "name port/proto": the line's port when it is `name`'s for `proto`.
bool service_line(const std::string &line, std::string_view name,
                  std::string_view proto, unsigned long &port) {
  std::istringstream in(line);
  std::string n, where;
  // Words after the second, such as aliases, are ignored, and a blank line fails here. For
  // "kerberos 7500/udp", n is kerberos and where is 7500/udp, which the slash splits into 7500 and
  // udp.
  if (!(in >> n >> where) || n != name) return false;
  const std::size_t slash = where.find('/');
  if (slash == std::string::npos || where.substr(slash + 1) != proto)
    return false;
  port = std::strtoul(where.substr(0, slash).c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::uint16_t EnvFixture::service_port(std::string_view name,
                                       std::string_view proto) const {
  // The namespace is spelled out because a plain service_port would find this member, which hides
  // the free function.
  return test::service_port(dir_, name, proto);
}

void EnvFixture::set_service_port(std::string_view name, std::string_view proto,
                                  std::uint16_t port) const {
  test::set_service_port(dir_, name, proto, port);
}

std::uint16_t service_port(const std::string &dir, std::string_view name,
                           std::string_view proto) {
  std::ifstream f(dir + "/services");
  std::string line;
  unsigned long port = 0;
  while (std::getline(f, line))
    if (service_line(line, name, proto, port))
      return static_cast<std::uint16_t>(port);
  return 0;
}

void set_service_port(const std::string &dir, std::string_view name,
                      std::string_view proto, std::uint16_t port) {
  const std::string path = dir + "/services";
  std::string text, line;
  {
    // A file that is not there reads as empty, so the new entry becomes its only line.
    std::ifstream f(path);
    bool found = false;
    unsigned long old = 0;
    const std::string entry = std::string(name) + " " + std::to_string(port) +
                              "/" + std::string(proto);
    while (std::getline(f, line)) {
      // A matching line is replaced whole, aliases included: with port 40123, "kerberos 7500/udp
      // kdc" becomes "kerberos 40123/udp".
      const bool ours = service_line(line, name, proto, old);
      text += (ours ? entry : line) + "\n";
      found = found || ours;
    }
    if (!found) text += entry + "\n";
  }
  // Replaced whole: a program reading it meanwhile sees the old or the new.
  const std::string temp = path + ".new";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(temp, std::ios::trunc) << text;
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    ADD_FAILURE() << "cannot write " << path;
}

std::string EnvFixture::write_ticket_file(std::string_view bytes) const {
  return write_file("tkt" + std::to_string(getuid()), bytes);
}
std::string EnvFixture::write_ticket_file(
    std::string_view pname, std::string_view pinst,
    const std::vector<credentials> &records) const {
  TicketFileBytes file;
  file.header(pname, pinst);
  for (const credentials &r : records) file.record(r);
  const std::string p = write_ticket_file(file.str());
  file.wipe();
  return p;
}

void TicketFileBytes::text(std::string_view s) {
  bytes_.append(s);
  bytes_.push_back('\0');
}

void TicketFileBytes::le(uint32_t v, int n) {
  // Lowest byte first, n of them: le(0x1234, 2) appends 34 12 in hex, and higher bits of v are
  // dropped.
  for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
}

TicketFileBytes &TicketFileBytes::header(std::string_view pname,
                                         std::string_view pinst) {
  text(pname);
  text(pinst);
  return *this;
}

TicketFileBytes &TicketFileBytes::record(
    std::string_view service, std::string_view instance, std::string_view realm,
    const unsigned char key[8], int16_t lifetime, int16_t kvno,
    std::string_view ticket, int32_t issue_date) {
  text(service);
  text(instance);
  text(realm);
  bytes_.append(reinterpret_cast<const char *>(key), 8);
  // Going through the unsigned type keeps the two-byte pattern: 96 is stored as 60 00 in hex, and
  // -1 as ff ff.
  le(static_cast<uint16_t>(lifetime), 2);
  le(static_cast<uint16_t>(kvno), 2);
  le(static_cast<uint16_t>(ticket.size()), 2);
  bytes_.append(ticket);
  le(static_cast<uint32_t>(issue_date), 4);
  return *this;
}

TicketFileBytes &TicketFileBytes::record(const credentials &c) {
  return record(
      c.service, c.instance, c.realm, c.session, c.lifetime, c.kvno,
      std::string_view(reinterpret_cast<const char *>(c.ticket_st.dat),
                       static_cast<std::size_t>(c.ticket_st.length)),
      c.issue_date);
}

void TicketFileBytes::wipe() {
  // Has to come before clear(), which sets the size to 0 and need not overwrite anything.
  krb::wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

TicketFileBytes &TicketFileBytes::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

}  // namespace parley::test
