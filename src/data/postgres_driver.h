// The PostgreSQL driver (libpq), for books kept on a database server. Compiled in when the build
// has TALLYWEAVE_WITH_POSTGRES; without it the connection layer answers 0x8007007E.
#ifndef TALLYWEAVE_DATA_POSTGRES_DRIVER_H_
#define TALLYWEAVE_DATA_POSTGRES_DRIVER_H_

#include <memory>
#include <string>

#include "data/connection.h"

struct pg_conn;

namespace tallyweave::data {

// Connects with a libpq connection string (keyword form or URI, one host or several, any
// target_session_attrs but read-write). Throws 0x80004005 when the connection cannot be made.
// The connection opens its session again when it is lost (see postgres_driver.cpp).
[[nodiscard]] std::unique_ptr<Connection> OpenPostgres(const std::string& conninfo);

// Wraps a host's open connection without taking ownership. It is never opened again by the
// driver: a lost host's connection stays lost until the host reopens it.
[[nodiscard]] std::unique_ptr<Connection> WrapPostgres(pg_conn* conn);

}  // namespace tallyweave::data

#endif  // TALLYWEAVE_DATA_POSTGRES_DRIVER_H_
