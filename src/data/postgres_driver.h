// The PostgreSQL driver (libpq), for books kept on a database server. Compiled in when the build
// has TALLYWEAVE_WITH_POSTGRES; without it the connection layer answers 0x8007007E.
#ifndef TALLYWEAVE_DATA_POSTGRES_DRIVER_H_
#define TALLYWEAVE_DATA_POSTGRES_DRIVER_H_

#include <memory>
#include <string>

#include "data/connection.h"

struct pg_conn;

namespace tallyweave::data {

// Connects with a libpq connection string (keyword form or URI). Throws 0x80004005 when the
// connection cannot be made.
std::unique_ptr<Connection> OpenPostgres(const std::string& conninfo);

// Wraps a host's open connection without taking ownership.
std::unique_ptr<Connection> WrapPostgres(pg_conn* conn);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_POSTGRES_DRIVER_H_
