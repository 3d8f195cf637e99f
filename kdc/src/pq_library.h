// libpq, loaded when a database on a PostgreSQL server is first opened
// instead of linked: a KDC or tool on an SQLite file then maps none of it
// (libpq brings its TLS, LDAP and GSSAPI libraries, about 5 MB of every
// process's memory).
#ifndef PARLEY_KDC_PQ_LIBRARY_H
#define PARLEY_KDC_PQ_LIBRARY_H

#include <libpq-fe.h>

#include <string>

namespace kdc::pq {

// The libpq functions the PostgreSQL backend calls, under their own names.
struct Library {
  decltype(&::PQclear) PQclear;
  decltype(&::PQcmdTuples) PQcmdTuples;
  decltype(&::PQconnectPoll) PQconnectPoll;
  decltype(&::PQconnectStartParams) PQconnectStartParams;
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQexecPrepared) PQexecPrepared;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQparameterStatus) PQparameterStatus;
  decltype(&::PQprepare) PQprepare;
  decltype(&::PQputCopyData) PQputCopyData;
  decltype(&::PQputCopyEnd) PQputCopyEnd;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQsendQueryPrepared) PQsendQueryPrepared;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
  decltype(&::PQsocket) PQsocket;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQtransactionStatus) PQtransactionStatus;
};

// The library, loaded by the first call (thread-safe) and kept for the
// process's life; nullptr, with `error` saying why, when it cannot be
// loaded or lacks a function.
const Library *library(std::string &error);

// The library that library() has loaded: only after it returned one.
const Library &loaded();

}  // namespace kdc::pq

#endif
