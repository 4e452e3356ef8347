// RAII handles of libpq's C objects, for every part of the project that calls libpq itself: the
// driver, the demo books' writer and the tests. Only where the build has libpq
// (TALLYWEAVE_WITH_POSTGRES).
//
// PgConnHandle ends its session (PQfinish), PgResultHandle frees its result (PQclear) and
// PgConninfoHandle the options that PQconninfoParse and PQconndefaults give (PQconninfoFree).
// All are std::unique_ptr: moved, never copied; a connection and its results are used by one
// thread at a time, as libpq's are.
#ifndef TALLYWEAVE_DATA_POSTGRES_HANDLE_H_
#define TALLYWEAVE_DATA_POSTGRES_HANDLE_H_

#include <libpq-fe.h>

#include <memory>

namespace tallyweave::data {

struct PgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct PgConninfoFreer {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

using PgConnHandle = std::unique_ptr<PGconn, PgConnCloser>;
using PgResultHandle = std::unique_ptr<PGresult, PgResultClearer>;
using PgConninfoHandle = std::unique_ptr<PQconninfoOption, PgConninfoFreer>;

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_POSTGRES_HANDLE_H_
