/*
 * Fills a table of libpq function pointers through dlopen and dlsym and hands it out. library()
 * and loaded() both go through instance(), whose static holds the result of one load(), so they
 * share one table and one error text. library() checks that text before giving out the table;
 * loaded() does not, so it must come after a library() call that succeeded.
 */
#include "pq_library.h"

#include <dlfcn.h>

#include <cstring>

#ifndef PARLEY_LIBPQ_SONAME
// The build may define another name, but it must be a string literal, since find joins it to the
// text that follows it.
#define PARLEY_LIBPQ_SONAME "libpq.so.5"
#endif

namespace kdc::pq {
namespace {

struct Loaded {
  // Value-initialised, so a function that was not resolved stays a null pointer.
  Library lib{};
  std::string error;  // empty when lib is whole
};

// Resolves one symbol into `out`, whose type the caller's table member supplies. On failure `out`
// keeps its value and `error` names the symbol.
template <typename F>
bool find(void *handle, const char *name, F &out, std::string &error) {
  void *p = ::dlsym(handle, name);
  if (!p) {
    error = std::string(PARLEY_LIBPQ_SONAME " has no ") + name;
    return false;
  }
  // dlsym hands back an object pointer; POSIX guarantees it converts to the
  // function pointer it names.
  static_assert(sizeof(p) == sizeof(out));
  std::memcpy(&out, &p, sizeof out);
  return true;
}

Loaded load() {
  Loaded l;
  // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency fails
  // this call and not a later query. RTLD_LOCAL keeps its symbols out of the look-ups of libraries
  // loaded afterwards.
  void *h = ::dlopen(PARLEY_LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, which std::string must not be given.
    const char *why = ::dlerror();
    l.error = std::string("cannot load the PostgreSQL client library: ") +
              (why ? why : PARLEY_LIBPQ_SONAME);
    return l;
  }
  Library &f = l.lib;
  std::string &e = l.error;
  // Stops at the first one missing: the error names it.
  (void)(find(h, "PQclear", f.PQclear, e) &&
         find(h, "PQcmdTuples", f.PQcmdTuples, e) &&
         find(h, "PQconnectPoll", f.PQconnectPoll, e) &&
         find(h, "PQconnectStartParams", f.PQconnectStartParams, e) &&
         find(h, "PQconnectdbParams", f.PQconnectdbParams, e) &&
         find(h, "PQerrorMessage", f.PQerrorMessage, e) &&
         find(h, "PQexec", f.PQexec, e) &&
         find(h, "PQexecParams", f.PQexecParams, e) &&
         find(h, "PQexecPrepared", f.PQexecPrepared, e) &&
         find(h, "PQfinish", f.PQfinish, e) &&
         find(h, "PQgetResult", f.PQgetResult, e) &&
         find(h, "PQgetisnull", f.PQgetisnull, e) &&
         find(h, "PQgetlength", f.PQgetlength, e) &&
         find(h, "PQgetvalue", f.PQgetvalue, e) &&
         find(h, "PQntuples", f.PQntuples, e) &&
         find(h, "PQparameterStatus", f.PQparameterStatus, e) &&
         find(h, "PQprepare", f.PQprepare, e) &&
         find(h, "PQputCopyData", f.PQputCopyData, e) &&
         find(h, "PQputCopyEnd", f.PQputCopyEnd, e) &&
         find(h, "PQresultErrorField", f.PQresultErrorField, e) &&
         find(h, "PQresultErrorMessage", f.PQresultErrorMessage, e) &&
         find(h, "PQresultStatus", f.PQresultStatus, e) &&
         find(h, "PQsendQueryPrepared", f.PQsendQueryPrepared, e) &&
         find(h, "PQsetNoticeProcessor", f.PQsetNoticeProcessor, e) &&
         find(h, "PQsocket", f.PQsocket, e) &&
         find(h, "PQstatus", f.PQstatus, e) &&
         find(h, "PQtransactionStatus", f.PQtransactionStatus, e));
  // The handle stays open: the functions are used until the process ends.
  return l;
}

// A failed load is kept as well: later calls report the same error and do not try again.
const Loaded &instance() {
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

const Library *library(std::string &error) {
  const Loaded &l = instance();
  if (!l.error.empty()) {
    error = l.error;
    return nullptr;
  }
  return &l.lib;
}

const Library &loaded() {
  return instance().lib;
}

}  // namespace kdc::pq
